// Run: the driver's entry point and its link supervision loop.
//
// One pass: poll the link; report a loss once, or a (re)connection with a
// fresh connection state; while the link is up, carry at most one host
// request to the exchange and take in at most one message from it; and after
// 121 s of silence tell the host the link is up again, which lets a host
// that watches SetLinkState see that the driver is alive.

#include <algorithm>
#include <exception>
#include <iterator>
#include <string>

#include "connection/ConnectionState.h"
#include "connection/EventLog.h"
#include "driver/HostRequests.h"
#include "connection/Trace.h"
#include "kelvaro/kelvaro.h"
#include "platform/DateTimeValue.h"
#include "platform/Format.h"
#include "protocol/inbound/Dispatcher.h"
#include "protocol/inbound/ReceiveMessages.h"

namespace kelvaro {
namespace {

constexpr int kLinkDown = -1;
constexpr int kLinkEstablished = 1;
constexpr int kLinkUnchanged = 0;
constexpr int kLinkStateUp = 0;
constexpr int kLinkStateDown = 1;
constexpr uint32_t kSilenceSeconds = 120;  // more than this many whole seconds is silence

void FetchCredentials(const HostContext& context) {
  // Cleared first so that a host that writes nothing means "no credentials",
  // and terminated at byte 255 whatever the host wrote.
  std::fill(std::begin(connection.userNameBuffer), std::end(connection.userNameBuffer), '\0');
  std::fill(std::begin(connection.passwordBuffer), std::end(connection.passwordBuffer), '\0');
  context.GetUserName(context.hostHandle, connection.userNameBuffer, 255);
  connection.userNameBuffer[255] = '\0';
  context.GetPassword(context.hostHandle, connection.passwordBuffer, 255);
  connection.passwordBuffer[255] = '\0';
}

class LinkSupervisor {
 public:
  explicit LinkSupervisor(const HostContext& context) : context_(context) {}

  void Pass() {
    const int link = context_.PollLink(context_.hostHandle);
    if (link == kLinkDown) {
      ReportLoss();
    } else if (link == kLinkEstablished) {
      ReportConnection();
    } else {
      if (link == kLinkUnchanged) linkLost_ = false;
      ServiceLink();
    }
  }

 private:
  void ReportLoss() {
    if (!linkLost_) {
      context_.CloseLink(context_.hostHandle);
      WriteTrace(context_, TracePlain, "Detektiran je prekid komunikacije");
      LogEventNow(context_, "Prekinuta je veza sa telefonskom centralom");
      context_.SetLinkState(context_.hostHandle, kLinkStateDown);
      linkLost_ = true;
    }
    // Every pass while down: the first command after recovery carries 0.
    connection.sequenceCounter = 0;
  }

  void ReportConnection() {
    const bool again = linkLost_;
    WriteTrace(context_, TracePlain,
               again ? "Komunikacija je ponovo uspostavljena" : "Komunikacija je uspostavljena");
    connection.lastActivityTime = platform::ClockMs();
    ResetConnectionState();
    LogEventNow(context_, again ? "Ponovo je uspostavljena veza sa telefonskom centralom"
                                : "Uspostavljena veza sa telefonskom centralom");
    context_.SetLinkState(context_.hostHandle, kLinkStateUp);
    linkLost_ = false;
  }

  void ServiceLink() {
    const int request = ProcessHostRequests(context_);
    if (request == -1 || request == 1) {
      DeclareResponseTimeout();
      return;
    }
    if (ReceiveMessages(context_, received_) == 0) {
      connection.lastActivityTime = platform::ClockMs();
      ProcessInbound(context_, received_);
    }
    if (platform::ElapsedSeconds(connection.lastActivityTime, platform::ClockMs()) > kSilenceSeconds) {
      context_.SetLinkState(context_.hostHandle, kLinkStateUp);
      connection.lastActivityTime = platform::ClockMs();
    }
  }

  void DeclareResponseTimeout() {
    LogEventNow(context_, "Istek vremena za odgovor: Telefonska Centrala se ne odaziva");
    context_.SetLinkState(context_.hostHandle, kLinkStateDown);
    context_.CloseLink(context_.hostHandle);
    WriteTrace(context_, TracePlain, "Timeout: Komunikacija je prekinuta");
    ResetConnectionState();
    linkLost_ = false;
  }

  const HostContext& context_;
  bool linkLost_ = false;  // a loss was reported and no poll has said 0 or 1 since
  std::string received_;   // the message text ReceiveMessages hands out
};

// A C host cannot take a C++ exception: whatever escapes a step is logged
// and the loop goes on with its next pass.
template <typename Step>
void Guarded(const HostContext& context, Step step) {
  try {
    step();
  } catch (const std::exception& error) {
    try {
      LogEventNow(context, platform::Format("Interna gre\x9A" "ka upravlja\xE8kog programa: %s", error.what()));
    } catch (...) {
    }
  } catch (...) {
    try {
      LogEventNow(context, "Interna gre\x9A" "ka upravlja\xE8kog programa");
    } catch (...) {
    }
  }
}

}  // namespace
}  // namespace kelvaro

extern "C" KELVARO_API int KELVARO_CALL Run(HostContext* context) {
  using namespace kelvaro;
  if (context == nullptr) return 0;
  const HostContext& host = *context;

  connection.lastActivityTime = platform::ClockMs();
  FetchCredentials(host);
  Guarded(host, [&] { WriteTrace(host, TracePlain, "Pokretanje komunikacije"); });
  if (host.StopRequested(host.hostHandle)) return 0;

  LinkSupervisor supervisor(host);
  do {
    Guarded(host, [&] { supervisor.Pass(); });
  } while (!host.StopRequested(host.hostHandle));
  return 0;
}
