#include "service/StatusJson.h"

#include <ctime>

#include "base/JsonText.h"
#include "base/LocalTime.h"

namespace kelvaro::host {
namespace {

// A moment as the store writes one; null for 0 (none).
std::string Moment(std::int64_t unixTime) { return unixTime == 0 ? "null" : "\"" + LocalIsoTime(unixTime) + "\""; }

// Writes an object member by member, with the commas between.
class Members {
 public:
  explicit Members(std::string& out) : out_(out) { out_ += '{'; }
  ~Members() { out_ += '}'; }
  std::string& Key(const char* key) {
    if (!first_) out_ += ',';
    first_ = false;
    AppendJsonString(out_, key);
    out_ += ':';
    return out_;
  }
  void Raw(const char* key, const std::string& json) { Key(key) += json; }
  void Text(const char* key, const std::string& text) { AppendJsonString(Key(key), text); }
  void TextOrNull(const char* key, const std::string& text) {
    if (text.empty()) Raw(key, "null");
    else Text(key, text);
  }
  void Int(const char* key, long long n) { Key(key) += std::to_string(n); }
  void Bool(const char* key, bool b) { Key(key) += b ? "true" : "false"; }

 private:
  std::string& out_;
  bool first_ = true;
};

void LinkJson(std::string& out, const StatusFacts& f, const StatusExtras& x) {
  Members m(out);
  m.Bool("up", f.link.up);
  m.Raw("since", Moment(f.link.sinceUnix));
  m.TextOrNull("exchange", f.link.exchange);
  m.TextOrNull("standby", x.standby);
  m.Bool("on_standby", !x.standby.empty() && f.link.exchange == x.standby);
  m.TextOrNull("admission", f.admission);
  m.Bool("open_to_anyone", f.openToAnyone);
}

void StoreJson(std::string& out, const StoreStatus& s) {
  Members m(out);
  m.Text("state", s.damaged ? "damaged" : s.healthy ? "ok" : "failing");
  m.Raw("since", Moment(s.damaged ? s.damagedSinceUnix : s.healthy ? 0 : s.failingSinceUnix));
  m.TextOrNull("error", s.damaged ? s.damage : s.lastError);
  m.Text("path", s.path);
  m.Raw("wal_bytes", s.walBytes >= 0 ? std::to_string(s.walBytes) : "null");
  m.Raw("free_bytes", s.freeBytes >= 0 ? std::to_string(s.freeBytes) : "null");
  {
    Members spool(m.Key("spool"));
    spool.Int("waiting", static_cast<long long>(s.spoolFiled + s.spooled));
    spool.Int("in_memory", static_cast<long long>(s.spooled));
    spool.Int("capacity", static_cast<long long>(s.spoolCapacity));
    spool.Raw("oldest", Moment(s.oldestWaitingUnix));
    spool.Int("not_stored", static_cast<long long>(s.notStored));
    spool.Text("file", s.spoolPath);
    spool.Raw("file_bytes", s.spoolFileBytes >= 0 ? std::to_string(s.spoolFileBytes) : "null");
    spool.TextOrNull("file_error", s.spoolFileError);
  }
  m.Int("calls_today", s.recordsToday);
  m.Int("calls_total", s.recordsTotal);
  m.Raw("last_call", Moment(s.lastRecordUnix));
}

void RequestsJson(std::string& out, const StatusFacts& f, const StatusExtras& x) {
  Members m(out);
  m.Int("pending", static_cast<long long>(f.requestsPending));
  std::string& list = m.Key("last");
  list += '[';
  for (std::size_t i = 0; i < x.lastRequests.size(); ++i) {
    const StoredRequest& r = x.lastRequests[i];
    if (i != 0) list += ',';
    Members one(list);
    one.Int("id", r.id);
    one.Text("command", r.command);
    one.Text("room", r.room);
    one.TextOrNull("wake_up", r.wakeUp);
    one.Text("queued_at", r.queuedAt);
    one.TextOrNull("finished_at", r.finishedAt);
    one.TextOrNull("outcome", r.outcome);
    one.TextOrNull("error", r.error);
  }
  list += ']';
  m.TextOrNull("error", x.requestsError);
}

void LogJson(std::string& out, const StatusFacts& f, const StatusExtras& x) {
  Members m(out);
  m.Text("state", f.log.failing ? "failing" : "ok");
  m.Raw("since", Moment(f.log.failing ? f.log.failingSinceUnix : 0));
  m.TextOrNull("error", f.log.failing ? f.log.lastError : "");
  m.Int("lost", static_cast<long long>(f.log.lost));
  m.TextOrNull("path", f.log.path);
  std::string& lines = m.Key("lines");
  lines += '[';
  for (std::size_t i = 0; i < x.logTail.size(); ++i) {
    if (i != 0) lines += ',';
    AppendJsonString(lines, x.logTail[i]);
  }
  lines += ']';
}

// null without --central; the password is never in where.
void CentralJson(std::string& out, const StatusFacts& f) {
  if (!f.central) {
    out += "null";
    return;
  }
  const central::ForwardingLag& c = *f.central;
  Members m(out);
  m.Text("property", f.property);
  m.TextOrNull("where", c.where);
  m.Bool("reached", c.reached);
  m.Bool("connected", c.connected);
  m.Int("rows_behind", c.rowsBehind);
  m.Int("seconds_behind", c.secondsBehind);
  m.Int("forwarded", c.forwarded);
  m.Raw("last_success", Moment(c.lastSuccessUnix));
  m.TextOrNull("last_error", c.lastError);
  m.Raw("last_error_at", Moment(c.lastError.empty() ? 0 : c.lastErrorUnix));
  m.Int("errors", c.errors);
}

}  // namespace

std::string StatusJson(const StatusFacts& facts, const StatusExtras& extras) {
  std::string out;
  {
    Members m(out);
    m.Raw("now", Moment(extras.nowUnix));
    LinkJson(m.Key("link"), facts, extras);
    StoreJson(m.Key("store"), facts.store);
    RequestsJson(m.Key("requests"), facts, extras);
    m.Raw("last_call_id", extras.lastCallId != 0 ? std::to_string(extras.lastCallId) : "null");
    {
      Members trace(m.Key("trace"));
      trace.Int("failures", static_cast<long long>(facts.trace.failures));
      trace.Raw("last_failure", Moment(facts.trace.lastFailureUnix));
      trace.Text("path", facts.tracePath);
    }
    LogJson(m.Key("log"), facts, extras);
    m.TextOrNull("http", facts.http);
    CentralJson(m.Key("central"), facts);
  }
  return out;
}

}  // namespace kelvaro::host
