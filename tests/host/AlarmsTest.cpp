// The alarms: their conditions at their thresholds, a raise and a clear
// told once each, the operator's program run without a shell, the store's
// figures read from a real file, and what the health checks and the
// metrics make of the facts.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "StoreFixtures.h"
#include "alarms/AlarmCommand.h"
#include "alarms/AlarmMonitor.h"
#include "alarms/AlarmRules.h"
#include "alarms/HostWatch.h"
#include "alarms/StoreFiguresReader.h"
#include "base/JsonText.h"
#include "base/Utf8Text.h"
#include "http/HealthApi.h"
#include "http/MetricsText.h"
#include "service/Options.h"

namespace kelvaro::host {
namespace {

using fixtures::TempDir;

// A fixed time that the facts are set relative to. The rule and monitor tests hand it over as
// `nowUnix`, so a threshold can be hit to the second without waiting. The tests that read a real
// store's ages use the system clock instead.
constexpr std::int64_t kNow = 1'800'000'000;

// A host where all is well: the link up, the store writing, nothing waiting.
HostFacts Well() {
  HostFacts f;
  f.nowUnix = kNow;
  // 100000 s is 27.8 hours, well past the default thresholds, so a case that needs a host just
  // started must move `startedUnix` itself. The lag test below also relies on this figure: it
  // expects "27 h" in the text.
  f.startedUnix = kNow - 100000;
  f.link.up = true;
  f.link.sinceUnix = kNow - 100000;
  f.link.exchange = "127.0.0.1:7000";
  f.haveStore = true;
  f.store.path = "store.db";
  // A capacity of 1000 makes the spool cases easy to read: the default share is reached at 500
  // records, counted over file and memory together.
  f.store.spoolCapacity = 1000;
  f.store.lastRecordUnix = kNow - 10;
  // Without this the charge alarm would stay silent whatever the ages say, as the case "the
  // figures not read" shows.
  f.figures.known = true;
  return f;
}

// Reads the whole file at once. A file that cannot be opened gives an empty string, so a log or
// output that was never written shows up as a failed comparison and not as an error here.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Polls `done` every 10 ms until it holds or the limit has passed. It uses the steady clock, so
// setting the wall clock cannot shorten or stretch the wait. `done` may run many times and must
// bear that.
bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look after the deadline: the condition may have come true during the final sleep, or
  // a slow machine may have slept through the whole limit.
  return done();
}

// A forwarding host whose centre was reached and is rows rows and seconds
// seconds behind.
central::ForwardingLag Behind(std::int64_t rows, std::int64_t seconds) {
  // `connected` is left at its default, which the lag text below reports as "not connected". The
  // error is filled in even when nothing is behind, so a case with zero rows also shows that an
  // old error alone raises nothing.
  central::ForwardingLag lag;
  lag.where = "host 10.0.0.5 port 5432 database group";
  lag.reached = true;
  lag.rowsBehind = rows;
  lag.secondsBehind = seconds;
  lag.lastError = "server closed the connection unexpectedly";
  return lag;
}

// One row of the table: `change` bends the healthy facts and the default settings just enough to
// reach one side of a threshold, and `active` is the answer expected there.
struct RuleCase {
  const char* why;
  AlarmId id;
  std::function<void(HostFacts&, AlarmSettings&)> change;
  bool raised;  // the alarm raised before this evaluation
  bool active;
};

// Cases that leave the settings alone pin the defaults: 60 s for the link, 30 s for a failing
// store, half the spool, 3600 s for a charge, 300 s for the centre. A changed default therefore
// fails here. Thresholds hold from the exact second on, except the lag of a centre that was
// reached: 300 s is still quiet and 301 s raises.
TEST(AlarmRules, EachConditionHoldsFromItsThresholdOn) {
  // The spool has two limits so that it does not flap. With 1000 places it raises at 500, and once
  // raised it clears only below four fifths of that, 400: 401 stays raised, 399 clears. For
  // missing calls, a store without any record is measured from the host's start, so 599 s after it
  // a threshold of 600 s is not yet met.
  const RuleCase cases[] = {
      {"the link down one second short", AlarmId::LinkDown,
       [](HostFacts& f, AlarmSettings&) { f.link = {false, kNow - 59, "x", 2}; }, false, false},
      {"the link down for the threshold", AlarmId::LinkDown,
       [](HostFacts& f, AlarmSettings&) { f.link = {false, kNow - 60, "x", 2}; }, false, true},
      {"the link alarm off", AlarmId::LinkDown,
       [](HostFacts& f, AlarmSettings& s) { f.link = {false, kNow - 6000, "x", 2}; s.linkDownSeconds = 0; }, false,
       false},
      {"no calls: off unless set", AlarmId::NoCalls,
       [](HostFacts& f, AlarmSettings&) { f.store.lastRecordUnix = kNow - 86400; }, false, false},
      {"no call for the threshold", AlarmId::NoCalls,
       [](HostFacts& f, AlarmSettings& s) { s.noCallsSeconds = 600; f.store.lastRecordUnix = kNow - 600; }, false,
       true},
      {"a host just started has missed nothing", AlarmId::NoCalls,
       [](HostFacts& f, AlarmSettings& s) { s.noCallsSeconds = 600; f.store.lastRecordUnix = 0; f.startedUnix = kNow - 599; },
       false, false},
      {"the store failing one second short", AlarmId::StoreFailing,
       [](HostFacts& f, AlarmSettings&) { f.store.healthy = false; f.store.failingSinceUnix = kNow - 29; }, false,
       false},
      {"the store failing for the threshold", AlarmId::StoreFailing,
       [](HostFacts& f, AlarmSettings&) { f.store.healthy = false; f.store.failingSinceUnix = kNow - 30; }, false,
       true},
      {"a damaged store at once", AlarmId::StoreFailing,
       [](HostFacts& f, AlarmSettings&) { f.store.damaged = true; f.store.damagedSinceUnix = kNow; }, false, true},
      {"the spool one short of its share", AlarmId::SpoolFilling,
       [](HostFacts& f, AlarmSettings&) { f.store.spoolFiled = 499; }, false, false},
      {"the spool at its share, file and memory together", AlarmId::SpoolFilling,
       [](HostFacts& f, AlarmSettings&) { f.store.spoolFiled = 300; f.store.spooled = 200; }, false, true},
      {"raised, the spool stays raised above four fifths", AlarmId::SpoolFilling,
       [](HostFacts& f, AlarmSettings&) { f.store.spoolFiled = 401; }, true, true},
      {"raised, the spool clears below four fifths", AlarmId::SpoolFilling,
       [](HostFacts& f, AlarmSettings&) { f.store.spoolFiled = 399; }, true, false},
      {"a charge waiting one second short", AlarmId::ChargeWaiting,
       [](HostFacts& f, AlarmSettings&) { f.figures.oldestWaitingUnix = kNow - 3599; }, false, false},
      {"a failed charge for the threshold", AlarmId::ChargeWaiting,
       [](HostFacts& f, AlarmSettings&) { f.figures.oldestWaitingUnix = kNow - 10; f.figures.oldestFailedUnix = kNow - 3600; },
       false, true},
      {"the figures not read: no charge alarm", AlarmId::ChargeWaiting,
       [](HostFacts& f, AlarmSettings&) { f.figures.known = false; f.figures.oldestWaitingUnix = kNow - 86400; }, false,
       false},
      {"a wake-up not confirmed", AlarmId::WakeUpUnconfirmed,
       [](HostFacts& f, AlarmSettings&) { f.figures.wakeUpsUnconfirmed = 1; f.figures.wakeUpRoom = "301"; }, false,
       true},
      {"the wake-up alarm off", AlarmId::WakeUpUnconfirmed,
       [](HostFacts& f, AlarmSettings& s) { f.figures.wakeUpsUnconfirmed = 1; s.wakeUpWindowSeconds = 0; }, false,
       false},
      {"the centre behind by the threshold, not more", AlarmId::CentralLag,
       [](HostFacts& f, AlarmSettings&) { f.central = Behind(40, 300); }, false, false},
      {"the centre one second past the threshold", AlarmId::CentralLag,
       [](HostFacts& f, AlarmSettings&) { f.central = Behind(40, 301); }, false, true},
      {"raised, the centre caught up clears it", AlarmId::CentralLag,
       [](HostFacts& f, AlarmSettings&) { f.central = Behind(0, 0); f.central->connected = false; }, true, false},
      {"the threshold as set", AlarmId::CentralLag,
       [](HostFacts& f, AlarmSettings& s) { s.centralLagSeconds = 10; f.central = Behind(1, 11); }, false, true},
      {"never reached, one second short since the start", AlarmId::CentralLag,
       [](HostFacts& f, AlarmSettings&) { f.central = Behind(0, 0); f.central->reached = false; f.startedUnix = kNow - 299; },
       false, false},
      {"never reached for the threshold, even with nothing to send", AlarmId::CentralLag,
       [](HostFacts& f, AlarmSettings&) { f.central = Behind(0, 0); f.central->reached = false; f.startedUnix = kNow - 300; },
       false, true},
  };
  for (const RuleCase& c : cases) {
    // Facts and settings are built anew for every row, so one row's change cannot carry over into
    // the next.
    HostFacts facts = Well();
    AlarmSettings settings;
    c.change(facts, settings);
    // The rule keeps no memory of its own: whether the alarm was raised before is passed in, and
    // the spool's lower clearing limit depends on it.
    const AlarmCondition condition = EvaluateAlarm(c.id, settings, facts, c.raised);
    EXPECT_EQ(condition.active, c.active) << c.why;
    // An active condition must say what is wrong, since its text goes on to the log, the events
    // and the operator's program.
    if (condition.active) {
      EXPECT_FALSE(condition.text.empty()) << c.why;
    }
    // All well, no alarm holds, whatever was raised.
    EXPECT_FALSE(EvaluateAlarm(c.id, AlarmSettings{}, Well(), c.raised).active) << c.why;
  }
}

// Two wordings of the same alarm: a centre that was reached is told by its lag, one never reached
// by the time since the host's start. Times are rounded to a readable unit: 900 s becomes "15
// min", and 100000 s becomes "27 h", rounded down from 27.8.
TEST(AlarmRules, TheCentresLagNamesRowsSecondsAndTheLastError) {
  HostFacts facts = Well();
  facts.central = Behind(1234, 900);
  const AlarmCondition behind = EvaluateAlarm(AlarmId::CentralLag, AlarmSettings{}, facts, false);
  EXPECT_EQ(behind.text,
            "the group's centre (host 10.0.0.5 port 5432 database group) is 1234 rows and 15 min behind, not "
            "connected; the last error: server closed the connection unexpectedly");
  // The start of the trouble is worked out backwards from the lag, now less 900 s, and is not the
  // moment the alarm was noticed.
  EXPECT_EQ(behind.sinceUnix, kNow - 900);
  // With no contact yet, the lag in seconds is no longer used, but the waiting rows still are. The
  // empty address and the empty error must each be replaced by words, or the sentence would have
  // holes in it.
  facts.central->reached = false;
  facts.central->where.clear();
  facts.central->lastError.clear();
  const AlarmCondition unreached = EvaluateAlarm(AlarmId::CentralLag, AlarmSettings{}, facts, false);
  EXPECT_EQ(unreached.text,
            "the group's centre (an unreadable --central) has not been reached in the 27 h since the start; 1234 "
            "rows wait in the store; the last error: none");
  // Nothing has been delivered since the host came up, so the trouble counts from the start.
  EXPECT_EQ(unreached.sinceUnix, facts.startedUnix);
}

// The monitor must report changes and not states: six evaluations, of which five find the same
// answer as the one before or are still short of the threshold, may give only one raise and one
// clear.
TEST(AlarmMonitor, RaisesOnceAndClearsOnceToTheLogAndTheFeed) {
  TempDir dir;
  EventLogSink log(dir.File("events.log"), LogLevel::Error);
  EventFeed feed;
  AlarmSettings settings;
  settings.linkDownSeconds = 10;
  // The facts source given here is only a placeholder for the constructor. The test passes its own
  // facts to `Evaluate`, which is what lets it choose the time.
  AlarmMonitor monitor(settings, [] { return HostFacts{}; }, log, &feed, nullptr);

  HostFacts facts = Well();
  facts.link = {false, kNow, "127.0.0.1:7000", 2};
  // Down since `kNow` with a threshold of 10 s: the reading at 5 s is too early, the one at 10 s
  // raises, and those at 11 s and 30 s must add nothing.
  for (std::int64_t t : {kNow + 5, kNow + 10, kNow + 11, kNow + 30}) {
    facts.nowUnix = t;
    monitor.Evaluate(facts);
  }
  ASSERT_EQ(monitor.Raised().size(), 1u);
  EXPECT_EQ(monitor.Raised()[0].name, "link-down");
  // Two different times are kept: `sinceUnix` is when the link went down, `raisedUnix` is when the
  // threshold was met, 10 s later.
  EXPECT_EQ(monitor.Raised()[0].sinceUnix, kNow);
  EXPECT_EQ(monitor.Raised()[0].raisedUnix, kNow + 10);
  facts.link.up = true;
  // The first reading clears the alarm at once, with no waiting time as for the raise. The second
  // checks that the clear is not told again.
  for (std::int64_t t : {kNow + 31, kNow + 32}) {
    facts.nowUnix = t;
    monitor.Evaluate(facts);
  }
  EXPECT_TRUE(monitor.Raised().empty());
  // Slot 0 belongs to the link alarm. The total survives the clear, while the present state goes
  // back to 0.
  const AlarmMonitor::Figures counts = monitor.Counts();
  EXPECT_EQ(counts.raisesTotal[0], 1u);
  EXPECT_EQ(counts.raised[0], 0);

  // The feed is read from its beginning, so a repeated raise or clear would show up as a third
  // event.
  const EventFeed::Batch batch = feed.Next(0, EventFeed::Clock::now());
  ASSERT_EQ(batch.events.size(), 2u);
  const std::string& up = batch.events[0].data;
  const std::string& down = batch.events[1].data;
  EXPECT_EQ(batch.events[0].type, "alarm");
  // `FindJsonValue` gives the raw JSON, quotes included, which is why the expected strings carry
  // quotes of their own.
  EXPECT_EQ(FindJsonValue(up, "name"), "\"link-down\"");
  EXPECT_EQ(FindJsonValue(up, "state"), "\"raised\"");
  EXPECT_EQ(FindJsonValue(down, "state"), "\"cleared\"");
  // The clear tells what it clears.
  EXPECT_EQ(FindJsonValue(up, "text"), FindJsonValue(down, "text"));
  EXPECT_EQ(FindJsonValue(up, "since"), FindJsonValue(down, "since"));
  // 19 characters of date and time, and the two quotes.
  EXPECT_EQ(FindJsonValue(up, "since").size(), 21u);  // "YYYY-MM-DDTHH:MM:SS"

  // At --log-level error both still reach the event log.
  const std::string text = Slurp(dir.File("events.log"));
  EXPECT_NE(text.find("[error] host: ALARM link-down raised: the link to the exchange is down since"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[error] host: ALARM link-down cleared: "), std::string::npos) << text;
}

// The wall clock set back (an NTP step, the operator's date) while the
// link is down or the store fails: what is wrong has not ended, so the
// alarm is neither cleared nor raised a second time.
TEST(AlarmMonitor, AClockSetBackNeitherClearsNorRaisesAgainWhatStillHolds) {
  // `fault` is applied once, with times taken from before the clock is set back, and `mend` once
  // at the end. Between them only `nowUnix` moves, so any clear or second raise could come only
  // from the clock.
  struct Case {
    const char* why;
    std::function<void(HostFacts&)> fault;
    std::function<void(HostFacts&)> mend;
  } cases[] = {
      {"the link down", [](HostFacts& f) { f.link = {false, kNow, "127.0.0.1:7000", 2}; },
       [](HostFacts& f) { f.link = {true, f.nowUnix, "127.0.0.1:7000", 3}; }},
      {"the store failing",
       [](HostFacts& f) {
         // The failure begins at `kNow`, and this time stays put when the clock goes back, just as
         // the link's does in the other case.
         f.store.healthy = false;
         f.store.failingSinceUnix = kNow;
         f.store.lastError = "disk I/O error";
       },
       [](HostFacts& f) {
         f.store.healthy = true;
         f.store.failingSinceUnix = 0;
       }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    EventLogSink log(dir.File("events.log"), LogLevel::Error);
    EventFeed feed;
    AlarmSettings settings;
    settings.linkDownSeconds = 10;
    settings.storeFailingSeconds = 10;
    AlarmMonitor monitor(settings, [] { return HostFacts{}; }, log, &feed, nullptr);
    HostFacts facts = Well();
    c.fault(facts);
    // Raised at kNow + 10; then the clock goes back an hour, and on.
    bool first = true;
    // After the step back the fault seems to begin in the future: at `kNow - 3600 + 12` the
    // difference to its start is -3588 s, far under the threshold of 10 s. An evaluation going by
    // that alone would clear the alarm here, so one already raised must hold for as long as the
    // fault itself does.
    for (std::int64_t t : {kNow + 5, kNow + 10, kNow + 11, kNow - 3600 + 12, kNow - 3600 + 13, kNow - 3600 + 40}) {
      facts.nowUnix = t;
      monitor.Evaluate(facts);
      // Only the first reading, 5 s into the fault, comes before the raise. From the second on
      // exactly one alarm must stand.
      EXPECT_EQ(monitor.Raised().size(), first ? 0u : 1u) << c.why << " at " << t - kNow;
      first = false;
    }
    c.mend(facts);
    // The time is still the last one of the loop, almost an hour before the fault began. The
    // mended state alone must be enough to clear the alarm.
    monitor.Evaluate(facts);
    EXPECT_TRUE(monitor.Raised().empty()) << c.why;
    const EventFeed::Batch batch = feed.Next(0, EventFeed::Clock::now());
    ASSERT_EQ(batch.events.size(), 2u) << c.why;
    EXPECT_EQ(FindJsonValue(batch.events[0].data, "state"), "\"raised\"") << c.why;
    EXPECT_EQ(FindJsonValue(batch.events[1].data, "state"), "\"cleared\"") << c.why;
  }
}

// An alarm's text carries what the host was given or told: a store's path
// in a folder named in cp1250, an error of the group's centre in its own
// encoding.  The live events say "charset=utf-8" and the scripts reading
// them decode so: the text reaches them valid, its bytes shown.
TEST(AlarmMonitor, ATextThatIsNotUtf8ReachesTheEventsValid) {
  TempDir dir;
  EventLogSink log(dir.File("events.log"));
  EventFeed feed;
  AlarmMonitor monitor(AlarmSettings{}, [] { return HostFacts{}; }, log, &feed, nullptr);
  HostFacts facts = Well();
  // The byte 0xE8 would open a three-byte sequence in UTF-8, and the plain letter after it makes
  // the path invalid. In the literal the hex escape ends there only because `u` is no hex digit.
  facts.store.path = "/srv/ra\xe8un/store.db";  // cp1250 "račun"
  // Damage raises at once, without a threshold, so a single evaluation is enough to get the event.
  facts.store.damaged = true;
  facts.store.damagedSinceUnix = kNow;
  facts.store.damage = "database disk image is malformed";
  monitor.Evaluate(facts);
  const EventFeed::Batch batch = feed.Next(0, EventFeed::Clock::now());
  ASSERT_EQ(batch.events.size(), 1u);
  // `EscapeNonUtf8` leaves valid text as it is, so a result equal to its input means that the data
  // is valid UTF-8.
  EXPECT_EQ(EscapeNonUtf8(batch.events[0].data), batch.events[0].data);
  // The backslash is doubled twice on its way here: the byte is shown as `\xE8`, JSON writes that
  // backslash as two, and the C++ literal needs four for them.
  EXPECT_NE(batch.events[0].data.find("/srv/ra\\\\xE8un/store.db"), std::string::npos) << batch.events[0].data;
  ASSERT_EQ(monitor.Raised().size(), 1u);
  EXPECT_EQ(EscapeNonUtf8(monitor.Raised()[0].text), monitor.Raised()[0].text);
}

// A program for the alarm command, written for the test: the shell is
// the test's own, never the host's.
std::string Program(const TempDir& dir, const std::string& name, const std::string& body) {
  const std::string path = dir.File(name);
  // The stream is a temporary and closes at the end of this statement. That must happen before the
  // program is started, since Linux refuses to execute a file that is still open for writing.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  // The owner's execute bit is needed because the command starts this file directly.
  chmod(path.c_str(), 0700);
  return path;
}

// The program writes down its argument count, its first argument and the alarm's variables, parted
// by bars, so that a single string comparison covers them all. The form
// `${KELVARO_PASSWORD-unset}` prints "unset" only when the variable is missing, not when it is
// empty.
TEST(AlarmCommand, RunsWithoutAShellWithTheAlarmInItsEnvironment) {
  TempDir dir;
  const std::string out = dir.File("told");
  const std::string program =
      Program(dir, "on-alarm", "printf '%s|' \"$#\" \"$1\" \"$KELVARO_ALARM_NAME\" \"$KELVARO_ALARM_STATE\" "
                               "\"$KELVARO_ALARM_TEXT\" \"$KELVARO_ALARM_SINCE\" \"${KELVARO_PASSWORD-unset}\" > \"$1\"\n"
                               "echo done; exit 0");
  // Set in the test's own process to show that the host's password is not handed down to the
  // operator's program.
  setenv("KELVARO_PASSWORD", "tajna-77", 1);
  EventLogSink log(dir.File("events.log"));
  {
    // The command line is cut at spaces and tabs, and blanks at its ends give no empty words: two
    // words come out here, the program and its one argument. The temporary folder's path must
    // therefore contain no blanks.
    AlarmCommand command(AlarmCommand::SplitWords("  " + program + "\t" + out + "  "), log);
    // A text that a shell would run: here it is only text.
    const std::string text = "room 1$(touch " + dir.File("shell") + ");`touch " + dir.File("shell") + "` \"x\" 'y'";
    ASSERT_TRUE(command.Queue({"wakeup-unconfirmed", "raised", text, kNow}));
    // A run is counted when it has ended, so the output file is complete once this holds.
    ASSERT_TRUE(WaitFor([&] { return command.Runs() == 1; }));
    EXPECT_EQ(command.Failed(), 0u);
    // The leading "1" is the number of arguments: the alarm travels in the environment and adds
    // none to the command line.
    EXPECT_EQ(Slurp(out), "1|" + out + "|wakeup-unconfirmed|raised|" + text + "|" +
                              [] {
                                // The program is given local time without a zone, so the expected
                                // value is built with the test machine's own zone.
                                time_t t = kNow;
                                tm local{};
                                localtime_r(&t, &local);
                                char iso[32];
                                strftime(iso, sizeof iso, "%Y-%m-%dT%H:%M:%S", &local);
                                return std::string(iso);
                              }() +
                              "|unset|");
  }
  // The environment is shared by the whole test process, so the variable is taken out again for
  // the tests that follow.
  unsetenv("KELVARO_PASSWORD");
  EXPECT_FALSE(std::filesystem::exists(dir.File("shell")));
  EXPECT_NE(Slurp(dir.File("events.log")).find("alarm command for wakeup-unconfirmed raised: exit status 0, output: done"),
            std::string::npos);
}

TEST(AlarmCommand, TellsItsStatusAndABoundedOutputOrWhyItCouldNotRun) {
  TempDir dir;
  EventLogSink log(dir.File("events.log"));
  // A program that ends with an error and one that cannot be started must both count as a run and
  // as a failure, each with its reason in the log.
  struct Case {
    const char* why;
    std::string command;
    const char* told;
  } cases[] = {
      {"a failure, its output cut", Program(dir, "fails", "head -c 5000 /dev/zero | tr '\\0' x; exit 3"),
       "alarm command for link-down raised: exit status 3, output: xxxx"},
      {"a program that is not there", dir.File("missing"), "alarm command for link-down raised: cannot run"},
  };
  for (const Case& c : cases) {
    // A new command for each case starts the counts from zero, while both cases write to the same
    // event log.
    AlarmCommand command(AlarmCommand::SplitWords(c.command), log);
    ASSERT_TRUE(command.Queue({"link-down", "raised", "down", kNow})) << c.why;
    ASSERT_TRUE(WaitFor([&] { return command.Runs() == 1; })) << c.why;
    EXPECT_EQ(command.Failed(), 1u) << c.why;
    EXPECT_NE(Slurp(dir.File("events.log")).find(c.told), std::string::npos) << c.why;
  }
  const std::string text = Slurp(dir.File("events.log"));
  // The program prints 5000 characters and the log says how many were left out. This works only
  // while `kMaxOutput` is below 5000; a larger limit needs a longer output above.
  EXPECT_NE(text.find("(and " + std::to_string(5000 - AlarmCommand::kMaxOutput) + " bytes more)"), std::string::npos)
      << text;
}

TEST(AlarmCommand, PastItsQueueANoticeIsDroppedAndTold) {
  TempDir dir;
  // Two files steer the program from outside: it creates `started` once it runs, and goes on
  // running until the test creates `gate`.
  const std::string gate = dir.File("gate"), started = dir.File("started");
  const std::string program =
      Program(dir, "slow", "touch " + started + "; while [ ! -e " + gate + " ]; do sleep 0.01; done");
  EventLogSink log(dir.File("events.log"));
  AlarmCommand command({program}, log);
  ASSERT_TRUE(command.Queue({"link-down", "raised", "down", kNow}));
  // The first notice must have left the queue before it is filled. Otherwise it could still take
  // up a place, and the last of the notices below would be refused.
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(started); }));
  // One runs, kMaxWaiting wait: the next is not run.
  for (std::size_t i = 0; i < AlarmCommand::kMaxWaiting; ++i)
    ASSERT_TRUE(command.Queue({"link-down", i % 2 ? "raised" : "cleared", "down", kNow})) << i;
  // A full queue refuses at once and does not make the caller wait. The notice is lost, but it is
  // counted and logged.
  EXPECT_FALSE(command.Queue({"store-failing", "raised", "full", kNow}));
  EXPECT_EQ(command.Dropped(), 1u);
  // The gate stays open once created, so the running program ends and the waiting ones pass
  // straight through.
  std::ofstream(gate).close();
  // The one that was running and all that waited are run. The dropped notice is not made up for.
  EXPECT_TRUE(WaitFor([&] { return command.Runs() == 1 + AlarmCommand::kMaxWaiting; }));
  command.Stop();
  // The 32 is written out in the expected text, so it has to be changed along with `kMaxWaiting`.
  EXPECT_NE(Slurp(dir.File("events.log")).find("alarm command: not run for store-failing raised: 32 runs wait already"),
            std::string::npos);
}

// A program that never ends is killed at the host's stop, whether it
// talks without end or, as a script that sends its output to a file of
// its own (exec >>log 2>&1) and then hangs, closes the host's pipe long
// before it ends: the wait for its exit is bounded either way.
TEST(AlarmCommand, AProgramThatNeverEndsIsKilledAtStop) {
  struct Case {
    const char* name;
    const char* before, *after;  // what it does before and after it says it started
    const char* told;            // in the event log
  };
  const Case cases[] = {
      {"chatty", "", "exec yes", "alarm command for link-down raised: killed at the host's stop, output: y y y"},
      {"quiet", "exec >/dev/null 2>&1; ", "exec sleep 30",
       "alarm command for link-down raised: killed at the host's stop, output: none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    EventLogSink log(dir.File("events.log"));
    const auto started = std::chrono::steady_clock::now();
    {
      // The inner parentheses are needed: they make a `std::string` first, as two character
      // pointers cannot be added. The `exec` in the scripts replaces the shell, so the endless
      // program is the very process that was started.
      AlarmCommand command({Program(dir, c.name, c.before + ("touch " + dir.File("started") + "; ") + c.after)}, log,
                           std::chrono::milliseconds(100));
      ASSERT_TRUE(command.Queue({"link-down", "raised", "down", kNow}));
      // Stopping earlier could come before the program runs, and then there would be nothing to
      // kill.
      ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(dir.File("started")); }));
      // Stopped by hand and not by the destructor, so that the counts can still be read
      // afterwards. A killed run counts as a failed one.
      command.Stop();
      EXPECT_EQ(command.Runs(), 1u);
      EXPECT_EQ(command.Failed(), 1u);
    }
    // The quiet program would sleep for 30 s, so ending within 5 s shows that it was killed and
    // not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    const std::string text = Slurp(dir.File("events.log"));
    EXPECT_NE(text.find(c.told), std::string::npos) << text.substr(0, 300);
    // `yes` prints without end until it is killed. The log must stay within a few times the output
    // limit all the same.
    EXPECT_LT(text.size(), 4 * AlarmCommand::kMaxOutput);
  }
}

