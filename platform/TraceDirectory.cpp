#include "platform/TraceDirectory.h"

#include "platform/Seam.h"

namespace kelvaro::platform {

// The classic host ABI read the path into 256 bytes; a longer path cut
// there names a directory that does not exist, so the whole path is used.
std::string HostExecutableDirectory() {
  std::string path = CurrentSeam().executablePath();
  const size_t cut = path.rfind(kPathSeparator);
  // Cut in place: the caller usually appends a file name to it.
  path.resize(cut == std::string::npos ? 0 : cut);
  return path;
}

}  // namespace kelvaro::platform
