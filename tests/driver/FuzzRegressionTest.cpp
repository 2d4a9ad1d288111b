// Faults the whole-driver fuzzers found, each pinned by the smallest
// scripted session that shows it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "connection/ConnectionState.h"
#include "connection/ReceiveBuffer.h"
#include "protocol/inbound/ReceiveMessages.h"
#include "support/FakeHost.h"

namespace kelvaro {
namespace {

using testing::FakeHost;

// A link that fails right after every burst of bytes: each receive call
// ends with -99, which leaves its bytes uncut for the next call.  Without
// a bound the buffer took every byte the link delivered.
TEST(FuzzRegression, ReceiveBufferStaysBoundedWhenEveryReadEndsInALinkFailure) {
  FakeHost host;
  host.QueueBytes(std::string("\x02") + "00<Msg Command=\"PostCharge\" Sequence=\"1\">");
  const int bursts = 20;  // together well past kMaxMessageBytes
  for (int i = 0; i < bursts; ++i) {
    host.QueueBytes(std::string(kMaxBytesPerCall - 256, 'd'));
    host.QueueLinkFailure();
  }
  host.QueueBytes("</Msg>\n\x03");
  host.QueueFrame("<Msg Command=\"KeepAlive\" Sequence=\"2\"></Msg>\n");

  size_t largest = 0;
  std::string message;
  for (int i = 0; i < bursts; ++i) {
    EXPECT_EQ(ReceiveMessages(host.context, message), -1);
    largest = std::max(largest, connection.receiveBuffer.Size());
  }
  EXPECT_LE(largest, kMaxMessageBytes + kMaxBytesPerCall);

  // The over-long message is dropped and the link's next message still
  // comes through whole.
  std::string last;
  while (!host.readSteps.empty() || !connection.inboundQueue.empty())
    if (ReceiveMessages(host.context, message) == 0) last = message;
  EXPECT_EQ(last, "<Msg Command=\"KeepAlive\" Sequence=\"2\"></Msg>");
  const std::vector<std::string> events = host.Events();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const std::string& e) {
    return e.rfind("Odba\xE8" "ena je nepotpuna poruka", 0) == 0;
  }));
}

// Below the bound a link failure still leaves a completed message to the
// next call, as always.
TEST(FuzzRegression, MessageBeforeALinkFailureIsStillCutOnlyByTheNextCall) {
  FakeHost host;
  host.QueueBytes(std::string("\x02") + "00<Msg Command=\"KeepAlive\" Sequence=\"1\"></Msg>\n");
  host.QueueLinkFailure();
  std::string message;
  EXPECT_EQ(ReceiveMessages(host.context, message), -1);
  EXPECT_TRUE(connection.inboundQueue.empty());
  EXPECT_EQ(ReceiveMessages(host.context, message), 0);
  EXPECT_EQ(message, "<Msg Command=\"KeepAlive\" Sequence=\"1\"></Msg>");
}

}  // namespace
}  // namespace kelvaro
