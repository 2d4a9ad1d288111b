// Writing a whole buffer to a file descriptor, through short writes and
// interrupted calls.
#pragma once

#include <string_view>

namespace kelvaro::host {

// False when a write failed (or wrote nothing); what was written stays.
bool WriteFully(int fd, std::string_view bytes);

}  // namespace kelvaro::host
