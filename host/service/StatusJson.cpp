/*
 * Turns one StatusFacts and one StatusExtras into a single JSON string. StatusJson nests the
 * sections its helpers build in one object and hands it to DumpJson; the helpers only read their
 * arguments and share no state. Each braced pair starts with a string, which is what makes
 * nlohmann::json build an object; a list holding one element of another shape would become an
 * array.
 */
#include "service/StatusJson.h"

#include <nlohmann/json.hpp>

#include "base/LocalTime.h"
#include "http/JsonOut.h"

namespace kelvaro::host {
namespace {

using nlohmann::json;

// A moment as the store writes one; null for 0 (none).
json Moment(std::int64_t unixTime) { return unixTime == 0 ? json(nullptr) : json(LocalIsoTime(unixTime)); }
// A size the host could not read is negative: null.
json SizeOrNull(std::int64_t bytes) { return bytes >= 0 ? json(bytes) : json(nullptr); }

// on_standby compares the two addresses as text. The test for an empty standby is needed because,
// with no standby and no exchange yet, two empty strings would match and report true.
json LinkJson(const StatusFacts& f, const StatusExtras& x) {
  return {{"up", f.link.up},
          {"since", Moment(f.link.sinceUnix)},
          {"exchange", TextOrNull(f.link.exchange)},
          {"standby", TextOrNull(x.standby)},
          {"on_standby", !x.standby.empty() && f.link.exchange == x.standby},
          {"admission", TextOrNull(f.admission)},
          {"open_to_anyone", f.openToAnyone}};
}

json StoreJson(const StoreStatus& s) {
  // waiting counts both places a record can wait: 40 in the file and 3 in memory give waiting 43,
  // in_memory 3.
  json spool = {{"waiting", s.spoolFiled + s.spooled},
                {"in_memory", s.spooled},
                {"capacity", s.spoolCapacity},
                {"oldest", Moment(s.oldestWaitingUnix)},
                {"not_stored", s.notStored},
                {"file", s.spoolPath},
                {"file_bytes", SizeOrNull(s.spoolFileBytes)},
                {"file_error", TextOrNull(s.spoolFileError)}};
  // damaged is tested before healthy in state, since and error alike, so the three describe the
  // same condition even when both flags are set. In the ok state since gets 0 and comes out null.
  return {{"state", s.damaged ? "damaged" : s.healthy ? "ok" : "failing"},
          {"since", Moment(s.damaged ? s.damagedSinceUnix : s.healthy ? 0 : s.failingSinceUnix)},
          {"error", TextOrNull(s.damaged ? s.damage : s.lastError)},
          {"path", s.path},
          {"wal_bytes", SizeOrNull(s.walBytes)},
          {"free_bytes", SizeOrNull(s.freeBytes)},
          {"spool", std::move(spool)},
          {"calls_today", s.recordsToday},
          {"calls_total", s.recordsTotal},
          {"last_call", Moment(s.lastRecordUnix)}};
}

json RequestsJson(const StatusFacts& f, const StatusExtras& x) {
  // Starts as an array so that no requests gives [], where a default json would give null.
  json last = json::array();
  for (const StoredRequest& r : x.lastRequests)
    last.push_back({{"id", r.id},
                    {"command", r.command},
                    {"room", r.room},
                    {"wake_up", TextOrNull(r.wakeUp)},
                    {"queued_at", r.queuedAt},
                    {"finished_at", TextOrNull(r.finishedAt)},
                    {"outcome", TextOrNull(r.outcome)},
                    {"error", TextOrNull(r.error)}});
  // error tells a list that is truly empty from one that could not be read.
  return {{"pending", f.requestsPending}, {"last", std::move(last)}, {"error", TextOrNull(x.requestsError)}};
}

// lastError and its time are passed on only while the log is failing; lost is reported in either
// state.
json LogJson(const StatusFacts& f, const StatusExtras& x) {
  return {{"state", f.log.failing ? "failing" : "ok"},
          {"since", Moment(f.log.failing ? f.log.failingSinceUnix : 0)},
          {"error", TextOrNull(f.log.failing ? f.log.lastError : "")},
          {"lost", f.log.lost},
          {"path", TextOrNull(f.log.path)},
          {"lines", x.logTail}};
}

// null without --central; the password is never in where.
json CentralJson(const StatusFacts& f) {
  if (!f.central) return nullptr;
  const central::ForwardingLag& c = *f.central;
  // last_error_at hangs on the error text, not the time: an empty lastError gives null whatever
  // lastErrorUnix holds.
  return {{"property", f.property},
          {"where", TextOrNull(c.where)},
          {"reached", c.reached},
          {"connected", c.connected},
          {"rows_behind", c.rowsBehind},
          {"seconds_behind", c.secondsBehind},
          {"forwarded", c.forwarded},
          {"last_success", Moment(c.lastSuccessUnix)},
          {"last_error", TextOrNull(c.lastError)},
          {"last_error_at", Moment(c.lastError.empty() ? 0 : c.lastErrorUnix)},
          {"errors", c.errors}};
}

}  // namespace

std::string StatusJson(const StatusFacts& facts, const StatusExtras& extras) {
  // nlohmann::json keeps keys sorted by name, so reordering these entries does not change the
  // output.
  const json status = {{"now", Moment(extras.nowUnix)},
                       {"link", LinkJson(facts, extras)},
                       {"store", StoreJson(facts.store)},
                       {"requests", RequestsJson(facts, extras)},
                       {"last_call_id", extras.lastCallId != 0 ? json(extras.lastCallId) : json(nullptr)},
                       {"trace",
                        {{"failures", facts.trace.failures},
                         {"last_failure", Moment(facts.trace.lastFailureUnix)},
                         {"path", facts.tracePath}}},
                       {"log", LogJson(facts, extras)},
                       {"http", TextOrNull(facts.http)},
                       {"central", CentralJson(facts)}};
  // Bytes that are not UTF-8 (a log line, a path) are replaced, never
  // a reason to fail the whole answer.
  return DumpJson(status);
}

}  // namespace kelvaro::host
