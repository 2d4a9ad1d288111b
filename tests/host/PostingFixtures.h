// What the posting queue's tests share: the records that make a guest's
// stay (queued and finished requests) and a call, each with the moment
// the host got it, written into a store as the host writes them.
#pragma once

#include <string>

#include "StoreFixtures.h"
#include "store/Store.h"

namespace kelvaro::host::fixtures {

inline StoreRecord QueuedAt(const std::string& at, long id, const std::string& command, const std::string& room,
                            const std::string& first = "", const std::string& second = "") {
  StoreRecord record(RecordKind::RequestQueued);
  record.Integer("id", id).Text("command", command).Text("code", command == "checkin" ? "76" : "77");
  record.Text("room", room).Text("firstName", first).Text("secondName", second).TextOrNull("wakeUp", "");
  record.SetReceivedAt(at);
  return record;
}

inline StoreRecord FinishedAt(const std::string& at, long id, const std::string& command, const std::string& room,
                              const std::string& outcome) {
  StoreRecord record(RecordKind::Request);
  record.Integer("id", id).Text("command", command).Text("room", room).Text("outcome", outcome);
  record.SetReceivedAt(at);
  return record;
}

// A call of room; calledNumber makes each one a call of its own (not a
// duplicate of another).
inline StoreRecord CallAt(const std::string& at, const std::string& room, const std::string& calledNumber) {
  StoreRecord call(RecordKind::Call);
  call.Integer("code", 105).Text("room", room).Text("start", "2008-03-14T09:05:07").Text("startStatus", "valid");
  call.Integer("duration", 75).Text("calledNumber", calledNumber).Number("charge", 12.5).Integer("impulses", 3);
  call.SetReceivedAt(at);
  return call;
}

}  // namespace kelvaro::host::fixtures
