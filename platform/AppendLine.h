// Appending one line to a file that other programs may hold open: the file
// is opened for the one line and closed again, so nothing stays open
// between lines and others may read, copy, rename or delete it meanwhile.
#pragma once

#include <string_view>

namespace kelvaro::platform {

// Opens path for reading and appending (creating it, never truncating it),
// moves to its end, writes line and then CR LF as two writes, and closes
// it.  The bytes go out exactly as given: no text-mode translation.  False
// when the open, the seek or a write failed; the file is closed whenever
// it was opened.
bool AppendLineToFile(const char* path, std::string_view line);

}  // namespace kelvaro::platform
