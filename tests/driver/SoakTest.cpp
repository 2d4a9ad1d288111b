// A soak through Run at moderate size: tens of thousands of mixed inbound
// messages (call records that pass and fail their checks, statuses,
// keep-alives, unknown commands, garbage, split and doubled frames, gaps,
// repeats and wraps of the numbering) and thousands of front-office
// requests answered in every way the exchange can, with link drops every
// few thousand bytes and quiet stretches.  The clock runs at full speed.
// Every call record, reply, status, finished request, gap warning, link
// text and silence step is accounted for against the traffic's ledger.
// The full size runs as a benchmark (bench/soak).

#include <gtest/gtest.h>

#include "support/FakeHost.h"
#include "support/SoakHost.h"
#include "support/SoakTraffic.h"
#include "support/Transcript.h"

namespace kelvaro {
namespace {

using namespace kelvaro::testing;

struct SoakCase {
  uint64_t seed;
  uint32_t clockOrigin;  // near 2^32, the clock reading wraps during the run
};

TEST(Soak, EveryMessageAndRequestIsAccountedFor) {
  const SoakCase cases[] = {
      {20080314, 0xFFFFFFFFu - 3600000u},
      {7, 1000},
  };
  // What the driver did, as counts and digests, for the comparison across
  // platforms.
  std::string transcript;
  for (const SoakCase& c : cases) {
    SCOPED_TRACE("seed " + std::to_string(c.seed));
    ResetDriverGlobals();
    const long strings = HostStringLiveCount();
    SoakPlan plan;
    plan.seed = c.seed;
    plan.messages = 20000;
    plan.requests = 2000;
    SoakTraffic traffic(plan);
    SoakHost host(traffic, c.clockOrigin);

    EXPECT_EQ(::Run(&host.context), 0);
    const uint64_t traceBytes = host.CollectTraces();

    EXPECT_EQ(TallyDifferences(traffic.Expected(), host.Observed()), "");
    EXPECT_EQ(host.Anomalies(), "");
    EXPECT_EQ(HostStringLiveCount(), strings) << "strings the driver did not release";
    EXPECT_GT(traceBytes, 0u);
    transcript += "seed " + std::to_string(c.seed) + ", " + std::to_string(traceBytes) + " trace bytes\n";
    for (const SoakTally::Entry& entry : host.Observed().Entries())
      transcript += std::string(entry.name) + " " + std::to_string(entry.count) + " " + std::to_string(entry.digest) + "\n";

    // The traffic reached what it is meant to exercise.
    const SoakTally& expected = traffic.Expected();
    const SoakTrafficStats& stats = traffic.Stats();
    EXPECT_GE(stats.messages, plan.messages);
    EXPECT_GE(stats.requests, plan.requests);
    EXPECT_GT(stats.cutMessages, 0);
    EXPECT_GT(expected.callRecords.items, 0u);
    EXPECT_GT(expected.refusals, 0u);
    EXPECT_GT(expected.requestErrors.items, 0u);
    EXPECT_GT(expected.gapWarnings.items, 0u);
    EXPECT_GT(expected.silenceSteps.items, 1u);
    EXPECT_GT(expected.responseTimeouts, 0u);
    EXPECT_GT(expected.reconnections, 0u);
  }
  CheckTranscript("soak.transcript", transcript);
}

}  // namespace
}  // namespace kelvaro
