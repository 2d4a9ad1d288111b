#include "driver/HostRequests.h"

#include <array>
#include <cstring>
#include <string>

#include "connection/EventLog.h"
#include "connection/ExceptionBoundary.h"
#include "platform/DateTimeValue.h"
#include "platform/Format.h"
#include "protocol/outbound/CommandSenders.h"

namespace kelvaro {
namespace {

constexpr int kStopRequested = -1;
constexpr int kNothingToDo = 0;
constexpr int kNoAnswer = 1;  // what a command that got no answer gives: Run gives up the connection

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

// The class library takes a string whose text is NULL for the empty one; a
// host may hand such a string back in a record, so the driver reads every
// string through this.
const char* TextOf(const HostString& s) { return s.text != nullptr ? s.text : ""; }

// One delivered request on its way.  The host must see FinishRequest exactly
// once for it, and a wake-up must end with its report (the confirmation, or
// "0001"); both are noted as they are made, so that a request abandoned by
// an exception can still be given what it is owed.  Each of these calls is
// guarded on its own: a FinishRequest or a report that throws is logged and
// changes nothing else, so a command the exchange confirmed stays confirmed.
struct RequestContext {
  const HostContext& host;
  HostRequest& request;
  std::string room;  // a copy: the host may change the record in FinishRequest
  DateTime now;      // one reading for every event of this request
  mutable bool finished = false;
  mutable bool reported = false;  // a wake-up's outcome was reported

  const char* Room() const { return room.c_str(); }

  void Log(const std::string& text) const { LogEvent(host, now, text); }
  // Noted before the call: one that throws was still made.
  void Finish() const {
    finished = true;
    Guarded(host, [&] { host.FinishRequest(host.hostHandle, &request); });
  }
  void ReportError(const char* code) const {
    reported = true;
    Guarded(host, [&] { host.ReportRequestError(host.hostHandle, code, &request); });
  }
  void ReportConfirmed(const char* code, const DateTime& moment) const {
    reported = true;
    Guarded(host, [&] { host.PostWakeUpStatus(host.hostHandle, code, &now, &moment, Room(), &moment, ""); });
  }
};

// The names only go into the event text, never to the exchange: a
// GetGuestRecord that throws leaves them as far as it filled them (empty,
// usually) and the command is sent all the same.
std::string GuestLine(const RequestContext& r, const char* format) {
  ScopedRecord<GuestRecord> guest;
  Guarded(r.host, [&] { r.host.GetGuestRecord(r.host.hostHandle, HostStringCopy(&r.request.room), &guest.record); });
  return platform::Format(format, TextOf(guest.record.firstName), TextOf(guest.record.secondName), r.Room());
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

void ReportUnconfirmed(const RequestContext& r, const WakeUpKind& kind);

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
    r.ReportConfirmed(kind.confirmedCode, moment);
  } else {
    ReportUnconfirmed(r, kind);
  }
  return result;
}

void ReportUnconfirmed(const RequestContext& r, const WakeUpKind& kind) {
  r.Log(platform::Format(kind.unconfirmedFormat, r.Room()));
  r.ReportError("0001");
}

int SetWakeUp(const RequestContext& r) { return WakeUp(r, kSetWakeUp); }
int CancelWakeUp(const RequestContext& r) { return WakeUp(r, kCancelWakeUp); }

struct RequestRoute {
  const char* code;
  int (*handle)(const RequestContext&);
  const WakeUpKind* wakeUp;  // for the two wake-up requests
};

// Request codes, matched exactly and in this order.
const RequestRoute kRequestRoutes[] = {
    {"76", CheckIn, nullptr},         {"77", CheckOut, nullptr},  {"66", AllowOutsideLine, nullptr},
    {"67", BarOutsideLine, nullptr},  {"64", SetWakeUp, &kSetWakeUp}, {"65", CancelWakeUp, &kCancelWakeUp},
};

int Unrecognised(const RequestContext& r) {
  // The code's first byte is shown; an empty code shows nothing rather than
  // a NUL that would cut the room off the event text.
  const char* code = TextOf(r.request.code);
  r.Log(code[0] != '\0' ? platform::Format("Nije poslano: Nepoznata komanda %c za %s", code[0], r.Room())
                        : platform::Format("Nije poslano: Nepoznata komanda  za %s", r.Room()));
  r.ReportError("0003");
  r.Finish();
  return StopAsked(r.host) ? kStopRequested : kNothingToDo;
}

const RequestRoute kUnrecognised = {"", Unrecognised, nullptr};

const RequestRoute& RouteOf(const HostRequest& request) {
  for (const RequestRoute& route : kRequestRoutes)
    if (std::strcmp(TextOf(request.code), route.code) == 0) return route;
  return kUnrecognised;
}

// After an exception abandoned a delivered request (only the command's own
// send and its wait can still throw out of a route: a SendData or ReadByte
// that throws, or memory running out): the host is given what the request
// still owes it, and the connection is then given up as after a command
// that got no answer, since whether the exchange has it is unknown.
int Abandon(const RequestContext& r, const RequestRoute& route) {
  if (!r.finished) r.Finish();
  if (route.wakeUp != nullptr && !r.reported) Guarded(r.host, [&] { ReportUnconfirmed(r, *route.wakeUp); });
  return kNoAnswer;
}

}  // namespace

int ProcessHostRequests(const HostContext& context) {
  ScopedRecord<HostRequest> request;
  // A FetchRequest that throws has delivered nothing.
  int fetched = 1;
  Guarded(context, [&] { fetched = context.FetchRequest(context.hostHandle, &request.record); });
  request.record.fetchedAt = platform::CurrentLocalTime();
  const bool stop = StopAsked(context);
  if (fetched != 0) return stop ? kStopRequested : kNothingToDo;
  // A stop wins over a delivered request: it is neither sent nor finished,
  // and the host still has it.
  if (stop) return kStopRequested;

  // From here on a request was delivered and is on its way.
  RequestContext r{context, request.record, TextOf(request.record.room), platform::CurrentLocalTime()};
  const RequestRoute& route = RouteOf(request.record);
  int result = kNothingToDo;
  const bool completed = Guarded(context, [&] { result = route.handle(r); });
  return completed ? result : Abandon(r, route);
}

}  // namespace kelvaro
