// One received message of about 900 KB, below the 1 MiB bound, through
// ProcessInbound: the worst shapes for the XML reader beside a benign call
// record of the same size.  The driver has one thread, so the time of one
// message is how long every command and wake-up waits behind it; each
// hostile shape should cost no more than twice the benign one.
//
//   Benign                a PostCharge of 900 KB of ordinary Data fields
//   BenignSmallElements   a well-formed PostCharge of 900 KB of <Data/>: as
//                         many elements as a message of that size can hold,
//                         the floor for the shapes made of tiny elements
//   UnmatchedEndTags      170,000 unclosed <a>, then </b> up to the size
//   OpenQuotes            <Data x=y"z " /> repeated (each quote left open)
//   DeepNesting           <a> nested 110,000 deep, then closed
//   NestedStrayEndTags    <a></b> repeated: the stack grows, every end tag strays
//   ManyAttributes        the Msg start tag holding 900 KB of attributes
//   LongNames             700 open elements with 600-byte names, then end
//                         tags that differ from them in the last byte only
//   LongElementName       one element whose name is 900 KB long
//   Unterminated*         a comment, CDATA section, quoted value and PI
//                         that run to the end of the message
//   CharacterReferences   a Value of &#49; repeated
//   UnknownEntities       a Value of &nbsp; repeated
//   Malformed*            markup in error repeated, each token with its own
//                         message: <<< (no name after '<'), <1> (a digit
//                         for a name), <!x> (an unknown declaration)
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>

#include "BenchHost.h"
#include "connection/ConnectionState.h"
#include "protocol/inbound/Dispatcher.h"

namespace kelvaro::bench {
namespace {

constexpr size_t kMessageSize = 900'000;

const std::string kPostCharge = "<Msg Command=\"PostCharge\" Sequence=\"1\">";
const std::string kKeepAlive = "<Msg Command=\"KeepAlive\" Sequence=\"1\">";
const std::string kCallFields =
    "<Data Field=\"Room\" Value=\"101\" Type=\"String\"/><Data Field=\"CalledNumber\" Value=\"0912345678\" "
    "Type=\"String\"/><Data Field=\"StartDate\" Value=\"14.03.2008\" Type=\"String\"/><Data Field=\"StartTime\" "
    "Value=\"09:05:07\" Type=\"String\"/><Data Field=\"Duration\" Value=\"75\" Type=\"Numerical\"/><Data "
    "Field=\"Charge\" Value=\"12.50\" Type=\"Numerical\"/>";
const std::string kEnd = "</Msg>";

// head, then unit repeated until the message reaches kMessageSize with tail.
std::string Fill(const std::string& head, const std::string& unit, const std::string& tail) {
  std::string text = head;
  while (text.size() + unit.size() + tail.size() <= kMessageSize) text += unit;
  text += tail;
  text.resize(kMessageSize, ' ');  // the last few bytes: blanks after </Msg>, as a frame may hold
  return text;
}

std::string Repeat(const std::string& unit, size_t count) {
  std::string text;
  text.reserve(unit.size() * count);
  for (size_t i = 0; i < count; ++i) text += unit;
  return text;
}

std::string Benign() {
  return Fill(kPostCharge + kCallFields, "<Data Field=\"Note\" Value=\"an ordinary note\" Type=\"String\"/>", kEnd);
}
std::string BenignSmallElements() { return Fill(kPostCharge + kCallFields, "<Data/>", kEnd); }
std::string UnmatchedEndTags() { return Fill(kKeepAlive + Repeat("<a>", 170'000), "</b>", kEnd); }
std::string OpenQuotes() { return Fill(kPostCharge + kCallFields, "<Data x=y\"z \" />", kEnd); }
std::string DeepNesting() {
  const size_t depth = (kMessageSize - 200) / 7;
  return Fill(kPostCharge + kCallFields + Repeat("<a>", depth) + Repeat("</a>", depth), " ", kEnd);
}
std::string NestedStrayEndTags() { return Fill(kKeepAlive, "<a></b>", kEnd); }
std::string ManyAttributes() {
  return Fill("<Msg", " x=\"1\"", " Command=\"PostCharge\" Sequence=\"1\">" + kCallFields + kEnd);
}
std::string LongNames() {
  const std::string name(600, 'n');
  return Fill(kKeepAlive + Repeat("<" + name + ">", 700), "</" + name.substr(1) + "m>", kEnd);
}
std::string LongElementName() {
  return kPostCharge + kCallFields + "<" + std::string(kMessageSize - 400, 'D') + "/>" + kEnd +
         std::string(400 - kPostCharge.size() - kCallFields.size() - 3 - kEnd.size(), ' ');
}
std::string Unterminated(const std::string& opening) {
  return Fill(kPostCharge + kCallFields + opening, "x", "");
}
std::string References(const std::string& reference) {
  return Fill(kPostCharge + kCallFields + "<Data Field=\"CalledNumber\" Value=\"", reference, "\"/>" + kEnd);
}

std::string Malformed(const std::string& unit) { return Fill(kPostCharge + kCallFields, unit, kEnd); }

int PostCallRecord(void*, int, const DateTime*, const DateTime*, const DateTime*, const char*, int, double,
                   const char*) {
  return 0;
}

void Inbound(benchmark::State& state, const std::string& message) {
  BenchHost host;
  host.DisableTraces();  // the acknowledgements' trace lines fail at their open: the reader's figures
  host.context.PostCallRecord = &PostCallRecord;
  for (auto _ : state) {
    ResetConnectionState();
    benchmark::DoNotOptimize(ProcessInbound(host.context, message));
  }
  state.SetBytesProcessed(static_cast<int64_t>(message.size()) * state.iterations());
}

#define KELVARO_INBOUND(name, text) \
  BENCHMARK_CAPTURE(Inbound, name, text)->Unit(benchmark::kMillisecond)

KELVARO_INBOUND(Benign, Benign());
KELVARO_INBOUND(BenignSmallElements, BenignSmallElements());
KELVARO_INBOUND(UnmatchedEndTags, UnmatchedEndTags());
KELVARO_INBOUND(OpenQuotes, OpenQuotes());
KELVARO_INBOUND(DeepNesting, DeepNesting());
KELVARO_INBOUND(NestedStrayEndTags, NestedStrayEndTags());
KELVARO_INBOUND(ManyAttributes, ManyAttributes());
KELVARO_INBOUND(LongNames, LongNames());
KELVARO_INBOUND(LongElementName, LongElementName());
KELVARO_INBOUND(UnterminatedComment, Unterminated("<!-- "));
KELVARO_INBOUND(UnterminatedCData, Unterminated("<![CDATA["));
KELVARO_INBOUND(UnterminatedValue, Unterminated("<Data Field=\"Room\" Value=\""));
KELVARO_INBOUND(UnterminatedPI, Unterminated("<?pi "));
KELVARO_INBOUND(CharacterReferences, References("&#49;"));
KELVARO_INBOUND(UnknownEntities, References("&nbsp;"));
KELVARO_INBOUND(MalformedLtRuns, Malformed("<<<"));
KELVARO_INBOUND(MalformedDigitNames, Malformed("<1>"));
KELVARO_INBOUND(MalformedBangTags, Malformed("<!x>"));

}  // namespace
}  // namespace kelvaro::bench
