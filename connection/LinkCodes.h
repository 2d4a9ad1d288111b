// What the host's link callbacks answer about the link itself.
#pragma once

namespace kelvaro {

// ReadByte's and SendData's code for a link that is gone.
constexpr int kLinkFailed = -99;

}  // namespace kelvaro
