// Front-office requests: one per call, logged, sent, finished, and for
// wake-up calls reported back.  The fake exchange answers every command.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>

#include "kelvaro/classlib.h"

#include "driver/HostRequests.h"
#include "platform/DateTimeValue.h"
#include "support/Exchange.h"

namespace kelvaro {
namespace {

using namespace kelvaro::testing;
using Texts = std::vector<std::string>;

// Request handling as the host sees it: events, the commands sent, and the
// request callbacks, in order.
Texts Story(const FakeHost& host) {
  Texts out;
  for (const auto& call : host.calls) {
    if (call.name == "LogEvent" && call.args[0].rfind("Primljen je paket", 0) != 0)
      out.push_back("event: " + call.args[0]);
    else if (call.name == "SendData")
      out.push_back("sent " + call.args[0].substr(0, call.args[0].find('>') + 1));
    else if (call.name == "FinishRequest" || call.name == "GetGuestRecord")
      out.push_back(call.name + " " + call.args[call.name == "FinishRequest" ? 1 : 0]);
    else if (call.name == "ReportRequestError")
      out.push_back("ReportRequestError " + call.args[0]);
    else if (call.name == "PostWakeUpStatus")
      out.push_back("PostWakeUpStatus " + call.args[0] + " " + call.args[1] + " " + call.args[4]);
  }
  return out;
}

ScriptedRequest Request(const std::string& code, const std::string& room) {
  ScriptedRequest r = MakeRequest(code, room);
  r.wakeUpDate = platform::MakeDateTime(2008, 3, 15, 13, 14, 15);  // only the date counts
  r.wakeUpTime = platform::MakeDateTime(1899, 12, 30, 6, 30, 0);   // only the time counts
  return r;
}

struct RequestCase {
  const char* why;
  ScriptedRequest request;
  std::string answer;  // the exchange's Success; "" = no answer at all
  int result;
  Texts story;
};

std::vector<RequestCase> Cases() {
  ScriptedRequest guest = Request("76", "101");
  guest.firstName = "Ivan";
  guest.secondName = "Horvat";
  ScriptedRequest leaving = guest;
  leaving.code = "77";
  const std::string ack = "event: Primljen je ACK";
  const std::string nak = "event: Primljen je odgovor gre\x9A" "ke :";
  return {
      {"check-in", guest, "True", 0,
       {"GetGuestRecord 101", "event: Poslano je: Prijava za  Ivan Horvat, za telefon 101",
        "sent <Msg Command=\"CheckIn\" Sequence=\"0\">", ack, "FinishRequest 101"}},
      {"check-in without names has three blanks", Request("76", "102"), "True", 0,
       {"GetGuestRecord 102", "event: Poslano je: Prijava za   , za telefon 102",
        "sent <Msg Command=\"CheckIn\" Sequence=\"0\">", ack, "FinishRequest 102"}},
      {"check-out", leaving, "True", 0,
       {"GetGuestRecord 101", "event: Poslano je: Odjava Ivan Horvat, za telefon 101",
        "sent <Msg Command=\"CheckOut\" Sequence=\"0\">", ack, "FinishRequest 101"}},
      {"allow the outside line", Request("66", "101"), "True", 0,
       {"event: Poslano je: Dozvola vanjske linije za telefon 101", "sent <Msg Command=\"Enable\" Sequence=\"0\">",
        ack, "FinishRequest 101"}},
      {"bar the outside line, refused: the host learns nothing more", Request("67", "101"), "False", 2,
       {"event: Poslano je: Zabrana vanjske linije za telefon 101", "sent <Msg Command=\"Disable\" Sequence=\"0\">",
        nak, "FinishRequest 101"}},
      {"set a wake-up call, confirmed", Request("64", "101"), "True", 0,
       {"event: Poslano je: Bu\xF0" "enje za 101 u 06:30", "sent <Msg Command=\"SetWakeUp\" Sequence=\"0\">", ack,
        "FinishRequest 101", "event: Primljena je potvrda postavljanja bu\xF0" "enja za 101",
        "PostWakeUpStatus 14 15.03.2008 06:30:00 same pointer"}},
      {"set a wake-up call, refused", Request("64", "101"), "False", 2,
       {"event: Poslano je: Bu\xF0" "enje za 101 u 06:30", "sent <Msg Command=\"SetWakeUp\" Sequence=\"0\">", nak,
        "FinishRequest 101", "event: Nije primljena potvrda postavljanja bu\xF0" "enja za 101",
        "ReportRequestError 0001"}},
      {"set a wake-up call, no answer", Request("64", "101"), "", 1,
       {"event: Poslano je: Bu\xF0" "enje za 101 u 06:30", "sent <Msg Command=\"SetWakeUp\" Sequence=\"0\">",
        "FinishRequest 101", "event: Nije primljena potvrda postavljanja bu\xF0" "enja za 101",
        "ReportRequestError 0001"}},
      {"cancel a wake-up call, confirmed", Request("65", "101"), "True", 0,
       {"event: Poslano je: Poni\x9A" "tavanje bu\xF0" "enja za 101 u 06:30",
        "sent <Msg Command=\"CancelWakeUp\" Sequence=\"0\">", ack, "FinishRequest 101",
        "event: Primljena je potvrda poni\x9A" "tavanja bu\xF0" "enja za 101",
        "PostWakeUpStatus 15 15.03.2008 06:30:00 same pointer"}},
      {"cancel a wake-up call, refused", Request("65", "101"), "False", 2,
       {"event: Poslano je: Poni\x9A" "tavanje bu\xF0" "enja za 101 u 06:30",
        "sent <Msg Command=\"CancelWakeUp\" Sequence=\"0\">", nak, "FinishRequest 101",
        "event: Nije primljena potvrda poni\x9A" "tavanja bu\xF0" "enja za 101", "ReportRequestError 0001"}},
      {"a code with a trailing blank is unknown", Request("76 ", "101"), "True", 0,
       {"event: Nije poslano: Nepoznata komanda 7 za 101", "ReportRequestError 0003", "FinishRequest 101"}},
      {"an empty code is unknown and keeps the room in the text", Request("", "101"), "True", 0,
       {"event: Nije poslano: Nepoznata komanda  za 101", "ReportRequestError 0003", "FinishRequest 101"}},
  };
}

TEST(ProcessHostRequests, EveryCodeIsLoggedSentFinishedAndReported) {
  for (const auto& c : Cases()) {
    FakeHost host;
    host.requests = {c.request};
    if (!c.answer.empty()) AnswerCommands(host, c.answer);
    host.stopWhen = [](int) { return false; };
    ClockRunsWhileReading(host, 1000);
    EXPECT_EQ(ProcessHostRequests(host.context), c.result) << c.why;
    EXPECT_EQ(Story(host), c.story) << c.why;
    EXPECT_EQ(HostStringLiveCount(), host.liveStringsAtStart) << c.why << ": a string leaked";
  }
}

TEST(ProcessHostRequests, NothingPendingAsksOnceAndStopsThere) {
  FakeHost host;
  host.stopWhen = [](int) { return false; };
  EXPECT_EQ(ProcessHostRequests(host.context), 0);
  EXPECT_EQ(host.Names(), (Texts{"FetchRequest", "StopRequested"}));
}

TEST(ProcessHostRequests, AStopWinsOverADeliveredRequest) {
  FakeHost host;
  host.requests = {Request("76", "101")};
  host.stopWhen = [](int) { return true; };
  EXPECT_EQ(ProcessHostRequests(host.context), -1);
  EXPECT_EQ(host.Names(), (Texts{"FetchRequest", "StopRequested"}));
  EXPECT_EQ(HostStringLiveCount(), host.liveStringsAtStart);
}

TEST(ProcessHostRequests, AnUnknownCodeFollowedByAStopGivesMinusOne) {
  FakeHost host;
  host.requests = {Request("99", "101")};
  host.stopWhen = [](int call) { return call > 1; };
  EXPECT_EQ(ProcessHostRequests(host.context), -1);
  EXPECT_EQ(host.Count("FinishRequest"), 1);
}

TEST(ProcessHostRequests, FetchTimeIsStampedAndEventsShareOneMoment) {
  FakeHost host;
  host.requests = {Request("64", "101")};
  AnswerCommands(host, "True");
  host.stopWhen = [](int) { return false; };
  host.onSend = [&host, inner = host.onSend](const std::string& text) {
    host.localTime.minute = 45;  // time moves on while the command is out
    inner(text);
  };
  ProcessHostRequests(host.context);
  auto finished = host.CallsNamed("FinishRequest");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(DateText(finished[0]->dates[0]), "14.03.2008 09:05:07");
  auto events = host.CallsNamed("LogEvent");
  EXPECT_EQ(DateText(events.front()->dates[0]), "14.03.2008 09:05:07");
  EXPECT_EQ(events.back()->args[0], "Primljena je potvrda postavljanja bu\xF0" "enja za 101");
  EXPECT_EQ(DateText(events.back()->dates[0]), "14.03.2008 09:05:07");
  EXPECT_EQ(DateText(host.CallsNamed("PostWakeUpStatus")[0]->dates[0]), "14.03.2008 09:05:07");
}

TEST(ProcessHostRequests, WakeUpMomentIsInvalidWhenEitherFieldIs) {
  const struct {
    DateTime date, time;
    const char* logged;  // the "%H:%M" of the time field
    bool hasMoment;
  } cases[] = {
      {{0.0, DateTimeInvalid}, platform::MakeDateTime(1899, 12, 30, 6, 30, 0), "06:30", false},
      {platform::MakeDateTime(2008, 3, 15, 0, 0, 0), {0.0, DateTimeInvalid}, "", false},
      {platform::MakeDateTime(2008, 3, 15, 0, 0, 0), {1e12, DateTimeValid}, "", false},
      {platform::MakeDateTime(2008, 3, 15, 0, 0, 0), {0.5 + 0.4 / 86400, DateTimeValid}, "12:00", true},
  };
  for (const auto& c : cases) {
    FakeHost host;
    ScriptedRequest request = Request("65", "101");
    request.wakeUpDate = c.date;
    request.wakeUpTime = c.time;
    host.requests = {request};
    AnswerCommands(host, "True");
    host.stopWhen = [](int) { return false; };
    ProcessHostRequests(host.context);
    EXPECT_EQ(host.Events()[0], std::string("Poslano je: Poni\x9A" "tavanje bu\xF0" "enja za 101 u ") + c.logged);
    EXPECT_EQ(host.Sent()[0].find("WakeUpDate") != std::string::npos, c.hasMoment);
    if (c.hasMoment) {
      EXPECT_NE(host.Sent()[0].find("Value=\"12:00:00\""), std::string::npos) << "rounded to the second";
    }
  }
}

// --- the records --------------------------------------------------------------

// A host that fills every field of both records with something.
void FillEveryField(HostRequest& r) {
  r.hostInt0 = r.hostInt88 = 77;
  std::fill(std::begin(r.host4), std::end(r.host4), 0xAB);
  std::fill(std::begin(r.host20), std::end(r.host20), 0xAB);
  std::fill(std::begin(r.host60), std::end(r.host60), 0xAB);
  std::fill(std::begin(r.host80), std::end(r.host80), 0xAB);
  for (HostString* s : {&r.hostString16, &r.hostString28, &r.hostString32, &r.hostString84})
    HostStringAssign(s, "host's own");
  r.fetchedAt = {12.5, DateTimeInvalid};
}

void FillEveryField(GuestRecord& g) {
  g.hostInt0 = 77;
  for (HostString* s : {&g.hostString4, &g.hostString8, &g.hostString20, &g.hostString24, &g.hostString28})
    HostStringAssign(s, "host's own");
  g.hostDate32 = g.hostDate44 = {12.5, DateTimeInvalid};
}

bool IsEmpty(const HostString& s) { return s.text != nullptr && s.text[0] == '\0' && HostStringLength(&s) == 0; }
bool IsZeroValid(const DateTime& d) { return d.date == 0.0 && d.status == DateTimeValid; }
template <size_t N>
bool AllZero(const unsigned char (&bytes)[N]) {
  return std::all_of(std::begin(bytes), std::end(bytes), [](unsigned char b) { return b == 0; });
}

TEST(ProcessHostRequests, BothRecordsAreClearedAsTheyReachTheHostAndEveryStringIsReleased) {
  FakeHost host;
  // Two check-ins, so that the second record takes the place the first, fully
  // filled one had.
  ScriptedRequest guest = Request("76", "101");
  guest.firstName = "Ana";
  host.requests = {guest, guest};
  AnswerCommands(host, "True");
  host.stopWhen = [](int) { return false; };
  int requestsSeen = 0, guestsSeen = 0;
  host.onFetchEntry = [&](HostRequest& r) {
    ++requestsSeen;
    EXPECT_EQ(r.hostInt0, 0);
    EXPECT_EQ(r.hostInt88, 0);
    EXPECT_TRUE(AllZero(r.host4) && AllZero(r.host20) && AllZero(r.host60) && AllZero(r.host80));
    for (const HostString* s : {&r.code, &r.room, &r.hostString16, &r.hostString28, &r.hostString32, &r.hostString84})
      EXPECT_TRUE(IsEmpty(*s));
    EXPECT_TRUE(IsZeroValid(r.wakeUpDate) && IsZeroValid(r.wakeUpTime) && IsZeroValid(r.fetchedAt));
  };
  host.onFetchFilled = [](HostRequest& r) { FillEveryField(r); };
  host.onGuestEntry = [&](GuestRecord& g) {
    ++guestsSeen;
    EXPECT_EQ(g.hostInt0, 0);
    for (const HostString* s : {&g.hostString4, &g.hostString8, &g.firstName, &g.secondName, &g.hostString20,
                                &g.hostString24, &g.hostString28})
      EXPECT_TRUE(IsEmpty(*s));
    EXPECT_TRUE(IsZeroValid(g.hostDate32) && IsZeroValid(g.hostDate44));
  };
  host.onGuestFilled = [](GuestRecord& g) { FillEveryField(g); };
  EXPECT_EQ(ProcessHostRequests(host.context), 0);
  EXPECT_EQ(ProcessHostRequests(host.context), 0);
  EXPECT_EQ(requestsSeen, 2);
  EXPECT_EQ(guestsSeen, 2);
  EXPECT_EQ(HostStringLiveCount(), host.liveStringsAtStart) << "a string of a record leaked";
}

TEST(ProcessHostRequests, TheRoomOutlivesAFinishRequestThatChangesTheRecord) {
  FakeHost host;
  host.requests = {Request("64", "101")};
  AnswerCommands(host, "True");
  host.stopWhen = [](int) { return false; };
  // The host reuses the record as soon as the request is finished.
  host.onFinish = [](HostRequest& r) { HostStringAssign(&r.room, "999"); };
  EXPECT_EQ(ProcessHostRequests(host.context), 0);
  EXPECT_EQ(host.Events().back(), "Primljena je potvrda postavljanja bu\xF0" "enja za 101");
  ASSERT_EQ(host.Count("PostWakeUpStatus"), 1);
  EXPECT_EQ(host.CallsNamed("PostWakeUpStatus")[0]->args[2], "101");
}

// The class library reads a string whose text is NULL as empty, and so
// must the driver, wherever a host string reaches it.
TEST(ProcessHostRequests, AHostStringWithoutTextIsEmpty) {
  const auto noText = [](HostString& s) {
    HostStringRelease(&s);
    s.text = nullptr;
  };
  const struct {
    const char* why;
    ScriptedRequest request;
    std::function<void(HostRequest&)> onFetch;
    std::function<void(GuestRecord&)> onGuest;
    int result;
    Texts story;
  } cases[] = {
      {"no code: an unknown request", Request("76", "101"), [&](HostRequest& r) { noText(r.code); }, nullptr, 0,
       {"event: Nije poslano: Nepoznata komanda  za 101", "ReportRequestError 0003", "FinishRequest 101"}},
      {"no room: sent for an empty room", Request("66", "101"), [&](HostRequest& r) { noText(r.room); }, nullptr, 0,
       {"event: Poslano je: Dozvola vanjske linije za telefon ", "sent <Msg Command=\"Enable\" Sequence=\"0\">",
        "event: Primljen je ACK", "FinishRequest "}},
      {"no guest names: blanks, not (null)", Request("76", "101"), nullptr,
       [&](GuestRecord& g) {
         noText(g.firstName);
         noText(g.secondName);
       },
       0,
       {"GetGuestRecord 101", "event: Poslano je: Prijava za   , za telefon 101",
        "sent <Msg Command=\"CheckIn\" Sequence=\"0\">", "event: Primljen je ACK", "FinishRequest 101"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    FakeHost host;
    host.requests = {c.request};
    host.onFetchFilled = c.onFetch;
    host.onGuestFilled = c.onGuest;
    AnswerCommands(host, "True");
    host.stopWhen = [](int) { return false; };
    EXPECT_EQ(ProcessHostRequests(host.context), c.result);
    EXPECT_EQ(Story(host), c.story);
    EXPECT_EQ(HostStringLiveCount(), host.liveStringsAtStart) << "a string leaked";
  }
}

}  // namespace
}  // namespace kelvaro
