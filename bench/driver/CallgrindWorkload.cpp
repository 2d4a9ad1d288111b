// A fixed amount of the driver benchmark's work, for counting instructions
// under callgrind, where timings mean nothing but instruction counts are
// the same on every run of a noisy machine.  Only MeasuredPart is counted
// (callgrind.sh collects it alone), so the process start, the set-up and,
// for the floor, the Run that produced its lines stay out of the figure.
//
//   driver_callgrind run|untraced|floor MESSAGES
//
//   run       MESSAGES call records through Run, the trace on tmpfs
//   untraced  the same with the trace directory missing
//   floor     the trace lines of "run" written with the bare system calls
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "BenchSetup.h"
#include "PostChargeRing.h"
#include "RunBenchHost.h"
#include "TraceFloor.h"

namespace kelvaro::bench {
namespace {

template <typename Work>
__attribute__((noinline)) bool MeasuredPart(Work work) {
  return work();
}

int Main(const char* mode, size_t messages) {
  RunBenchHost host(PostChargeRing(kRingMessages), TmpfsParent());
  bool ok = false;
  if (std::strcmp(mode, "run") == 0) {
    ok = MeasuredPart([&] { return host.RunMessages(messages); });
  } else if (std::strcmp(mode, "untraced") == 0) {
    host.DisableTraces();
    ok = MeasuredPart([&] { return host.RunMessages(messages); });
  } else if (std::strcmp(mode, "floor") == 0) {
    ok = host.RunMessages(messages);
    const std::string traceFile = TraceFileIn(host.TraceDirectory());
    const TraceFloor floor(ReadTraceLines(traceFile));
    host.RemoveTraces();
    ok = ok && floor.Lines() > 0 && MeasuredPart([&] { return floor.Write(traceFile); });
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode);
    return 2;
  }
  if (!ok) {
    std::fprintf(stderr, "the workload failed\n");
    return 1;
  }
  std::printf("%s: %zu messages\n", mode, messages);
  return 0;
}

}  // namespace
}  // namespace kelvaro::bench

int main(int argc, char** argv) {
  if (argc != 3 || std::atol(argv[2]) <= 0) {
    std::fprintf(stderr, "usage: %s run|untraced|floor MESSAGES\n", argv[0]);
    return 2;
  }
  return kelvaro::bench::Main(argv[1], static_cast<size_t>(std::atol(argv[2])));
}
