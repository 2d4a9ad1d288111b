// The bearer token every request under /api/ must carry, read from a file
// only its owner may read (as the exchange's credentials are), kept in
// memory only and never logged.
#pragma once

#include <string>
#include <string_view>

namespace kelvaro::host {

// Reads the token: the file's first line, without its line end; 16 to 4096
// visible ASCII characters.  false with the reason in error (which never
// holds the token) when the file cannot be read, group or others may read
// or write it, or the token is not as said.
bool ReadTokenFile(const std::string& path, std::string& token, std::string& error);

// Whether the Authorization header's value is "Bearer " and the token, in a
// time that does not depend on where the two first differ.
bool BearerMatches(std::string_view header, std::string_view token);

}  // namespace kelvaro::host
