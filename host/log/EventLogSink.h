// The driver's event log, shown to people: one line per event, the event's
// local date and time, its level and its text in UTF-8.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/LogLevel.h"
#include "kelvaro/kelvaro.h"

namespace kelvaro::host {

class Store;

class EventLogSink {
 public:
  // Writes to path (appending), or to stderr when path is empty; events
  // below threshold are not written.  Throws std::runtime_error when the
  // file cannot be opened.
  explicit EventLogSink(const std::string& path, LogLevel threshold = LogLevel::Info);
  ~EventLogSink();
  EventLogSink(const EventLogSink&) = delete;
  EventLogSink& operator=(const EventLogSink&) = delete;

  // An event of the driver: cp1250 text, its level read off the text.
  // Line breaks inside the text are shown as "\n" so that one event stays
  // one line.
  void Driver(const DateTime& when, std::string_view cp1250Text);

  // A note of the host's own (UTF-8), stamped now and marked "host:".
  // Bytes that are not UTF-8 are shown as \xNN.
  void Host(std::string_view utf8Text, LogLevel level = LogLevel::Info);

  // A warning that must not wait for someone to read the log: written to
  // it and, when the log is a file, to stderr (a terminal, the journal).
  void Alert(std::string_view utf8Text);

  // Opens the file again by its path (after logrotate moved it away): the
  // events go on in a new file of that name.  When it cannot be opened the
  // old one is kept, the reason goes to stderr and the log, and false is
  // returned.  Nothing to reopen (true, and a note) when the log is stderr.
  bool Reopen();

  struct Health {
    std::string path;              // "" for stderr
    LogLevel threshold;
    bool failing;                  // the last write did not reach the file
    std::int64_t failingSinceUnix; // when the current failure streak began
    std::uint64_t lost;            // events not written, since the start
    std::string lastError;         // the reason of the current streak
  };
  Health Status();

  // The last lines written (at most kTailLines, the newest last, without
  // their line feed), for the status page; kept even while the file fails.
  std::vector<std::string> Tail(std::size_t lines);
  static constexpr std::size_t kTailLines = 100;

  // Every event also goes to the store's event_log from now on (nullptr:
  // no longer).  The store must outlive the mirroring.
  void MirrorTo(Store* store) { mirror_.store(store); }

 private:
  void Mirror(const DateTime& when, LogLevel level, std::string_view source, std::string_view utf8Text);
  void Emit(LogLevel level, const std::string& when, std::string_view utf8Text);
  void WriteLocked(const std::string& line);
  void Complain(const std::string& text);

  const std::string path_;
  const LogLevel threshold_;
  std::mutex mutex_;
  int fd_;
  bool ownsFd_;
  // A write cut short (full disk) leaves half a line; the next one starts
  // on a line of its own so that the fragment does not swallow it.
  bool midLine_ = false;
  bool failing_ = false;
  std::int64_t failingSince_ = 0;
  std::uint64_t lostInStreak_ = 0;
  std::uint64_t lost_ = 0;
  std::string lastError_;
  std::atomic<Store*> mirror_{nullptr};
  std::deque<std::string> tail_;  // the last lines, under mutex_
};

}  // namespace kelvaro::host
