// Where the trace file goes: the directory of the host's executable.
#pragma once

#include <string>

namespace kelvaro::platform {

// The executable's path cut at its last separator ('/' on POSIX, '\\' on
// Windows); the separator itself is not part of it.  A path without a
// separator, or none at all, gives an empty directory.
std::string HostExecutableDirectory();

// The separator put between the directory and a file name, and where the
// executable's path is cut: the path Windows reports for the executable
// separates its folders with '\\' only (a '/' is accepted in paths given to
// Windows, but is not what it gives back).
#if defined(_WIN32)
constexpr char kPathSeparator = '\\';
#else
constexpr char kPathSeparator = '/';
#endif

}  // namespace kelvaro::platform
