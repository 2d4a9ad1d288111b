#include "driver/HostRequests.h"

#include <array>
#include <cstring>
#include <string>

#include "connection/EventLog.h"
#include "platform/DateTimeValue.h"
#include "platform/Format.h"
#include "protocol/outbound/CommandSenders.h"

namespace kelvaro {
namespace {

constexpr int kStopRequested = -1;
constexpr int kNothingToDo = 0;

// The two records the host fills.  Each is cleared before the host sees it
// (strings empty, numbers 0, dates 0.0 valid) and every string in it is
// released when the request is done, whatever path it took.
std::array<HostString*, 6> StringsOf(HostRequest& r) {
  return {&r.code, &r.room, &r.hostString16, &r.hostString28, &r.hostString32, &r.hostString84};
}

std::array<HostString*, 7> StringsOf(GuestRecord& g) {
  return {&g.hostString4, &g.hostString8, &g.firstName, &g.secondName,
          &g.hostString20, &g.hostString24, &g.hostString28};
}

template <typename Record>
class ScopedRecord {
 public:
  ScopedRecord() {
    std::memset(&record, 0, sizeof record);
    for (HostString* s : StringsOf(record)) HostStringInit(s);
  }
  ~ScopedRecord() {
    for (HostString* s : StringsOf(record)) HostStringRelease(s);
  }
  ScopedRecord(const ScopedRecord&) = delete;
  ScopedRecord& operator=(const ScopedRecord&) = delete;
  Record record;
};

// The wake-up moment: the date's day, month and year with the time's hour,
// minute and second.  Invalid when either field is, or when the numbers
// form no date.
DateTime WakeUpMoment(const HostRequest& request) {
  platform::CivilTime date, time;
  if (!platform::BreakDown(request.wakeUpDate, &date) || !platform::BreakDown(request.wakeUpTime, &time))
    return DateTime{0.0, DateTimeInvalid};
  return platform::MakeDateTime(date.year, date.month, date.day, time.hour, time.minute, time.second);
}

struct RequestContext {
  const HostContext& host;
  HostRequest& request;
  std::string room;  // a copy: the host may change the record in FinishRequest
  DateTime now;      // one reading for every event of this request

  const char* Room() const { return room.c_str(); }

