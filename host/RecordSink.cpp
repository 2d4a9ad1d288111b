#include "RecordSink.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <stdexcept>

#include "FileWrite.h"

namespace kelvaro::host {
namespace {

std::int64_t LocalMidnight(std::int64_t unixTime) {
  time_t t = static_cast<time_t>(unixTime);
  tm local{};
  localtime_r(&t, &local);
  local.tm_hour = local.tm_min = local.tm_sec = 0;
  local.tm_isdst = -1;
  return static_cast<std::int64_t>(mktime(&local));
}

bool IsCall(const std::string& line) { return FindJsonValue(line, "type") == "\"call\""; }

}  // namespace

std::string RecordSink::CallKey(const std::string& line) {
  std::string key;
  for (const char* field : {"room", "start", "duration", "calledNumber", "charge"}) {
    key += FindJsonValue(line, field);
    key += '\x1F';
  }
  return key;
}

RecordSink::RecordSink(const std::string& path, bool sync) : fd_(1), ownsFd_(false), sync_(sync) {
  if (path.empty()) return;
  {
    std::ifstream existing(path);
    std::string line;
    while (std::getline(existing, line)) {
      if (!IsCall(line)) continue;
      seenCalls_.insert(CallKey(line));
      ++status_.recordsTotal;
    }
  }
  // Guests' calls are personal data: the file is for its owner only.
  fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw std::runtime_error("cannot open records file " + path + ": " + strerror(errno));
  ownsFd_ = true;
}

RecordSink::~RecordSink() {
  if (ownsFd_) ::close(fd_);
}

bool RecordSink::SeenCall(const JsonObject& call) {
  std::lock_guard<std::mutex> lock(mutex_);
  return !seenCalls_.insert(CallKey(call.Line())).second;
}

bool RecordSink::Append(const JsonObject& record) {
  const std::string line = record.Line();
  std::lock_guard<std::mutex> lock(mutex_);
  bool written = WriteFully(fd_, line);
  // A pipe or a terminal cannot be synced (EINVAL); what is there is all
  // there is to do.
  if (written && sync_ && ::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) written = false;
  const std::int64_t now = static_cast<std::int64_t>(time(nullptr));
  if (!written) {
    if (status_.healthy) status_.failingSinceUnix = now;
    status_.healthy = false;
    status_.lastError = strerror(errno);
    return false;
  }
  status_.healthy = true;
  status_.lastError.clear();
  status_.failingSinceUnix = 0;
  if (IsCall(line)) {
    const std::int64_t midnight = LocalMidnight(now);
    if (midnight != todayBeganUnix_) {
      todayBeganUnix_ = midnight;
      status_.recordsToday = 0;
    }
    ++status_.recordsToday;
    ++status_.recordsTotal;
    status_.lastRecordUnix = now;
  }
  return true;
}

StoreStatus RecordSink::Status() {
  std::lock_guard<std::mutex> lock(mutex_);
  StoreStatus status = status_;
  if (LocalMidnight(static_cast<std::int64_t>(time(nullptr))) != todayBeganUnix_) status.recordsToday = 0;
  return status;
}

}  // namespace kelvaro::host
