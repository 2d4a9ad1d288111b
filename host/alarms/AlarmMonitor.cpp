/*
 * Turns host snapshots into raise and clear notices, by comparing each alarm's condition with the
 * flag kept for it and telling only of a change. The thread hands each snapshot to Evaluate, which
 * updates the shared state and then calls Tell for the log, the feed and the command. Raised and
 * Counts copy that state under mutex_ for other threads.
 */
#include "alarms/AlarmMonitor.h"

#include <chrono>
#include <ctime>

#include "base/JsonText.h"
#include "base/LocalTime.h"
#include "base/Utf8Text.h"

namespace kelvaro::host {

AlarmMonitor::AlarmMonitor(AlarmSettings settings, std::function<HostFacts()> facts, EventLogSink& log,
                           EventFeed* feed, AlarmCommand* command)
    : settings_(settings), facts_(std::move(facts)), log_(log), feed_(feed), command_(command) {}

AlarmMonitor::~AlarmMonitor() { Stop(); }

// The first evaluation comes at once, and the wait follows it. stop_ is never set back, so a Start
// after Stop evaluates nothing.
void AlarmMonitor::Start() {
  thread_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      lock.unlock();
      Evaluate(facts_());
      lock.lock();
      wake_.wait_for(lock, std::chrono::milliseconds(kTickMs), [&] { return stop_; });
    }
  });
}

void AlarmMonitor::Stop() {
  {
    // Set under the mutex, so that the thread cannot test stop_, miss the notice and then sleep
    // out its tick.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::string AlarmMonitor::Json(const std::string& name, const char* state, const std::string& text,
                               std::int64_t sinceUnix) {
  JsonObject object;
  object.String("name", name).String("state", state).String("text", text);
  object.StringOrNull("since", sinceUnix != 0 ? LocalIsoTime(sinceUnix) : "");
  std::string line = object.Line();
  line.pop_back();  // the line break
  return line;
}

void AlarmMonitor::Evaluate(const HostFacts& facts) {
  std::lock_guard<std::mutex> one(evaluating_);
  for (std::size_t i = 0; i < kAlarmCount; ++i) {
    const AlarmId id = kAlarms[i];
    bool raised;
    {
      // mutex_ covers the state only, not the working out or the telling, so readers do not wait
      // for the sinks. The copy stays right meanwhile because raised is written only here, under
      // evaluating_.
      std::lock_guard<std::mutex> lock(mutex_);
      raised = states_[i].raised;
    }
    const AlarmCondition condition = EvaluateAlarm(id, settings_, facts, raised);
    if (condition.active == raised) continue;
    // What the text carries from outside (a path, another program's error)
    // may be in another encoding: its bytes are shown, the text stays UTF-8
    // for the live events, the API and the command alike.
    std::string text = EscapeNonUtf8(condition.text);
    std::int64_t since = condition.sinceUnix != 0 ? condition.sinceUnix : facts.nowUnix;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      State& state = states_[i];
      state.raised = condition.active;
      if (condition.active) {
        state.text = text;
        // A link down since 1000 and raised at 1060 keeps both times; its clear at 1100 still
        // tells 1000.
        state.sinceUnix = since;
        state.raisedUnix = facts.nowUnix;
        ++state.raisesTotal;
      } else {
        // A clear tells what it clears: the text and the since of the raise.
        text = state.text;
        since = state.sinceUnix;
      }
    }
    Tell(id, condition.active ? "raised" : "cleared", text, since);
  }
}

void AlarmMonitor::Tell(AlarmId id, const char* state, const std::string& text, std::int64_t sinceUnix) {
  const std::string name = AlarmName(id);
  log_.Host(std::string("ALARM ") + name + " " + state + ": " + text, LogLevel::Error);
  if (feed_ != nullptr) feed_->Publish("alarm", Json(name, state, text, sinceUnix));
  if (command_ != nullptr) command_->Queue(AlarmNotice{name, state, text, sinceUnix});
}

std::vector<RaisedAlarm> AlarmMonitor::Raised() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<RaisedAlarm> out;
  // A cleared alarm keeps its old text and times in states_, so the flag decides what is listed.
  for (std::size_t i = 0; i < kAlarmCount; ++i)
    if (states_[i].raised)
      out.push_back({AlarmName(kAlarms[i]), states_[i].text, states_[i].sinceUnix, states_[i].raisedUnix});
  return out;
}

AlarmMonitor::Figures AlarmMonitor::Counts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Figures out;
  for (std::size_t i = 0; i < kAlarmCount; ++i) {
    out.raised[i] = states_[i].raised ? 1 : 0;
    out.raisesTotal[i] = states_[i].raisesTotal;
  }
  return out;
}

}  // namespace kelvaro::host
