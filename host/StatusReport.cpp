/*
 * Formats facts already gathered in StatusFacts as "name: value" lines in a fixed order, from the
 * link through the store to the event log, with moments shown in local time by LocalTimeText.
 */
#include "StatusReport.h"

#include <ctime>

namespace kelvaro::host {

// Uses the process's time zone; a four-digit year gives 19 characters, well within the buffer.
// Zero would print as the 1970 epoch, so callers must test for "never" first.
std::string LocalTimeText(std::int64_t unixTime) {
  time_t t = static_cast<time_t>(unixTime);
  tm local{};
  localtime_r(&t, &local);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

std::string StatusText(const StatusFacts& f) {
  std::string out;
  auto line = [&](const std::string& name, const std::string& value) { out += name + ": " + value + "\n"; };

  line("link", std::string(f.link.up ? "up" : "down") + " since " + LocalTimeText(f.link.sinceUnix));
  // A name kept after the link drops is marked as the last, so it does not read as a current
  // connection.
  line("exchange", f.link.exchange.empty() ? "none yet" : f.link.exchange + (f.link.up ? "" : " (the last)"));
  if (!f.admission.empty()) line(f.openToAnyone ? "warning" : "peers allowed", f.admission);
  line("requests pending", std::to_string(f.requestsPending));

  line("records today", std::to_string(f.store.recordsToday));
  line("records in all", std::to_string(f.store.recordsTotal));
  // Zero stands for no record: the store's UnixOfIso returns it when the calls table is empty.
  line("last record", f.store.lastRecordUnix != 0 ? LocalTimeText(f.store.lastRecordUnix) : "none");
  line("store", f.store.healthy ? std::string("ok")
                                : "failing since " + LocalTimeText(f.store.failingSinceUnix) + ": " +
                                      f.store.lastError);
  // With 3 spooled, capacity 100 and 2 not stored: "3 of 100, 2 records NOT STORED (on standard
  // error only)".
  line("spool", std::to_string(f.store.spooled) + " of " + std::to_string(f.store.spoolCapacity) +
                    (f.store.notStored != 0
                         ? ", " + std::to_string(f.store.notStored) + " records NOT STORED (on standard error only)"
                         : std::string()));

  line("trace", (f.trace.failures == 0 ? std::string("ok")
                                       : std::to_string(f.trace.failures) + " write failures, the last at " +
                                             LocalTimeText(f.trace.lastFailureUnix)) +
                    ", " + f.tracePath);
  std::string log = f.log.failing ? "failing since " + LocalTimeText(f.log.failingSinceUnix) + ": " + f.log.lastError
                                  : std::string("ok");
  // Lost events are reported even when the log is no longer failing.
  if (f.log.lost != 0) log += ", " + std::to_string(f.log.lost) + " events lost";
  log += ", " + (f.log.path.empty() ? std::string("standard error") : f.log.path) + ", level " +
         LogLevelName(f.log.threshold);
  line("event log", log);
  return out;
}

}  // namespace kelvaro::host
