// The driver's exception boundary.  The host is C and cannot take a C++
// exception, so whatever a step throws (std::bad_alloc from a string, or a
// host callback that throws) is caught where the step began, logged for the
// front office, and the caller carries on as its step says.
//
// Steps are cut small on purpose: each report the driver makes (a link
// lost, a connection, a response timeout, a request's outcome) guards every
// callback of its own, so that one callback that throws costs only that
// call and the report is still complete.  A thread's forced unwinding is
// not caught (platform/ForcedUnwind.h says where and why).
#pragma once

#include <exception>

#include "kelvaro/kelvaro.h"
#include "platform/ForcedUnwind.h"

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
  } catch (const std::exception& error) {
    LogInternalError(context, error.what());
  } catch (...) {
    platform::RethrowForcedUnwind();
    LogInternalError(context, nullptr);
  }
  return false;
}

// The host's StopRequested.  One that throws has not asked for a stop,
// wherever it is asked: the loop, a request just fetched and a command's
// wait all go on as after a zero.
bool StopAsked(const HostContext& context);

}  // namespace kelvaro
