// The wait for the exchange's answer to a command, and the senders that
// use it.  The fake clock moves on every ReadByte without a byte, so a
// 16-second wait takes no time at all.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "connection/ConnectionState.h"
#include "platform/DateTimeValue.h"
#include "protocol/outbound/AcknowledgementWait.h"
#include "protocol/outbound/CommandSenders.h"
#include "support/Exchange.h"

namespace kelvaro {
namespace {

using namespace kelvaro::testing;
using Texts = std::vector<std::string>;

// The wait dispatches the KeepAlive as usual, which answers it with Ack(3) and stores its number.
// The awaited answer is taken by the wait itself, so lastInboundSequence stays 3 and does not
// become 7.
TEST(WaitForAcknowledgement, OtherMessagesAreHandledWhileWaiting) {
  FakeHost host;
  host.QueueFrame(Msg("KeepAlive", 3) + "\n");
  host.QueueFrame(ExchangeAck(7, "TRUE") + "\n");
  host.stopWhen = [](int) { return false; };
  EXPECT_EQ(WaitForAcknowledgement(host.context, 7), 0);
  EXPECT_EQ(host.Sent(), Texts{Ack(3)});
  EXPECT_EQ(host.Events(), (Texts{"Primljen je paket: " + Msg("KeepAlive", 3), "Primljena je poruka 'KeepAlive'",
                                  "Keep Alive  ", "Primljen je paket: " + ExchangeAck(7, "TRUE"),
                                  "Primljen je ACK"}));
  EXPECT_EQ(connection.lastInboundSequence, 3) << "the awaited acknowledgement is not dispatched";
}

// A record handled inside the wait is no part of the wait's outcome: one
// whose Post callback throws (or whose StopRequested throws, which asks
// for nothing) stays unanswered, and the command is still confirmed.
TEST(WaitForAcknowledgement, AThrowWhileAMessageIsHandledInsideItLeavesTheOutcomeAlone) {
  // The records carry all these fields so that handling gets as far as the Post callback. The
  // event checked below names the callback that threw, which proves that it was reached.
  const Fields call{{"Room", "301"}, {"Charge", "1.00"}, {"Duration", "10"}, {"StartDate", "14.03.2008"},
                    {"StartTime", "14.03.2008 09:00:00"}};
  const Fields wake{{"Room", "202"}, {"Date", "15.03.2008"}, {"Time", "06:30:00"}, {"Status", "1"}};
  const struct {
    std::string message;
    const char* callback;
    Texts sent;  // the wait's own replies
  } cases[] = {
      {Msg("PostCharge", 3, call), "PostCallRecord", {}},
      {Msg("RoomStatus", 3, {{"Room", "201"}, {"Status", "3"}}), "PostRoomStatus", {}},
      {Msg("WakeUpStatus", 3, wake), "PostWakeUpStatus", {}},
      {Msg("KeepAlive", 3), "StopRequested", {Ack(3)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.callback) + " throws");
    FakeHost host;
    host.QueueFrame(c.message + "\n");
    host.QueueFrame(ExchangeAck(7, "TRUE") + "\n");
    host.stopWhen = [](int) { return false; };
    // For the three records the throw comes before their reply, so nothing is sent. A throw in
    // StopRequested does not stop the KeepAlive from being answered, which is why only that case
    // expects Ack(3).
    host.throwIn = c.callback;
    EXPECT_EQ(WaitForAcknowledgement(host.context, 7), 0);
    EXPECT_EQ(host.Sent(), c.sent);
    const Texts events = host.Events();
    EXPECT_EQ(std::count(events.begin(), events.end(),
                         "Interna gre\x9A" "ka upravlja\xE8kog programa: host failure in " + std::string(c.callback)),
              1);
    // The acknowledgement's event must come last: the wait went on after the error and ended on
    // the real answer.
    EXPECT_EQ(events.back(), "Primljen je ACK");
  }
}

// Only a Success value equal to "true" in any letter case gives 0; a missing, empty or different
// value gives 2. The refusal event joins the error code and the text with a colon, so 99 and
// "Nepoznata naredba" give "99:Nepoznata naredba", and without both fields just the colon is left.
TEST(WaitForAcknowledgement, VerdictOfTheAwaitedAcknowledgement) {
  const struct {
    Fields fields;
    int result;
    std::string event;
    const char* why;
  } cases[] = {
      {{{"Success", "True"}}, 0, "Primljen je ACK", "True"},
      {{{"success", "TRUE"}}, 0, "Primljen je ACK", "field name and value in any case"},
      {{{"Success", "true"}, {"Date", "x"}}, 0, "Primljen je ACK", "other fields are passed over"},
      {{{"Success", "1"}}, 2, "Primljen je odgovor gre\x9A" "ke :", "1 is not True"},
      {{{"Success", "FALSE"}, {"ErrorCode", "99"}, {"ErrorMessage", "Nepoznata naredba"}}, 2,
       "Primljen je odgovor gre\x9A" "ke 99:Nepoznata naredba", "refusal with its error fields"},
      {{{"Success", ""}}, 2, "Primljen je odgovor gre\x9A" "ke :", "empty"},
      {{}, 2, "Primljen je odgovor gre\x9A" "ke :", "no Success field counts as refused"},
      {{{"Success", "True"}, {"Success", "False"}}, 2, "Primljen je odgovor gre\x9A" "ke :", "the later one wins"},
  };
  for (const auto& c : cases) {
    FakeHost host;
    host.QueueFrame(Msg("Acknowledgement", 7, c.fields) + "\n");
    host.stopWhen = [](int) { return false; };
    // The events carry the moment the wait began, not the moment of receipt.
    host.onReadByte = [&host] { host.localTime.minute = 30; };
    EXPECT_EQ(WaitForAcknowledgement(host.context, 7), c.result) << c.why;
    EXPECT_EQ(host.Events().size(), 2u) << c.why;
    // A failed EXPECT lets the test run on, so this check keeps the index 1 below from reaching
    // past the end.
    if (host.Events().size() != 2u) continue;
    EXPECT_EQ(host.Events()[1], c.event) << c.why;
    EXPECT_EQ(DateText(host.CallsNamed("LogEvent")[1]->dates[0]), "14.03.2008 09:05:07") << c.why;
  }
}

// The number is read from the front of the text: blanks, a plus sign and leading zeros are
// accepted, and reading stops at the first character that is no digit, so "7x" is 7. "x7" yields
// no 7 and "-7" is another number, so neither confirms the command.
TEST(WaitForAcknowledgement, TheAnswerIsKnownByItsCommandInAnyCaseAndItsNumberAsAnInteger) {
  const struct {
    std::string command;
    std::string sequence;
    int result;
  } cases[] = {
      {"Acknowledgement", "7", 0},  {"acknowledgement", "7", 0}, {"ACKNOWLEDGEMENT", "7", 0},
      {"Acknowledgement", " 7", 0}, {"Acknowledgement", "+7", 0}, {"Acknowledgement", "7x", 0},
      {"Acknowledgement", "07", 0}, {"Acknowledgement", "x7", 1}, {"Acknowledgement", "-7", 1},
      {"Acknowledgment", "7", 1},   // a misspelt command is another message: handled, the wait goes on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " with Sequence \"" + c.sequence + "\"");
    FakeHost host;
    host.QueueFrame(Msg(c.command, c.sequence, {{"Success", "True"}}) + "\n");
    host.stopWhen = [](int) { return false; };
    EXPECT_EQ(WaitForAcknowledgement(host.context, 7), c.result);
    const Texts events = host.Events();
    // Result 1 can arise in several ways, so the event count is checked as well: the confirmation
    // is logged exactly once for a match and not at all otherwise.
    EXPECT_EQ(std::count(events.begin(), events.end(), "Primljen je ACK"), c.result == 0 ? 1 : 0);
  }
}

// The receiver cuts messages with tags in any letter case, so "<MSG" reaches the wait and logs its
// packet event. Reading the command is stricter about the element name, so the text is not
// recognised as the awaited answer. In both cases nothing is dispatched or sent.
TEST(WaitForAcknowledgement, EndsAtOnceWithoutAnAnswer) {
  const struct {
    std::string text;
    const char* why;
  } cases[] = {
      {ExchangeAck(6, "True"), "an acknowledgement of another message"},
      {"<MSG Command=\"Acknowledgement\" Sequence=\"7\"></MSG>", "element names match with their case"},
  };
  for (const auto& c : cases) {
    FakeHost host;
    host.QueueFrame(c.text + "\n");
    host.stopWhen = [](int) { return false; };
    EXPECT_EQ(WaitForAcknowledgement(host.context, 7), 1) << c.why;
    EXPECT_EQ(host.Sent(), Texts{}) << c.why;
    EXPECT_EQ(host.Events().size(), 1u) << c.why << ": only the packet event, no dispatch";
  }
}

TEST(WaitForAcknowledgement, GivesUpOnTheFirstEmptyAttemptAfter16Seconds) {
  FakeHost host;
  host.stopWhen = [](int) { return false; };
  // The clock advances 100 ms for each read without a byte, so the limit is met exactly after 160
  // of them.
  ClockRunsWhileReading(host, 100);
  const uint32_t start = host.clockMs;
  EXPECT_EQ(WaitForAcknowledgement(host.context, 7), 1);
  // 15.9 s after the start were not enough; the attempt at 16.0 s ended it.
  EXPECT_EQ(host.clockMs - start, 16000u);
}

TEST(WaitForAcknowledgement, LinkGoneThroughoutReportsMinusOneAfter16Seconds) {
  FakeHost host;
  host.stopWhen = [](int) { return false; };
  ClockRunsWhileReading(host, 500);
  // Every read queues another failure, so the link never recovers. The wait still lasts its full
  // time, 32 steps of 500 ms, instead of giving up at the first failure. The result -1 keeps this
  // apart from silence on a working link, which gives 1.
  host.onReadByte = [&host] { host.QueueLinkFailure(); };
  const uint32_t start = host.clockMs;
  EXPECT_EQ(WaitForAcknowledgement(host.context, 7), -1);
  EXPECT_EQ(host.clockMs - start, 16000u);
}

TEST(WaitForAcknowledgement, SurvivesTheWrapOfTheMillisecondClock) {
  FakeHost host;
  host.stopWhen = [](int) { return false; };
  // This start lies 4096 ms before the 32-bit counter wraps, so the fifth step of 1000 ms passes
  // zero and the wait ends at 11904. Elapsed time taken as an unsigned difference stays right
  // across the wrap. A comparison with a precomputed end time would see the start as already past
  // it and give up on the first attempt.
  host.clockMs = 0xFFFFF000u;
  ClockRunsWhileReading(host, 1000);
  EXPECT_EQ(WaitForAcknowledgement(host.context, 7), 1);
  EXPECT_EQ(host.clockMs, 0xFFFFF000u + 16000u);
}

TEST(WaitForAcknowledgement, AStopEndsTheWait) {
  FakeHost before;
  before.stopWhen = [](int) { return true; };
  EXPECT_EQ(WaitForAcknowledgement(before.context, 7), 1);
  EXPECT_EQ(before.readCalls, 0) << "nothing is read when the stop came first";

  FakeHost during;
  // The first three questions are answered with no and the fourth with yes. Three reads therefore
  // mean that the stop is asked for before each attempt, and that a stop leads to the same result
  // 1 as silence.
  during.stopWhen = [](int call) { return call > 3; };
  EXPECT_EQ(WaitForAcknowledgement(during.context, 7), 1);
  EXPECT_EQ(during.readCalls, 3);
}

TEST(WaitForAcknowledgement, MessagesBehindTheAcknowledgementStayQueued) {
  FakeHost host;
  // Both messages come in one frame, so they are cut together and the second is already queued
  // when the wait ends. It has to stay there unhandled for a later ReceiveMessages call, or it
  // would be lost.
  host.QueueFrame(ExchangeAck(7, "True") + "\n" + Msg("KeepAlive", 4) + "\n");
  host.stopWhen = [](int) { return false; };
  EXPECT_EQ(WaitForAcknowledgement(host.context, 7), 0);
  // This has to be an ASSERT, since front() on an empty queue is undefined.
  ASSERT_EQ(connection.inboundQueue.size(), 1u);
  EXPECT_EQ(connection.inboundQueue.front(), Msg("KeepAlive", 4));
}

// --- the senders -------------------------------------------------------------

TEST(CommandSenders, ExactCommandsAndTheirNumbers) {
  const DateTime wakeUp = platform::MakeDateTime(2008, 3, 15, 6, 30, 0);
  // The status marks this value as invalid. SendSetWakeUp then still writes both wake-up fields
  // with empty values, while SendCancelWakeUp leaves them out altogether.
  const DateTime invalid{0.0, DateTimeInvalid};
  const struct {
    std::function<int(const HostContext&)> send;
    std::string expected;
    const char* why;
  } cases[] = {
      {[](const HostContext& c) { return SendCheckIn(c, "101"); }, Command("CheckIn", 0, {{"Room", "101"}}),
       "check-in"},
      {[](const HostContext& c) { return SendCheckOut(c, "101"); }, Command("CheckOut", 0, {{"Room", "101"}}),
       "check-out"},
      {[](const HostContext& c) { return SendEnable(c, "101"); }, Command("Enable", 0, {{"Room", "101"}}),
       "allow the outside line"},
      {[](const HostContext& c) { return SendDisable(c, "101"); }, Command("Disable", 0, {{"Room", "101"}}),
       "bar the outside line"},
      {[&](const HostContext& c) { return SendSetWakeUp(c, "101", wakeUp); },
       Command("SetWakeUp", 0, {{"Room", "101"}, {"WakeUpDate", "15.03.2008"}, {"WakeUpTime", "06:30:00"}}),
       "set a wake-up call"},
      {[&](const HostContext& c) { return SendSetWakeUp(c, "101", invalid); },
       Command("SetWakeUp", 0, {{"Room", "101"}, {"WakeUpDate", ""}, {"WakeUpTime", ""}}),
       "an invalid moment leaves the values empty"},
      {[&](const HostContext& c) { return SendCancelWakeUp(c, "101", wakeUp); },
       Command("CancelWakeUp", 0, {{"Room", "101"}, {"WakeUpDate", "15.03.2008"}, {"WakeUpTime", "06:30:00"}}),
       "cancel one wake-up call"},
      {[&](const HostContext& c) { return SendCancelWakeUp(c, "101", invalid); },
       Command("CancelWakeUp", 0, {{"Room", "101"}}), "cancel without a valid moment"},
  };
  for (const auto& c : cases) {
    // Each case expects Sequence 0, so the numbering has to start again with every host made in
    // this loop.
    FakeHost host;
    AnswerCommands(host, "True");
    host.stopWhen = [](int) { return false; };
    EXPECT_EQ(c.send(host.context), 0) << c.why;
    EXPECT_EQ(host.Sent(), Texts{c.expected}) << c.why;
    // The trace also holds other lines, such as the answer received, so the command is searched
    // for between the TX mark and the bracket that follows the text.
    EXPECT_NE(host.ReadTrace().find(" TX: " + c.expected + " ("), std::string::npos) << c.why;
  }
}

TEST(CommandSenders, EveryCommandDrawsTheNextNumberEvenWhenItsSendFails) {
  FakeHost host;
  AnswerCommands(host, "True");
  host.stopWhen = [](int) { return false; };
  // One result for each of the four sends below. They come back as 0, -1, 3 and 0, the same
  // mapping as for replies, and only the sends that succeeded go on to wait for an answer.
  host.sendResults = {0, -99, 1, 0};
  EXPECT_EQ(SendCheckIn(host.context, "1"), 0);
  EXPECT_EQ(SendCheckIn(host.context, "2"), -1);
  EXPECT_EQ(SendCheckIn(host.context, "3"), 3);
  EXPECT_EQ(SendCheckIn(host.context, "4"), 0);
  Texts numbers;
  // The fake host records failed sends too, so all four numbers can be read back. The gapless 0 to
  // 3 shows that a failed command uses up its number and that it is not given to the next one.
  for (const auto& text : host.Sent()) numbers.push_back(std::to_string(SentSequence(text)));
  EXPECT_EQ(numbers, (Texts{"0", "1", "2", "3"}));
  // -99: nothing logged or traced; 1: "Neuspjelo slanje paketa" and no wait.
  Texts events = host.Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "Neuspjelo slanje paketa"), 1);
  const std::string trace = host.ReadTrace();
  // The room numbers differ from call to call so that the two failed commands can be told apart in
  // the trace. Neither may appear there, because a command that was not sent is not traced.
  EXPECT_EQ(trace.find("Value=\"2\""), std::string::npos);
  EXPECT_EQ(trace.find("Value=\"3\""), std::string::npos);
}

TEST(CommandSenders, RefusalAndSilenceComeBackUnchanged) {
  FakeHost refused;
  AnswerCommands(refused, "False", {{"ErrorCode", "99"}, {"ErrorMessage", "Soba ne postoji"}});
  refused.stopWhen = [](int) { return false; };
  // The sender passes on the result of WaitForAcknowledgement as it is: 2 for a refusal here, and
  // 1 below once 16 seconds of the fake clock have gone by in silence. A caller can thus tell both
  // from the 3 of a refused send.
  EXPECT_EQ(SendCheckIn(refused.context, "999"), 2);
  EXPECT_EQ(refused.Events().back(), "Primljen je odgovor gre\x9A" "ke 99:Soba ne postoji");

  FakeHost silent;
  silent.stopWhen = [](int) { return false; };
  ClockRunsWhileReading(silent, 1000);
  EXPECT_EQ(SendEnable(silent.context, "101"), 1);
}

}  // namespace
}  // namespace kelvaro
