// What a catch-all must let through: the unwinding of a thread that is
// being ended.  The driver catches whatever a step throws (a host callback
// written in C++, or std::bad_alloc) so that nothing reaches its C host;
// but where ending a thread unwinds its stack like an exception, that
// unwinding has to run to the end, and whether a `catch (...)` sees it, and
// what may be done with it there, depends on the C++ runtime:
//
// - libstdc++ on glibc (GCC, and clang built against libstdc++):
//   pthread_cancel and pthread_exit unwind with abi::__forced_unwind, which
//   `catch (...)` does catch.  Rethrown, the thread ends as it should;
//   swallowed, glibc aborts the process ("FATAL: exception not rethrown").
//   RethrowForcedUnwind below rethrows it (tests/driver/CancellationTest).
// - libc++ on Linux: there is no __forced_unwind type.  `catch (...)` takes
//   the cancellation as a foreign exception (abi::__cxa_current_exception_type
//   gives null for it), and nothing in the handler can pass it on: swallowed,
//   glibc aborts as above; rethrown, libc++abi raises it afresh as an
//   ordinary exception, the search finds no handler and std::terminate ends
//   the process (libc++ 14 on Debian 12, with its unwinder swapped for
//   libgcc's; with Debian's own pairing the process already dies in the
//   personality routine, since glibc cancels through libgcc_s while libc++abi
//   reads the frames with LLVM's libunwind).  A host built on libc++ must
//   end Run through StopRequested, never by cancelling its thread.
// - mingw-w64 (libstdc++ with winpthreads, both of this project's Windows
//   builds): __GLIBCXX__ is defined and the type exists, so the clause
//   below compiles, but winpthreads ends a cancelled thread without
//   unwinding it at all: no catch is entered and no destructor runs (seen
//   under wine, 32- and 64-bit), so strings of a request in flight are not
//   released.  Nothing here can change that; a Windows host ends Run
//   through StopRequested.
// - MSVC: there is no thread cancellation that unwinds (TerminateThread
//   runs nothing on the thread), and with /EHsc `catch (...)` sees only C++
//   exceptions.  With /EHa it would also swallow structured exceptions such
//   as an access violation, which the driver must not be built with.
#pragma once

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace kelvaro::platform {

// Called first inside a `catch (...)`: rethrows the exception being handled
// when it is a thread's forced unwinding, and returns otherwise.  The
// exception is classified by rethrowing it inside the handler, the only
// way standard C++ can ask a `catch (...)` what it caught; that costs a
// second throw on a path that is already an error.
inline void RethrowForcedUnwind() {
#if defined(__GLIBCXX__)
  try {
    throw;
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
#endif
}

}  // namespace kelvaro::platform
