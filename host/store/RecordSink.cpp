#include "store/RecordSink.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "base/FileWrite.h"

namespace kelvaro::host {

RecordSink::RecordSink(const std::string& path, bool sync) : fd_(1), ownsFd_(false), sync_(sync) {
  if (path == "-") return;
  // Guests' calls are personal data: the file is for its owner only.
  fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw std::runtime_error("cannot open records file " + path + ": " + strerror(errno));
  ownsFd_ = true;
  // A file left ending inside a line by an earlier run.
  char last = '\n';
  const off_t size = ::lseek(fd_, 0, SEEK_END);
  if (size > 0) {
    int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (reader >= 0) {
      if (::pread(reader, &last, 1, size - 1) != 1) last = '\n';
      ::close(reader);
    }
  }
  midLine_ = last != '\n';
}

RecordSink::~RecordSink() {
  if (ownsFd_) ::close(fd_);
}

bool RecordSink::Append(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (midLine_) {
    if (!WriteFully(fd_, "\n")) return false;
    midLine_ = false;
  }
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Part of it may be there: what comes next starts a line of its own.
      midLine_ = ownsFd_ && done > 0;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  if (!sync_) return true;
  // A pipe or a terminal cannot be synced (EINVAL); what is there is all
  // there is to do.
  if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) return false;
  return true;
}

}  // namespace kelvaro::host
