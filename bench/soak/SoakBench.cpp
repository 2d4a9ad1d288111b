// The soak at full size through Run: 10^6 inbound messages and 10^5
// front-office requests by default (the traffic of the soak test, scaled),
// the clock at full speed, the trace written to a temporary directory
// (/dev/shm when there is one) and removed as the run goes.  The run fails
// unless every message and request is accounted for exactly.  Reported:
// wall time, messages per second, the trace's size, and the resident
// memory (VmRSS) at the first pass, when half the messages are out, and at
// the last pass; flat means the end is within a small margin of the
// middle.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "connection/ConnectionState.h"
#include "support/SoakHost.h"
#include "support/SoakTraffic.h"

namespace {

using namespace kelvaro::testing;

// VmRSS of this process in KiB, 0 when unknown.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// The traffic of one benchmark: the arguments are messages and requests.
SoakPlan PlanOf(const benchmark::State& state) {
  SoakPlan plan;
  plan.seed = 20080314;
  plan.messages = state.range(0);
  plan.requests = state.range(1);
  return plan;
}

void BM_Soak(benchmark::State& state) {
  const SoakPlan plan = PlanOf(state);
  for (auto _ : state) {
    kelvaro::ResetConnectionState();
    SoakTraffic traffic(plan);
    // Five days before the clock reading wraps: it wraps during the run.
    SoakHost host(traffic, 0xFFFFFFFFu - 5u * 86400000u);
    long rssStart = 0, rssMiddle = 0, rssEnd = 0;
    host.onPass = [&](int64_t pass) {
      if (pass == 1) rssStart = ResidentKiB();
      if (rssMiddle == 0 && traffic.Stats().messages >= plan.messages / 2) rssMiddle = ResidentKiB();
      if (traffic.Done()) rssEnd = ResidentKiB();
    };

    const int result = ::Run(&host.context);
    const uint64_t traceBytes = host.CollectTraces();

    const std::string differences = TallyDifferences(traffic.Expected(), host.Observed()) + host.Anomalies();
    if (result != 0 || !differences.empty()) {
      state.SkipWithError(("accounting differs:\n" + differences).c_str());
      break;
    }
    // Flat: the end within a small margin of the middle.
    if (rssEnd > rssMiddle + std::max(1024L, rssMiddle / 20)) {
      state.SkipWithError(("resident memory grew from " + std::to_string(rssMiddle) + " KiB to " +
                           std::to_string(rssEnd) + " KiB")
                              .c_str());
      break;
    }
    const SoakTrafficStats& stats = traffic.Stats();
    const SoakTally& expected = traffic.Expected();
    state.counters["messages"] = static_cast<double>(stats.messages);
    state.counters["requests"] = static_cast<double>(stats.requests);
    state.counters["msgs_per_s"] =
        benchmark::Counter(static_cast<double>(stats.messages), benchmark::Counter::kIsRate);
    state.counters["passes"] = static_cast<double>(stats.passes);
    state.counters["drops"] = static_cast<double>(stats.drops);
    state.counters["call_records"] = static_cast<double>(expected.callRecords.items);
    state.counters["silence_steps"] = static_cast<double>(expected.silenceSteps.items);
    state.counters["timeouts"] = static_cast<double>(expected.responseTimeouts);
    state.counters["sim_days"] = static_cast<double>(stats.simulatedMs) / 86400000.0;
    state.counters["trace_MB"] = static_cast<double>(traceBytes) / 1e6;
    state.counters["rss_start_KiB"] = static_cast<double>(rssStart);
    state.counters["rss_mid_KiB"] = static_cast<double>(rssMiddle);
    state.counters["rss_end_KiB"] = static_cast<double>(rssEnd);
  }
}

// The traffic alone, generated and checked without the driver: the part
// of BM_Soak's time that is the host's own.
void BM_SoakTrafficOnly(benchmark::State& state) {
  const SoakPlan plan = PlanOf(state);
  for (auto _ : state) {
    SoakTraffic traffic(plan);
    SoakPass pass;
    size_t bytes = 0;
    while (traffic.Next(pass)) bytes += pass.waitBytes.size() + pass.loopBytes.size();
    benchmark::DoNotOptimize(bytes);
    state.counters["messages"] = static_cast<double>(traffic.Stats().messages);
  }
}

// messages, requests: the full size, and the test's size for a quick look.
BENCHMARK(BM_Soak)
    ->Args({1000000, 100000})
    ->Args({20000, 2000})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_SoakTrafficOnly)
    ->Args({1000000, 100000})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