// The store's tables as the alarms and the metrics count them.
TEST(StoreFiguresReader, CountsChargesAndOutcomesAndFindsTheOpenWakeUps) {
  TempDir dir;
  const std::string path = dir.File("store.db");
  std::vector<std::string> told;
  { Store store(fixtures::QuietOptions(path, &told)); }
  // Rows are written straight into the tables, past the store's own code, so that ages and states
  // can be chosen freely.
  fixtures::Reader db(path);
  // Gives an SQL expression, not a value: SQLite works out the time at the insert, as local time
  // in the form used by the tables. These ages are therefore relative to the real clock and not to
  // `kNow`.
  auto ago = [](int seconds) {
    return "strftime('%Y-%m-%dT%H:%M:%S', 'now', 'localtime', '-" + std::to_string(seconds) + " seconds')";
  };
  // The duplicate mark is derived from the state, so that the two columns cannot contradict each
  // other in a test row.
  auto call = [&](const char* number, const char* state, int secondsAgo) {
    return "INSERT INTO calls (received_at, code, room, start_status, called_number, charge, impulses, duplicate, "
           "posting_state) VALUES (" + ago(secondsAgo) + ", 105, '101', 'valid', '" + number + "', 1, 1, " +
           (std::string(state) == "duplicate" ? "1" : "0") + ", '" + state + "');";
  };
  // The ids are given by hand because the test later asks which request is the open one. A missing
  // error code becomes an SQL NULL and not an empty string.
  auto request = [&](int id, const char* command, const char* room, const char* outcome, const char* code,
                     int secondsAgo) {
    return "INSERT INTO requests (id, queued_at, command, code, room, outcome, error_code, finished_at) VALUES (" +
           std::to_string(id) + ", " + ago(secondsAgo) + ", '" + command + "', '64', '" + room + "', '" + outcome +
           "', " + (code ? "'" + std::string(code) + "'" : "NULL") + ", " + ago(secondsAgo) + ");";
  };
  ASSERT_EQ(db.Exec(call("1", "waiting", 300) + call("2", "waiting", 100) + call("3", "failed", 200) +
                    call("4", "posted", 900) + call("1", "duplicate", 50) +
                    // Room 301: refused, then sent again and confirmed: closed.
                    request(1, "wakeup", "301", "refused", "0001", 500) +
                    request(2, "wakeup", "301", "confirmed", nullptr, 400) +
                    // Room 302: unanswered, nothing since: open.  A confirmed
                    // one of another room does not close it.
                    request(3, "cancel-wakeup", "302", "unanswered", "0001", 300) +
                    request(4, "wakeup", "303", "confirmed", nullptr, 200) +
                    // Room 304: refused long before the window: not counted.
                    request(5, "wakeup", "304", "refused", "0001", 90000) +
                    request(6, "checkin", "305", "confirmed", nullptr, 100)),
            SQLITE_OK);
  StoreFiguresReader reader(path);
  // The window for wake-ups is one day, 86400 s. The refusal for room 304 is 90000 s old and falls
  // outside it by an hour.
  const StoreFigures figures = reader.Read(86400);
  ASSERT_TRUE(figures.known) << figures.error;
  EXPECT_EQ(figures.chargesByState.at("waiting"), 2);
  EXPECT_EQ(figures.chargesByState.at("failed"), 1);
  EXPECT_EQ(figures.chargesByState.at("posted"), 1);
  EXPECT_EQ(figures.chargesByState.at("duplicate"), 1);
  const std::int64_t now = time(nullptr);
  // The oldest of the two waiting calls counts, 300 s and not 100 s. The posted call is older
  // still, at 900 s, but no longer waits. The 5 s allow for the time the test itself takes.
  EXPECT_NEAR(static_cast<double>(now - figures.oldestWaitingUnix), 300, 5);
  EXPECT_NEAR(static_cast<double>(now - figures.oldestFailedUnix), 200, 5);
  // Requests 2, 4 and 6 are confirmed, 1 and 5 refused. Request 5 is counted here although it is
  // too old for the wake-up alarm: the window does not limit these totals.
  EXPECT_EQ(figures.requestsByOutcome.at("confirmed"), 3);
  EXPECT_EQ(figures.requestsByOutcome.at("refused"), 2);
  // Only request 3 is left: room 301 was confirmed later, room 304 is too old, and a check-in is
  // no wake-up. A cancelled wake-up without an answer counts as well, since the room may still be
  // called.
  EXPECT_EQ(figures.wakeUpsUnconfirmed, 1);
  EXPECT_EQ(figures.wakeUpRoom, "302");
  EXPECT_EQ(figures.wakeUpRequest, 3);
  // A window of 0 switches the search off, although request 3 is still open.
  EXPECT_EQ(reader.Read(0).wakeUpsUnconfirmed, 0);
}

