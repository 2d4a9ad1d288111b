/*
 * Decides from one snapshot whether an alarm's condition holds, since when, and with what
 * sentence. EvaluateAlarm picks the function for the id; each function starts from an inactive
 * condition and leaves it so when the alarm is off or its test fails. Those that take the raised
 * flag use it to hold an alarm that the same facts would not raise afresh.
 */
#include "alarms/AlarmRules.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "base/LocalTime.h"

namespace kelvaro::host {
namespace {

// "75 s", "12 min", "3 h": how long, as an operator reads it.
std::string Span(std::int64_t seconds) {
  // Units are cut, not rounded: 119 gives "119 s", 120 gives "2 min", 7199 gives "119 min" and
  // 10799 gives "2 h".
  if (seconds < 120) return std::to_string(seconds) + " s";
  if (seconds < 7200) return std::to_string(seconds / 60) + " min";
  return std::to_string(seconds / 3600) + " h";
}

// The threshold is for the raise: once raised, an alarm of a state (the
// link down, the store failing) holds until that state ends, so that a
// wall clock set back (an NTP step) neither clears it nor raises it twice.
AlarmCondition LinkDown(const AlarmSettings& s, const HostFacts& f, bool raised) {
  AlarmCondition c;
  // With a threshold of 60 and a link down since 1000, 1059 is too early and 1060 raises.
  if (s.linkDownSeconds <= 0 || f.link.up || (!raised && f.nowUnix - f.link.sinceUnix < s.linkDownSeconds)) return c;
  c.active = true;
  c.sinceUnix = f.link.sinceUnix;
  // A clock set back to before sinceUnix would give a negative span; it is shown as 0 s.
  c.text = "the link to the exchange is down since " + LocalTimeText(f.link.sinceUnix) + " (" +
           Span(std::max<std::int64_t>(0, f.nowUnix - f.link.sinceUnix)) + ")" +
           (f.link.exchange.empty() ? std::string(", never up since the start") : "; the last exchange was " + f.link.exchange);
  return c;
}

AlarmCondition NoCalls(const AlarmSettings& s, const HostFacts& f) {
  AlarmCondition c;
  if (s.noCallsSeconds <= 0 || !f.haveStore) return c;
  // A host just started has not missed calls before its start.
  const std::int64_t last = std::max(f.store.lastRecordUnix, f.startedUnix);
  // With a threshold of 3600, a last record at 1000 and a start at 5000, the silence counts from
  // 5000 and the alarm begins at 8600. The text still names the record of 1000.
  if (f.nowUnix - last < s.noCallsSeconds) return c;
  c.active = true;
  c.sinceUnix = last;
  c.text = "no call record for " + Span(f.nowUnix - last) + " (" +
           (f.store.lastRecordUnix != 0 ? "the last at " + LocalTimeText(f.store.lastRecordUnix) : std::string("none yet")) +
           ")";
  return c;
}

AlarmCondition StoreFailing(const AlarmSettings& s, const HostFacts& f, bool raised) {
  AlarmCondition c;
  if (s.storeFailingSeconds <= 0 || !f.haveStore) return c;
  const StoreStatus& st = f.store;
  // Damage is tested first and does not wait for the threshold, though a threshold of 0 turns it
  // off too. A store that becomes damaged while already raised as failing stays active, so the
  // monitor sends no second notice and keeps the first text.
  if (st.damaged) {
    c.active = true;
    c.sinceUnix = st.damagedSinceUnix;
    c.text = "the store " + st.path + " is damaged since " + LocalTimeText(st.damagedSinceUnix) + ": " + st.damage;
  } else if (!st.healthy && (raised || f.nowUnix - st.failingSinceUnix >= s.storeFailingSeconds)) {
    c.active = true;
    c.sinceUnix = st.failingSinceUnix;
    c.text = "the store " + st.path + " cannot write since " + LocalTimeText(st.failingSinceUnix) + ": " + st.lastError +
             (st.spoolFileError.empty() ? "; records wait in the spool file"
                                        : "; the spool file fails too (" + st.spoolFileError + ")");
  }
  return c;
}

AlarmCondition SpoolFilling(const AlarmSettings& s, const HostFacts& f, bool raised) {
  AlarmCondition c;
  if (s.spoolPercent <= 0 || !f.haveStore || f.store.spoolCapacity == 0) return c;
  const double waiting = static_cast<double>(f.store.spoolFiled + f.store.spooled);
  const double capacity = static_cast<double>(f.store.spoolCapacity);
  // The lower level while raised keeps a spool hovering at the threshold from raising again and
  // again. At 50 percent of a capacity of 1000, 500 records raise the alarm, 400 still hold it and
  // 399 clear it.
  const double level = s.spoolPercent / 100.0 * capacity * (raised ? 0.8 : 1.0);
  if (waiting < level || waiting == 0) return c;
  c.active = true;
  c.sinceUnix = f.store.oldestWaitingUnix;
  char share[32];
  std::snprintf(share, sizeof share, "%.2f %%", 100.0 * waiting / capacity);
  c.text = std::to_string(f.store.spoolFiled + f.store.spooled) + " records wait for the store (" + share +
           " of the spool's bound of " + std::to_string(f.store.spoolCapacity) + ")" +
           (f.store.spooled != 0 ? ", " + std::to_string(f.store.spooled) + " in memory only" : std::string());
  return c;
}

AlarmCondition ChargeWaiting(const AlarmSettings& s, const HostFacts& f) {
  AlarmCondition c;
  const StoreFigures& g = f.figures;
  // HostWatch keeps the last good figures when a later read fails, so known is false only until a
  // first read succeeds.
  if (s.chargeAgeSeconds <= 0 || !g.known) return c;
  // Zero means no such charge and must not win as the smallest time: waiting 0 and failed 5000
  // give 5000, waiting 4000 and failed 5000 give 4000.
  std::int64_t oldest = 0;
  for (std::int64_t t : {g.oldestWaitingUnix, g.oldestFailedUnix})
    if (t != 0 && (oldest == 0 || t < oldest)) oldest = t;
  if (oldest == 0 || f.nowUnix - oldest < s.chargeAgeSeconds) return c;
  auto count = [&](const char* state) {
    auto it = g.chargesByState.find(state);
    return it == g.chargesByState.end() ? std::int64_t{0} : it->second;
  };
  c.active = true;
  c.sinceUnix = oldest;
  c.text = "the posting queue holds " + std::to_string(count("waiting")) + " waiting and " +
           std::to_string(count("failed")) + " failed charges, the oldest since " + LocalTimeText(oldest) + " (" +
           Span(f.nowUnix - oldest) + ")";
  return c;
}

AlarmCondition WakeUpUnconfirmed(const AlarmSettings& s, const HostFacts& f) {
  AlarmCondition c;
  const StoreFigures& g = f.figures;
  // The setting serves only as a switch here; the window itself was applied by the query that
  // counted the requests.
  if (s.wakeUpWindowSeconds <= 0 || !g.known || g.wakeUpsUnconfirmed == 0) return c;
  c.active = true;
  c.sinceUnix = g.wakeUpSinceUnix;
  c.text = "the exchange did not confirm the wake-up request " + std::to_string(g.wakeUpRequest) + " of room " +
           g.wakeUpRoom + " (" + LocalTimeText(g.wakeUpSinceUnix) + ")" +
           (g.wakeUpsUnconfirmed > 1 ? " and " + std::to_string(g.wakeUpsUnconfirmed - 1) + " more" : std::string()) +
           "; send it again";
  return c;
}

// The rows wait in the store either way; what the operator needs is how
// much, how old, and why the centre does not take them.
AlarmCondition CentralLag(const AlarmSettings& s, const HostFacts& f) {
  AlarmCondition c;
  if (s.centralLagSeconds <= 0 || !f.central) return c;
  const central::ForwardingLag& lag = *f.central;
  const std::string lastError = lag.lastError.empty() ? std::string("none") : lag.lastError;
  const std::string centre =
      "the group's centre (" + (lag.where.empty() ? std::string("an unreadable --central") : lag.where) + ")";
  // Until the centre is first reached the age counts from the host's start, and the alarm comes
  // even with no rows waiting.
  if (!lag.reached) {
    if (f.nowUnix - f.startedUnix < s.centralLagSeconds) return c;
    c.active = true;
    c.sinceUnix = f.startedUnix;
    c.text = centre + " has not been reached in the " + Span(f.nowUnix - f.startedUnix) + " since the start; " +
             std::to_string(lag.rowsBehind) + " rows wait in the store; the last error: " + lastError;
    return c;
  }
  // The limit itself is still allowed here, unlike above: at 300, a lag of 300 is quiet and 301
  // raises. The start is counted back from now, so a lag of 400 at 10000 gives 9600.
  if (lag.rowsBehind == 0 || lag.secondsBehind <= s.centralLagSeconds) return c;
  c.active = true;
  c.sinceUnix = f.nowUnix - lag.secondsBehind;
  c.text = centre + " is " + std::to_string(lag.rowsBehind) + " rows and " + Span(lag.secondsBehind) + " behind, " +
           (lag.connected ? "connected" : "not connected") + "; the last error: " + lastError;
  return c;
}

}  // namespace

// These names leave the host in the log, the events and the command's notice, so changing one
// breaks whoever matches on it.
const char* AlarmName(AlarmId id) {
  switch (id) {
    case AlarmId::LinkDown: return "link-down";
    case AlarmId::NoCalls: return "no-calls";
    case AlarmId::StoreFailing: return "store-failing";
    case AlarmId::SpoolFilling: return "spool-filling";
    case AlarmId::ChargeWaiting: return "charge-waiting";
    case AlarmId::WakeUpUnconfirmed: return "wakeup-unconfirmed";
    case AlarmId::CentralLag: return "central-lag";
  }
  return "?";
}

// A new alarm needs its case here and in AlarmName, and its place in kAlarms and kAlarmCount. An
// id without a case is never active.
AlarmCondition EvaluateAlarm(AlarmId id, const AlarmSettings& settings, const HostFacts& facts, bool raised) {
  switch (id) {
    case AlarmId::LinkDown: return LinkDown(settings, facts, raised);
    case AlarmId::NoCalls: return NoCalls(settings, facts);
    case AlarmId::StoreFailing: return StoreFailing(settings, facts, raised);
    case AlarmId::SpoolFilling: return SpoolFilling(settings, facts, raised);
    case AlarmId::ChargeWaiting: return ChargeWaiting(settings, facts);
    case AlarmId::WakeUpUnconfirmed: return WakeUpUnconfirmed(settings, facts);
    case AlarmId::CentralLag: return CentralLag(settings, facts);
  }
  return {};
}

}  // namespace kelvaro::host
