/*
 * Repeats write, moving a pointer and a remaining count together; a result of zero fails, since
 * retrying it could loop forever.
 */
#include "base/FileWrite.h"

#include <unistd.h>

#include <cerrno>

namespace kelvaro::host {

bool WriteFully(int fd, std::string_view bytes) {
  const char* data = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace kelvaro::host