// The figures scan the calls: read once, then again only after a sign of
// change (a call committed, a posting change, a request finished), or
// when a minute has passed, which no step here waits for.
TEST(HostWatch, ReadsTheStoresFiguresAgainOnlyAfterASignOfChange) {
  TempDir dir;
  const std::string path = dir.File("store.db");
  std::vector<std::string> told;
  { Store store(fixtures::QuietOptions(path, &told)); }
  fixtures::Reader db(path);
  // Gives every inserted call a different number, 091, 092 and so on.
  int calls = 0;
  auto waiting = [&] {
    return db.Exec("INSERT INTO calls (received_at, code, room, start_status, called_number, charge, impulses) "
                   "VALUES ('2026-12-25T10:00:00', 105, '101', 'valid', '09" + std::to_string(++calls) + "', 1, 1)");
  };
  CallBell bell;
  std::uint64_t postingChanges = 0;
  RequestQueue requests;
  // Only the sources this test needs are filled in. The watch holds pointers and references to the
  // locals above, so they are declared before it and outlive it.
  HostWatch::Sources sources;
  sources.figures = std::make_unique<StoreFiguresReader>(path);
  sources.bell = &bell;
  sources.requests = &requests;
  sources.postingChanges = [&] { return postingChanges; };
  HostWatch watch(std::move(sources));
  // Each call takes a full reading through the watch, which decides by itself whether to scan the
  // store again or to return the earlier figures. A state without any calls is missing from the
  // map and counts as 0.
  auto count = [&] {
    const StoreFigures figures = watch.Take(kNow).figures;
    auto it = figures.chargesByState.find("waiting");
    return it == figures.chargesByState.end() ? 0 : it->second;
  };
  // This first reading does scan the store, and sets the figures that must stay until a sign is
  // given.
  EXPECT_EQ(count(), 0);
  struct Sign {
    const char* what;
    std::function<void()> give;
  } signs[] = {
      {"a call committed", [&] { bell.Ring(); }},
      {"a posting change", [&] { ++postingChanges; }},
      {"a request finished", [&] {
         std::string error;
         // The request goes the whole way through the queue, in this order: queued, fetched as the
         // driver would, then finished. A failed `ASSERT` leaves only this lambda, not the test.
         const std::optional<long> id = requests.Enqueue(FrontOfficeRequest{}, error);
         ASSERT_TRUE(id) << error;
         ASSERT_TRUE(requests.Fetch());
         requests.Finish(*id, true);
       }},
  };
  std::int64_t expected = 0;
  for (const Sign& sign : signs) {
    // The row goes into the file without any sign, so the next count must still be the old one,
    // even though the store already holds one more.
    ASSERT_EQ(waiting(), SQLITE_OK);
    EXPECT_EQ(count(), expected) << "read again before " << sign.what;
    sign.give();
    // Once the spacing after the last read (a hundred times its cost) has passed.
    ++expected;
    // Repeated because a sign alone does not force a scan before the spacing has passed. The wait
    // ends after 10 s, well short of the minute after which figures are read anyway, so success
    // can be due only to the sign.
    EXPECT_TRUE(WaitFor([&] { return count() == expected; })) << "not read again after " << sign.what;
  }
}

