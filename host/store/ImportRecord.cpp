#include "store/ImportRecord.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <vector>

#include "base/FlatJsonLine.h"
#include "base/OleDate.h"
#include "base/Utf8Text.h"

namespace kelvaro::host {
namespace {

// The fields of one line, read with the reason of the first that is amiss.
class Fields {
 public:
  explicit Fields(std::vector<FlatJsonField> fields) : fields_(std::move(fields)) {}
  const std::string& Reason() const { return reason_; }
  bool Has(const char* name) const { return Find(name) != nullptr; }

  // A string; with orNull, null gives "" (a time the driver marked invalid).
  bool Text(const char* name, std::string& out, bool orNull = false) {
    const FlatJsonField* field = Find(name);
    if (field == nullptr) return Missing(name);
    if (orNull && field->raw == "null") {
      out.clear();
      return true;
    }
    if (!field->isString) return Wrong(name, orNull ? "a string or null" : "a string", field->raw);
    // The host writes UTF-8 and its texts come from the exchange's cp1250,
    // which has no NUL: anything else is no record of its own making, and
    // the group's centre could not hold it (one such row would hold up
    // the forwarding of every row behind it).
    if (field->text.find('\0') != std::string::npos || EscapeNonUtf8(field->text) != field->text)
      return Wrong(name, "UTF-8 text without a NUL character", EscapeNonUtf8(field->raw));
    out = field->text;
    return true;
  }
  // "YYYY-MM-DDTHH:MM:SS", the host's form of a local time; null gives "".
  bool Time(const char* name, std::string& out, bool orNull) {
    if (!Text(name, out, orNull)) return false;
    if (out.empty() && orNull) return true;
    CivilDateTime c;
    char t = 0;
    int used = 0;
    if (out.size() != 19 ||
        std::sscanf(out.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &c.year, &c.month, &c.day, &t, &c.hour, &c.minute,
                    &c.second, &used) != 7 ||
        used != 19 || t != 'T' || !IsValidCivil(c))
      return Wrong(name, "a local time YYYY-MM-DDTHH:MM:SS", "\"" + out + "\"");
    return true;
  }
  // A whole number; with orNull, null gives nullopt.
  bool Integer(const char* name, std::optional<long long>& out, bool orNull = false) {
    const FlatJsonField* field = Find(name);
    if (field == nullptr) return Missing(name);
    out.reset();
    if (orNull && field->raw == "null") return true;
    long long value = 0;
    const char* end = field->raw.data() + field->raw.size();
    auto [ptr, ec] = std::from_chars(field->raw.data(), end, value);
    if (field->isString || ec != std::errc() || ptr != end)
      return Wrong(name, orNull ? "a whole number or null" : "a whole number", field->raw);
    out = value;
    return true;
  }
  // A string of a fixed set, or null (given as ""), or absent (nullopt).
  bool OptionalOneOf(const char* name, std::initializer_list<const char*> allowed, std::optional<std::string>& out) {
    out.reset();
    if (!Has(name)) return true;
    std::string text;
    if (!Text(name, text, true)) return false;
    if (text.empty()) return true;
    std::string list;
    for (const char* value : allowed) {
      if (text == value) {
        out = text;
        return true;
      }
      list += (list.empty() ? "" : ", ") + std::string(value);
    }
    return Wrong(name, ("one of " + list).c_str(), "\"" + text + "\"");
  }
  bool Number(const char* name, double& out) {
    const FlatJsonField* field = Find(name);
    if (field == nullptr) return Missing(name);
    const char* end = field->raw.data() + field->raw.size();
    auto [ptr, ec] = std::from_chars(field->raw.data(), end, out);
    if (field->isString || ec != std::errc() || ptr != end) return Wrong(name, "a number", field->raw);
    return true;
  }

  bool Wrong(const char* name, const char* wanted, const std::string& got) {
    reason_ = std::string("\"") + name + "\" must be " + wanted + ", not " + got.substr(0, 60);
    return false;
  }

 private:
  const FlatJsonField* Find(const char* name) const {
    for (const FlatJsonField& field : fields_)
      if (field.name == name) return &field;
    return nullptr;
  }
  bool Missing(const char* name) {
    reason_ = std::string("no field \"") + name + "\"";
    return false;
  }

