#include "RecordSink.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "FileWrite.h"

namespace kelvaro::host {

RecordSink::RecordSink(const std::string& path, bool sync) : fd_(1), ownsFd_(false), sync_(sync) {
  if (path == "-") return;
  // Guests' calls are personal data: the file is for its owner only.
  fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw std::runtime_error("cannot open records file " + path + ": " + strerror(errno));
  ownsFd_ = true;
}

RecordSink::~RecordSink() {
  if (ownsFd_) ::close(fd_);
}

bool RecordSink::Append(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!WriteFully(fd_, line)) return false;
  if (!sync_) return true;
  // A pipe or a terminal cannot be synced (EINVAL); what is there is all
  // there is to do.
  if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) return false;
  return true;
}

}  // namespace kelvaro::host
