// Inbound messages end to end inside the driver: ProcessInbound parses a
// text, watches the numbering, answers it and hands it to the host.  Each
// case lists the exact replies, the events in order and the host calls.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <clocale>
#include <cstdio>
#include <stdexcept>

#include "connection/ConnectionState.h"
#include "platform/Seam.h"
#include "protocol/inbound/Dispatcher.h"
#include "support/FakeHost.h"
#include "support/Messages.h"

namespace kelvaro {
namespace {

using namespace kelvaro::testing;
using Texts = std::vector<std::string>;

// The host's sinks rendered as one line each.
Texts Posts(const FakeHost& host) {
  // Each kept call becomes its name, a blank and its arguments joined with bars, as in
  // "PostRoomStatus 21|101||3", where the empty employer still holds its place between two bars.
  Texts out;
  for (const auto& call : host.calls) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // LogEvent and SendData calls drop out here and are compared through Events() and Sent()
    // instead.
    if (call.name.rfind("Post", 0) != 0) continue;
    std::string line = call.name;
    for (size_t i = 0; i < call.args.size(); ++i) line += (i == 0 ? " " : "|") + call.args[i];
    // The span and the charge are not among the text arguments of a call record, so they are
    // appended here. A span counts in days, so 75 seconds arrive as 75/86400 and the product
    // restores 75; %g prints 12.50 as 12.5.
    if (call.name == "PostCallRecord") {
      char tail[96];
      std::snprintf(tail, sizeof tail, " span=%.0fs charge=%g", call.span.date * 86400, call.charge);
      line += tail;
    }
    out.push_back(line);
  }
  return out;
}

// One message and all that it may cause. RunCases compares the three lists whole and in order, so
// an empty list is a check too: it demands that nothing was sent, logged or posted.
struct InboundCase {
  const char* why;
  std::string text;
  Texts sent;
  Texts events;
  Texts posts;
};

// The complete record from which most call cases are derived. StartTime repeats the date in front
// of the time; the case that passes a bare 09:05:07 shows that the time is lost without it.
const Fields kCall = {{"Room", "101"},         {"CalledNumber", "0981234567"},
                      {"Duration", "75"},      {"Charge", "12.50"},
                      {"Impulses", "3"},       {"StartDate", "14.03.2008"},
                      {"StartTime", "14.03.2008 09:05:07"}};

// Works on a copy, so kCall stays as it is for the other cases. The name is compared with its
// case, and a field that is not there yet is appended at the end.
Fields With(Fields fields, const std::string& name, const std::string& value) {
  for (auto& [field, v] : fields)
    if (field == name) {
      // Returning at once means that only the first field of that name changes. Setting "" leaves
      // the field present but empty, which differs from removing it with Without.
      v = value;
      return fields;
    }
  fields.emplace_back(name, value);
  return fields;
}

// Joins the lists without looking at names, so a field can occur twice. With could not build the
// case of two Charge fields, because it would overwrite the first one.
Fields operator+(Fields a, const Fields& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Removes all fields of exactly this name from a copy. A name that does not occur leaves the list
// as it was.
Fields Without(Fields fields, const std::string& name) {
  std::erase_if(fields, [&](const auto& f) { return f.first == name; });
  return fields;
}

const std::string kPostCharge = "Primljena je poruka 'PostCharge'";
// The amount is right-aligned in ten columns after a blank: 12.50 has six blanks before it and
// 1.00 has seven. With no number and no valid start, both places are empty but their separating
// blanks remain.
const std::string kCallLine = "Razgovor 101: 0981234567 14.03.2008 09:05:07      12.50\n";
// The start stands here twice because the callback gets it as two date arguments, which are equal
// for a call record.
const std::string kCallPost =
    "PostCallRecord 105|14.03.2008 09:05:07|14.03.2008 09:05:07|101|3|0981234567 span=75s charge=12.5";

// Together the cases fix the order of the checks: first the room, then something to bill, then the
// start. The positive reply goes out for refused records as well, followed by a negative one that
// gives the reason.
std::vector<InboundCase> CallRecordCases() {
  // Kept in a variable because it is needed twice, as the input and as the third expected event,
  // which repeats the raw message. The date is a valid one, so the missing amount is the only
  // reason to refuse.
  const std::string noAmount = Msg("PostCharge", 5, {{"Room", "101"}, {"StartDate", "14.03.2008"}});
  // Charge is the only billable field here, so a value that does not count as a number leaves
  // nothing to bill. The "inf" case starts from kCall instead, whose impulses and duration keep
  // the record acceptable with a charge of 0.
  const auto noNumber = [](const std::string& charge) {
    return Msg("PostCharge", 5, {{"Room", "101"}, {"Charge", charge}, {"StartDate", "14.03.2008"}});
  };
  // Has two faults, no amount and 31 February. The single negative reply about the amount shows
  // which of the two checks comes first.
  const std::string noAmountBadDay = Msg("PostCharge", 5, {{"Room", "101"}, {"StartDate", "31.02.2008"}});
  // The duration gets this record past the amount check, but an invalid start is accepted only
  // with a charge or impulses. The case after it in the list adds one impulse and is posted with
  // its dates marked invalid.
  const std::string badDay =
      Msg("PostCharge", 5, {{"Room", "101"}, {"Duration", "75"}, {"StartDate", "31.02.2008"}});
  // Some values to follow: 90000 seconds are 25 hours, and the span must keep them all instead of
  // wrapping after 24. The charge 1,234.5 ends at its second separator, so the host gets 1.234
  // while the log line rounds it to 1.23.
  return {
      {"a complete call is acknowledged, logged and posted", Msg("PostCharge", 5, kCall), {Ack(5)},
       {kPostCharge, kCallLine}, {kCallPost}},
      {"an empty Room falls back to CallingNumber",
       Msg("PostCharge", 5, With(With(kCall, "Room", ""), "CallingNumber", "205")), {Ack(5)},
       {kPostCharge, "Razgovor 205: 0981234567 14.03.2008 09:05:07      12.50\n"},
       {"PostCallRecord 105|14.03.2008 09:05:07|14.03.2008 09:05:07|205|3|0981234567 span=75s charge=12.5"}},
      {"no room at all is refused after the positive reply", Msg("PostCharge", 5, Without(kCall, "Room")),
       {Ack(5), Nak(5, "Nedostaje broj sobe (extenzija)")},
       {kPostCharge, "Primljen je razgovor bez broja sobe (ekstenzije)"}, {}},
      {"no charge, impulses or duration is refused with the text logged", noAmount,
       {Ack(5), Nak(5, "Nedostaje iznos razgovora,broj impulsa ili trajanja")},
       {kPostCharge, "Primljen je razgovor bez iznosa, broja impulsa ili trajanja", noAmount}, {}},
      {"an invalid start without charge or impulses is refused", badDay,
       {Ack(5), Nak(5, "Neispravan dan i sat razgovora")},
       {kPostCharge, "Primljen je razgovor s neispravnim danom  i satom razgovora", badDay}, {}},
      {"an invalid start with impulses is posted with status invalid",
       Msg("PostCharge", 5, {{"Room", "101"}, {"Duration", "75"}, {"Impulses", "1"}, {"StartDate", "31.02.2008"}}),
       {Ack(5)}, {kPostCharge, std::string("Razgovor 101:   ") + "      0.00\n"},
       {"PostCallRecord 105|invalid|invalid|101|1| span=75s charge=0"}},
      {"a StartTime without its date part gives midnight",
       Msg("PostCharge", 5, With(kCall, "StartTime", "09:05:07")), {Ack(5)},
       {kPostCharge, "Razgovor 101: 0981234567 14.03.2008 00:00:00      12.50\n"},
       {"PostCallRecord 105|14.03.2008 00:00:00|14.03.2008 00:00:00|101|3|0981234567 span=75s charge=12.5"}},
      {"a duration over a day is carried by the hours", Msg("PostCharge", 5, With(kCall, "Duration", "90000")),
       {Ack(5)}, {kPostCharge, kCallLine},
       {"PostCallRecord 105|14.03.2008 09:05:07|14.03.2008 09:05:07|101|3|0981234567 span=90000s charge=12.5"}},
      {"the second Charge field wins", Msg("PostCharge", 5, Fields(kCall) + Fields{{"Charge", "1.00"}}), {Ack(5)},
       {kPostCharge, "Razgovor 101: 0981234567 14.03.2008 09:05:07       1.00\n"},
       {"PostCallRecord 105|14.03.2008 09:05:07|14.03.2008 09:05:07|101|3|0981234567 span=75s charge=1"}},
      {"a decimal comma locale reads 1,234.5 as 1.234", Msg("PostCharge", 5, With(kCall, "Charge", "1,234.5")),
       {Ack(5)}, {kPostCharge, "Razgovor 101: 0981234567 14.03.2008 09:05:07       1.23\n"},
       {"PostCallRecord 105|14.03.2008 09:05:07|14.03.2008 09:05:07|101|3|0981234567 span=75s charge=1.234"}},
      {"a charge of nan is no amount: refused like an empty one", noNumber("nan"),
       {Ack(5), Nak(5, "Nedostaje iznos razgovora,broj impulsa ili trajanja")},
       {kPostCharge, "Primljen je razgovor bez iznosa, broja impulsa ili trajanja", noNumber("nan")}, {}},
      {"a charge of -Infinity is no amount either", noNumber("-Infinity"),
       {Ack(5), Nak(5, "Nedostaje iznos razgovora,broj impulsa ili trajanja")},
       {kPostCharge, "Primljen je razgovor bez iznosa, broja impulsa ili trajanja", noNumber("-Infinity")}, {}},
      {"a call charged inf is billed 0, never infinite", Msg("PostCharge", 5, With(kCall, "Charge", "inf")),
       {Ack(5)}, {kPostCharge, "Razgovor 101: 0981234567 14.03.2008 09:05:07       0.00\n"},
       {"PostCallRecord 105|14.03.2008 09:05:07|14.03.2008 09:05:07|101|3|0981234567 span=75s charge=0"}},
      {"no room and nothing to bill: the room is checked first",
       Msg("PostCharge", 5, {{"StartDate", "14.03.2008"}}), {Ack(5), Nak(5, "Nedostaje broj sobe (extenzija)")},
       {kPostCharge, "Primljen je razgovor bez broja sobe (ekstenzije)"}, {}},
      {"nothing to bill and an impossible start: the amount is checked first", noAmountBadDay,
       {Ack(5), Nak(5, "Nedostaje iznos razgovora,broj impulsa ili trajanja")},
       {kPostCharge, "Primljen je razgovor bez iznosa, broja impulsa ili trajanja", noAmountBadDay}, {}},
      {"field names match ignoring case; other fields are skipped",
       Msg("PostCharge", 5, {{"ROOM", "101"}, {"calledNumber", "0981234567"}, {"duration", "75"},
                             {"charge", "12.50"}, {"IMPULSES", "3"}, {"Extra", "x"}, {"startdate", "14.03.2008"},
                             {"StartTIME", "14.03.2008 09:05:07"}}),
       {Ack(5)}, {kPostCharge, kCallLine}, {kCallPost}},
  };
}

// The two kinds of status differ when refused: a room status gets a positive and then a negative
// reply, a wake-up status the negative one alone. Both check the room before the status.
std::vector<InboundCase> StatusCases() {
  const Fields wake = {{"Room", "101"}, {"Date", "14.03.2008"}, {"Time", "06:30:00"}, {"Status", "OK"}};
  const std::string wakeEvent = "Primljena je poruka 'WakeUpStatus'";
  // The Croatian words are split after \xF0 because a hex escape takes in all hex digits that
  // follow, and the e of "enja" is one. For the time 06:30 the last two characters also serve as
  // seconds, which gives 06:30:30. Of the two wake-up posts only the one with 22 carries the
  // status text.
  return {
      {"a room status is acknowledged and posted",
       Msg("RoomStatus", 6, {{"Room", "101"}, {"Employer", "7"}, {"Status", "3"}}), {Ack(6)},
       {"Primljena je poruka 'RoomStatus'", "Room status 3  101"}, {"PostRoomStatus 21|101|7|3"}},
      {"a room status without employer posts an empty one", Msg("RoomStatus", 6, {{"room", "101"}, {"STATUS", "3"}}),
       {Ack(6)}, {"Primljena je poruka 'RoomStatus'", "Room status 3  101"}, {"PostRoomStatus 21|101||3"}},
      {"a room status without room is answered twice",
       Msg("RoomStatus", 6, {{"Status", "3"}}), {Ack(6), Nak(6, "Medostaje broj sobe (ekstenzija)")},
       {"Primljena je poruka 'RoomStatus'", "Primljen je status sobe broja sobe (ekstenzije)"}, {}},
      {"a room status without status is answered twice",
       Msg("RoomStatus", 6, {{"Room", "101"}}), {Ack(6), Nak(6, "Nedostaje status sobe")},
       {"Primljena je poruka 'RoomStatus'", "Primljen je status sobe bez sifre statusa"}, {}},
      {"a room status without room or status: the room is checked first", Msg("RoomStatus", 6, {{"Employer", "7"}}),
       {Ack(6), Nak(6, "Medostaje broj sobe (ekstenzija)")},
       {"Primljena je poruka 'RoomStatus'", "Primljen je status sobe broja sobe (ekstenzije)"}, {}},
      {"a wake-up status without room or status: the room is checked first",
       Msg("WakeUpStatus", 7, Without(Without(wake, "Room"), "Status")), {Nak(7, "Medostaje broj sobe (eksenzija)")},
       {wakeEvent, "Primljen je status budjenja bez broja sobe (ekstenzije)"}, {}},
      {"a wake-up status is posted twice, 14 then 22", Msg("WakeUpStatus", 7, wake), {Ack(7)},
       {wakeEvent, "Status bu\xF0" "enja za 101: OK", "Status bu\xF0" "enja OK za 101"},
       {"PostWakeUpStatus 14|14.03.2008 06:30:00|101||same pointer",
        "PostWakeUpStatus 22|14.03.2008 06:30:00|101|OK|same pointer"}},
      {"a wake-up status without room gets only the negative reply", Msg("WakeUpStatus", 7, Without(wake, "Room")),
       {Nak(7, "Medostaje broj sobe (eksenzija)")},
       {wakeEvent, "Primljen je status budjenja bez broja sobe (ekstenzije)"}, {}},
      {"a wake-up status without status gets only the negative reply",
       Msg("WakeUpStatus", 7, Without(wake, "Status")), {Nak(7, "Nedostaje status budjenja")},
       {wakeEvent, "Primljen je status budjenja bez sifre statusa"}, {}},
      {"a five-character time takes its seconds from the last two",
       Msg("WakeUpStatus", 7, With(wake, "Time", "06:30")), {Ack(7)},
       {wakeEvent, "Status bu\xF0" "enja za 101: OK", "Status bu\xF0" "enja OK za 101"},
       {"PostWakeUpStatus 14|14.03.2008 06:30:30|101||same pointer",
        "PostWakeUpStatus 22|14.03.2008 06:30:30|101|OK|same pointer"}},
      {"an impossible wake-up date still reaches the host, invalid",
       Msg("WakeUpStatus", 7, With(wake, "Date", "31.02.2008")), {Ack(7)},
       {wakeEvent, "Status bu\xF0" "enja za 101: OK", "Status bu\xF0" "enja OK za 101"},
       {"PostWakeUpStatus 14|invalid|101||same pointer", "PostWakeUpStatus 22|invalid|101|OK|same pointer"}},
  };
}

// The number in the reply is the one parsed from Sequence, not its text: 0042 is answered as 42,
// x7 as 0 and 99999999999 as INT32_MAX. A text in which no Msg element is found has neither
// command nor number, so it is refused as unknown with sequence 0.
std::vector<InboundCase> EnvelopeCases() {
  const std::string unknown = "Nepoznata naredba";
  return {
      {"a keep-alive is answered, then logged with its date and time",
       Msg("KeepAlive", 8, {{"Date", "14.03.2008"}, {"time", "09:00:00"}}), {Ack(8)},
       {"Primljena je poruka 'KeepAlive'", "Keep Alive 14.03.2008 09:00:00"}, {}},
      {"a keep-alive without fields logs one blank", Msg("KeepAlive", 8), {Ack(8)},
       {"Primljena je poruka 'KeepAlive'", "Keep Alive  "}, {}},
      {"commands match ignoring case", Msg("keepALIVE", 8), {Ack(8)},
       {"Primljena je poruka 'keepALIVE'", "Keep Alive  "}, {}},
      {"two words are an unknown command", Msg("Keep Alive", 8), {Nak(8, unknown)},
       {"Primljena je poruka 'Keep Alive'"}, {}},
      {"a received acknowledgement is logged and not answered", Msg("Acknowledgement", 9), {},
       {"Primljena je poruka 'Acknowledgement'"}, {}},
      {"element names match with their case: no Msg, sequence 0",
       "<MSG Command=\"KeepAlive\" Sequence=\"3\"></MSG>", {Nak(0, unknown)}, {"Primljena je poruka ''"}, {}},
      {"no Command: unknown, with the number it carries", "<Msg Sequence=\"12\"></Msg>", {Nak(12, unknown)},
       {"Primljena je poruka ''"}, {}},
      {"a text that is no XML at all", "<Msg \x01<<>>&", {Nak(0, unknown)}, {"Primljena je poruka ''"}, {}},
      {"a Sequence with leading zeros is answered without them", Msg("KeepAlive", "0042"), {Ack(42)},
       {"Primljena je poruka 'KeepAlive'", "Keep Alive  "}, {}},
      {"a Sequence beyond 32 bits saturates instead of overflowing", Msg("KeepAlive", "99999999999"),
       {Ack(INT32_MAX)}, {"Primljena je poruka 'KeepAlive'", "Keep Alive  "}, {}},
      {"a Sequence without digits is 0", Msg("KeepAlive", "x7"), {Ack(0)},
       {"Primljena je poruka 'KeepAlive'", "Keep Alive  "}, {}},
  };
}

// Uses EXPECT throughout, so one failing case does not hide those after it, and c.why tells which
// one failed.
void RunCases(const std::vector<InboundCase>& cases) {
  for (const auto& c : cases) {
    // The numbering is kept in the global connection, not in the host. The expected events hold no
    // gap warning, so a case must not start from the number of the one before: 42 after 0 would
    // add a warning for 1 to 41.
    FakeHost host;
    // A refusal is not a failure of the call: the result is 0 for negative replies and unknown
    // commands too, as long as the reply itself could be sent.
    EXPECT_EQ(ProcessInbound(host.context, c.text), 0) << c.why;
    EXPECT_EQ(host.Sent(), c.sent) << c.why;
    EXPECT_EQ(host.Events(), c.events) << c.why;
    EXPECT_EQ(Posts(host), c.posts) << c.why;
  }
}

TEST(ProcessInbound, CallRecords) { RunCases(CallRecordCases()); }
TEST(ProcessInbound, RoomAndWakeUpStatus) { RunCases(StatusCases()); }
TEST(ProcessInbound, EnvelopeAndKeepAlive) { RunCases(EnvelopeCases()); }

// Looks at the raw values, which Posts shows only as rounded text. A date is a count of days whose
// fraction is the time of day, and a span is a length in days.
TEST(ProcessInbound, CallRecordArgumentsAreExactOleValues) {
  FakeHost host;
  // 3725 seconds are 1 hour, 2 minutes and 5 seconds, so each part of the span has a value of its
  // own and an error in one of them shows.
  ProcessInbound(host.context, Msg("PostCharge", 5, With(kCall, "Duration", "3725")));
  auto calls = host.CallsNamed("PostCallRecord");
  ASSERT_EQ(calls.size(), 1u);
  const HostCall& call = *calls[0];
  // 39521 is the number of days from 30 December 1899, the zero of OLE dates, to 14 March 2008.
  // The time 09:05:07 is 32707 seconds, about 0.3786 of a day.
  EXPECT_DOUBLE_EQ(double{call.dates[0].date}, 39521 + (9 * 3600 + 5 * 60 + 7) / 86400.0);
  EXPECT_EQ(call.dates[0].status, DateTimeValid);
  EXPECT_EQ(double{call.dates[1].date}, double{call.dates[0].date});
  EXPECT_DOUBLE_EQ(double{call.span.date}, 1 / 24.0 + 2 / 1440.0 + 5 / 86400.0);
  EXPECT_EQ(call.span.status, DateTimeValid);
  EXPECT_DOUBLE_EQ(call.charge, 12.5);
}

// The hotel's own process runs in a decimal-comma locale (Croatian, cp1250):
// the wire's decimal point must still give the right charge, and the log
// line shows it the way the front office writes numbers.
TEST(ProcessInbound, ChargeIsTheSameInADecimalCommaLocaleAndLoggedInIt) {
  // Copied into a string because setlocale returns a pointer to storage that its next call may
  // overwrite.
  const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
  // The names are tried in turn until one is accepted. A failed setlocale changes nothing, so the
  // skip has no locale to restore.
  if (std::setlocale(LC_NUMERIC, "hr_HR.CP1250") == nullptr && std::setlocale(LC_NUMERIC, "hr_HR.cp1250") == nullptr &&
      std::setlocale(LC_NUMERIC, "Croatian_Croatia.1250") == nullptr)
    GTEST_SKIP() << "no Croatian locale on this machine (scripts/install-deps makes one)";
  FakeHost host;
  ProcessInbound(host.context, Msg("PostCharge", 5, kCall));
  // Restored before the checks, because a failing ASSERT leaves the test at once and would let the
  // decimal comma leak into later tests, which expect a point in the log lines.
  std::setlocale(LC_NUMERIC, previous.c_str());
  ASSERT_EQ(host.Count("PostCallRecord"), 1);
  EXPECT_DOUBLE_EQ(host.CallsNamed("PostCallRecord")[0]->charge, 12.5);
  // Event 0 is the line that reports the receipt, so the call's own line is event 1.
  EXPECT_EQ(host.Events()[1], "Razgovor 101: 0981234567 14.03.2008 09:05:07      12,50\n");
}

// The handlers' own events: errors carry the moment of receipt, the rest
// the time read when they are logged (the clock moves when a reply is sent,
// which for a record the host takes is only after it was logged).
TEST(ProcessInbound, EventsCarryTheMomentOfReceiptWhereItMatters) {
  struct Case {
    std::string text;
    Texts times;  // of every event, in order
  } cases[] = {
      {Msg("PostCharge", 5, kCall), {"09:05:07", "09:05:07"}},
      {Msg("PostCharge", 5, Without(kCall, "Room")), {"09:05:07", "09:05:07"}},
      {Msg("KeepAlive", 5), {"09:05:07", "09:05:08"}},
      {Msg("RoomStatus", 5, {{"Room", "1"}, {"Status", "2"}}), {"09:05:07", "09:05:07"}},
      {Msg("RoomStatus", 5, {{"Room", "1"}}), {"09:05:07", "09:05:07"}},
      {Msg("WakeUpStatus", 5, {{"Room", "1"}, {"Status", "2"}}), {"09:05:07", "09:05:07", "09:05:07"}},
      {Msg("WakeUpStatus", 5, {{"Status", "2"}}), {"09:05:07", "09:05:07"}},
  };
  for (const auto& c : cases) {
    FakeHost host;
    // The clock moves one second with each reply. For KeepAlive the acknowledgement goes out
    // first, so its second event reads 09:05:08. An accepted RoomStatus is logged before its reply
    // and still shows 09:05:07.
    host.onSend = [&](const std::string&) { host.localTime.second += 1; };
    ProcessInbound(host.context, c.text);
    Texts times;
    // DateText gives "14.03.2008 09:05:07", so cutting off 11 characters, the date and the blank,
    // leaves the time. The event needs a valid date for this.
    for (const auto* call : host.CallsNamed("LogEvent"))
      times.push_back(DateText(call->dates[0]).substr(11));
    EXPECT_EQ(times, c.times) << c.text;
  }
}

// The exchange forgets a record at its positive acknowledgement, so the
// acknowledgement goes out only once every Post callback has returned: a
// host that dies inside one (here: throws, as a C++ host may) has sent
// nothing, and the exchange sends the record again.
TEST(ProcessInbound, ARecordIsAcknowledgedOnlyOnceTheHostHasIt) {
  const Fields wake{{"Room", "101"}, {"Date", "14.03.2008"}, {"Time", "06:30:00"}, {"Status", "1"}};
  struct Case {
    std::string text;
    std::string post;  // the callback that takes the record
    int posts;         // how many times it is called for one message
  } cases[] = {
      {Msg("PostCharge", 5, kCall), "PostCallRecord", 1},
      {Msg("RoomStatus", 5, {{"Room", "1"}, {"Status", "2"}}), "PostRoomStatus", 1},
      {Msg("WakeUpStatus", 5, wake), "PostWakeUpStatus", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    {
      FakeHost host;
      ProcessInbound(host.context, c.text);
      const Texts names = host.Names();
      // Searching from the back finds the last of the Post calls. For a wake-up status this
      // matters, since an acknowledgement between its two posts would be too early.
      const auto lastPost = std::find(names.rbegin(), names.rend(), c.post);
      const auto ack = std::find(names.begin(), names.end(), "SendData");
      ASSERT_NE(lastPost, names.rend());
      ASSERT_NE(ack, names.end());
      // The base of a reverse iterator lies one past its element, hence the -1. For the names
      // Post, Post, SendData the last post has index 2 - 1 = 1, which is less than 2, the index of
      // the reply.
      EXPECT_LT(std::distance(names.begin(), lastPost.base()) - 1, std::distance(names.begin(), ack));
      EXPECT_EQ(host.Sent(), Texts{Ack(5)});
    }
    // Fails each call of the callback in turn. For a wake-up status the second round lets the
    // first post through and fails the next, and even then no reply may go out.
    for (int nth = 1; nth <= c.posts; ++nth) {
      FakeHost host;
      host.throwIn = c.post;
      host.throwAt = nth;
      // The failure ends this message's handling only: it is logged, and
      // ProcessInbound returns as for any message it handled.
      EXPECT_EQ(ProcessInbound(host.context, c.text), 0);
      EXPECT_EQ(host.Events().back(),
                "Interna gre\x9A" "ka upravlja\xE8kog programa: host failure in " + c.post);
      EXPECT_TRUE(host.Sent().empty()) << c.post << " call " << nth << " failed, yet the record was acknowledged";
    }
  }
}

// Each reading of the local clock gives the next second, so that every
// date argument shows which reading it came from.
TEST(ProcessInbound, StatusReportsCarryTheReadingsTheyAreMadeOf) {
  FakeHost host;
  // Set after the host is built, and it replaces the clock in the seam that the driver itself
  // reads. The lambda refers to this host, so it must not be called once the host is gone.
  platform::CurrentSeam().localNow = [&host] {
    // The copy is taken before the step, so the first reading gives the host's starting time and
    // each later one is a second further on.
    const platform::CivilTime now = host.localTime;
    ++host.localTime.second;
    return now;
  };
  ProcessInbound(host.context, Msg("RoomStatus", 6, {{"Room", "101"}, {"Status", "3"}}));
  ProcessInbound(host.context, Msg("WakeUpStatus", 7, {{"Room", "102"}, {"Date", "15.03.2008"},
                                                       {"Time", "06:30:00"}, {"Status", "OK"}}));
  const auto room = host.CallsNamed("PostRoomStatus");
  const auto wake = host.CallsNamed("PostWakeUpStatus");
  // The counts are asserted because the checks below index into these lists, and an absent call
  // would be read out of bounds.
  ASSERT_EQ(room.size(), 1u);
  ASSERT_EQ(wake.size(), 2u);
  // The room status: date and time are two readings, one after the other,
  // and its event carries the first.
  const auto events = host.CallsNamed("LogEvent");
  const double second = 1.0 / 86400;
  // A time of day added to a day count near 39521 is rounded in the double, so the difference is
  // compared with a tolerance. 1e-9 of a day is under a tenth of a millisecond, far less than the
  // second being looked for.
  EXPECT_NEAR(room[0]->dates[1].date - room[0]->dates[0].date, second, 1e-9) << "the time is read a second time";
  EXPECT_EQ(events[1]->args[0], "Room status 3  101");
  EXPECT_EQ(DateText(events[1]->dates[0]), DateText(room[0]->dates[0]));
  // The wake-up status: both reports carry the one reading of now that
  // their events carry too.
  EXPECT_EQ(DateText(wake[1]->dates[0]), DateText(wake[0]->dates[0])) << "the 22 report's now";
  // The last event belongs to the second post. Since each reading moves the clock, equal texts can
  // only come from one shared reading.
  EXPECT_EQ(DateText(wake[1]->dates[0]), DateText(events.back()->dates[0]));
}

// A warning is due when the number jumps forward by more than one, and it names last + 1 to number
// - 1: 14 after 10 gives 11 to 13. A last number of -1 means that none has been received yet, so
// any first number is accepted.
TEST(ProcessInbound, GapWarningNamesTheFirstAndLastMissingNumber) {
  struct Case {
    int32_t last;
    std::string sequence;
    std::string warning;  // empty: none
    // Follows the received number in each case, also downwards: after a restart at 3 the next
    // number expected is 4.
    int32_t lastAfter;
    const char* why;
  } cases[] = {
      {10, "14", "Upozorenje - Nisu primljeni paketi od sekvence 11 do 13", 14, "three missing"},
      {10, "11", "", 11, "the next number"},
      {10, "10", "", 10, "a repeat"},
      {10, "3", "", 3, "a restart of the exchange's numbering"},
      {16380, "0", "", 0, "the exchange's counter wrapped"},
      {16380, "1", "", 1, "wrapped past 0"},
      {-1, "500", "", 500, "first message since the link came up"},
      {INT32_MAX, "5", "", 5, "no overflow at the top of the range"},
      {INT32_MAX - 1, "99999999999", "", INT32_MAX, "saturated number right after the last"},
      {INT32_MAX - 2, "99999999999",
       "Upozorenje - Nisu primljeni paketi od sekvence 2147483646 do 2147483646", INT32_MAX,
       "one missing just below the top"},
      {INT32_MIN, "0", "Upozorenje - Nisu primljeni paketi od sekvence -2147483647 do -1", 0,
       "the bottom of the range"},
  };
  for (const auto& c : cases) {
    FakeHost host;
    // Puts the last number in place directly instead of sending a message for it. With INT32_MAX,
    // computing last + 1 in 32 bits would overflow, which is what that case guards.
    connection.lastInboundSequence = c.last;
    // An Acknowledgement is not answered and logs only its receipt, so any other event in the list
    // must be the gap warning.
    ProcessInbound(host.context, Msg("Acknowledgement", c.sequence));
    Texts expected;
    if (!c.warning.empty()) expected.push_back(c.warning);
    expected.push_back("Primljena je poruka 'Acknowledgement'");
    EXPECT_EQ(host.Events(), expected) << c.why;
    EXPECT_EQ(connection.lastInboundSequence, c.lastAfter) << c.why;
  }
}

// For an unknown command the result of sending the negative reply decides the return value: 0
// stays 0, 1 becomes 3 and is logged as a failed send, and -99 becomes -1 with no event of its
// own.
TEST(ProcessInbound, UnknownCommandReturnsTheReplysResult) {
  const struct {
    int sendResult;
    int expected;
    Texts events;
  } cases[] = {
      {0, 0, {"Primljena je poruka 'Hello'"}},
      {1, 3, {"Primljena je poruka 'Hello'", "Neuspjelo slanje paketa"}},
      {-99, -1, {"Primljena je poruka 'Hello'"}},
  };
  for (const auto& c : cases) {
    FakeHost host;
    host.sendResults = {c.sendResult};
    EXPECT_EQ(ProcessInbound(host.context, Msg("Hello", 4)), c.expected);
    EXPECT_EQ(host.Events(), c.events);
  }
  // A known command whose reply fails still returns 0.
  FakeHost host;
  // The same send result makes an unknown command return -1, so the 0 expected here shows that the
  // reply's result is not passed on for KeepAlive.
  host.sendResults = {-99};
  EXPECT_EQ(ProcessInbound(host.context, Msg("KeepAlive", 4)), 0);
}

}  // namespace
}  // namespace kelvaro
