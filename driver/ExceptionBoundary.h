// The driver's exception boundary.  The host is C and cannot take a C++
// exception, so whatever a step throws (std::bad_alloc from a string, or a
// host callback that throws) is caught where the step began, logged for the
// front office, and the caller carries on as its step says.
//
// A thread cancellation is not caught: pthread_cancel while a callback waits
// (a ReadByte that sleeps) unwinds the stack as an exception that must run
// to its end, or the thread would not end and the C library would abort the
// process.
#pragma once

#include <exception>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "kelvaro/kelvaro.h"

namespace kelvaro {

// Logs "Interna greška upravljačkog programa" with what, when given.  A
// LogEvent that throws in turn is ignored: there is nowhere left to report.
void LogInternalError(const HostContext& context, const char* what);

// Runs step; true when it returned, false when an exception left it (then
// logged).
template <typename Step>
bool Guarded(const HostContext& context, Step&& step) {
  try {
    step();
    return true;
#if defined(__GLIBCXX__)
  } catch (const abi::__forced_unwind&) {
    throw;
#endif
  } catch (const std::exception& error) {
    LogInternalError(context, error.what());
  } catch (...) {
    LogInternalError(context, nullptr);
  }
  return false;
}

}  // namespace kelvaro
