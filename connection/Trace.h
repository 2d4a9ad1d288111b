// The daily trace file: one line per call, beside the host's executable,
// named "<yyyymmdd>-<interfaceName>-<interfaceNumber>.trace".  The file is
// opened and closed for every line so that other programs may read, copy or
// move it at any time.
#pragma once

#include <string_view>

#include "kelvaro/kelvaro.h"

namespace kelvaro {

enum TraceDirection {
  TracePlain = 0,     // a note; so is any value other than RX and TX
  TraceReceived = 1,  // "RX:" with a hex dump of the bytes
  TraceSent = 2,      // "TX:" with a hex dump of the bytes
};

// Appends one line, CR LF terminated.  Never fails for the caller: a file
// that cannot be opened or written is reported to the host's event log.
void WriteTrace(const HostContext& context, int direction, std::string_view text);

}  // namespace kelvaro
