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
#include <thread>

#include "support/FakeHost.h"

namespace kelvaro {
namespace {

using namespace kelvaro::testing;

struct CancelledRun {
  FakeHost* host;
  std::atomic<bool> reading{false};
  std::atomic<bool> giveUp{false};
};

void* RunThread(void* arg) {
  ::Run(&static_cast<CancelledRun*>(arg)->host->context);
  return nullptr;
}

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

TEST(ExceptionBoundary, APthreadCancelInsideASleepingReadByteEndsTheThread) {
  // AddressSanitizer reports a stack overflow of its own making while a
  // cancellation unwinds (google/sanitizers#1399); the plain and 32-bit
  // builds run this.
  if (kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer cannot follow a cancellation's unwinding";
  FakeHost host;
  CancelledRun state{&host};
  host.pollResults = {1};
  host.emptyReadStepMs = 0;
  host.stopWhen = [&state](int) { return state.giveUp.load(); };
  // A host whose ReadByte waits a little for a byte: usleep is a
  // cancellation point.
  host.onReadByte = [&state] {
    state.reading = true;
    ::usleep(1000);
  };
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, RunThread, &state), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!state.reading && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(state.reading);
  pthread_cancel(thread);

  void* result = nullptr;
  timespec until{};
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += 10;
  if (pthread_timedjoin_np(thread, &result, &until) != 0) {
    ADD_FAILURE() << "the thread did not end on the cancellation";
    state.giveUp = true;
    pthread_join(thread, &result);
  }
  EXPECT_EQ(result, PTHREAD_CANCELED);
}

}  // namespace
}  // namespace kelvaro
