// Text from outside (a control client's line) shown in the host's UTF-8
// logs and answers.
#pragma once

#include <string>
#include <string_view>

namespace kelvaro::host {

// text with every byte that is not part of a well-formed UTF-8 sequence
// written as \xNN (two capital hex digits), so that a line sent in
// another encoding (cp1250, say) leaves the log valid UTF-8 and still
// shows its bytes.  Valid UTF-8 comes back unchanged.
std::string EscapeNonUtf8(std::string_view text);

}  // namespace kelvaro::host
