// The XML reader at the work the protocol gives it, and at large sizes.
//
//   Message/*    one PostCharge text of about 400 bytes: load, find Msg,
//                read Command and Sequence, read Field and Value of every
//                Data child.  "Reused" keeps one document for every message,
//                "Fresh" constructs one per message as the protocol does.
//   Large/*      a 10 MB document of 100,000 Data elements in groups, loaded
//                and walked, every Field and Value read.
//   Scaling/*    load and walk of 10^3 .. 10^6 elements with a fresh
//                document each time (Scaling_Reused: one document for all);
//                the items/s column gives the time per element.
// Pugixml_* do the same work with pugixml (parse_default, which decodes
// references as ReadAttribute does), attribute values copied into strings.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "xml/XmlDocument.h"

#ifdef KELVARO_BENCH_PUGIXML
#include <pugixml.hpp>
#endif

namespace {

using kelvaro::XmlDocument;

std::string PostChargeText() {
  return "<Msg Command=\"PostCharge\" Sequence=\"1234\">"
         "<Data Field=\"Room\" Value=\"101\" Type=\"String\"/>"
         "<Data Field=\"CallingNumber\" Value=\"101\" Type=\"String\"/>"
         "<Data Field=\"CalledNumber\" Value=\"0912345678\" Type=\"String\"/>"
         "<Data Field=\"StartDate\" Value=\"14.03.2008\" Type=\"String\"/>"
         "<Data Field=\"StartTime\" Value=\"09:05:07\" Type=\"String\"/>"
         "<Data Field=\"Duration\" Value=\"75\" Type=\"Numerical\"/>"
         "<Data Field=\"Charge\" Value=\"12.50\" Type=\"Numerical\"/>"
         "</Msg>\n";
}

// groups of `perGroup` Data elements under one root; each Data about 100 bytes.
std::string GroupedText(int elements, int perGroup) {
  std::string text = "<Root>\n";
  text.reserve(static_cast<size_t>(elements) * 104 + 64);
  char line[160];
  for (int i = 0; i < elements; ++i) {
    if (i % perGroup == 0) {
      if (i > 0) text += "</Group>\n";
      std::snprintf(line, sizeof line, "<Group Id=\"%d\">\n", i / perGroup);
      text += line;
    }
    std::snprintf(line, sizeof line,
                  "  <Data Field=\"Field%07d\" Value=\"value number %07d of the group\" Type=\"String\"/>\n", i,
                  i);
    text += line;
  }
  if (elements > 0) text += "</Group>\n";
  return text + "</Root>\n";
}

// Reads what the protocol reads of one message; returns bytes read, so the
// compiler cannot drop the work.
size_t ReadMessage(XmlDocument& doc) {
  size_t bytes = 0;
  if (!doc.FindElement("Msg")) return 0;
  bytes += doc.ReadAttribute("Command").size();
  bytes += doc.ReadAttribute("Sequence").size();
  while (doc.FindChildElement("Data")) {
    doc.EnterElement();
    bytes += doc.ReadAttribute("Field").size();
    bytes += doc.ReadAttribute("Value").size();
    doc.LeaveElement();
  }
  return bytes;
}

// Root, then its groups, then each group's Data children.
size_t WalkGrouped(XmlDocument& doc) {
  size_t bytes = 0;
  if (!doc.FindElement("Root")) return 0;
  while (doc.FindChildElement("Group")) {
    doc.EnterElement();
    bytes += doc.ReadAttribute("Id").size();
    while (doc.FindChildElement("Data")) {
      doc.EnterElement();
      bytes += doc.ReadAttribute("Field").size();
      bytes += doc.ReadAttribute("Value").size();
      doc.LeaveElement();
    }
    doc.LeaveElement();
  }
  return bytes;
}

void Message_Reused(benchmark::State& state) {
  const std::string text = PostChargeText();
  XmlDocument doc;
  for (auto _ : state) {
    doc.LoadText(text.c_str());
    benchmark::DoNotOptimize(ReadMessage(doc));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(Message_Reused);

void Message_Fresh(benchmark::State& state) {
  const std::string text = PostChargeText();
  for (auto _ : state) {
    XmlDocument doc;
    doc.LoadText(text.c_str());
    benchmark::DoNotOptimize(ReadMessage(doc));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(Message_Fresh);

void Message_LoadOnly(benchmark::State& state) {
  const std::string text = PostChargeText();
  XmlDocument doc;
  for (auto _ : state) benchmark::DoNotOptimize(doc.LoadText(text.c_str()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(Message_LoadOnly);

void Large(benchmark::State& state) {
  const std::string text = GroupedText(100'000, 100);
  XmlDocument doc;
  for (auto _ : state) {
    doc.LoadText(text.c_str());
    benchmark::DoNotOptimize(WalkGrouped(doc));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(Large)->Unit(benchmark::kMillisecond);

void Scaling(benchmark::State& state) {
  const int elements = static_cast<int>(state.range(0));
  const std::string text = GroupedText(elements, 100);
  for (auto _ : state) {
    XmlDocument doc;  // fresh, so the store grows with the document every time
    doc.LoadText(text.c_str());
    benchmark::DoNotOptimize(WalkGrouped(doc));
  }
  state.SetItemsProcessed(state.iterations() * elements);
}
BENCHMARK(Scaling)->RangeMultiplier(10)->Range(1'000, 1'000'000)->Unit(benchmark::kMicrosecond);

// The same with one document kept across iterations: its text buffer and
// record blocks are reused, so fresh pages from the system (and their
// first-touch faults) no longer weigh on the large sizes.
void Scaling_Reused(benchmark::State& state) {
  const int elements = static_cast<int>(state.range(0));
  const std::string text = GroupedText(elements, 100);
  XmlDocument doc;
  for (auto _ : state) {
    doc.LoadText(text.c_str());
    benchmark::DoNotOptimize(WalkGrouped(doc));
  }
  state.SetItemsProcessed(state.iterations() * elements);
}
BENCHMARK(Scaling_Reused)->RangeMultiplier(10)->Range(1'000, 1'000'000)->Unit(benchmark::kMicrosecond);

#ifdef KELVARO_BENCH_PUGIXML

size_t ReadMessage(const pugi::xml_document& doc) {
  size_t bytes = 0;
  const pugi::xml_node msg = doc.child("Msg");
  if (!msg) return 0;
  bytes += std::string(msg.attribute("Command").value()).size();
  bytes += std::string(msg.attribute("Sequence").value()).size();
  for (pugi::xml_node data : msg.children("Data")) {
    bytes += std::string(data.attribute("Field").value()).size();
    bytes += std::string(data.attribute("Value").value()).size();
  }
  return bytes;
}

size_t WalkGrouped(const pugi::xml_document& doc) {
  size_t bytes = 0;
  for (pugi::xml_node group : doc.child("Root").children("Group")) {
    bytes += std::string(group.attribute("Id").value()).size();
    for (pugi::xml_node data : group.children("Data")) {
      bytes += std::string(data.attribute("Field").value()).size();
      bytes += std::string(data.attribute("Value").value()).size();
    }
  }
  return bytes;
}

void Pugixml_Message_Reused(benchmark::State& state) {
  const std::string text = PostChargeText();
  pugi::xml_document doc;
  for (auto _ : state) {
    doc.load_buffer(text.data(), text.size());
    benchmark::DoNotOptimize(ReadMessage(doc));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(Pugixml_Message_Reused);

void Pugixml_Message_Fresh(benchmark::State& state) {
  const std::string text = PostChargeText();
  for (auto _ : state) {
    pugi::xml_document doc;
    doc.load_buffer(text.data(), text.size());
    benchmark::DoNotOptimize(ReadMessage(doc));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(Pugixml_Message_Fresh);

void Pugixml_Large(benchmark::State& state) {
  const std::string text = GroupedText(100'000, 100);
  pugi::xml_document doc;
  for (auto _ : state) {
    doc.load_buffer(text.data(), text.size());
    benchmark::DoNotOptimize(WalkGrouped(doc));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(Pugixml_Large)->Unit(benchmark::kMillisecond);

void Pugixml_Scaling(benchmark::State& state) {
  const int elements = static_cast<int>(state.range(0));
  const std::string text = GroupedText(elements, 100);
  for (auto _ : state) {
    pugi::xml_document doc;
    doc.load_buffer(text.data(), text.size());
    benchmark::DoNotOptimize(WalkGrouped(doc));
  }
  state.SetItemsProcessed(state.iterations() * elements);
}
BENCHMARK(Pugixml_Scaling)->RangeMultiplier(10)->Range(1'000, 1'000'000)->Unit(benchmark::kMicrosecond);

#endif  // KELVARO_BENCH_PUGIXML

}  // namespace

BENCHMARK_MAIN();
