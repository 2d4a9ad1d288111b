// The operator's program for alarms (--alarm-command): run once per raise
// and once per clear, with the alarm in its environment, on a thread of
// its own, one run at a time.  Its exit status and the start of its output
// go to the event log.
//
// It is run without a shell: CMD is split at blanks into the program and
// its arguments (no quotes, no expansion), and the program is found on
// PATH unless it names a path.  The alarm's text reaches it only as an
// environment value, so that no text from the exchange or the store can
// change what runs.
//
// The runs wait in a queue of kMaxWaiting; a notice past it is not run (the
// event log says which, and Dropped counts it), so that a program that
// hangs costs memory for no more than that.  A run longer than
// kTimeoutSeconds is killed.  Nothing here is ever called on the driver's
// thread, and Queue never waits for a run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/EventLogSink.h"

namespace kelvaro::host {

struct AlarmNotice {
  std::string name;      // "link-down", ...
  std::string state;     // "raised" or "cleared"
  std::string text;      // UTF-8
  std::int64_t sinceUnix = 0;
};

class AlarmCommand {
 public:
  static constexpr std::size_t kMaxWaiting = 32;
  static constexpr std::size_t kMaxOutput = 2000;   // bytes of output kept for the log
  static constexpr int kTimeoutSeconds = 60;
  static constexpr int kStopGraceSeconds = 5;

  // words: the program and its arguments, at least one (SplitWords).
  // stopGrace: how long a run in progress may go on once Stop is called.
  AlarmCommand(std::vector<std::string> words, EventLogSink& log,
               std::chrono::milliseconds stopGrace = std::chrono::seconds(kStopGraceSeconds));
  ~AlarmCommand();  // Stop
  AlarmCommand(const AlarmCommand&) = delete;
  AlarmCommand& operator=(const AlarmCommand&) = delete;

  // Queues one run; false, logged and counted, when kMaxWaiting wait.
  bool Queue(AlarmNotice notice);
  // Ends the thread: a run in progress gets kStopGraceSeconds to end, then
  // is killed; the runs still waiting are logged as not run.  Idempotent.
  void Stop();

  std::uint64_t Runs() const;     // runs finished (whatever their status)
  std::uint64_t Failed() const;   // of those, the ones that did not exit 0
  std::uint64_t Dropped() const;  // notices never run (queue full, or at stop)
  struct Counts {
    std::uint64_t runs = 0, failed = 0, dropped = 0;
  };
  Counts Totals() const;          // the three at one moment

  // CMD split at spaces and tabs; empty words are dropped.
  static std::vector<std::string> SplitWords(const std::string& command);


 private:
  void Loop();
  // Runs the program for one notice and returns the line for the log.
  std::string RunOne(const AlarmNotice& notice, bool& ok);

  const std::vector<std::string> words_;
  EventLogSink& log_;
  const std::chrono::milliseconds stopGrace_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<AlarmNotice> waiting_;
  bool stopping_ = false;
  std::uint64_t runs_ = 0, failed_ = 0, dropped_ = 0;
  std::thread thread_;
};

}  // namespace kelvaro::host
