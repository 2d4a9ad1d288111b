/*
 * Builds a record as a kind plus named values and turns it into one JSON line. The adding methods
 * append to one list and return the record, so calls chain; Find and JsonLine read that list in
 * the order it was filled. Names are not checked for repeats: Find gives the first match, while
 * JsonLine writes both.
 */
#include "store/StoreRecord.h"

#include "base/JsonText.h"
#include "base/OleDate.h"

namespace kelvaro::host {

const char* RecordTypeName(RecordKind kind) {
  switch (kind) {
    case RecordKind::Call: return "call";
    case RecordKind::RoomStatus: return "room-status";
    case RecordKind::WakeUpStatus: return "wakeup-status";
    case RecordKind::Request: return "request";
    case RecordKind::RequestError: return "request-error";
    case RecordKind::RequestUnsent: return "request-unsent";
    case RecordKind::Event: return "event";
    case RecordKind::LinkChange: return "link";
    case RecordKind::RequestQueued: return "request-queued";
  }
  // Reached only by a value outside the enum; with no default case, compilers can warn when a new
  // kind lacks its name.
  return "unknown";
}

// Kinds are excluded by name, so a new one is streamed unless it is added here.
bool IsStreamed(RecordKind kind) {
  return kind != RecordKind::Event && kind != RecordKind::LinkChange && kind != RecordKind::RequestUnsent &&
         kind != RecordKind::RequestQueued;
}

bool IsForcedToDisk(RecordKind kind) { return kind != RecordKind::Event; }

// The stamp is kept beside the fields, so JsonLine does not write it.
StoreRecord::StoreRecord(RecordKind kind) : kind_(kind), receivedAt_(IsoText(LocalNow())) {}

StoreRecord& StoreRecord::Text(std::string_view name, std::string_view utf8) {
  fields_.push_back({std::string(name), std::string(utf8)});
  return *this;
}

// Text with "" keeps an empty string; here "" becomes monostate, a null.
StoreRecord& StoreRecord::TextOrNull(std::string_view name, std::string_view utf8) {
  if (utf8.empty()) {
    fields_.push_back({std::string(name), std::monostate{}});
    return *this;
  }
  return Text(name, utf8);
}

StoreRecord& StoreRecord::Integer(std::string_view name, long long value) {
  fields_.push_back({std::string(name), value});
  return *this;
}

StoreRecord& StoreRecord::Number(std::string_view name, double value) {
  fields_.push_back({std::string(name), value});
  return *this;
}

StoreRecord& StoreRecord::Bool(std::string_view name, bool value) {
  fields_.push_back({std::string(name), value});
  return *this;
}

// The pointer leads into fields_, so adding another field may invalidate it. A null field still
// gives a non-null pointer, to a monostate.
const StoreRecord::Value* StoreRecord::Find(std::string_view name) const {
  for (const Field& field : fields_)
    if (field.name == name) return &field.value;
  return nullptr;
}

std::string StoreRecord::JsonLine() const {
  JsonObject json;
  json.String("type", RecordTypeName(kind_));
  for (const Field& field : fields_) {
    // The last branch assumes bool: a type added to Value without its own branch would make
    // std::get throw.
    if (std::holds_alternative<std::monostate>(field.value)) json.StringOrNull(field.name, "");
    else if (auto* i = std::get_if<long long>(&field.value)) json.Integer(field.name, *i);
    else if (auto* d = std::get_if<double>(&field.value)) json.Number(field.name, *d);
    else if (auto* s = std::get_if<std::string>(&field.value)) json.String(field.name, *s);
    else json.Bool(field.name, std::get<bool>(field.value));
  }
  return json.Line();
}

}  // namespace kelvaro::host