TEST(HostWatch, TheDriverIsStuckOnceItsCallbacksStopForTheStallInterval) {
  std::uint64_t progress = 0;
  HostWatch::Sources sources;
  // The counter stands in for the driver's callbacks: the watch looks only at whether it has
  // changed since the last look, not at its value.
  sources.progress = [&] { return progress; };
  sources.stallMs = 50;
  HostWatch watch(std::move(sources));
  std::int64_t silentMs = 0;
  // The first look has nothing to compare with and must count as alive, or a host would report a
  // stuck driver as it starts.
  EXPECT_TRUE(watch.DriverAlive(silentMs));
  // The counter now stands still. The driver must be reported stuck once more than 50 ms have gone
  // by without a change.
  EXPECT_TRUE(WaitFor([&] { return !watch.DriverAlive(silentMs); }));
  EXPECT_GT(silentMs, 50);
  // One callback is enough to end the stall, and the silence is measured anew from there.
  ++progress;  // a callback
  EXPECT_TRUE(watch.DriverAlive(silentMs));
  EXPECT_LT(silentMs, 50);
  EXPECT_FALSE(watch.Take(kNow).driverAlive && silentMs > 50);
}

TEST(HealthApi, ReadyOnlyWithTheLinkUpAndTheStoreWriting) {
  EXPECT_TRUE(HealthApi::NotReady(Well()).empty());
  HostFacts facts = Well();
  // Readiness has no thresholds: a link down for 5 s is far from its alarm at 60 s, and a store
  // failing for 2 s from its alarm at 30 s, but both already make the host not ready.
  facts.link.up = false;
  facts.link.sinceUnix = kNow - 5;
  facts.store.healthy = false;
  facts.store.failingSinceUnix = kNow - 2;
  facts.store.lastError = "database or disk is full";
  const std::vector<std::string> reasons = HealthApi::NotReady(facts);
  // Every reason is listed and not just the first, the link before the store. The durations are
  // counted from the facts' own `nowUnix`.
  ASSERT_EQ(reasons.size(), 2u);
  EXPECT_EQ(reasons[0], "the link to the exchange is down (for 5 s)");
  EXPECT_EQ(reasons[1], "the store cannot write (for 2 s): database or disk is full");
}

