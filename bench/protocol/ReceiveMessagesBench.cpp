// ReceiveMessages per received byte: many small messages in one frame, and
// one large message trickling in a byte per call.  The per-byte figure of
// the 512 KiB trickle should match the 64 KiB one: the cost is linear.
#include <benchmark/benchmark.h>

#include <string>

#include "BenchHost.h"
#include "connection/ConnectionState.h"
#include "protocol/inbound/ReceiveMessages.h"

namespace kelvaro::bench {
namespace {

std::string Frame(const std::string& payload) { return "\x02" "hh" + payload + "\x03"; }

std::string KeepAlives(int count) {
  std::string payload;
  for (int i = 0; i < count; ++i)
    payload += "<Msg Command=\"KeepAlive\" Sequence=\"" + std::to_string(i % 16381) + "\"></Msg>\n";
  return payload;
}

std::string MessageOfLength(size_t length) {
  const std::string head = "<Msg Command=\"PostCharge\" Sequence=\"1\"><Data Field=\"Note\" Value=\"";
  const std::string tail = "\" Type=\"String\"/></Msg>";
  return head + std::string(length - head.size() - tail.size(), 'd') + tail;
}

// Calls ReceiveMessages until the stream is used up and nothing is left to
// hand out; returns the number of messages handed out.
size_t DrainStream(BenchHost& host) {
  std::string message;
  size_t messages = 0;
  for (;;) {
    const bool more = !host.Exhausted();
    const int result = ReceiveMessages(host.context, message);
    if (result == 0) ++messages;
    else if (!more) return messages;
  }
}

// With traced false the trace directory does not exist, so every trace
// line fails at its open: the figures are then the framing's own, without
// the file writes that dominate the byte-per-call case.
void Run(benchmark::State& state, const std::string& stream, bool pauses, size_t expected, bool traced) {
  BenchHost host;
  if (!traced) host.DisableTraces();
  for (auto _ : state) {
    ResetConnectionState();
    host.Feed(stream, pauses);
    const size_t messages = DrainStream(host);
    if (messages != expected) state.SkipWithError("wrong number of messages");
    state.PauseTiming();
    host.RemoveTraces();
    state.ResumeTiming();
  }
  const double bytes = static_cast<double>(stream.size()) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["time_per_byte"] =
      benchmark::Counter(bytes, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// (a) 10^5 KeepAlive messages in one frame, no pause.
void BM_Receive_KeepAlivesInOneFrame(benchmark::State& state) {
  Run(state, Frame(KeepAlives(100000)), false, 100000, state.range(0) != 0);
}
BENCHMARK(BM_Receive_KeepAlivesInOneFrame)->ArgName("traced")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// (b), (c) one message of the given size, one byte per call.
void BM_Receive_OneMessageBytePerCall(benchmark::State& state) {
  Run(state, Frame(MessageOfLength(static_cast<size_t>(state.range(0))) + "\n"), true, 1, state.range(1) != 0);
}
BENCHMARK(BM_Receive_OneMessageBytePerCall)
    ->ArgNames({"bytes", "traced"})
    ->ArgsProduct({{64 << 10, 512 << 10}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace kelvaro::bench