  std::vector<FlatJsonField> fields_;
  std::string reason_;
};

// An export's call says where it stood in the posting queue and whose it
// was; the store takes both as they are (Store.cpp).  The previous
// release's records have neither.
bool PostingAndGuest(Fields& in, StoreRecord& call) {
  std::optional<std::string> state, guest;
  if (!in.OptionalOneOf("postingState", {"waiting", "posted", "failed", "resolved", "duplicate"}, state) ||
      !in.OptionalOneOf("guest", {"occupied", "vacant", "unknown"}, guest))
    return false;
  std::string text;
  if (state) {
    call.Text("postingState", *state);
    for (const char* name : {"postingReference", "postingReason", "postingNote"}) {
      if (in.Has(name) && !in.Text(name, text, true)) return false;
      call.TextOrNull(name, in.Has(name) ? text : "");
    }
    if (in.Has("postedAt") && !in.Time("postedAt", text, true)) return false;
    call.TextOrNull("postedAt", in.Has("postedAt") ? text : "");
  }
  if (guest) {
    call.Text("guest", *guest);
    std::optional<long long> checkIn;
    if (in.Has("guestCheckIn") && !in.Integer("guestCheckIn", checkIn, true)) return false;
    if (checkIn) call.Integer("guestCheckIn", *checkIn);
    else call.TextOrNull("guestCheckIn", "");
    for (const char* name : {"guestFirstName", "guestSecondName"}) {
      if (in.Has(name) && !in.Text(name, text, true)) return false;
      call.TextOrNull(name, in.Has(name) ? text : "");
    }
    if (in.Has("guestLeftAt") && !in.Time("guestLeftAt", text, true)) return false;
    call.TextOrNull("guestLeftAt", in.Has("guestLeftAt") ? text : "");
  }
  return true;
}

bool Call(Fields& in, StoreRecord& call) {
  std::string room, start, called;
  std::optional<long long> code, duration, impulses;
  double charge = 0;
  if (!in.Integer("code", code) || !in.Text("room", room) || !in.Time("start", start, true) ||
      !in.Integer("duration", duration, true) || !in.Text("calledNumber", called) || !in.Number("charge", charge) ||
      !in.Integer("impulses", impulses))
    return false;
  // The driver hands the host a call's code as a C int.
  if (*code < std::numeric_limits<std::int32_t>::min() || *code > std::numeric_limits<std::int32_t>::max())
    return in.Wrong("code", "a whole number from -2147483648 to 2147483647", std::to_string(*code));
  call.Integer("code", *code).Text("room", room).TextOrNull("start", start);
  call.Text("startStatus", start.empty() ? "invalid" : "valid");
  if (duration) call.Integer("duration", *duration);
  else call.TextOrNull("duration", "");
  call.Text("calledNumber", called).Number("charge", charge).Integer("impulses", *impulses);
  if (!start.empty()) call.SetReceivedAt(start);
  return PostingAndGuest(in, call);
}

bool Status(Fields& in, bool room, StoreRecord& status) {
  std::string code, time, where, a, b, wakeUp;
  if (!in.Text("code", code) || !in.Time("time", time, true) || !in.Text("room", where)) return false;
  status.Text("code", code).TextOrNull("time", time).Text("timeStatus", time.empty() ? "invalid" : "valid");
  if (room) {
    if (!in.Text("employer", a) || !in.Text("status", b)) return false;
    status.Text("room", where).Text("employer", a).Text("status", b);
  } else {
    if (!in.Time("wakeUp", wakeUp, true) || !in.Text("text", a)) return false;
    status.TextOrNull("wakeUp", wakeUp).Text("wakeUpStatus", wakeUp.empty() ? "invalid" : "valid");
    status.Text("room", where).Text("text", a);
  }
  if (!time.empty()) status.SetReceivedAt(time);
  return true;
}

}  // namespace

bool ReadImportLine(std::string_view line, const std::string& now, std::optional<StoreRecord>& record,
                    std::string& reason) {
  record.reset();
  std::vector<FlatJsonField> raw;
  if (!ReadFlatJsonLine(line, raw, reason)) return false;
  Fields in(std::move(raw));
  std::string type;
  if (!in.Text("type", type)) {
    reason = in.Reason();
    return false;
  }
  if (type == "request" || type == "request-error") return true;
  RecordKind kind;
  if (type == "call") kind = RecordKind::Call;
  else if (type == "room-status") kind = RecordKind::RoomStatus;
  else if (type == "wakeup-status") kind = RecordKind::WakeUpStatus;
  else {
    reason = "unknown \"type\" \"" + type.substr(0, 40) +
             "\" (a records file holds call, room-status, wakeup-status, request and request-error)";
    return false;
  }
  StoreRecord made(kind);
  // The previous release's files did not keep when the host got a record:
  // its own time (the call's start, the status's time) is the nearest.
  made.SetReceivedAt(now);
  const bool ok = kind == RecordKind::Call ? Call(in, made) : Status(in, kind == RecordKind::RoomStatus, made);
  if (!ok) {
    reason = type + ": " + in.Reason();
    return false;
  }
  // An export keeps it: a store rebuilt from one bills each call in the
  // period it was received in, as the store it came from did.
  if (in.Has("receivedAt")) {
    std::string receivedAt;
    if (!in.Time("receivedAt", receivedAt, false)) {
      reason = type + ": " + in.Reason();
      return false;
    }
    made.SetReceivedAt(receivedAt);
  }
  record = std::move(made);
  return true;
}

}  // namespace kelvaro::host