TEST(MetricsText, EscapesLabelValuesAndHelpAsTheFormatSays) {
  // The help text has a backslash and a line break, the first label also quotes. Left as they are,
  // a line break would split the line and a quote would end the label value early, and the output
  // could no longer be read.
  MetricsText m;
  m.Family("kelvaro_x_total", "counter", "A help\\text\nover two lines.")
      .Sample(std::int64_t{3}, {{"a", "back\\slash \"quoted\"\nnext"}, {"b", "plain"}})
      .Sample(0.5);
  // The type of the sample decides how it is written: the integer comes out as 3, without
  // decimals, the other as 0.5. A sample without labels has no braces at all.
  EXPECT_EQ(m.Text(),
            "# HELP kelvaro_x_total A help\\\\text\\nover two lines.\n"
            "# TYPE kelvaro_x_total counter\n"
            "kelvaro_x_total{a=\"back\\\\slash \\\"quoted\\\"\\nnext\",b=\"plain\"} 3\n"
            "kelvaro_x_total 0.5\n");
}

TEST(Options, AlarmThresholdsAreTimesWithTheirUnit) {
  struct Case {
    std::vector<const char*> args;
    // A pointer to a member, so that each row names the setting its option should change and one
    // loop can check them all.
    std::int64_t AlarmSettings::*field;
    std::int64_t seconds;  // -1: refused
  } cases[] = {
      {{"--alarm-link-down", "90s"}, &AlarmSettings::linkDownSeconds, 90},
      {{"--alarm-no-calls", "2h"}, &AlarmSettings::noCallsSeconds, 7200},
      {{"--alarm-charge-age", "15m"}, &AlarmSettings::chargeAgeSeconds, 900},
      {{"--alarm-store-failing", "off"}, &AlarmSettings::storeFailingSeconds, 0},
      {{"--alarm-wakeup", "0"}, &AlarmSettings::wakeUpWindowSeconds, 0},
      {{"--alarm-link-down", "90"}, &AlarmSettings::linkDownSeconds, -1},   // no unit
      {{"--alarm-link-down", "-5s"}, &AlarmSettings::linkDownSeconds, -1},
      {{"--alarm-link-down", "5d"}, &AlarmSettings::linkDownSeconds, -1},
      {{"--alarm-link-down", "s"}, &AlarmSettings::linkDownSeconds, -1},
  };
  for (const Case& c : cases) {
    // The casts only suit the `char**` of `ParseOptions`. The strings are literals, so they must
    // never be written to.
    std::vector<char*> argv = {const_cast<char*>("kelvaro-host"), const_cast<char*>("--listen"),
                               const_cast<char*>("7000")};
    for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
    Options options;
    bool help = false;
    std::string error;
    const bool ok = ParseOptions(static_cast<int>(argv.size()), argv.data(), options, help, error);
    // 0 is a valid result, meaning that the alarm is off, so only negative values stand for a
    // refusal. A bare "0" needs no unit, while a bare "90" is refused.
    EXPECT_EQ(ok, c.seconds >= 0) << c.args[1] << ": " << error;
    if (ok) {
      EXPECT_EQ(options.alarms.*c.field, c.seconds) << c.args[1];
    } else {
      // The message must show how a time is written, since a forgotten unit is the likeliest slip.
      EXPECT_NE(error.find("such as 30s, 15m or 2h"), std::string::npos) << error;
    }
  }
  // Without the HTTP API no billing client drains the queue: the charges'
  // alarm is off unless asked for.
  for (const auto& [args, seconds] : std::vector<std::pair<std::vector<const char*>, std::int64_t>>{
           {{}, 0}, {{"--alarm-charge-age", "2h"}, 7200}}) {
    std::vector<char*> argv = {const_cast<char*>("kelvaro-host"), const_cast<char*>("--listen"),
                               const_cast<char*>("7000")};
    for (const char* a : args) argv.push_back(const_cast<char*>(a));
    Options options;
    bool help = false;
    std::string error;
    ASSERT_TRUE(ParseOptions(static_cast<int>(argv.size()), argv.data(), options, help, error)) << error;
    // This overrides the general default of 3600 s seen in the rule cases: the parser sets 0 here
    // unless the option is given, and then 2h gives 7200.
    EXPECT_EQ(options.alarms.chargeAgeSeconds, seconds);
  }
  // Values refused at the start and not when the first alarm comes: a spool share above 100, a
  // command of nothing but blanks, and a program that does not exist. The last one has an
  // argument, so the check must look at the first word alone.
  for (std::vector<const char*> bad : {std::vector<const char*>{"--alarm-spool", "101"},
                                       std::vector<const char*>{"--alarm-command", " \t "},
                                       std::vector<const char*>{"--alarm-command", "/nonexistent/on-alarm -v"}}) {
    std::vector<char*> argv = {const_cast<char*>("kelvaro-host"), const_cast<char*>("--listen"),
                               const_cast<char*>("7000"), const_cast<char*>(bad[0]), const_cast<char*>(bad[1])};
    Options options;
    bool help = false;
    std::string error;
    // The 5 is the three fixed arguments and the two of the pair. The command with its `-v` is a
    // single argument and is split only later.
    EXPECT_FALSE(ParseOptions(5, argv.data(), options, help, error)) << bad[0];
  }
}

}  // namespace
}  // namespace kelvaro::host
