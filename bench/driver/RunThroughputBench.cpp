// Inbound PostCharge messages per second through Run, the whole loop: the
// link poll, ReadByte byte by byte, framing, parsing, dispatch, the
// acknowledgement on SendData, the trace lines, LogEvent and PostCallRecord.
// The trace goes to tmpfs, and the same iteration writes the same trace
// lines again with nothing but the system calls they need (TraceFloor):
// driver_per_floor is how many times that floor the whole driver costs.
//
//   taskset -c 7 build-bench/bin/driver_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// Last measured on the development machine (medians of 5): 41,700 to
// 43,100 messages/s against a floor of 58,400 to 61,100, driver_per_floor
// 1.41 to 1.43 (it had been 1.64 to 1.69); the figures before and after
// each change, and where the rest goes, are in bench/README.md.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <string>

#include "BenchSetup.h"
#include "PostChargeRing.h"
#include "RunBenchHost.h"
#include "TraceFloor.h"

namespace kelvaro::bench {
namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

bool PostedEverything(const RunBenchHost& host, size_t runs) {
  const double expected = PostChargeRingTotal(kRingMessages) * static_cast<double>(runs * kMessagesPerRun / kRingMessages);
  return host.posted == runs * kMessagesPerRun && std::fabs(host.chargeTotal - expected) < 1e-6 * expected;
}

void BM_PostChargeThroughRun(benchmark::State& state) {
  RunBenchHost host(PostChargeRing(kRingMessages), TmpfsParent());
  // A first Run shows which lines the driver writes for one batch.
  if (!host.RunMessages(kMessagesPerRun)) return state.SkipWithError("the driver posted too few records");
  const std::string traceFile = TraceFileIn(host.TraceDirectory());
  const TraceFloor floor(ReadTraceLines(traceFile));
  if (floor.Lines() == 0) return state.SkipWithError("the driver wrote no trace");
  host.RemoveTraces();

  size_t runs = 1;
  double driverSeconds = 0, floorSeconds = 0;
  for (auto _ : state) {
    const Clock::time_point runStart = Clock::now();
    host.RunMessages(kMessagesPerRun);
    const Clock::time_point runEnd = Clock::now();
    host.RemoveTraces();
    const Clock::time_point floorStart = Clock::now();
    const bool written = floor.Write(traceFile);
    const Clock::time_point floorEnd = Clock::now();
    host.RemoveTraces();
    if (!written) return state.SkipWithError("a trace line could not be written");
    ++runs;
    driverSeconds += Seconds(runStart, runEnd);
    floorSeconds += Seconds(floorStart, floorEnd);
    state.SetIterationTime(Seconds(runStart, runEnd));
  }
  if (!PostedEverything(host, runs)) return state.SkipWithError("wrong call records posted");

  const double messages = static_cast<double>(state.iterations() * kMessagesPerRun);
  state.counters["msgs_per_s"] = messages / driverSeconds;
  state.counters["floor_msgs_per_s"] = messages / floorSeconds;
  state.counters["driver_per_floor"] = driverSeconds / floorSeconds;
  state.counters["lines_per_msg"] = static_cast<double>(floor.Lines()) / kMessagesPerRun;
}
BENCHMARK(BM_PostChargeThroughRun)->Unit(benchmark::kMillisecond)->UseManualTime();

// The same loop with the trace directory missing: every trace line fails at
// its open and is reported to LogEvent instead.  What is left is the
// driver's own work, plus one failing open per line.
void BM_PostChargeThroughRunWithoutTrace(benchmark::State& state) {
  RunBenchHost host(PostChargeRing(kRingMessages), TmpfsParent());
  host.DisableTraces();
  size_t runs = 0;
  for (auto _ : state) {
    host.RunMessages(kMessagesPerRun);
    ++runs;
  }
  if (!PostedEverything(host, runs)) return state.SkipWithError("wrong call records posted");
  state.counters["msgs_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kMessagesPerRun), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PostChargeThroughRunWithoutTrace)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kelvaro::bench
