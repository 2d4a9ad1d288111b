/*
 * Pins down the exact text that SendAckSuccess and SendAckFailure hand to the host, and what they
 * report when the send fails. Each test calls them with a FakeHost and compares the sent text, the
 * trace, the events or the result. The number passed in goes into Sequence, and both kinds of
 * reply end with the same fields, kept in kCommonFields. Both also treat send results alike, so
 * one set of cases drives the two functions.
 */
#include "protocol/outbound/AckReplies.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "connection/ConnectionState.h"
#include "support/FakeHost.h"
#include "support/TraceLines.h"

namespace kelvaro {
namespace {

using testing::TxLine;

using testing::FakeHost;

// The tail of every reply spelt out here, with the closing tag and the final newline. Date carries
// the day and the time together, Time only the time, and both must match the fake host's clock.
const std::string kCommonFields =
    "<Data Field=\"Date\" Value=\"14.03.2008 09:05:07\" Type=\"String\"/>"
    "<Data Field=\"Time\" Value=\"09:05:07\" Type=\"String\"/></Msg>\n";

TEST(SendAckSuccess, SendsThePositiveReplyWithTheNumberAnswered) {
  FakeHost host;
  // The counter is set apart from the 42 being answered, so a reply that took its number from the
  // counter, or advanced it, would be noticed.
  connection.sequenceCounter = 5;
  EXPECT_EQ(SendAckSuccess(host.context, 42), 0);
  const std::string expected =
      "<Msg Command=\"Acknowledgement\" Sequence=\"42\">"
      "<Data Field=\"Success\" Value=\"TRUE\" Type=\"Boolean\"/>"
      "<Data Field=\"ErrorCode\" Value=\"0\" Type=\"Numerical\"/>"
      "<Data Field=\"ErrorMessage\" Value=\"OK\" Type=\"String\"/>" + kCommonFields;
  EXPECT_EQ(host.Sent(), std::vector<std::string>{expected});
  EXPECT_EQ(host.ReadTrace(), TxLine(expected));
  EXPECT_TRUE(host.Events().empty());
  EXPECT_EQ(connection.sequenceCounter, 5) << "a reply draws no number";
}

// code and text go into the call; writtenCode and writtenText are what must stand in the
// attributes, which differ from the input where characters are replaced or escaped.
struct FailureCase {
  const char* reason;
  int32_t code;
  std::string text;
  std::string writtenCode;
  std::string writtenText;
};

// Names the case by its reason in test listings.
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.reason; }

class SendAckFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(SendAckFailureTest, SendsTheNegativeReply) {
  const FailureCase& c = GetParam();
  FakeHost host;
  EXPECT_EQ(SendAckFailure(host.context, 7, c.code, c.text), 0);
  EXPECT_EQ(host.Sent(), std::vector<std::string>{
                             "<Msg Command=\"Acknowledgement\" Sequence=\"7\">"
                             "<Data Field=\"Success\" Value=\"FALSE\" Type=\"Boolean\"/>"
                             "<Data Field=\"ErrorCode\" Value=\"" + c.writtenCode + "\" Type=\"Numerical\"/>"
                             "<Data Field=\"ErrorMessage\" Value=\"" + c.writtenText + "\" Type=\"String\"/>" +
                             kCommonFields})
      << c.reason;
}

// The byte \xF0 comes out as the two letters "dj", so the written text can be longer than the
// input. That literal is split because the "a" after it would otherwise be read as part of the hex
// escape. In the markup case "<", "&" and the quotes are escaped while ">" stays as it is. Code 0
// with an empty text is still sent as a negative reply.
INSTANTIATE_TEST_SUITE_P(
    Replies, SendAckFailureTest,
    ::testing::Values(
        FailureCase{"unknown command", 99, "Nepoznata naredba", "99", "Nepoznata naredba"},
        FailureCase{"diacritics in the text", 99, "Gre\x9A" "ka u \xF0" "ak", "99", "Greska u djak"},
        FailureCase{"negative code keeps its sign", -5, "x", "-5", "x"},
        FailureCase{"empty text", 0, "", "0", ""},
        FailureCase{"markup in the text", 99, "<a & \"b\">", "99", "&lt;a &amp; &quot;b&quot;>"}));

TEST(SendAckSuccess, TracesThePasswordMaskedAndSendsItClear) {
  FakeHost host;
  // Filling this buffer is what brings the extra field into the reply; the texts spelt out above
  // have none. The mask has eight asterisks for a five-letter value, so it does not follow the
  // length.
  std::strcpy(connection.passwordBuffer, "tajna");
  ASSERT_EQ(SendAckSuccess(host.context, 1), 0);
  ASSERT_EQ(host.Sent().size(), 1u);
  const std::string sent = host.Sent()[0];
  EXPECT_NE(sent.find("<Data Field=\"Pasword\" Value=\"tajna\" Type=\"String\"/>"), std::string::npos);
  const std::string trace = host.ReadTrace();
  EXPECT_EQ(trace.find("tajna"), std::string::npos);
  EXPECT_NE(trace.find("<Data Field=\"Pasword\" Value=\"********\" Type=\"String\"/>"), std::string::npos);
}

struct SendResultCase {
  const char* reason;
  int sendResult;
  int expected;
  bool logged;  // "Neuspjelo slanje paketa"
  bool traced;
};

// Names the case by its reason in test listings.
void PrintTo(const SendResultCase& c, std::ostream* out) { *out << c.reason; }

class ReplySendResultTest : public ::testing::TestWithParam<SendResultCase> {};

// Both reply functions run through every case, each with its own host, so the count of one
// SendData call applies to a single reply.
TEST_P(ReplySendResultTest, ReportsTheSend) {
  const SendResultCase& c = GetParam();
  for (bool positive : {true, false}) {
    FakeHost host;
    host.sendResults = {c.sendResult};
    const int result = positive ? SendAckSuccess(host.context, 3) : SendAckFailure(host.context, 3, 99, "x");
    EXPECT_EQ(result, c.expected) << c.reason;
    EXPECT_EQ(host.Count("SendData"), 1) << "sent once, never retried";
    EXPECT_EQ(host.Events(), c.logged ? std::vector<std::string>{"Neuspjelo slanje paketa"}
                                      : std::vector<std::string>{})
        << c.reason;
    EXPECT_EQ(!host.ReadTrace().empty(), c.traced) << c.reason;
  }
}

// The host's 0 stays 0, -99 becomes -1 without an event, and the other codes tried become 3 with
// one event. Only a reply that was really sent appears in the trace.
INSTANTIATE_TEST_SUITE_P(
    Results, ReplySendResultTest,
    ::testing::Values(SendResultCase{"sent", 0, 0, false, true},
                      SendResultCase{"link gone: silent", -99, -1, false, false},
                      SendResultCase{"refused", 1, 3, true, false},
                      SendResultCase{"refused with another code", -1, 3, true, false}));

}  // namespace
}  // namespace kelvaro
