#include "platform/TraceDirectory.h"

#include "platform/Seam.h"

namespace kelvaro::platform {

// The classic host ABI read the path into 256 bytes; a longer path cut
// there names a directory that does not exist, so the whole path is used.
std::string HostExecutableDirectory() {
  std::string path = CurrentSeam().executablePath();
  size_t cut = path.rfind(kPathSeparator);
  return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

}  // namespace kelvaro::platform
