/*
 * Checks how ReceiveMessages turns the bytes delivered by a fake host into message texts. Tests
 * script the reads on a FakeHost, call ReceiveMessages and compare its result (0 for a text, 1 for
 * none, -1 for a failed link), the trace and the events. Many also look into the global
 * connection, whose buffer and queue last from one call to the next. The first tests take one rule
 * at a time. The stream tests then deliver one byte stream in many different pieces and demand the
 * same texts, with ReferenceMessages working out the answer for random streams.
 */
#include "protocol/inbound/ReceiveMessages.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "connection/ConnectionState.h"
#include "ReceiveTestSupport.h"
#include "support/FakeHost.h"
#include "support/TraceLines.h"

namespace kelvaro {
namespace {

using testing::RxLine;

using testing::Drain;
using testing::FakeHost;
using testing::Frame;
using testing::KeepAlive;
using testing::ReadStep;

TEST(ReceiveMessages, HandsOutAQueuedTextWithoutReading) {
  FakeHost host;
  connection.inboundQueue = {"<Msg a></Msg>", "<Msg b></Msg>"};
  // A readable frame stands by, so readCalls staying 0 shows that the queue is served before the
  // link is touched.
  host.QueueFrame(KeepAlive(1));
  std::string message;
  EXPECT_EQ(ReceiveMessages(host.context, message), 0);
  EXPECT_EQ(message, "<Msg a></Msg>");
  EXPECT_EQ(host.readCalls, 0);
  EXPECT_EQ(connection.inboundQueue.size(), 1u);
}

TEST(ReceiveMessages, OneFrameGivesOneMessageEventAndTraceLine) {
  FakeHost host;
  // The newline after the end tag shows up in the trace, which holds the raw payload, but not in
  // the message or the event. It must not stay in the buffer either.
  host.QueueFrame(KeepAlive(3) + "\n");
  std::string message = "untouched";
  EXPECT_EQ(ReceiveMessages(host.context, message), 0);
  EXPECT_EQ(message, KeepAlive(3));
  EXPECT_EQ(host.Events(), std::vector<std::string>{"Primljen je paket: " + KeepAlive(3)});
  EXPECT_EQ(host.ReadTrace(), RxLine(KeepAlive(3) + "\n"));
  EXPECT_TRUE(connection.receiveBuffer.Empty());
  EXPECT_TRUE(connection.inboundQueue.empty());
}

TEST(ReceiveMessages, TwoMessagesInOneFrameComeOutOnePerCall) {
  FakeHost host;
  host.QueueFrame(KeepAlive(1) + "\n" + KeepAlive(2) + "\n");
  // This third message is there to be read, so an unchanged read count in the second call can only
  // mean that the queue answered. It also keeps the event count at 2, since its frame is still
  // unread.
  host.QueueFrame(KeepAlive(3));
  std::string message;
  ASSERT_EQ(ReceiveMessages(host.context, message), 0);
  EXPECT_EQ(message, KeepAlive(1));
  const int readsAfterFirst = host.readCalls;
  ASSERT_EQ(ReceiveMessages(host.context, message), 0);
  EXPECT_EQ(message, KeepAlive(2));
  EXPECT_EQ(host.readCalls, readsAfterFirst) << "the second came from the queue";
  EXPECT_EQ(host.Events().size(), 2u) << "both logged when cut";
}

TEST(ReceiveMessages, NulAndOtherLowBytesOfThePayloadAreKeptByteForByte) {
  FakeHost host;
  // The length has to be given, because a string built from the bare literal would stop at the
  // NUL. The start tag takes 31 bytes, the two low bytes 2 and the end tag 6, which makes 39.
  const std::string text("<Msg Command=\"K\x01\" Sequence=\"1\">\x00\x01</Msg>", 39);
  host.QueueFrame(text + "\n");
  std::string message;
  EXPECT_EQ(ReceiveMessages(host.context, message), 0);
  EXPECT_EQ(message, text);
  EXPECT_EQ(host.ReadTrace(), RxLine(text + "\n"));
  // The event is a C string for the host: it ends at the NUL.
  EXPECT_EQ(host.Events(), std::vector<std::string>{"Primljen je paket: " + text.substr(0, text.find('\0'))});
}

// ReadByte: 0 is a byte, -99 a failed link, and every other value "no byte
// now", which ends the reading as an ETX would.
TEST(ReceiveMessages, EveryOtherReadByteResultMeansNoByteNow) {
  for (const int result : {1, 2, -1, -98, -100, 99, 1000}) {
    SCOPED_TRACE("ReadByte answers " + std::to_string(result));
    FakeHost host;
    host.QueueBytes("\x02hh" + KeepAlive(3) + "\n");  // no ETX
    host.readSteps.push_back({result, 0});
    // These bytes come without a new STX. They count as payload only if the frame opened in the
    // first call is still open; otherwise they would be dropped as noise and no second message
    // would appear.
    host.QueueBytes(KeepAlive(4) + "\x03");
    std::string message;
    EXPECT_EQ(ReceiveMessages(host.context, message), 0);
    EXPECT_EQ(message, KeepAlive(3));
    EXPECT_EQ(ReceiveMessages(host.context, message), 0) << "the frame goes on in the next call";
    EXPECT_EQ(message, KeepAlive(4));
    host.readSteps.push_back({result, 0});
    EXPECT_EQ(ReceiveMessages(host.context, message), 1) << "not the link failure's -1";
  }
}

TEST(ReceiveMessages, NothingAvailableLeavesTheMessageAlone) {
  FakeHost host;
  std::string message = "untouched";
  EXPECT_EQ(ReceiveMessages(host.context, message), 1);
  EXPECT_EQ(message, "untouched");
  EXPECT_TRUE(host.ReadTrace().empty()) << "no payload, no RX line";
}

TEST(ReceiveMessages, BytesOutsideFramesAreNeitherTracedNorBuffered) {
  FakeHost host;
  // Noise, a stray ETX, then the frame: the stray ETX does not end reading.
  host.QueueBytes("noise<Msg x\x03" + Frame("ab"));
  std::string message;
  EXPECT_EQ(ReceiveMessages(host.context, message), 1);
  EXPECT_EQ(host.ReadTrace(), RxLine("ab"));
  EXPECT_TRUE(connection.receiveBuffer.Empty()) << "the \"<Msg x\" before STX was not kept";
  // Every scripted byte costs one read: 5 for "noise", 6 for "<Msg x", 1 for the stray ETX and 6
  // for the frame (STX, two header bytes, "ab", ETX), 18 in all. Stopping at the stray ETX would
  // give 12.
  EXPECT_EQ(host.readCalls, 18) << "read through the stray ETX up to the frame's";
}

TEST(ReceiveMessages, MessageAcrossFramesWaitsAtTheFrontOfTheBuffer) {
  FakeHost host;
  host.QueueFrame("junk <Msg Command=\"KeepAlive\" ");
  std::string message;
  EXPECT_EQ(ReceiveMessages(host.context, message), 1);
  // The text before the start tag is cut off even though the message is incomplete, so junk does
  // not pile up in front of it. The second frame's payload is then appended directly to this
  // remainder.
  EXPECT_EQ(connection.receiveBuffer.Bytes(), "<Msg Command=\"KeepAlive\" ");
  host.QueueFrame("Sequence=\"4\"></Msg>\n");
  EXPECT_EQ(ReceiveMessages(host.context, message), 0);
  EXPECT_EQ(message, "<Msg Command=\"KeepAlive\" Sequence=\"4\"></Msg>");
  EXPECT_TRUE(connection.receiveBuffer.Empty());
}

TEST(ReceiveMessages, LinkFailureBeforeEtxTracesButCutsNothing) {
  FakeHost host;
  host.QueueBytes("\x02hh" + KeepAlive(5));
  host.QueueLinkFailure();
  std::string message = "untouched";
  EXPECT_EQ(ReceiveMessages(host.context, message), -1);
  EXPECT_EQ(message, "untouched");
  EXPECT_EQ(host.ReadTrace(), RxLine(KeepAlive(5)));
  EXPECT_TRUE(host.Events().empty());
  // The whole message is already buffered, yet the failed call returns -1 and leaves it uncut. No
  // event is logged until a later call cuts it, so the message is neither lost nor logged twice.
  EXPECT_EQ(connection.receiveBuffer.Bytes(), KeepAlive(5));
  // A later call cuts what is there.
  EXPECT_EQ(ReceiveMessages(host.context, message), 0);
  EXPECT_EQ(message, KeepAlive(5));
}

TEST(ReceiveMessages, LinkFailureDuringTheHeaderBytes) {
  FakeHost host;
  // The failure falls between the two header bytes, so the count of header bytes still to skip has
  // to outlast the call. If it started again at two, the "<" of the message would be swallowed.
  host.QueueBytes("\x02h");
  host.QueueLinkFailure();
  std::string message;
  EXPECT_EQ(ReceiveMessages(host.context, message), -1);
  EXPECT_TRUE(host.ReadTrace().empty());
  // The frame goes on where it stood: one more header byte, then payload.
  host.QueueBytes("h" + KeepAlive(6) + "\x03");
  EXPECT_EQ(ReceiveMessages(host.context, message), 0);
  EXPECT_EQ(message, KeepAlive(6));
}

TEST(ReceiveMessages, FrameSplitAcrossCallsLosesNothing) {
  FakeHost host;
  const std::string first = "<Msg Command=\"KeepAlive\"";
  const std::string second = " Sequence=\"9\"></Msg>\n";
  // The pauses fall after STX, between the header bytes and in the middle of the payload. The
  // first two calls get no payload and so write no RX line, which leaves exactly the two lines
  // compared below.
  host.QueueBytes("\x02");
  host.QueueNoByte();
  host.QueueBytes("h");
  host.QueueNoByte();
  host.QueueBytes("h" + first);
  host.QueueNoByte();
  host.QueueBytes(second + "\x03");
  const testing::Drained drained = Drain(host);
  EXPECT_EQ(drained.messages, std::vector<std::string>{first + second.substr(0, second.size() - 1)});
  EXPECT_EQ(host.ReadTrace(), RxLine(first) + RxLine(second)) << "one RX line per call";
}

TEST(ReceiveMessages, ResetForgetsAFrameInProgress) {
  FakeHost host;
  host.QueueBytes("\x02hh<Msg a");
  std::string message;
  EXPECT_EQ(ReceiveMessages(host.context, message), 1);
  // The reset must drop both the buffered "<Msg a" and the knowledge of being inside a frame.
  // Clearing the buffer alone would let the bytes queued next pass as payload.
  ResetConnectionState();
  EXPECT_TRUE(connection.receiveBuffer.Empty());
  // Without a new STX these bytes are outside any frame.
  host.QueueBytes(KeepAlive(1) + "\x03");
  EXPECT_EQ(ReceiveMessages(host.context, message), 1);
  EXPECT_TRUE(connection.receiveBuffer.Empty());
}

TEST(ReceiveMessages, WhiteSpaceOnlyPayloadGivesNothing) {
  FakeHost host;
  host.QueueFrame(" \n\t  \r\n");
  std::string message;
  EXPECT_EQ(ReceiveMessages(host.context, message), 1);
  EXPECT_TRUE(host.Events().empty());
}

// --- the same byte stream in any pieces ------------------------------------

struct StreamCase {
  const char* reason;
  std::vector<ReadStep> stream;           // bytes and link failures, in order
  std::vector<std::string> expected;      // texts handed out
};

std::vector<ReadStep> Bytes(const std::string& bytes) {
  std::vector<ReadStep> steps;
  // Going through unsigned char keeps bytes from 0x80 up positive when they are stored in the
  // step. Result 0 marks each step as a delivered byte.
  for (unsigned char byte : bytes) steps.push_back({0, byte});
  return steps;
}

std::vector<ReadStep> operator+(std::vector<ReadStep> a, const std::vector<ReadStep>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<ReadStep> kLinkFailure{{-99, 0}};

// Each case must give its texts however the stream is cut. In the header case the two bytes after
// STX are themselves ETX and STX, and they are skipped without closing or reopening the frame. A
// tab after "<Msg" does not count as the blank, so that text starts nothing. In the last case
// "<Ms" ends one frame and "g y>" begins the next, so a start tag split between frames still has
// to be found.
std::vector<StreamCase> StreamCases() {
  const std::string a = KeepAlive(1), b = KeepAlive(2), c = KeepAlive(3);
  return {
      {"one message", Bytes(Frame(a + "\n")), {a}},
      {"noise and a stray ETX outside frames", Bytes("zz\x03<Msg no</Msg>" + Frame(a) + "\x03yy"), {a}},
      {"two messages in one frame", Bytes(Frame(a + "\n" + b + "\n")), {a, b}},
      {"a message across frames with noise between",
       Bytes(Frame("x" + a.substr(0, 10)) + "noise" + Frame(a.substr(10) + "\n" + b)), {a, b}},
      {"STX inside a frame skips itself and two header bytes",
       Bytes(Frame(a.substr(0, 7) + "\x02" "hh" + a.substr(7))), {a}},
      {"header bytes are dropped whatever they are", Bytes("\x02\x03\x02" + a + "\x03"), {a}},
      {"tags in capitals", Bytes(Frame("<MSG Command=\"K\"></MSG>\n<msg x></msg>")),
       {"<MSG Command=\"K\"></MSG>", "<msg x></msg>"}},
      {"no blank after Msg starts nothing", Bytes(Frame("<Msgx></Msg><Msg\t></Msg>" + a)), {a}},
      {"the first end tag ends the message", Bytes(Frame("<Msg <Msg x></Msg></Msg>")), {"<Msg <Msg x></Msg>"}},
      {"link failure before ETX", Bytes("\x02hh" + a) + kLinkFailure + Bytes("\x03" + Frame(b)), {a, b}},
      {"link failure in the header", Bytes("\x02h") + kLinkFailure + Bytes("h" + a + "\x03"), {a}},
      {"many messages with junk between",
       Bytes(Frame(a + "junk\n" + b) + Frame("\n\n" + c + "<Ms") + Frame("g y></MSG>")), {a, b, c, "<Msg y></MSG>"}},
  };
}

// Delivers stream in pieces of the given sizes (cycled), "no byte now"
// between pieces.
testing::Drained DeliverInPieces(const StreamCase& c, const std::vector<size_t>& sizes) {
  FakeHost host;
  size_t next = 0, piece = 0;
  while (next < c.stream.size()) {
    const size_t size = sizes[piece++ % sizes.size()];
    for (size_t i = 0; i < size && next < c.stream.size(); ++i) host.readSteps.push_back(c.stream[next++]);
    host.QueueNoByte();
  }
  return Drain(host);
}

TEST(ReceiveMessagesStream, SameMessagesWhateverThePieces) {
  for (const StreamCase& c : StreamCases()) {
    // One piece as long as the stream is the plain case. It is checked first, so a failure here
    // points at the rule itself and not at the splitting.
    const testing::Drained whole = DeliverInPieces(c, {c.stream.size()});
    EXPECT_EQ(whole.messages, c.expected) << c.reason;
    EXPECT_EQ(whole.received, c.expected) << c.reason << ": each logged once";

    // Pieces of one step put a pause between every two steps, which tries each possible break
    // point; the longer fixed sizes let several bytes arrive together.
    std::vector<std::vector<size_t>> splits = {{1}, {2}, {3}, {4}, {5}};
    // The fixed seed makes the engine produce the same sequence in every run, so a failing split
    // can be reproduced with the same standard library.
    std::mt19937 random(20080314);
    for (int round = 0; round < 20; ++round) {
      std::vector<size_t> sizes;
      for (int i = 0; i < 16; ++i) sizes.push_back(std::uniform_int_distribution<size_t>(1, 12)(random));
      splits.push_back(sizes);
    }
    for (const auto& sizes : splits) {
      const testing::Drained split = DeliverInPieces(c, sizes);
      EXPECT_EQ(split.messages, c.expected) << c.reason << " in pieces of " << sizes[0] << "...";
      EXPECT_EQ(split.received, c.expected) << c.reason << " in pieces of " << sizes[0] << "...";
    }
  }
}

// The framing and cutting rule in its plainest form, over a whole stream at
// once: payload bytes are those inside frames (after STX and two header
// bytes, up to ETX), and each message runs from the first "<Msg " to the
// first "</Msg>" after it, both in any letter case.
std::vector<std::string> ReferenceMessages(const std::vector<ReadStep>& stream) {
  std::string payload;
  int header = 0;
  bool inside = false;
  for (const ReadStep& step : stream) {
    // A failed link takes nothing out of the stream, so the step is passed over and the framing
    // state stays as it is.
    if (step.result != 0) continue;
    const char byte = static_cast<char>(step.byte);
    // The header count is tested before STX and ETX, so those values are skipped like other bytes
    // when they stand in the header. An STX inside a frame merely starts a new count of two; the
    // payload gathered so far is kept.
    if (header > 0) {
      --header;
    } else if (byte == '\x02') {
      header = 2;
      inside = true;
    } else if (inside && byte == '\x03') {
      inside = false;
    } else if (inside) {
      payload += byte;
    }
  }
  // The lowered copy has the same length as the payload, so offsets found in it can cut the
  // original text, which keeps its letter case.
  std::string lower = payload;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::vector<std::string> messages;
  size_t from = 0;
  for (;;) {
    const size_t start = lower.find("<msg ", from);
    if (start == std::string::npos) break;
    // The search begins at the start tag, so an end tag standing before it is ignored. For "<Msg
    // a></Msg>" start is 0 and end is 7, and 7 + 6 - 0 gives the full 13 characters.
    const size_t end = lower.find("</msg>", start);
    if (end == std::string::npos) break;
    messages.push_back(payload.substr(start, end + 6 - start));
    from = end + 6;
  }
  return messages;
}

TEST(ReceiveMessagesStream, RandomStreamsInRandomPiecesMatchThePlainRule) {
  // Fragments that make tags, near-tags, frames and noise meet in every way.
  const std::vector<std::string> fragments = {"<Msg ", "<MSG ", "<msg", "</Msg>", "</MSG>", "</Msg", "<Ms", "g ",
                                              "sg>",   "<",     "/",    "x",      "\n",    "\x02", "\x03", "hh"};
  std::mt19937 random(1402);
  for (int round = 0; round < 300; ++round) {
    StreamCase c{"random stream", {}, {}};
    const int length = std::uniform_int_distribution<int>(1, 60)(random);
    for (int i = 0; i < length; ++i) {
      // About one draw in 41 puts a link failure in place of a fragment, so failures can land
      // inside tags and headers as well as between frames.
      if (std::uniform_int_distribution<int>(0, 40)(random) == 0) {
        c.stream.push_back({-99, 0});
        continue;
      }
      const std::string& fragment = fragments[std::uniform_int_distribution<size_t>(0, fragments.size() - 1)(random)];
      c.stream = c.stream + Bytes(fragment);
    }
    // The answer comes from the whole stream at once, without any buffer kept between calls, so a
    // mistake in carrying state over shows up as a difference.
    c.expected = ReferenceMessages(c.stream);
    std::vector<size_t> sizes;
    for (int i = 0; i < 8; ++i) sizes.push_back(std::uniform_int_distribution<size_t>(1, 7)(random));
    // Each stream goes out once in one piece and once in random pieces. No fragment is empty and
    // at least one step is drawn, so the first size is never zero.
    for (const auto& split : {std::vector<size_t>{c.stream.size()}, sizes}) {
      const testing::Drained drained = DeliverInPieces(c, split);
      EXPECT_EQ(drained.messages, c.expected) << "round " << round;
      EXPECT_EQ(drained.received, c.expected) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace kelvaro
