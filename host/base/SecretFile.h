// Files that hold a secret: the exchange's user and password, the HTTP
// API's token.
#pragma once

#include <cstddef>
#include <string>

namespace kelvaro::host {

// Reads the whole file at path into text, only when it is a regular file
// that neither its group nor others may read or write (checked on the open
// file, so the file read is the file checked; a symbolic link is refused)
// and holds at most limit bytes.  Otherwise false, with error naming the
// file as "the WHAT PATH" and saying what is wrong, and nothing in text.
bool ReadSecretFile(const std::string& path, const std::string& what, std::size_t limit, std::string& text,
                    std::string& error);

// Overwrites a secret's bytes before the string lets them go.
void Wipe(std::string& secret);

}  // namespace kelvaro::host
