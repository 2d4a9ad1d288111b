// The alarms: their conditions (AlarmRules) evaluated once a second on a
// thread of their own, never the driver's.  Each alarm is raised once when
// its condition begins to hold and cleared once when it ends; each raise
// and each clear goes to the event log at error, to the live events (type
// "alarm") and to the alarm command, and the alarms raised are there for
// the API and the metrics.
//
// Every member is safe to call from any thread.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alarms/AlarmCommand.h"
#include "alarms/AlarmRules.h"
#include "alarms/HostFacts.h"
#include "log/EventFeed.h"
#include "log/EventLogSink.h"

namespace kelvaro::host {

struct RaisedAlarm {
  std::string name;
  std::string text;             // as it was when raised
  std::int64_t sinceUnix = 0;   // when what is wrong began
  std::int64_t raisedUnix = 0;  // when the alarm was raised
};

class AlarmMonitor {
 public:
  // facts is called on the monitor's thread once per evaluation.  feed and
  // command may be null.
  AlarmMonitor(AlarmSettings settings, std::function<HostFacts()> facts, EventLogSink& log, EventFeed* feed,
               AlarmCommand* command);
  ~AlarmMonitor();  // Stop
  AlarmMonitor(const AlarmMonitor&) = delete;
  AlarmMonitor& operator=(const AlarmMonitor&) = delete;

  // Evaluates every kTickMs until Stop.
  void Start();
  void Stop();  // idempotent

  // One evaluation of the given facts, as the thread makes it (the tests
  // call it with facts of their own, and no thread).
  void Evaluate(const HostFacts& facts);

  // The alarms raised now, in the order of kAlarms.
  std::vector<RaisedAlarm> Raised() const;
  // Per alarm in the order of kAlarms: raised now (0 or 1), and raised in all
  // since the host started.
  struct Figures {
    std::array<int, kAlarmCount> raised{};
    std::array<std::uint64_t, kAlarmCount> raisesTotal{};
  };
  Figures Counts() const;

  // The JSON object of the live event and the API for one alarm.
  static std::string Json(const std::string& name, const char* state, const std::string& text,
                          std::int64_t sinceUnix);

  static constexpr int kTickMs = 1000;

 private:
  struct State {
    bool raised = false;
    std::string text;
    std::int64_t sinceUnix = 0, raisedUnix = 0;
    std::uint64_t raisesTotal = 0;
  };
  void Tell(AlarmId id, const char* state, const std::string& text, std::int64_t sinceUnix);

  const AlarmSettings settings_;
  const std::function<HostFacts()> facts_;
  EventLogSink& log_;
  EventFeed* feed_;
  AlarmCommand* command_;
  mutable std::mutex mutex_;  // states_, stop_
  std::array<State, kAlarmCount> states_{};
  std::mutex evaluating_;     // one evaluation at a time
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace kelvaro::host
