/*
 * Checks outgoing message text from its smallest part to the whole: the sequence number, one Data
 * element, then a complete Msg as sent and as traced. The driver's state lives in the global
 * connection, so a test that touches it or builds a message first constructs a FakeHost, which
 * resets that state and fixes the local time. Credentials have to be set between that and
 * BuildMessage, because the constructor clears them.
 */
#include "protocol/outbound/MessageFormat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "connection/ConnectionState.h"
#include "xml/XmlDocument.h"
#include "support/FakeHost.h"

namespace kelvaro {
namespace {

using testing::FakeHost;

// Call it after FakeHost is constructed. strncpy writes no terminator when the text fills all 255
// bytes, so the zero that the constructor left at index 255 ends a full-length text. Shorter text
// is padded with zeros, which wipes an earlier value.
void SetCredentials(const char* userName, const char* password) {
  std::strncpy(connection.userNameBuffer, userName, 255);
  std::strncpy(connection.passwordBuffer, password, 255);
}

// The common fields at the fake host's time, 14.03.2008 09:05:07.
const std::string kDateAndTime =
    "<Data Field=\"Date\" Value=\"14.03.2008 09:05:07\" Type=\"String\"/>"
    "<Data Field=\"Time\" Value=\"09:05:07\" Type=\"String\"/>";

TEST(NextSequence, RunsUpTo16380ThenStartsAgainAtZero) {
  FakeHost host;
  // Starts one below the highest number, so four calls cross the wrap: 16379, 16380, 0, 1.
  connection.sequenceCounter = 16379;
  EXPECT_EQ(NextSequence(), 16379);
  EXPECT_EQ(NextSequence(), 16380);
  EXPECT_EQ(NextSequence(), 0);
  EXPECT_EQ(NextSequence(), 1);
  EXPECT_EQ(connection.sequenceCounter, 2);
}

TEST(NextSequence, CounterOutsideTheRangeWrapsWithoutOverflow) {
  FakeHost host;
  // Adding one to INT32_MAX overflows a signed integer, which is undefined in C++, so the wrap to
  // 0 has to be decided without that addition.
  connection.sequenceCounter = INT32_MAX;
  EXPECT_EQ(NextSequence(), INT32_MAX);
  EXPECT_EQ(NextSequence(), 0);
}

struct FieldCase {
  const char* reason;
  std::string value;
  std::string type;
  std::string written;  // the Value attribute as sent
};

// Names the case by its reason in test listings.
void PrintTo(const FieldCase& c, std::ostream* out) { *out << c.reason; }

class FormatDataFieldTest : public ::testing::TestWithParam<FieldCase> {};

// The type is both argument and expected output: "string" must come out in small letters too, as
// only the choice of conversion ignores case.
TEST_P(FormatDataFieldTest, WritesTheElement) {
  const FieldCase& c = GetParam();
  EXPECT_EQ(FormatDataField("Room", c.value, c.type),
            "<Data Field=\"Room\" Value=\"" + c.written + "\" Type=\"" + c.type + "\"/>")
      << c.reason;
}

// In these rows String alone is transliterated and Numerical alone turns commas into points, while
// escaping applies whatever the type. The ten letters grow from 10 bytes to 12 characters, since
// \xF0 gives dj and \xD0 gives Dj. "\xD0" "akovo" is split because the hex escape would take the a
// as another digit. The row with a zero byte passes the length 3, as the text would otherwise end
// at that zero.
INSTANTIATE_TEST_SUITE_P(
    Values, FormatDataFieldTest,
    ::testing::Values(
        FieldCase{"empty value still gives the element", "", "String", ""},
        FieldCase{"capital Dj", "\xD0" "akovo", "String", "Djakovo"},
        FieldCase{"two capitals", "\x8A\x8E", "String", "SZ"},
        FieldCase{"all ten letters", "\x9A\x8A\xF0\xD0\xE8\xC8\xE6\xC6\x9E\x8E", "String", "sSdjDjcCcCzZ"},
        FieldCase{"other high bytes pass", "\xE4\xFC\x80", "String", "\xE4\xFC\x80"},
        FieldCase{"String keeps commas", "1,5", "String", "1,5"},
        FieldCase{"type compared ignoring case", "\x9A" "um", "string", "sum"},
        FieldCase{"every comma of a Numerical", "1,234,5", "Numerical", "1.234.5"},
        FieldCase{"numerical in small letters", "2,5", "numerical", "2.5"},
        FieldCase{"Numerical is not transliterated", "\x9A,", "Numerical", "\x9A."},
        FieldCase{"Boolean unchanged", "TRUE,\x9A", "Boolean", "TRUE,\x9A"},
        FieldCase{"unknown type unchanged", "a,\xF0", "Date", "a,\xF0"},
        FieldCase{"markup characters escaped", "a\"b<c&d>e'f", "String", "a&quot;b&lt;c&amp;d>e'f"},
        FieldCase{"no attribute smuggled in", "1\" Evil=\"x", "String", "1&quot; Evil=&quot;x"},
        FieldCase{"escaped after transliteration", "&\xF0", "String", "&amp;dj"},
        FieldCase{"escaped in every type", "1&2", "Numerical", "1&amp;2"},
        FieldCase{"an existing reference is escaped again", "&amp;", "Other", "&amp;amp;"},
        FieldCase{"a line feed goes as a character reference", "10\n1", "String", "10&#10;1"},
        FieldCase{"CR and TAB too", "a\rb\tc", "String", "a&#13;b&#9;c"},
        FieldCase{"every byte below 0x20, in every type", std::string("\0\x01\x1F", 3), "Numerical",
                  "&#0;&#1;&#31;"},
        FieldCase{"DEL and the blank are no control bytes", "\x7F ", "Boolean", "\x7F "}));

// An XML parser turns a literal line feed, CR or TAB inside an attribute into a blank, so these
// bytes survive only as character references. The room travels as 10&#10;1&#13;&#9;&#1; and must
// come back as the original seven bytes.
TEST(BuildMessage, ControlBytesKeepTheMessageOnOneLineAndReadBackByteForByte) {
  FakeHost host;
  const std::string room = "10\n1\r\t\x01";
  std::vector<std::string> fields{FormatDataField("Room", room, "String")};
  const BuiltMessage message = BuildMessage("CheckIn", 7, fields);
  EXPECT_EQ(message.text.find('\n'), message.text.size() - 1) << "the only line feed ends the message";
  EXPECT_EQ(message.text.find('\r'), std::string::npos);
  EXPECT_EQ(message.traceText, message.text) << "the trace shows the text as sent";
  XmlDocument document;
  ASSERT_TRUE(document.LoadText(message.text.c_str()));
  ASSERT_TRUE(document.FindElement("Msg"));
  ASSERT_TRUE(document.FindChildElement("Data"));
  document.EnterElement();
  EXPECT_EQ(document.ReadAttribute("Value"), room);
}

TEST(BuildMessage, WritesTheCheckInExampleByteForByte) {
  // The constructor has cleared the credentials, so Date and Time are the only common fields and
  // the list grows from one entry to three.
  FakeHost host;
  std::vector<std::string> fields{FormatDataField("Room", "101", "String")};
  const BuiltMessage message = BuildMessage("CheckIn", 7, fields);
  EXPECT_EQ(message.text,
            "<Msg Command=\"CheckIn\" Sequence=\"7\"><Data Field=\"Room\" Value=\"101\" Type=\"String\"/>"
            "<Data Field=\"Date\" Value=\"14.03.2008 09:05:07\" Type=\"String\"/>"
            "<Data Field=\"Time\" Value=\"09:05:07\" Type=\"String\"/></Msg>\n");
  EXPECT_EQ(message.traceText, message.text);
  // The common fields were appended to the caller's list.
  ASSERT_EQ(fields.size(), 3u);
  // The ASSERT above ends the test on a wrong size, so both indexes are in range here.
  EXPECT_EQ(fields[1] + fields[2], kDateAndTime);
}

struct CredentialCase {
  const char* reason;
  const char* userName;
  const char* password;
  std::string sentFields;    // the common fields before Date in the text sent
  std::string tracedFields;  // the same in the trace form
};

// Names the case by its reason in test listings.
void PrintTo(const CredentialCase& c, std::ostream* out) { *out << c.reason; }

class CommonFieldsTest : public ::testing::TestWithParam<CredentialCase> {};

TEST_P(CommonFieldsTest, FollowTheCallersFields) {
  const CredentialCase& c = GetParam();
  FakeHost host;
  SetCredentials(c.userName, c.password);
  std::vector<std::string> fields{FormatDataField("Success", "TRUE", "Boolean")};
  const BuiltMessage message = BuildMessage("Acknowledgement", -12, fields);
  const std::string head = "<Msg Command=\"Acknowledgement\" Sequence=\"-12\">"
                           "<Data Field=\"Success\" Value=\"TRUE\" Type=\"Boolean\"/>";
  EXPECT_EQ(message.text, head + c.sentFields + kDateAndTime + "</Msg>\n") << c.reason;
  EXPECT_EQ(message.traceText, head + c.tracedFields + kDateAndTime + "</Msg>\n") << c.reason;
}

// An empty credential gives no element at all, unlike FormatDataField, which writes one for an
// empty value. The mask is eight asterisks whatever the length: the five letters of tajna and the
// six of sifra1 look the same in the trace.
INSTANTIATE_TEST_SUITE_P(
    Credentials, CommonFieldsTest,
    ::testing::Values(
        CredentialCase{"neither configured", "", "", "", ""},
        CredentialCase{"user name only", "hotel", "",
                       "<Data Field=\"Username\" Value=\"hotel\" Type=\"String\"/>",
                       "<Data Field=\"Username\" Value=\"hotel\" Type=\"String\"/>"},
        CredentialCase{"password only: the one field before Date", "", "tajna",
                       "<Data Field=\"Pasword\" Value=\"tajna\" Type=\"String\"/>",
                       "<Data Field=\"Pasword\" Value=\"********\" Type=\"String\"/>"},
        CredentialCase{"both, transliterated; the mask does not tell the length", "recepcija\xE8", "\x9A" "ifra1",
                       "<Data Field=\"Username\" Value=\"recepcijac\" Type=\"String\"/>"
                       "<Data Field=\"Pasword\" Value=\"sifra1\" Type=\"String\"/>",
                       "<Data Field=\"Username\" Value=\"recepcijac\" Type=\"String\"/>"
                       "<Data Field=\"Pasword\" Value=\"********\" Type=\"String\"/>"},
        CredentialCase{"markup in the credentials is escaped, the mask hides it all", "a<b", "p\"w&d",
                       "<Data Field=\"Username\" Value=\"a&lt;b\" Type=\"String\"/>"
                       "<Data Field=\"Pasword\" Value=\"p&quot;w&amp;d\" Type=\"String\"/>",
                       "<Data Field=\"Username\" Value=\"a&lt;b\" Type=\"String\"/>"
                       "<Data Field=\"Pasword\" Value=\"********\" Type=\"String\"/>"}));

TEST(BuildMessage, MasksOnlyTheCommonPasswordField) {
  FakeHost host;
  // A caller's field that happens to hold the same text stays readable.
  SetCredentials("", "secret");
  std::vector<std::string> fields{FormatDataField("Note", "secret", "String")};
  const BuiltMessage message = BuildMessage("X", 1, fields);
  // The searched text runs from the end of Note into Pasword, so one check shows that Note stays
  // readable, that Pasword follows it directly and that its value is masked.
  EXPECT_NE(message.traceText.find("Value=\"secret\" Type=\"String\"/><Data Field=\"Pasword\" Value=\"********\""),
            std::string::npos);
  EXPECT_NE(message.text.find("<Data Field=\"Pasword\" Value=\"secret\""), std::string::npos);
}

// BuildMessage takes the caller's fields as a list or as one text of joined elements. Sequence
// number, credentials and time are the same for both, so a difference can only come from how the
// fields are passed.
TEST(BuildMessage, FieldsGivenInOneTextGiveTheSameMessage) {
  FakeHost host;
  SetCredentials("recepcija", "tajna");
  std::vector<std::string> fields{FormatDataField("Success", "FALSE", "Boolean"),
                                  FormatDataField("ErrorMessage", "Gre\x9A" "ka <1>", "String")};
  std::string oneText;
  AppendDataField(oneText, "Success", "FALSE", "Boolean");
  AppendDataField(oneText, "ErrorMessage", "Gre\x9A" "ka <1>", "String");
  const BuiltMessage fromList = BuildMessage("Acknowledgement", 9, fields);
  const BuiltMessage fromText = BuildMessage("Acknowledgement", 9, oneText);
  EXPECT_EQ(fromText.text, fromList.text);
  EXPECT_EQ(fromText.traceText, fromList.traceText);
  // Two equal traces could both show the password, so the mask is checked on its own.
  EXPECT_NE(fromText.traceText.find("Value=\"********\""), std::string::npos);
}

TEST(BuildMessage, FullLengthCredentialsAreReadUpToTheBuffer) {
  FakeHost host;
  std::memset(connection.passwordBuffer, 'p', 255);
  connection.passwordBuffer[255] = '\0';
  std::vector<std::string> fields;
  const BuiltMessage message = BuildMessage("X", 0, fields);
  // The quotes on both sides pin the length: a password cut to 254 bytes or read past 255 would
  // not match.
  EXPECT_NE(message.text.find("Value=\"" + std::string(255, 'p') + "\""), std::string::npos);
  // Eight p in a row would mean that password text reached the trace; nothing else in this message
  // holds such a run.
  EXPECT_EQ(message.traceText.find('p' + std::string(7, 'p')), std::string::npos);
}

}  // namespace
}  // namespace kelvaro
