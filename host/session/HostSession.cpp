/*
 * Answers the calls the driver makes during one run, and turns what it reports into store records,
 * log lines and live events. A request passes through three callbacks: FetchRequest hands it out
 * and remembers its id, LogEvent passes the driver's log lines to NoteOutcome, which picks the
 * outcome out of them, and FinishRequest records that outcome and lets the request go. Calls and
 * statuses become a StoreRecord and leave through Record. The request fields are plain members
 * because the callbacks run on the driver's thread; what other threads read or set is atomic.
 */
#include "session/HostSession.h"

#include <cmath>
#include <cstring>
#include <ctime>

#include "base/Cp1250.h"
#include "base/JsonText.h"
#include "base/OleDate.h"

namespace kelvaro::host {
namespace {

// What the acknowledgement wait logs about the answer to a command.  The
// driver reports a check-in's or an outside line's outcome only in its
// event log, so the host reads it there.
const char kAckConfirmed[] = "Primljen je ACK";
// Compared as a prefix, so the trailing space counts: the error text kept for the record starts
// right after it. These texts must match the driver's cp1250 bytes exactly, which is why they are
// not written as UTF-8.
const char kAckRefused[] = "Primljen je odgovor gre\x9A" "ke ";
const char kSendFailed[] = "Neuspjelo slanje paketa";
const char kTraceFailed[] = "Nije uspjelo zapisivanje u TRACE datoteku";

// Lets the callbacks compare, convert and log the driver's strings without a null check at each
// use; a missing text becomes an empty one.
const char* Text(const char* text) { return text != nullptr ? text : ""; }

// Copies at most size bytes, then the NUL, so the buffer needs size + 1 bytes: with size 255 and a
// value of 255 bytes the NUL lands at index 255. A longer value is cut short without an error.
void CopyCredential(const std::string& value, char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return;
  size_t n = std::min(value.size(), static_cast<size_t>(size));
  std::memcpy(buffer, value.data(), n);
  buffer[n] = '\0';  // the buffer holds size bytes and the NUL
}

// Writes a moment as two fields, the ISO text and its status. The status depends on whether
// IsoText produced any text, and a null pointer is treated as an invalid date, so both fields are
// written in either case.
void AddMoment(StoreRecord& record, const char* key, const char* statusKey, const DateTime* value) {
  DateTime moment = value != nullptr ? *value : DateTime{0.0, DateTimeInvalid};
  std::string iso = IsoText(moment);
  record.TextOrNull(key, iso);
  record.Text(statusKey, iso.empty() ? "invalid" : "valid");
}

}  // namespace

// The references and the store, records and feed pointers are borrowed and must outlive the
// session; the credentials and the interface name are its own.
HostSession::HostSession(StreamLink& link, LinkStatus& linkStatus, RequestQueue& requests, EventLogSink& log,
                         Store* store, RecordSink* records, Credentials credentials, std::string interfaceName,
                         int interfaceNumber)
    : link_(link),
      linkStatus_(linkStatus),
      requests_(requests),
      log_(log),
      store_(store),
      records_(records),
      credentials_(std::move(credentials)),
      interfaceName_(std::move(interfaceName)) {
  // Each callback casts this handle back to the session in Of, so the object must stay at its
  // address for as long as the driver holds the context.
  context_.hostHandle = this;
  context_.GetUserName = &HostSession::GetUserName;
  context_.GetPassword = &HostSession::GetPassword;
  context_.GetGuestRecord = &HostSession::GetGuestRecord;
  context_.FetchRequest = &HostSession::FetchRequest;
  context_.FinishRequest = &HostSession::FinishRequest;
  context_.ReportRequestError = &HostSession::ReportRequestError;
  context_.ReadByte = &HostSession::ReadByte;
  context_.SendData = &HostSession::SendData;
  context_.StopRequested = &HostSession::StopRequested;
  context_.PostCallRecord = &HostSession::PostCallRecord;
  context_.PostRoomStatus = &HostSession::PostRoomStatus;
  context_.PostWakeUpStatus = &HostSession::PostWakeUpStatus;
  context_.LogEvent = &HostSession::LogEvent;
  context_.SetLinkState = &HostSession::SetLinkState;
  context_.PollLink = &HostSession::PollLink;
  context_.CloseLink = &HostSession::CloseLink;
  // Points into the member, not the parameter, which has been moved from by now. Changing
  // interfaceName_ later would leave the driver with a dangling pointer.
  context_.interfaceName = interfaceName_.c_str();
  context_.interfaceNumber = interfaceNumber;
}

// The credentials stay in memory until here, since the driver may ask for them at any point of the
// run.
HostSession::~HostSession() {
  Wipe(credentials_.password);
  Wipe(credentials_.user);
}

// With a store the stream is not written from here, or each record would reach it twice. Without
// one, only streamed kinds are appended, and a record that fails to append is written whole to the
// log so that its content survives.
void HostSession::Record(StoreRecord record) {
  if (store_ != nullptr) {
    store_->Post(std::move(record));  // never lost: see Store
    return;
  }
  if (records_ != nullptr && IsStreamed(record.Kind()) && !records_->Append(record.JsonLine()))
    log_.Host("RECORD NOT SAVED: " + record.JsonLine(), LogLevel::Error);
}

int HostSession::GetUserName(void* handle, char* buffer, int size) {
  CopyCredential(Of(handle).credentials_.user, buffer, size);
  return 0;
}

int HostSession::GetPassword(void* handle, char* buffer, int size) {
  CopyCredential(Of(handle).credentials_.password, buffer, size);
  return 0;
}

// The room is copied before it is released, and released before the check of out, so that the
// early return does not leak it.
int HostSession::GetGuestRecord(void* handle, HostString room, GuestRecord* out) {
  std::string roomText = Text(room.text);
  HostStringRelease(&room);  // handed by value: ours to release
  if (out == nullptr) return 0;
  auto [first, second] = Of(handle).requests_.Guest(roomText);
  HostStringAssign(&out->firstName, first.c_str());
  HostStringAssign(&out->secondName, second.c_str());
  return 0;
}

// Returns 1 when there is nothing to send and 0 when request was filled. The outcome starts as
// "unconfirmed", which is what FinishRequest reports if no telling log line arrives in between.
int HostSession::FetchRequest(void* handle, HostRequest* request) {
  HostSession& self = Of(handle);
  if (request == nullptr) return 1;
  std::optional<FrontOfficeRequest> next = self.requests_.Fetch();
  if (!next) return 1;
  request->hostInt0 = static_cast<int32_t>(next->id);
  HostStringAssign(&request->code, next->code.c_str());
  HostStringAssign(&request->room, next->room.c_str());
  request->wakeUpDate = next->wakeUpDate;
  request->wakeUpTime = next->wakeUpTime;
  self.currentRequest_ = next->id;
  self.outcome_ = "unconfirmed";
  self.outcomeDetail_.clear();
  return 0;
}

// Ignores lines logged while no request is in hand; id 0 stands for none. Confirmation and send
// failure must match the whole line, a refusal only its beginning, and any other line leaves the
// outcome as it was.
void HostSession::NoteOutcome(const char* text) {
  if (currentRequest_ == 0) return;
  if (std::strcmp(text, kAckConfirmed) == 0) {
    outcome_ = "confirmed";
  } else if (std::strncmp(text, kAckRefused, sizeof kAckRefused - 1) == 0) {
    outcome_ = "refused";
    outcomeDetail_ = Cp1250ToUtf8(text + sizeof kAckRefused - 1);
  } else if (std::strcmp(text, kSendFailed) == 0) {
    outcome_ = "not-sent";
  }
}

int HostSession::FinishRequest(void* handle, HostRequest* request) {
  HostSession& self = Of(handle);
  long id = request != nullptr ? request->hostInt0 : 0;
  // Looked up before Finish is called below, while the queue still holds the request. If it is not
  // found, the record goes out without command, code and room.
  std::optional<FrontOfficeRequest> finished = self.requests_.InFlight(id);
  StoreRecord record(RecordKind::Request);
  record.Integer("id", id);
  if (finished) {
    record.Text("command", finished->command).Text("code", finished->code).Text("room", finished->room);
    if (!finished->wakeUpText.empty()) record.Text("wakeUp", finished->wakeUpText);
  }
  // outcome_ belongs to currentRequest_, so another id must not inherit it.
  const std::string outcome = id == self.currentRequest_ ? self.outcome_ : "unconfirmed";
  record.Text("outcome", outcome);
  if (id == self.currentRequest_ && !self.outcomeDetail_.empty()) record.Text("error", self.outcomeDetail_);
  std::string news;
  if (self.feed_ != nullptr) {
    JsonObject event;
    event.Integer("id", id);
    if (finished) event.String("command", finished->command).String("room", finished->room);
    event.String("outcome", outcome);
    if (id == self.currentRequest_ && !self.outcomeDetail_.empty()) event.String("error", self.outcomeDetail_);
    news = event.Line();
    news.pop_back();
  }
  self.Record(std::move(record));
  // Only "confirmed" counts as success for the queue; refused, not sent and unconfirmed all pass
  // false.
  self.requests_.Finish(id, outcome == "confirmed");
  // Told once the store has the outcome and the queue has let the request
  // go, so that a reader who looks then sees both.
  if (self.feed_ != nullptr) self.feed_->Publish("request", std::move(news));
  if (id == self.currentRequest_) self.currentRequest_ = 0;
  return 0;
}

int HostSession::ReportRequestError(void* handle, const char* code, HostRequest* request) {
  HostSession& self = Of(handle);
  long id = request != nullptr ? request->hostInt0 : 0;
  StoreRecord record(RecordKind::RequestError);
  record.Text("code", Cp1250ToUtf8(Text(code))).Integer("id", id);
  // FinishRequest has usually come first; the request's own fields travel
  // in the record the driver hands back.
  if (request != nullptr) {
    record.Text("requestCode", Cp1250ToUtf8(Text(request->code.text)))
        .Text("room", Cp1250ToUtf8(Text(request->room.text)));
  }
  self.Record(std::move(record));
  return 0;
}

int HostSession::ReadByte(void* handle, unsigned char* out) { return Of(handle).link_.ReadByte(out); }

int HostSession::SendData(void* handle, const char* bytes, int length) {
  return Of(handle).link_.Send(bytes, length);
}

// The flag is never cleared, so a stopped session stays stopped.
int HostSession::StopRequested(void* handle) { return Of(handle).stop_.load() ? 1 : 0; }

int HostSession::PostCallRecord(void* handle, int code, const DateTime* start, const DateTime*,
                                const DateTime* duration, const char* room, int impulses, double charge,
                                const char* calledNumber) {
  HostSession& self = Of(handle);
  StoreRecord record(RecordKind::Call);
  record.Integer("code", code).Text("room", Cp1250ToUtf8(Text(room)));
  AddMoment(record, "start", "startStatus", start);
  // The duration is a fraction of a day: 0.25 becomes 21600 seconds. The finite check and the
  // limit of a million days keep llround within range; anything else is recorded without a
  // duration, and the call itself is still kept.
  if (duration != nullptr && duration->status == DateTimeValid && std::isfinite(duration->date) &&
      std::fabs(duration->date) < 1e6) {
    record.Integer("duration", std::llround(duration->date * 86400.0));
  } else {
    record.TextOrNull("duration", "");
  }
  record.Text("calledNumber", Cp1250ToUtf8(Text(calledNumber))).Number("charge", charge).Integer("impulses", impulses);
  // The store marks a duplicate by its unique key; the stream alone cannot.
  self.Record(std::move(record));
  return 0;
}

// The second DateTime is not used; the recorded time comes from date alone.
int HostSession::PostRoomStatus(void* handle, const char* code, const DateTime* date, const DateTime*,
                                const char* room, const char* employer, const char* status) {
  StoreRecord record(RecordKind::RoomStatus);
  record.Text("code", Cp1250ToUtf8(Text(code)));
  AddMoment(record, "time", "timeStatus", date);
  record.Text("room", Cp1250ToUtf8(Text(room)))
      .Text("employer", Cp1250ToUtf8(Text(employer)))
      .Text("status", Cp1250ToUtf8(Text(status)));
  Of(handle).Record(std::move(record));
  return 0;
}

int HostSession::PostWakeUpStatus(void* handle, const char* code, const DateTime* now, const DateTime* wakeUp,
                                  const char* room, const DateTime*, const char* text) {
  StoreRecord record(RecordKind::WakeUpStatus);
  record.Text("code", Cp1250ToUtf8(Text(code)));
  AddMoment(record, "time", "timeStatus", now);
  AddMoment(record, "wakeUp", "wakeUpStatus", wakeUp);
  record.Text("room", Cp1250ToUtf8(Text(room))).Text("text", Cp1250ToUtf8(Text(text)));
  Of(handle).Record(std::move(record));
  return 0;
}

// The line goes to the log first, whatever it says, and is then examined for a request's outcome
// and for a trace failure.
int HostSession::LogEvent(void* handle, const DateTime* when, const char* text) {
  HostSession& self = Of(handle);
  self.log_.Driver(when != nullptr ? *when : LocalNow(), Text(text));
  self.NoteOutcome(Text(text));
  if (std::strcmp(Text(text), kTraceFailed) == 0) {
    self.traceFailures_.fetch_add(1);
    self.lastTraceFailure_.store(static_cast<std::int64_t>(time(nullptr)));
  }
  return 0;
}

int HostSession::SetLinkState(void* handle, int state) {
  // driverLinkState_ starts at -1, so the first report of 0 or 1 counts as a change. State 0 means
  // up and any other value is recorded as down.
  HostSession& self = Of(handle);
  // The driver repeats "up" after every long silence; only changes are news.
  if (state != self.driverLinkState_) {
    self.log_.Host(state == 0 ? "driver: link up" : "driver: link down");
    self.driverLinkState_ = state;
    StoreRecord change(RecordKind::LinkChange);
    change.Text("state", state == 0 ? "up" : "down");
    if (self.feed_ != nullptr) {
      JsonObject event;
      event.String("state", state == 0 ? "up" : "down")
          .StringOrNull("exchange", self.link_.Peer())
          .String("since", change.ReceivedAt());
      std::string line = event.Line();
      line.pop_back();
      self.feed_->Publish("link", std::move(line));
    }
    self.Record(std::move(change));
  }
  return 0;
}

// Here 1 means up and -1 down, unlike SetLinkState, where 0 is up. Any other result leaves
// linkStatus_ alone and is just passed back to the driver.
int HostSession::PollLink(void* handle) {
  HostSession& self = Of(handle);
  const int state = self.link_.Poll();
  if (state == 1) self.linkStatus_.SetUp(self.link_.Peer());
  else if (state == -1) self.linkStatus_.SetDown();
  return state;
}

// Does not touch linkStatus_; in this class only PollLink updates it.
int HostSession::CloseLink(void* handle) {
  Of(handle).link_.Close();
  return 0;
}

}  // namespace kelvaro::host
