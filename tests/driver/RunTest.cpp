// Run and its link supervision: start-up, the link-state table, the silence
// step and the exception boundary.  Time moves by assignment in the fake.

#include <gtest/gtest.h>

#include <stdexcept>

#include "connection/ConnectionState.h"
#include "support/FakeHost.h"

namespace kelvaro {
namespace {

using testing::FakeHost;
using Names = std::vector<std::string>;

// Host calls that matter for link supervision, in order.
Names LinkCalls(const FakeHost& host) {
  Names out;
  for (const auto& call : host.calls) {
    if (call.name == "LogEvent") out.push_back("event: " + call.args[0]);
    if (call.name == "SetLinkState") out.push_back("state " + call.args[0]);
    if (call.name == "CloseLink") out.push_back("close");
  }
  return out;
}

TEST(Run, StopBeforeTheFirstPassStillFetchesCredentialsAndTraces) {
  FakeHost host;
  host.stopWhen = [](int) { return true; };
  EXPECT_EQ(::Run(&host.context), 0);
  EXPECT_EQ(host.Names(), (Names{"GetUserName", "GetPassword", "StopRequested"}));
  EXPECT_EQ(host.calls[0].args[0], "255");
  EXPECT_EQ(host.ReadTrace(), "09:05:07 Pokretanje komunikacije\r\n");
}

TEST(Run, CredentialBuffersAreTerminatedAtByte255WhateverTheHostWrote) {
  FakeHost host;
  host.userName = std::string(256, 'u');  // no terminator within the buffer
  host.password = "tajna";
  host.stopWhen = [](int) { return true; };
  ::Run(&host.context);
  EXPECT_EQ(std::string(connection.userNameBuffer), std::string(255, 'u'));
  EXPECT_STREQ(connection.passwordBuffer, "tajna");
}

struct LinkCase {
  std::vector<int> polls;
  Names expected;
  const char* why;
};

TEST(Run, LinkStateTable) {
  const Names loss = {"close", "event: Prekinuta je veza sa telefonskom centralom", "state 1"};
  const Names connect = {"event: Uspostavljena veza sa telefonskom centralom", "state 0"};
  const Names reconnect = {"event: Ponovo je uspostavljena veza sa telefonskom centralom", "state 0"};
  auto join = [](std::initializer_list<Names> parts) {
    Names all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const LinkCase cases[] = {
      {{1}, connect, "first 1 after start: connection texts"},
      {{-1, -1, -1}, loss, "a loss is reported once"},
      {{-1, 1}, join({loss, reconnect}), "-1 then 1: reconnection"},
      {{-1, 0, 1}, join({loss, connect}), "the 0 cleared the loss"},
      {{-1, 5, 1}, join({loss, reconnect}), "other values service the link but keep the loss"},
      {{-1, 0, -1}, join({loss, loss}), "a loss after a 0 is a new loss"},
  };
  for (const auto& c : cases) {
    FakeHost host;
    host.pollResults.assign(c.polls.begin(), c.polls.end());
    host.StopAfterPasses(static_cast<int>(c.polls.size()));
    ::Run(&host.context);
    EXPECT_EQ(LinkCalls(host), c.expected) << c.why;
    EXPECT_EQ(host.Count("PollLink"), static_cast<int>(c.polls.size())) << c.why;
  }
}

TEST(Run, TraceNotesLinkEvents) {
  FakeHost host;
  host.pollResults = {1, -1, 1};
  host.StopAfterPasses(3);
  ::Run(&host.context);
  EXPECT_EQ(host.ReadTrace(),
            "09:05:07 Pokretanje komunikacije\r\n"
            "09:05:07 Komunikacija je uspostavljena\r\n"
            "09:05:07 Detektiran je prekid komunikacije\r\n"
            "09:05:07 Komunikacija je ponovo uspostavljena\r\n");
}

TEST(Run, EveryPassWithTheLinkDownRestartsTheNumbering) {
  FakeHost host;
  host.pollResults = {-1, -1, -1};
  int checked = 0;
  host.stopWhen = [&](int call) {
    if (call > 1) {
      EXPECT_EQ(connection.sequenceCounter, 0) << "pass " << call - 1;
    }
    connection.sequenceCounter = 7;  // as if commands had been numbered meanwhile
    ++checked;
    return call > 3;
  };
  ::Run(&host.context);
  EXPECT_EQ(checked, 4);
}

TEST(Run, LinkUpResetsTheConnectionState) {
  FakeHost host;
  connection.sequenceCounter = 9;
  connection.lastInboundSequence = 41;
  connection.inboundQueue.push_back("<Msg stale/>");
  host.pollResults = {1};
  host.StopAfterPasses(1);
  ::Run(&host.context);
  EXPECT_EQ(connection.sequenceCounter, 0);
  EXPECT_EQ(connection.lastInboundSequence, -1);
  EXPECT_TRUE(connection.inboundQueue.empty());
  EXPECT_TRUE(connection.receiveBuffer.Empty());
}

TEST(Run, PassesWithTheLinkChangingNeitherFetchNorRead) {
  FakeHost host;
  host.pollResults = {1, -1};
  host.StopAfterPasses(2);
  ::Run(&host.context);
  EXPECT_EQ(host.Count("FetchRequest"), 0);
  EXPECT_EQ(host.readCalls, 0);
}

// Silence: the step fires when more than 120 whole seconds have passed
// since the last traffic, then measures from itself.
TEST(Run, SilenceStepAfter121SecondsAndAgainAfterEachFurther121) {
  FakeHost host;
  // Pass 1 brings the link up at 5 s; each pass sees the clock below.
  const uint32_t clockAtPass[] = {5000, 125999, 126000, 200000, 247000, 247001};
  const int passes = static_cast<int>(std::size(clockAtPass));
  host.pollResults = {1};
  host.emptyReadStepMs = 0;
  host.onPoll = [&](int poll) { host.clockMs = clockAtPass[poll - 1]; };
  host.StopAfterPasses(passes);
  ::Run(&host.context);
  Names states;
  for (const auto* call : host.CallsNamed("SetLinkState")) states.push_back(call->args[0]);
  // The connection, then silence at 126.0 s (121 s after 5 s), then at 247.0 s.
  EXPECT_EQ(states, (Names{"0", "0", "0"}));
  EXPECT_EQ(host.Count("CloseLink"), 0);
  EXPECT_EQ(host.Count("PollLink"), passes);
}

TEST(Run, SilenceStepSurvivesTheWrapOfTheMillisecondClock) {
  FakeHost host;
  host.pollResults = {1};
  host.emptyReadStepMs = 0;
  // About 65 s before the 32-bit reading wraps, then 121 s later, past zero.
  host.onPoll = [&](int poll) { host.clockMs = poll == 1 ? 0xFFFF0000u : 0xFFFF0000u + 121000u; };
  host.StopAfterPasses(2);
  ::Run(&host.context);
  EXPECT_EQ(host.Count("SetLinkState"), 2);
}

TEST(Run, AnExceptionInAPassIsLoggedAndTheLoopGoesOn) {
  FakeHost host;
  static int polls;
  polls = 0;
  host.context.PollLink = [](void*) -> int {
    if (++polls == 1) throw std::runtime_error("boom");
    return 1;  // the next pass brings the link up
  };
  host.stopWhen = [](int) { return polls >= 2; };
  EXPECT_EQ(::Run(&host.context), 0);
  EXPECT_EQ(polls, 2);
  EXPECT_EQ(host.Events(), (Names{"Interna gre\x9A" "ka upravlja\xE8kog programa: boom",
                                  "Uspostavljena veza sa telefonskom centralom"}));
}

}  // namespace
}  // namespace kelvaro
