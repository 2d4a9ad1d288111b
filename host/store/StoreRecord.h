// One thing the host keeps for the front office: a call record, a room or
// wake-up status, a request's outcome, an event, a change of the link.  It
// is a kind and an ordered list of named values, so that the same record
// becomes one row of the store (each name binds the SQL parameter ":name")
// and, unchanged, one line of the live JSON stream or of standard error.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelvaro::host {

enum class RecordKind {
  Call,
  RoomStatus,
  WakeUpStatus,
  Request,        // a request finished, with its outcome
  RequestError,   // an error code the driver reported for a request
  RequestUnsent,  // a request still waiting when the host stopped
  Event,
  LinkChange,
  RequestQueued,  // a front-office request taken, with its id (and, for a check-in, its guest)
};

// The "type" of the JSON line: "call", "room-status", ...
const char* RecordTypeName(RecordKind kind);

// The kinds the live JSON stream carries, as the previous release wrote
// them; the others are the store's alone.
bool IsStreamed(RecordKind kind);

// Calls and statuses go on a guest's bill or act for a guest, and link
// changes go to the group's centre, which must never hold a row that a
// power cut takes from the store: the store forces them to disk before
// it returns.  Events only tell what happened and may wait for the next
// checkpoint.
bool IsForcedToDisk(RecordKind kind);

class StoreRecord {
 public:
  using Value = std::variant<std::monostate, long long, double, std::string, bool>;
  struct Field {
    std::string name;
    Value value;
  };

  // Stamped with the local time now: when the host got it, which the
  // store keeps even when the record waits in the spool.
  explicit StoreRecord(RecordKind kind);

  StoreRecord& Text(std::string_view name, std::string_view utf8);
  StoreRecord& TextOrNull(std::string_view name, std::string_view utf8);  // "" gives null
  StoreRecord& Integer(std::string_view name, long long value);
  StoreRecord& Number(std::string_view name, double value);
  StoreRecord& Bool(std::string_view name, bool value);

  RecordKind Kind() const { return kind_; }
  const std::string& ReceivedAt() const { return receivedAt_; }  // "YYYY-MM-DDTHH:MM:SS"
  void SetReceivedAt(std::string iso) { receivedAt_ = std::move(iso); }
  const std::vector<Field>& Fields() const { return fields_; }
  // The value of a field, or nullptr when the record has none of that name.
  const Value* Find(std::string_view name) const;

  // {"type":"...",...} with a line feed, as the previous release wrote it.
  std::string JsonLine() const;

 private:
  RecordKind kind_;
  std::string receivedAt_;
  std::vector<Field> fields_;
};

}  // namespace kelvaro::host
