#include "EventLogSink.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "Cp1250.h"
#include "FileWrite.h"
#include "OleDate.h"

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

}  // namespace

EventLogSink::EventLogSink(const std::string& path) : fd_(2), ownsFd_(false) {
  if (path.empty()) return;
  fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd_ < 0) throw std::runtime_error("cannot open log file " + path + ": " + strerror(errno));
  ownsFd_ = true;
}

EventLogSink::~EventLogSink() {
  if (ownsFd_) ::close(fd_);
}

void EventLogSink::Driver(const DateTime& when, std::string_view cp1250Text) {
  WriteLine(LogText(when) + " " + OneLine(Cp1250ToUtf8(cp1250Text)) + "\n");
}

void EventLogSink::Host(std::string_view utf8Text) {
  WriteLine(LogText(LocalNow()) + " host: " + OneLine(utf8Text) + "\n");
}

void EventLogSink::WriteLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  WriteFully(fd_, line);  // the log is best effort; records are what must not be lost
}

}  // namespace kelvaro::host
