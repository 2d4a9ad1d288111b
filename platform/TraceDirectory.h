// Where the trace file goes: the directory of the host's executable.
#pragma once

#include <string>

namespace kelvaro::platform {

// The executable's path cut at its last '/'; the separator itself is not
// part of it.  A path without a separator, or none at all, gives an empty
// directory.
std::string HostExecutableDirectory();

// The separator put between the directory and a file name.
constexpr char kPathSeparator = '/';

}  // namespace kelvaro::platform
