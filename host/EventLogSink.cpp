/*
 * Turns each event into one line of text for a file or standard error, then copies it to the store
 * if one is attached. The log line goes out before the store is called. The mutex covers only the
 * line write; the store pointer is atomic, so it can be switched while events arrive.
 */
#include "EventLogSink.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "Cp1250.h"
#include "FileWrite.h"
#include "OleDate.h"
#include "Store.h"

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
  // Descriptor 2 is kept and ownsFd_ stays false, so the destructor leaves standard error open.
  if (path.empty()) return;
  fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd_ < 0) throw std::runtime_error("cannot open log file " + path + ": " + strerror(errno));
  ownsFd_ = true;
}

EventLogSink::~EventLogSink() {
  if (ownsFd_) ::close(fd_);
}

void EventLogSink::Driver(const DateTime& when, std::string_view cp1250Text) {
  const std::string text = Cp1250ToUtf8(cp1250Text);
  WriteLine(LogText(when) + " " + OneLine(text) + "\n");
  // The store gets the text with its line breaks intact; only the log line is flattened.
  Mirror(when, "driver", text);
}

void EventLogSink::Host(std::string_view utf8Text) {
  const DateTime now = LocalNow();
  WriteLine(LogText(now) + " host: " + OneLine(utf8Text) + "\n");
  Mirror(now, "host", utf8Text);
}

void EventLogSink::Mirror(const DateTime& when, std::string_view source, std::string_view utf8Text) {
  // Loaded once, so a concurrent MirrorTo(nullptr) cannot make it null between test and call.
  Store* store = mirror_.load();
  if (store == nullptr) return;
  std::string time = IsoText(when);
  if (time.empty()) time = IsoText(LocalNow());  // the driver's moment was not valid
  store->LogEvent(EventLevel::Info, time, source, utf8Text);
}

void EventLogSink::WriteLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  WriteFully(fd_, line);  // the log is best effort; records are what must not be lost
}

}  // namespace kelvaro::host