  void Log(const std::string& text) const { LogEvent(host, now, text); }
  void Finish() const { host.FinishRequest(host.hostHandle, &request); }
};

std::string GuestLine(const RequestContext& r, const char* format) {
  ScopedRecord<GuestRecord> guest;
  r.host.GetGuestRecord(r.host.hostHandle, HostStringCopy(&r.request.room), &guest.record);
  return platform::Format(format, guest.record.firstName.text, guest.record.secondName.text, r.Room());
}

using RoomSender = int (*)(const HostContext&, std::string_view);

// The four plain requests: announce, send, finish; the host hears of the
// outcome only through Run (a command that went unanswered drops the link).
int AnnounceAndSend(const RequestContext& r, const std::string& announcement, RoomSender send) {
  r.Log(announcement);
  const int result = send(r.host, r.Room());
  r.Finish();
  return result;
}

int CheckIn(const RequestContext& r) {
  return AnnounceAndSend(r, GuestLine(r, "Poslano je: Prijava za  %s %s, za telefon %s"), SendCheckIn);
}

int CheckOut(const RequestContext& r) {
  return AnnounceAndSend(r, GuestLine(r, "Poslano je: Odjava %s %s, za telefon %s"), SendCheckOut);
}

int AllowOutsideLine(const RequestContext& r) {
  return AnnounceAndSend(r, platform::Format("Poslano je: Dozvola vanjske linije za telefon %s", r.Room()),
                         SendEnable);
}

int BarOutsideLine(const RequestContext& r) {
  return AnnounceAndSend(r, platform::Format("Poslano je: Zabrana vanjske linije za telefon %s", r.Room()),
                         SendDisable);
}

// The texts and codes that tell a wake-up set from a cancel.
struct WakeUpKind {
  const char* sentFormat;
  int (*send)(const HostContext&, std::string_view, const DateTime&);
  const char* confirmedFormat;
  const char* confirmedCode;
  const char* unconfirmedFormat;
};

const WakeUpKind kSetWakeUp = {
    "Poslano je: Bu\xF0" "enje za %s u %s", SendSetWakeUp,
    "Primljena je potvrda postavljanja bu\xF0" "enja za %s", "14",
    "Nije primljena potvrda postavljanja bu\xF0" "enja za %s"};

const WakeUpKind kCancelWakeUp = {
    "Poslano je: Poni\x9A" "tavanje bu\xF0" "enja za %s u %s", SendCancelWakeUp,
    "Primljena je potvrda poni\x9A" "tavanja bu\xF0" "enja za %s", "15",
    "Nije primljena potvrda poni\x9A" "tavanja bu\xF0" "enja za %s"};

// Wake-up requests are the only ones whose outcome the host hears of: it
// must know whether the guest will really be woken.  FinishRequest comes
// before that report.
int WakeUp(const RequestContext& r, const WakeUpKind& kind) {
  const DateTime moment = WakeUpMoment(r.request);
  r.Log(platform::Format(kind.sentFormat, r.Room(),
                         platform::FormatDateTime(r.request.wakeUpTime, "%H:%M").c_str()));
  const int result = kind.send(r.host, r.Room(), moment);
  r.Finish();
  if (result == 0) {
    r.Log(platform::Format(kind.confirmedFormat, r.Room()));
    r.host.PostWakeUpStatus(r.host.hostHandle, kind.confirmedCode, &r.now, &moment, r.Room(), &moment, "");
  } else {
    r.Log(platform::Format(kind.unconfirmedFormat, r.Room()));
    r.host.ReportRequestError(r.host.hostHandle, "0001", &r.request);
  }
  return result;
}

int SetWakeUp(const RequestContext& r) { return WakeUp(r, kSetWakeUp); }
int CancelWakeUp(const RequestContext& r) { return WakeUp(r, kCancelWakeUp); }

struct RequestRoute {
  const char* code;
  int (*handle)(const RequestContext&);
};

// Request codes, matched exactly and in this order.
const RequestRoute kRequestRoutes[] = {
    {"76", CheckIn},          {"77", CheckOut},  {"66", AllowOutsideLine},
    {"67", BarOutsideLine},   {"64", SetWakeUp}, {"65", CancelWakeUp},
};

int Unrecognised(const RequestContext& r) {
  // The code's first byte is shown; an empty code shows nothing rather than
  // a NUL that would cut the room off the event text.
  const char* code = r.request.code.text;
  r.Log(code[0] != '\0' ? platform::Format("Nije poslano: Nepoznata komanda %c za %s", code[0], r.Room())
                        : platform::Format("Nije poslano: Nepoznata komanda  za %s", r.Room()));
  r.host.ReportRequestError(r.host.hostHandle, "0003", &r.request);
  r.Finish();
  return r.host.StopRequested(r.host.hostHandle) ? kStopRequested : kNothingToDo;
}

}  // namespace

int ProcessHostRequests(const HostContext& context) {
  ScopedRecord<HostRequest> request;
  const int fetched = context.FetchRequest(context.hostHandle, &request.record);
  request.record.fetchedAt = platform::CurrentLocalTime();
  // A stop wins over a delivered request: it is neither sent nor finished,
  // and the host still has it.
  if (context.StopRequested(context.hostHandle)) return kStopRequested;
  if (fetched != 0) return kNothingToDo;

  const RequestContext r{context, request.record, request.record.room.text, platform::CurrentLocalTime()};
  for (const RequestRoute& route : kRequestRoutes)
    if (std::strcmp(request.record.code.text, route.code) == 0) return route.handle(r);
  return Unrecognised(r);
}

}  // namespace kelvaro
