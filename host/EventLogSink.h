// The driver's event log, shown to people: one line per event, the event's
// local date and time and its text in UTF-8.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include "kelvaro/kelvaro.h"

namespace kelvaro::host {

class Store;

class EventLogSink {
 public:
  // Writes to path (appending), or to stderr when path is empty.  Throws
  // std::runtime_error when the file cannot be opened.
  explicit EventLogSink(const std::string& path);
  ~EventLogSink();
  EventLogSink(const EventLogSink&) = delete;
  EventLogSink& operator=(const EventLogSink&) = delete;

  // An event of the driver: cp1250 text.  Line breaks inside the text are
  // shown as "\n" so that one event stays one line.
  void Driver(const DateTime& when, std::string_view cp1250Text);

  // A note of the host's own (UTF-8), stamped now and marked "host:".
  void Host(std::string_view utf8Text);

  // Every event also goes to the store's event_log from now on (nullptr:
  // no longer).  The store must outlive the mirroring.
  void MirrorTo(Store* store) { mirror_.store(store); }

 private:
  void Mirror(const DateTime& when, std::string_view source, std::string_view utf8Text);
  void WriteLine(const std::string& line);
  int fd_;
  bool ownsFd_;
  std::mutex mutex_;
  std::atomic<Store*> mirror_{nullptr};
};

}  // namespace kelvaro::host
