// The bounds that keep a misbehaving peer from growing memory without
// limit or from holding a receive call forever.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connection/ConnectionState.h"
#include "ReceiveTestSupport.h"
#include "connection/ReceiveBuffer.h"
#include "protocol/inbound/ReceiveMessages.h"
#include "support/FakeHost.h"

namespace kelvaro {
namespace {

using testing::Drain;
using testing::FakeHost;
using testing::Frame;
using testing::KeepAlive;

// A message text of exactly `length` bytes.
std::string MessageOfLength(size_t length) {
  const std::string head = "<Msg Command=\"PostCharge\" Sequence=\"1\">";
  const std::string tail = "</Msg>";
  return head + std::string(length - head.size() - tail.size(), 'd') + tail;
}

TEST(ReceiveBounds, TextWithoutAStartTagKeepsOnlyATailThatMayBeginOne) {
  FakeHost host;
  host.QueueFrame(std::string(200000, 'x') + "<Ms");
  size_t largest = 0;
  std::string message;
  while (!host.readSteps.empty()) {
    EXPECT_EQ(ReceiveMessages(host.context, message), 1);
    largest = std::max(largest, connection.receiveBuffer.Size());
  }
  EXPECT_EQ(connection.receiveBuffer.Bytes(), "<Ms");
  // The kept tail really is the beginning of the next message.
  host.QueueFrame("g Command=\"KeepAlive\"></Msg>");
  EXPECT_EQ(ReceiveMessages(host.context, message), 0);
  EXPECT_EQ(message, "<Msg Command=\"KeepAlive\"></Msg>");
  EXPECT_LE(largest, 4u);
}

TEST(ReceiveBounds, UnfinishedMessagePastTheLimitIsDroppedAndLogged) {
  FakeHost host;
  // 1.5 MiB of a message that never ends, the end of it, then a good one.
  host.QueueFrame("<Msg Command=\"PostCharge\">" + std::string(kMaxMessageBytes / 2 * 3, 'd'));
  host.QueueFrame("dd</Msg>\n" + KeepAlive(7));
  size_t largest = 0;
  std::vector<std::string> messages;
  std::string message;
  while (!host.readSteps.empty() || !connection.inboundQueue.empty()) {
    if (ReceiveMessages(host.context, message) == 0) messages.push_back(message);
    largest = std::max(largest, connection.receiveBuffer.Size());
  }
  EXPECT_EQ(messages, std::vector<std::string>{KeepAlive(7)});
  EXPECT_LE(largest, kMaxMessageBytes + kMaxBytesPerCall);
  const std::vector<std::string> events = host.Events();
  // The text is dropped at the first cut after it passed the limit: after
  // the call whose bytes took it past, less the STX and header bytes that
  // are no part of it.
  const size_t calls = kMaxMessageBytes / kMaxBytesPerCall + 1;
  EXPECT_EQ(events, (std::vector<std::string>{"Odba\xE8" "ena je nepotpuna poruka od " +
                                                  std::to_string(calls * kMaxBytesPerCall - 3) + " bajtova",
                                              "Primljen je paket: " + KeepAlive(7)}));
}

struct LimitCase {
  const char* reason;
  size_t length;
  bool delivered;
};

TEST(ReceiveBounds, MessageAtTheLimitIsTakenOneByteOverIsNot) {
  for (const LimitCase& c : {LimitCase{"exactly the limit", kMaxMessageBytes, true},
                             LimitCase{"one byte over", kMaxMessageBytes + 1, false},
                             LimitCase{"well over", kMaxMessageBytes + 100000, false}}) {
    // Each split puts the call boundaries elsewhere; the outcome must not
    // depend on where they fall.
    for (size_t piece : {size_t{1000}, size_t{65536}, size_t{333333}}) {
      FakeHost host;
      const std::string text = MessageOfLength(c.length);
      const std::string stream = Frame(text + "\n" + KeepAlive(2));
      for (size_t at = 0; at < stream.size(); at += piece) {
        host.QueueBytes(stream.substr(at, piece));
        host.QueueNoByte();
      }
      const testing::Drained drained = Drain(host);
      const std::vector<std::string> expected =
          c.delivered ? std::vector<std::string>{text, KeepAlive(2)} : std::vector<std::string>{KeepAlive(2)};
      EXPECT_TRUE(drained.messages == expected) << c.reason << ", pieces of " << piece;
      EXPECT_EQ(drained.other.size(), c.delivered ? 0u : 1u) << c.reason << ", pieces of " << piece;
      // One byte over is complete before it is too long, wherever the calls end.
      if (c.length == kMaxMessageBytes + 1 && drained.other.size() == 1u) {
        EXPECT_EQ(drained.other[0], "Odba\xE8" "ena je preduga poruka od " + std::to_string(c.length) + " bajtova")
            << "pieces of " << piece;
      }
    }
  }
}

TEST(ReceiveBounds, OneCallReadsABoundedNumberOfBytes) {
  FakeHost host;
  // A frame that streams messages and never sends ETX or pauses.
  std::string payload;
  while (payload.size() < 3 * kMaxBytesPerCall) payload += KeepAlive(static_cast<int>(payload.size())) + "\n";
  host.QueueBytes("\x02hh" + payload);
  std::string message;
  EXPECT_EQ(ReceiveMessages(host.context, message), 0);
  EXPECT_EQ(static_cast<size_t>(host.readCalls), kMaxBytesPerCall);
  EXPECT_EQ(message, KeepAlive(0));
  // Nothing of the stream is lost at the bound: every message comes out.
  const testing::Drained rest = Drain(host);
  std::string all = message + "\n";
  for (const std::string& text : rest.messages) all += text + "\n";
  EXPECT_TRUE(all == payload) << "the messages handed out differ from those sent";
  EXPECT_EQ(rest.messages.size() + 1, host.Events().size());
}

TEST(ReceiveBounds, NoiseWithoutPauseStillLetsTheCallReturn) {
  FakeHost host;
  host.QueueBytes(std::string(2 * kMaxBytesPerCall + 10, 'n'));  // never a frame
  std::string message;
  EXPECT_EQ(ReceiveMessages(host.context, message), 1);
  EXPECT_EQ(static_cast<size_t>(host.readCalls), kMaxBytesPerCall);
  EXPECT_TRUE(host.ReadTrace().empty());
}

}  // namespace
}  // namespace kelvaro
