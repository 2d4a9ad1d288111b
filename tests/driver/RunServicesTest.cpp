// Run with its link services: requests and inbound messages in the loop,
// the response timeout, and the numbering across commands and connections.

#include <gtest/gtest.h>

#include "connection/ConnectionState.h"
#include "platform/DateTimeValue.h"
#include "support/Exchange.h"

namespace kelvaro {
namespace {

using namespace kelvaro::testing;
using Texts = std::vector<std::string>;

Texts TimeoutSteps() {
  return {"event: Istek vremena za odgovor: Telefonska Centrala se ne odaziva", "state 1", "close"};
}

Texts LinkCalls(const FakeHost& host) {
  Texts out;
  for (const auto& call : host.calls) {
    if (call.name == "LogEvent" && call.args[0].rfind("Istek", 0) == 0) out.push_back("event: " + call.args[0]);
    if (call.name == "SetLinkState") out.push_back("state " + call.args[0]);
    if (call.name == "CloseLink") out.push_back("close");
  }
  return out;
}

TEST(RunServices, ACallRecordTravelsFromTheLinkToTheHost) {
  FakeHost host;
  host.pollResults = {1};
  host.QueueFrame(Msg("PostCharge", 17, {{"Room", "101"}, {"Charge", "2.40"}, {"Duration", "30"},
                                         {"StartDate", "14.03.2008"}, {"StartTime", "14.03.2008 09:00:00"}}) +
                  "\n");
  host.StopAfterPasses(2);
  EXPECT_EQ(::Run(&host.context), 0);
  EXPECT_EQ(host.Sent(), Texts{Ack(17)});
  ASSERT_EQ(host.Count("PostCallRecord"), 1);
  EXPECT_DOUBLE_EQ(host.CallsNamed("PostCallRecord")[0]->charge, 2.4);
  EXPECT_EQ(connection.lastInboundSequence, 17);
  EXPECT_NE(host.ReadTrace().find(" RX: <Msg Command=\"PostCharge\""), std::string::npos);
  EXPECT_NE(host.ReadTrace().find(" TX: <Msg Command=\"Acknowledgement\" Sequence=\"17\""), std::string::npos);
}

TEST(RunServices, MessagesReceivedByTheLoopPostponeTheSilenceStep) {
  FakeHost host;
  host.pollResults = {1};
  host.emptyReadStepMs = 0;
  host.onPoll = [&](int poll) {
    if (poll == 2) {
      host.clockMs += 100000;  // 100 s after the link came up a keep-alive arrives
      host.QueueFrame(Msg("KeepAlive", 1) + "\n");
    }
    if (poll == 3) host.clockMs += 100000;  // 200 s after link up, 100 s after the keep-alive
  };
  host.StopAfterPasses(3);
  ::Run(&host.context);
  EXPECT_EQ(host.Count("SetLinkState"), 1) << "only the connection: no silence step yet";
}

TEST(RunServices, AnUnansweredCommandGivesUpTheConnection) {
  FakeHost host;
  host.pollResults = {1, 0, 1};
  host.requests = {MakeRequest("66", "101")};
  ClockRunsWhileReading(host, 1000);
  // The stop request is asked inside the wait too; stop only after the
  // pass that follows the timeout.
  host.stopWhen = [&](int) { return host.Count("PollLink") >= 3; };
  EXPECT_EQ(::Run(&host.context), 0);
  Texts expected = {"state 0"};
  for (const auto& step : TimeoutSteps()) expected.push_back(step);
  expected.push_back("state 0");  // the next PollLink 1: connection texts, not reconnection
  EXPECT_EQ(LinkCalls(host), expected);
  EXPECT_NE(host.ReadTrace().find("Timeout: Komunikacija je prekinuta\r\n"), std::string::npos);
  EXPECT_EQ(host.ReadTrace().find("ponovo"), std::string::npos) << "no reconnection texts after a timeout";
  EXPECT_EQ(host.Events().back(), "Uspostavljena veza sa telefonskom centralom");
}

TEST(RunServices, AStopDuringTheWaitLeadsToTheTimeoutStepsThenReturns) {
  FakeHost host;
  host.pollResults = {1};
  host.requests = {MakeRequest("77", "101")};
  host.stopWhen = [&](int) { return host.Count("SendData") > 0; };
  EXPECT_EQ(::Run(&host.context), 0);
  Texts expected = {"state 0"};
  for (const auto& step : TimeoutSteps()) expected.push_back(step);
  EXPECT_EQ(LinkCalls(host), expected);
  EXPECT_EQ(host.readCalls, 0);
}

TEST(RunServices, ALinkFailureWhileSendingIsAResponseTimeoutAndSkipsTheReceive) {
  FakeHost host;
  host.pollResults = {1};
  host.requests = {MakeRequest("66", "101")};
  host.sendResults = {-99};
  host.StopAfterPasses(2);
  host.onPoll = [&](int poll) { EXPECT_LE(poll, 2); };
  ::Run(&host.context);
  Texts expected = {"state 0"};
  for (const auto& step : TimeoutSteps()) expected.push_back(step);
  EXPECT_EQ(LinkCalls(host), expected);
  EXPECT_EQ(host.readCalls, 0) << "a pass that ends in a timeout makes no receive attempt";
}

TEST(RunServices, RefusedAndUnsentCommandsKeepTheConnection) {
  for (int sendResult : {1, 0}) {
    FakeHost host;
    host.pollResults = {1};
    host.requests = {MakeRequest("66", "101")};
    host.sendResults = {sendResult};
    if (sendResult == 0) AnswerCommands(host, "False");
    host.StopAfterPasses(2);
    ::Run(&host.context);
    EXPECT_EQ(LinkCalls(host), Texts{"state 0"}) << "SendData " << sendResult;
  }
}

TEST(RunServices, NumbersRunOnAcrossCommandsAndRestartWithEachConnection) {
  FakeHost host;
  host.pollResults = {1, 0, 0, 1, 0};
  host.requests = {MakeRequest("66", "1"), MakeRequest("66", "2"), MakeRequest("66", "3")};
  AnswerCommands(host, "True");
  host.StopAfterPasses(5);
  ::Run(&host.context);
  Texts numbers;
  for (const auto& text : host.Sent()) numbers.push_back(std::to_string(SentSequence(text)));
  EXPECT_EQ(numbers, (Texts{"0", "1", "0"}));
}

TEST(RunServices, NoStringOutlivesARun) {
  FakeHost host;
  host.pollResults = {1};
  ScriptedRequest checkIn = MakeRequest("76", "101");
  checkIn.firstName = "Ana";
  checkIn.secondName = "Kova\xE8";
  host.requests = {checkIn, MakeRequest("64", "102"), MakeRequest("xx", "103")};
  AnswerCommands(host, "True");
  host.StopAfterPasses(4);
  ::Run(&host.context);
  EXPECT_EQ(host.Count("FinishRequest"), 3);
  EXPECT_EQ(HostStringLiveCount(), host.liveStringsAtStart);
}

}  // namespace
}  // namespace kelvaro
