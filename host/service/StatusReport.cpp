/*
 * Renders StatusFacts as plain text for an operator, one "name: value" line per item, appended in
 * a fixed order to a single string. Items with nothing to tell, such as an empty http or an unset
 * central, get no line, so a reader of this text cannot count on line positions. The facts are
 * taken as given; the clock is read only for the age of the oldest waiting record.
 */
#include "service/StatusReport.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "base/LocalTime.h"

namespace kelvaro::host {

// A size as an operator reads it: bytes, KiB, MiB or GiB.
std::string Bytes(std::int64_t n) {
  char text[32];
  const double x = static_cast<double>(n);
  // The limits rise, so the first match picks the unit: 1536 gives "1.5 KiB". The unit is chosen
  // before rounding, so 1048575 prints as "1024.0 KiB". A negative size would print as plain
  // bytes, which is why StatusText tests for one before calling.
  if (n < 1024) std::snprintf(text, sizeof text, "%lld B", static_cast<long long>(n));
  else if (n < (1LL << 20)) std::snprintf(text, sizeof text, "%.1f KiB", x / (1LL << 10));
  else if (n < (1LL << 30)) std::snprintf(text, sizeof text, "%.1f MiB", x / (1LL << 20));
  else std::snprintf(text, sizeof text, "%.1f GiB", x / (1LL << 30));
  return text;
}

std::string StatusText(const StatusFacts& f) {
  std::string out;
  auto line = [&](const std::string& name, const std::string& value) { out += name + ": " + value + "\n"; };

  line("link", std::string(f.link.up ? "up" : "down") + " since " + LocalTimeText(f.link.sinceUnix));
  // While the link is down the address is the one last used, and is marked so.
  line("exchange", f.link.exchange.empty() ? "none yet" : f.link.exchange + (f.link.up ? "" : " (the last)"));
  if (!f.admission.empty()) line(f.openToAnyone ? "warning" : "peers allowed", f.admission);
  line("requests pending", std::to_string(f.requestsPending));
  if (!f.http.empty()) line("http", f.http);
  if (!f.alarms.empty()) line("alarms", f.alarms);

  line("records today", std::to_string(f.store.recordsToday));
  line("records in all", std::to_string(f.store.recordsTotal));
  line("last record", f.store.lastRecordUnix != 0 ? LocalTimeText(f.store.lastRecordUnix) : "none");
  const StoreStatus& st = f.store;
  // A damaged file stays damaged, even while the pages still sound take
  // writes: it says so until the host starts again on a mended store.
  line("store", st.damaged   ? "DAMAGED since " + LocalTimeText(st.damagedSinceUnix) + ": " + st.damage
                : st.healthy ? std::string("ok")
                             : "failing since " + LocalTimeText(st.failingSinceUnix) + ": " + st.lastError);
  // Without a store path the file and spool lines are left out together.
  if (!st.path.empty()) {
    line("store file", st.path + ", log " + (st.walBytes >= 0 ? Bytes(st.walBytes) : std::string("none")) + ", " +
                           (st.freeBytes >= 0 ? Bytes(st.freeBytes) + " free" : std::string("free space unknown")));
    // With 40 filed, 3 in memory and a capacity of 1000 this reads "43 waiting (3 in memory only,
    // of 1000)". Records not stored are added further on as a separate count, not as part of those
    // waiting.
    std::string spool = std::to_string(st.spoolFiled + st.spooled) + " waiting";
    if (st.spooled != 0)
      spool += " (" + std::to_string(st.spooled) + " in memory only, of " + std::to_string(st.spoolCapacity) + ")";
    if (st.oldestWaitingUnix != 0) {
      // Held at 0 or more: a clock set back since the record began to wait would give a negative
      // age.
      const std::int64_t age = std::max<std::int64_t>(0, static_cast<std::int64_t>(time(nullptr)) - st.oldestWaitingUnix);
      spool += ", the oldest since " + LocalTimeText(st.oldestWaitingUnix) + " (" + std::to_string(age) + " s)";
    }
    if (st.notStored != 0)
      spool += ", " + std::to_string(st.notStored) + " records NOT STORED (on standard error only)";
    line("spool", spool);
    line("spool file", st.spoolPath + ", " +
                           (st.spoolFileBytes >= 0 ? Bytes(st.spoolFileBytes) : std::string("none")) +
                           (st.spoolFileError.empty() ? std::string() : ", FAILING: " + st.spoolFileError));
  }

  // The outer parentheses matter: + binds tighter than ?:, so without them the path would be
  // joined to the failure text alone and be missing after "ok".
  line("trace", (f.trace.failures == 0 ? std::string("ok")
                                       : std::to_string(f.trace.failures) + " write failures, the last at " +
                                             LocalTimeText(f.trace.lastFailureUnix)) +
                    ", " + f.tracePath);
  std::string log = f.log.failing ? "failing since " + LocalTimeText(f.log.failingSinceUnix) + ": " + f.log.lastError
                                  : std::string("ok");
  if (f.log.lost != 0) log += ", " + std::to_string(f.log.lost) + " events lost";
  log += ", " + (f.log.path.empty() ? std::string("standard error") : f.log.path) + ", level " +
         LogLevelName(f.log.threshold);
  line("event log", log);

  // The centre: one line, as an operator reads whether the group has this
  // hotel's rows.
  if (f.central) {
    const central::ForwardingLag& c = *f.central;
    // connected is tested before reached, so "never reached" appears only when both are false. The
    // last error is shown with its time even while connected, beside the last success, so the two
    // times can be compared.
    std::string text = f.property + " to " + (c.where.empty() ? std::string("(unreadable --central)") : c.where) +
                       ", " + (c.connected ? "connected" : c.reached ? "not connected" : "never reached") + ", " +
                       std::to_string(c.rowsBehind) + " rows behind (" + std::to_string(c.secondsBehind) + " s), " +
                       std::to_string(c.forwarded) + " forwarded, last success " +
                       (c.lastSuccessUnix != 0 ? LocalTimeText(c.lastSuccessUnix) : std::string("never")) +
                       ", last error " +
                       (c.lastError.empty() ? std::string("none")
                                            : LocalTimeText(c.lastErrorUnix) + ": " + c.lastError);
    line("central", text);
  }
  return out;
}

}  // namespace kelvaro::host
