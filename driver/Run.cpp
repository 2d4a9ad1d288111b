// Run: the driver's entry point and its link supervision loop.
//
// One pass: poll the link; report a loss once, or a (re)connection with a
// fresh connection state; while the link is up, carry at most one host
// request to the exchange and take in at most one message from it; and after
// 121 s of silence tell the host the link is up again, which lets a host
// that watches SetLinkState see that the driver is alive.

#include <algorithm>
#include <iterator>
#include <string>

#include "connection/ConnectionState.h"
#include "connection/EventLog.h"
#include "connection/Trace.h"
#include "connection/ExceptionBoundary.h"
#include "driver/HostRequests.h"
#include "kelvaro/kelvaro.h"
#include "platform/DateTimeValue.h"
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
  // and terminated at byte 255 whatever the host wrote, also when it threw.
  std::fill(std::begin(connection.userNameBuffer), std::end(connection.userNameBuffer), '\0');
  std::fill(std::begin(connection.passwordBuffer), std::end(connection.passwordBuffer), '\0');
  Guarded(context, [&] { context.GetUserName(context.hostHandle, connection.userNameBuffer, 255); });
  connection.userNameBuffer[255] = '\0';
  Guarded(context, [&] { context.GetPassword(context.hostHandle, connection.passwordBuffer, 255); });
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
  // Each report below changes the driver's own state before it tells the
  // host, and guards every callback of its own: one that throws costs that
  // call alone, so the host still hears the whole report, and the next pass
  // neither reports the same event again nor works with a connection that
  // should have been forgotten.  (The event log's helper guards itself.)

  void SetLinkState(int state) {
    Guarded(context_, [&] { context_.SetLinkState(context_.hostHandle, state); });
  }
  void CloseLink() {
    Guarded(context_, [&] { context_.CloseLink(context_.hostHandle); });
  }
  void Trace(const char* text) {
    Guarded(context_, [&] { WriteTrace(context_, TracePlain, text); });
  }

  void ReportLoss() {
    // Every pass while down: the first command after recovery carries 0.
    connection.sequenceCounter = 0;
    if (linkLost_) return;
    linkLost_ = true;
    CloseLink();
    Trace("Detektiran je prekid komunikacije");
    LogEventNow(context_, "Prekinuta je veza sa telefonskom centralom");
    SetLinkState(kLinkStateDown);
  }

  void ReportConnection() {
    const bool again = linkLost_;
    linkLost_ = false;
    connection.lastActivityTime = platform::ClockMs();
    ResetConnectionState();
    Trace(again ? "Komunikacija je ponovo uspostavljena" : "Komunikacija je uspostavljena");
    LogEventNow(context_, again ? "Ponovo je uspostavljena veza sa telefonskom centralom"
                                : "Uspostavljena veza sa telefonskom centralom");
    SetLinkState(kLinkStateUp);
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
      SetLinkState(kLinkStateUp);
      connection.lastActivityTime = platform::ClockMs();
    }
  }

  void DeclareResponseTimeout() {
    ResetConnectionState();
    linkLost_ = false;
    LogEventNow(context_, "Istek vremena za odgovor: Telefonska Centrala se ne odaziva");
    SetLinkState(kLinkStateDown);
    CloseLink();
    Trace("Timeout: Komunikacija je prekinuta");
  }

  const HostContext& context_;
  bool linkLost_ = false;  // a loss was reported and no poll has said 0 or 1 since
  std::string received_;   // the message text ReceiveMessages hands out
};

}  // namespace
}  // namespace kelvaro

extern "C" KELVARO_API int KELVARO_CALL Run(HostContext* context) {
  using namespace kelvaro;
  if (context == nullptr) return 0;
  const HostContext& host = *context;

  // Every step runs inside the exception boundary: what escapes one is
  // logged and the next step follows, so nothing is ever thrown to the host.
  connection.lastActivityTime = platform::ClockMs();
  FetchCredentials(host);
  Guarded(host, [&] { WriteTrace(host, TracePlain, "Pokretanje komunikacije"); });
  if (StopAsked(host)) return 0;

  LinkSupervisor supervisor(host);
  do {
    Guarded(host, [&] { supervisor.Pass(); });
  } while (!StopAsked(host));
  return 0;
}
