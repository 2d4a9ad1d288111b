// BuildMessage per byte of message built: many small replies, and one
// message with one large value (transliterated and escaped) at two sizes;
// the per-byte figures of the two sizes should match.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "BenchHost.h"
#include "connection/ConnectionState.h"
#include "protocol/outbound/MessageFormat.h"

namespace kelvaro::bench {
namespace {

void SetCounters(benchmark::State& state, double bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["time_per_byte"] =
      benchmark::Counter(bytes, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// (a) 10^5 positive acknowledgements with user name and password.
void BM_Build_Acknowledgements(benchmark::State& state) {
  BenchHost host;
  std::strcpy(connection.userNameBuffer, "recepcija");
  std::strcpy(connection.passwordBuffer, "\x9A" "ifra");
  double bytes = 0;
  for (auto _ : state) {
    for (int i = 0; i < 100000; ++i) {
      std::vector<std::string> fields;
      fields.push_back(FormatDataField("Success", "TRUE", "Boolean"));
      fields.push_back(FormatDataField("ErrorCode", "0", "Numerical"));
      fields.push_back(FormatDataField("ErrorMessage", "OK", "String"));
      BuiltMessage message = BuildMessage("Acknowledgement", i % 16381, fields);
      bytes += static_cast<double>(message.text.size());
      benchmark::DoNotOptimize(message);
    }
  }
  SetCounters(state, bytes);
}
BENCHMARK(BM_Build_Acknowledgements)->Unit(benchmark::kMillisecond);

// (b), (c) one message whose value of the given size holds diacritics and
// markup characters.
void BM_Build_OneLargeValue(benchmark::State& state) {
  BenchHost host;
  std::strcpy(connection.passwordBuffer, "tajna");
  std::string value;
  while (value.size() < static_cast<size_t>(state.range(0))) value += "Gr\xE8ka & <\xF0" "ak> \"x\" ";
  value.resize(static_cast<size_t>(state.range(0)));
  double bytes = 0;
  for (auto _ : state) {
    std::vector<std::string> fields{FormatDataField("ErrorMessage", value, "String")};
    BuiltMessage message = BuildMessage("Acknowledgement", 1, fields);
    bytes += static_cast<double>(message.text.size());
    benchmark::DoNotOptimize(message);
  }
  SetCounters(state, bytes);
}
BENCHMARK(BM_Build_OneLargeValue)->Arg(64 << 10)->Arg(512 << 10)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelvaro::bench
