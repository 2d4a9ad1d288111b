// The alarms' conditions, as functions of one snapshot of the host: what
// is wrong, since when, and the sentence that tells the operator.  No
// state and no clock of their own (the snapshot carries the time), so that
// a test sets any moment by assignment.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "alarms/HostFacts.h"

namespace kelvaro::host {

enum class AlarmId { LinkDown, NoCalls, StoreFailing, SpoolFilling, ChargeWaiting, WakeUpUnconfirmed, CentralLag };
constexpr std::size_t kAlarmCount = 7;
constexpr std::array<AlarmId, kAlarmCount> kAlarms = {AlarmId::LinkDown,      AlarmId::NoCalls,
                                                      AlarmId::StoreFailing,  AlarmId::SpoolFilling,
                                                      AlarmId::ChargeWaiting, AlarmId::WakeUpUnconfirmed,
                                                      AlarmId::CentralLag};

// "link-down", "no-calls", ...: the name in the log, the API, the metrics
// and the command's environment.
const char* AlarmName(AlarmId id);

// Each threshold 0 turns its alarm off.
struct AlarmSettings {
  std::int64_t linkDownSeconds = 60;        // the link down at least this long
  std::int64_t noCallsSeconds = 0;          // no call record for this long (off: hotels differ)
  std::int64_t storeFailingSeconds = 30;    // the store failing this long (damaged: at once)
  double spoolPercent = 50;                 // records waiting at this share of the spool's bound
  std::int64_t chargeAgeSeconds = 3600;     // a charge waiting or failed this long
  std::int64_t wakeUpWindowSeconds = 86400; // a wake-up not confirmed, within this window
  // The group's centre more than this behind, or not reached this long
  // since the start (only with --central: the facts carry no lag without).
  std::int64_t centralLagSeconds = 300;
};

struct AlarmCondition {
  bool active = false;
  std::int64_t sinceUnix = 0;  // when what is wrong began; 0 when it cannot say
  std::string text;            // one sentence for the operator (UTF-8)
};

// Whether the alarm's condition holds.  raised says whether the alarm is
// raised now: a condition that would flap clears only well below the
// level that raised it (the spool clears below four fifths of its share),
// and the link down or the store failing clears only when that ends,
// however the wall clock moves meanwhile.
AlarmCondition EvaluateAlarm(AlarmId id, const AlarmSettings& settings, const HostFacts& facts, bool raised);

}  // namespace kelvaro::host
