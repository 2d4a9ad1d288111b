// A seeded generator of soak traffic, pass by pass, and the ledger of what
// that traffic must make the driver do.
//
// Each SoakPass is what the host does in one pass of Run's loop: the
// PollLink answer, the simulated time at which it is asked, at most one
// front-office request with the exchange's way of answering it, and the
// bytes the exchange sends (those read while the command waits, and those
// the loop reads).  While it writes a pass the generator works out from the
// protocol's rules, never from the driver's code, what the host must see:
// replies, call records, statuses, finished requests, gap warnings, link
// texts, and the passes in which the 121 s silence step must come.
//
// Time: PollLink sets the host's clock to the pass's startMs; every other
// callback moves it on by 1 ms, and while a command waits with nothing to
// read each ReadByte moves it by kWaitStepMs.  The generator bounds how
// far a pass can move the clock, and places the passes so that no silence
// decision falls within that bound of the 121 s line: the decision is then
// exact whatever the driver's number of callbacks per message.
#pragma once

#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "kelvaro/kelvaro.h"
#include "support/SoakTally.h"

namespace kelvaro::testing {

constexpr uint32_t kWaitStepMs = 500;  // one empty ReadByte while a command waits

// How the exchange answers a command that reached it.
enum class SoakAnswer {
  Confirm,        // Acknowledgement with Success "True"
  Refuse,         // Success "False" with an error code and text
  OtherSequence,  // an Acknowledgement of some other number
  Silent,         // nothing (never, or late: after the wait gave up)
  LinkFails,      // ReadByte reports the link gone until the wait gives up
};

struct SoakRequest {
  int32_t id = 0;  // the host keeps it in hostInt88
  std::string code;
  std::string room;
  DateTime wakeUpDate{0.0, DateTimeValid};
  DateTime wakeUpTime{0.0, DateTimeValid};
  std::string moment;  // the wake-up moment the host must be told of ("invalid" when none)
};

struct SoakPass {
  int poll = 0;         // PollLink answer (2: up, but the loss stays reported)
  int64_t startMs = 0;  // simulated ms since the start of Run at PollLink
  bool hasRequest = false;
  SoakRequest request;
  int sendResult = 0;  // SendData's answer to the command
  SoakAnswer answer = SoakAnswer::Confirm;
  std::string confirmText;           // the Success value of a confirmation ("True", "TRUE", ...)
  bool answerPadded = false;         // the answer writes its Sequence with leading zeros
  std::string waitBytes;             // read while the command waits, before its answer
  std::string loopBytes;             // read by the loop (after FinishRequest when there is a request)
  bool linkFailsAfterBytes = false;  // ReadByte answers -99 once loopBytes are out
};

struct SoakPlan {
  uint64_t seed = 1;
  int64_t messages = 20000;  // inbound messages sent whole
  int64_t requests = 2000;   // front-office requests delivered
};

// Figures about the traffic itself (for reports).
struct SoakTrafficStats {
  int64_t passes = 0;
  int64_t messages = 0;       // inbound message texts sent whole (the exchange's acks included)
  int64_t cutMessages = 0;    // message texts cut off by a link drop
  int64_t garbageFrames = 0;  // frames without any message text
  int64_t requests = 0;
  int64_t drops = 0;
  int64_t bytes = 0;
  int64_t simulatedMs = 0;
};

class SoakTraffic {
 public:
  explicit SoakTraffic(const SoakPlan& plan);

  // The next pass; false once the traffic is over (the last pass given
  // was a link loss, after which the host asks Run to stop).
  bool Next(SoakPass& pass);
  // True once the pass last given is the last one.
  bool Done() const { return finished_ && ready_.empty(); }

  const SoakTally& Expected() const { return expected_; }
  const SoakTrafficStats& Stats() const { return stats_; }

  // The ack frame the exchange sends for a command numbered sequence.
  static std::string AnswerFrame(const SoakPass& pass, int32_t sequence);

 private:
  // One message the exchange sends and what the driver must do with it.
  struct Inbound {
    std::string text;
    int32_t sequence = 0;  // as the driver reads it
    struct Reply {
      int32_t sequence;
      bool success;
      std::string text;
    };
    std::vector<Reply> replies;
    std::string callRecord;            // digest item, "" when none is posted
    std::string roomStatus;            // digest item, "" when none
    std::vector<std::string> wakeUps;  // digest items
    int events = 0;                    // events its handler logs
  };

  void Generate();
  void Emit(SoakPass& pass, const std::vector<Inbound>& nested, const std::vector<Inbound>& loop,
            uint64_t extraBound = 0);
  void Handle(const Inbound& message);
  void Packet();
  void ConnectionReset();

  Inbound MakeMessage(bool inWait);
  Inbound MakeCallRecord();
  Inbound MakeRoomStatus();
  Inbound MakeWakeUpStatus();
  Inbound MakeKeepAlive();
  Inbound MakeUnknown();
  Inbound MakeGarbageMessage();
  Inbound MakeStrayAcknowledgement(int32_t sequence);
  std::string MessageHead(const char* command, int32_t* sequence);
  std::string Data(const std::string& name, const std::string& value) const;
  std::string End() const;
  SoakRequest MakeRequest();
  void LinkUp(int64_t gap);
  void LinkDown(int passes);
  std::string Frame(const std::string& payload);
  std::string GarbageFrame();
  std::string Noise();

  void NormalPass();
  void RequestPass(bool plain, const Inbound* queued = nullptr);
  void QuietStretch();
  void WaitOnlyStretch();
  void Drop();

  int Roll() { return static_cast<int>(random_() % 1000); }  // 0..999
  int Pick(int n) { return static_cast<int>(random_() % static_cast<uint64_t>(n)); }

  SoakPlan plan_;
  std::mt19937_64 random_;
  SoakTally expected_;
  SoakTrafficStats stats_;
  std::deque<SoakPass> ready_;
  bool finished_ = false;

  // The model of the driver's state, kept by the rules.
  bool linkLost_ = false;
  int32_t commandCounter_ = 0;  // next number the driver gives a command
  int32_t lastInbound_ = -1;    // the driver's last inbound number
  int64_t activityLo_ = 0;      // the driver's last-activity reading lies in [lo, hi]
  int64_t activityHi_ = 0;
  int64_t clockEnd_ = 0;    // the latest the clock can be at the end of the last pass
  int64_t passNumber_ = 0;  // PollLink calls so far

  // The exchange's side.
  enum class Style { Plain, SingleQuotes, ValueFirst, Spaced, Indented };
  Style style_ = Style::Plain;    // how the message being written is laid out
  int32_t exchangeSequence_ = 0;  // its counter, wraps after kExchangeLast
  int64_t bytesSinceLinkUp_ = 0;
  int64_t dropAfterBytes_ = 0;
  int32_t nextRequestId_ = 0;
  int32_t lastSent_ = 0;
  bool sentAny_ = false;
  bool needReconnect_ = false;  // the driver gave the connection up
  int32_t lateAnswer_ = -1;     // a late acknowledgement to deliver after the reconnection
};

}  // namespace kelvaro::testing
