#include "RunBenchHost.h"

#include <cstring>

namespace kelvaro::bench {
namespace {

// A configured hotel has both: the password then goes masked to the trace.
constexpr char kUserName[] = "recepcija";
constexpr char kPassword[] = "tajna";

}  // namespace

RunBenchHost::RunBenchHost(std::string ring, const std::string& parent)
    : BenchHost(parent), ring_(std::move(ring)) {
  context.GetUserName = &RunBenchHost::GetUserName;
  context.GetPassword = &RunBenchHost::GetPassword;
  context.FetchRequest = &RunBenchHost::FetchRequest;
  context.ReadByte = &RunBenchHost::ReadByte;
  context.SendData = &RunBenchHost::SendData;
  context.StopRequested = &RunBenchHost::StopRequested;
  context.PostCallRecord = &RunBenchHost::PostCallRecord;
  context.PollLink = &RunBenchHost::PollLink;
  context.CloseLink = &RunBenchHost::Ignore;
  context.SetLinkState = &RunBenchHost::IgnoreLinkState;
  // Never called on this host's paths (no request is queued, only call
  // records arrive), but a host leaves no slot empty.
  context.GetGuestRecord = [](void*, HostString, GuestRecord*) { return 0; };
  context.FinishRequest = [](void*, HostRequest*) { return 0; };
  context.ReportRequestError = [](void*, const char*, HostRequest*) { return 0; };
  context.PostRoomStatus = [](void*, const char*, const DateTime*, const DateTime*, const char*, const char*,
                              const char*) { return 0; };
  context.PostWakeUpStatus = [](void*, const char*, const DateTime*, const DateTime*, const char*,
                                const DateTime*, const char*) { return 0; };
}

bool RunBenchHost::RunMessages(size_t messages) {
  next_ = 0;
  linkReported_ = false;
  const size_t before = posted;
  stopAfter_ = posted + messages;
  ::Run(&context);
  return posted - before == messages;
}

int RunBenchHost::GetUserName(void*, char* buffer, int size) {
  std::strncpy(buffer, kUserName, static_cast<size_t>(size));
  return 0;
}

int RunBenchHost::GetPassword(void*, char* buffer, int size) {
  std::strncpy(buffer, kPassword, static_cast<size_t>(size));
  return 0;
}

int RunBenchHost::FetchRequest(void*, HostRequest*) { return 1; }

int RunBenchHost::ReadByte(void* handle, unsigned char* out) {
  RunBenchHost& host = Of(handle);
  if (host.next_ == host.ring_.size()) host.next_ = 0;
  *out = static_cast<unsigned char>(host.ring_[host.next_++]);
  return 0;
}

int RunBenchHost::SendData(void* handle, const char*, int length) {
  RunBenchHost& host = Of(handle);
  ++host.sends;
  host.bytesSent += static_cast<size_t>(length);
  return 0;
}

// Asked inside the request service too, before the pass receives its
// message: the count reaches the target only after the pass's post, so the
// stop is always seen at the end of a pass and never as a stop in the
// middle of one (which would run the timeout steps).
int RunBenchHost::StopRequested(void* handle) {
  RunBenchHost& host = Of(handle);
  return host.posted >= host.stopAfter_;
}

int RunBenchHost::PostCallRecord(void* handle, int, const DateTime*, const DateTime*, const DateTime*,
                                 const char*, int, double charge, const char*) {
  RunBenchHost& host = Of(handle);
  ++host.posted;
  host.chargeTotal += charge;
  return 0;
}

int RunBenchHost::PollLink(void* handle) {
  RunBenchHost& host = Of(handle);
  if (host.linkReported_) return 0;
  host.linkReported_ = true;
  return 1;
}

int RunBenchHost::Ignore(void*) { return 0; }

int RunBenchHost::IgnoreLinkState(void*, int) { return 0; }

}  // namespace kelvaro::bench
