// A host may end the driver's thread with pthread_cancel while the driver
// waits in a callback.  The cancellation unwinds the stack like an
// exception, and the driver's exception boundary must let it go through:
// caught, the thread would not end and the C library would abort the
// process ("exception not rethrown").

#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/FakeHost.h"

namespace kelvaro {
namespace {

using namespace kelvaro::testing;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// AddressSanitizer reports a stack overflow of its own making while a
// cancellation unwinds (google/sanitizers#1399); the plain and 32-bit
// builds run these.
#define SKIP_UNDER_ADDRESS_SANITIZER() \
  if (kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer cannot follow a cancellation's unwinding"

struct CancelledRun {
  FakeHost* host;
  std::atomic<bool> reading{false};
  std::atomic<bool> giveUp{false};
};

void* RunThread(void* arg) {
  ::Run(&static_cast<CancelledRun*>(arg)->host->context);
  return nullptr;
}

// What the thread function gave, once the thread ended; a thread that does
// not end within 10 s fails the test and is stopped.
void* Join(pthread_t thread, CancelledRun& state) {
  void* result = nullptr;
  timespec until{};
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += 10;
  if (pthread_timedjoin_np(thread, &result, &until) != 0) {
    ADD_FAILURE() << "the thread did not end on the cancellation";
    state.giveUp = true;
    pthread_join(thread, &result);
  }
  return result;
}

int OpenDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// A host whose ReadByte waits a little for a byte: usleep is a cancellation
// point.
void SleepingReadByte(FakeHost& host, CancelledRun& state) {
  host.pollResults = {1};
  host.emptyReadStepMs = 0;
  host.stopWhen = [&state](int) { return state.giveUp.load(); };
  host.onReadByte = [&state] {
    state.reading = true;
    ::usleep(1000);
  };
}

TEST(ExceptionBoundary, APthreadCancelInsideASleepingReadByteEndsTheThread) {
  SKIP_UNDER_ADDRESS_SANITIZER();
  FakeHost host;
  CancelledRun state{&host};
  SleepingReadByte(host, state);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, RunThread, &state), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!state.reading && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(state.reading);
  pthread_cancel(thread);
  EXPECT_EQ(Join(thread, state), PTHREAD_CANCELED);
}

TEST(ExceptionBoundary, ACancellationAsATraceLineGoesOutWaitsUntilTheFileIsClosed) {
  SKIP_UNDER_ADDRESS_SANITIZER();
  FakeHost host;
  CancelledRun state{&host};
  SleepingReadByte(host, state);
  // The cancellation is asked for as the link comes up, just before the
  // connection's trace line is written: it must come only after the line
  // is whole and the file closed, in the first ReadByte.
  host.onPoll = [](int poll) {
    if (poll == 1) pthread_cancel(pthread_self());
  };
  const int descriptors = OpenDescriptors();
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, RunThread, &state), 0);
  EXPECT_EQ(Join(thread, state), PTHREAD_CANCELED);
  EXPECT_NE(host.ReadTrace().find(" Komunikacija je uspostavljena\r\n"), std::string::npos) << "the line is whole";
  EXPECT_EQ(OpenDescriptors(), descriptors) << "the trace file was left open";
}

}  // namespace
}  // namespace kelvaro
