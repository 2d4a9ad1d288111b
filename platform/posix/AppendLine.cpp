#include "platform/AppendLine.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace kelvaro::platform {
namespace {

bool WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t written = ::write(fd, data, length);
    if (written < 0) return false;
    data += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

// open, write and close are cancellation points.  A host that ends the
// thread with pthread_cancel while a line is on its way would leave the
// descriptor open and half a line in the file; the cancellation waits
// until the file is closed instead, and comes at the next point after.
class CancellationHeldOff {
 public:
  CancellationHeldOff() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous_); }
  ~CancellationHeldOff() { pthread_setcancelstate(previous_, &previous_); }
  CancellationHeldOff(const CancellationHeldOff&) = delete;
  CancellationHeldOff& operator=(const CancellationHeldOff&) = delete;

 private:
  int previous_ = PTHREAD_CANCEL_ENABLE;
};

}  // namespace

bool AppendLineToFile(const char* path, std::string_view line) {
  const CancellationHeldOff heldOff;
  // O_APPEND: every write lands at the end of the file as it is then, even
  // when another process has written since the open.  O_CLOEXEC: a program
  // the host starts meanwhile does not inherit the descriptor.
  int fd = ::open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // The line and its CR LF go out as two writes, as readers of these files
  // have always seen them.  The seek is not needed for the position any
  // more, but it keeps refusing what is not a file (a pipe or a terminal
  // where the file belongs), which counts as a failed write.
  bool ok = ::lseek(fd, 0, SEEK_END) >= 0 && WriteAll(fd, line.data(), line.size()) && WriteAll(fd, "\r\n", 2);
  ::close(fd);
  return ok;
}

}  // namespace kelvaro::platform
