#include "log/EventLogSink.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <stdexcept>

#include "base/Cp1250.h"
#include "base/FileWrite.h"
#include "base/OleDate.h"
#include "store/Store.h"
#include "base/Utf8Text.h"

namespace kelvaro::host {
namespace {

// Keeps one event on one line: trailing line ends go, inner ones are shown.
std::string OneLine(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

int OpenLog(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
}

}  // namespace

EventLogSink::EventLogSink(const std::string& path, LogLevel threshold)
    : path_(path), threshold_(threshold), fd_(2), ownsFd_(false) {
  if (path.empty()) return;
  fd_ = OpenLog(path);
  if (fd_ < 0) throw std::runtime_error("cannot open log file " + path + ": " + strerror(errno));
  ownsFd_ = true;
}

EventLogSink::~EventLogSink() {
  if (ownsFd_) ::close(fd_);
}

void EventLogSink::Driver(const DateTime& when, std::string_view cp1250Text) {
  LogLevel level = DriverEventLevel(cp1250Text);
  if (level < threshold_) return;  // before the conversion: debug events are the many
  const std::string text = Cp1250ToUtf8(cp1250Text);
  Emit(level, LogText(when), text);
  Mirror(when, level, "driver", text);
}

void EventLogSink::Host(std::string_view utf8Text, LogLevel level) {
  if (level < threshold_) return;
  const DateTime now = LocalNow();
  // A note may quote what came from outside (a path, a client's line) in
  // whatever encoding it came: the log stays UTF-8 all the same.
  const std::string text = EscapeNonUtf8(utf8Text);
  Emit(level, LogText(now), "host: " + text);
  Mirror(now, level, "host", text);
}

// The store keeps what the log shows, at the same levels.
void EventLogSink::Mirror(const DateTime& when, LogLevel level, std::string_view source, std::string_view utf8Text) {
  Store* store = mirror_.load();
  if (store == nullptr) return;
  std::string time = IsoText(when);
  if (time.empty()) time = IsoText(LocalNow());  // the driver's moment was not valid
  store->LogEvent(level, time, source, utf8Text);
}

void EventLogSink::Emit(LogLevel level, const std::string& when, std::string_view utf8Text) {
  std::string line = when + " [" + LogLevelName(level) + "] " + OneLine(utf8Text) + "\n";
  std::lock_guard<std::mutex> lock(mutex_);
  WriteLocked(line);
  tail_.emplace_back(line, 0, line.size() - 1);
  if (tail_.size() > kTailLines) tail_.pop_front();
}

std::vector<std::string> EventLogSink::Tail(std::size_t lines) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::size_t n = std::min(lines, tail_.size());
  return std::vector<std::string>(tail_.end() - static_cast<std::ptrdiff_t>(n), tail_.end());
}

// The log is best effort (records are what must not be lost), but a log
// that silently stops is no log: the first failure of a streak, and its
// end, are told on stderr, which under systemd is the journal.
void EventLogSink::WriteLocked(const std::string& line) {
  std::string_view bytes = line;
  std::string fresh;
  if (midLine_) {
    fresh = "\n" + line;
    bytes = fresh;
  }
  size_t done = 0;
  int error = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (done == bytes.size()) {
    midLine_ = false;
    if (failing_) {
      failing_ = false;
      Complain("the event log " + path_ + " is written again; " + std::to_string(lostInStreak_) +
               " events were lost");
      lostInStreak_ = 0;
      lastError_.clear();
    }
    return;
  }
  if (done > 0) midLine_ = bytes[done - 1] != '\n';
  ++lost_;
  ++lostInStreak_;
  if (!failing_) {
    failing_ = true;
    failingSince_ = static_cast<std::int64_t>(time(nullptr));
    lastError_ = strerror(error);
    Complain("cannot write the event log " + path_ + ": " + lastError_ +
             "; events are lost until it can be written again");
  }
}

void EventLogSink::Complain(const std::string& text) {
  if (!ownsFd_) return;  // the log is stderr itself
  WriteFully(STDERR_FILENO, "kelvaro-host: " + text + "\n");
}

void EventLogSink::Alert(std::string_view utf8Text) {
  Host(utf8Text, LogLevel::Warning);
  Complain(std::string(utf8Text));
}

bool EventLogSink::Reopen() {
  if (path_.empty()) {
    Host("SIGHUP: the event log is standard error, there is no file to reopen");
    return true;
  }
  int fd = OpenLog(path_);
  if (fd < 0) {
    std::string why = strerror(errno);
    Complain("cannot reopen the event log " + path_ + ": " + why + "; writing on in the old file");
    Host("cannot reopen the event log " + path_ + ": " + why + "; writing on in this file", LogLevel::Error);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ::close(fd_);
    fd_ = fd;
    midLine_ = false;
  }
  Host("event log reopened: " + path_);
  return true;
}

EventLogSink::Health EventLogSink::Status() {
  std::lock_guard<std::mutex> lock(mutex_);
  return Health{path_, threshold_, failing_, failing_ ? failingSince_ : 0, lost_, lastError_};
}

}  // namespace kelvaro::host
