// fuzz_requests: front-office requests, valid and not, carried through
// Run's request service to an exchange that answers each command as the
// input says.  Besides the host's checks of fuzz/support/FuzzHost.h, every
// request's outcome is predicted from the answer chosen and compared: the
// command sent, whether the link is given up (response timeout), and a
// wake-up's confirmation or "0001".
//
// The input is read front to back.  Each request takes:
//   code     byte % 16: 0-5 the six codes; 6 ""; 7 "76 "; 8 "7"; 9 "760";
//            10 "6" NUL "4"; 11 one to three bytes from the input;
//            12-15 "64", "65", "76", "66"
//   flags    bits 0-1 the room: "101", bytes from the input, "", or
//            cp1250 letters with XML specials; bits 2-4 all set: a stop
//            is asked right after the fetch; bit 5: the link drops and
//            comes back after this request
//   room     (flags kind 1) a length byte % 12, then the bytes
//   names    for "76"/"77": two strings, each a length byte % 10 and bytes
//   dates    two bytes: the wake-up date's and time's kind (% 16, below),
//            kind 12 followed by eight bytes of a raw double, kind 14 by
//            a status byte
// Each command sent takes two more bytes: the SendData result (< 0xE0 sent,
// < 0xF0 -99, else 1) and the exchange's answer (% 16, see Answer below).
// When the input is used up no further request is delivered and Run is
// asked to stop.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <string>

#include "fuzz/support/FuzzHost.h"

namespace kelvaro::fuzzing {
namespace {

constexpr double kMinOleDate = -657434.0;     // 1 January 100
constexpr double kMaxOleDate = 2958465.99999;  // the end of 31 December 9999

bool Same(const std::string& text, const char* literal) { return std::strcmp(text.c_str(), literal) == 0; }

const char* CommandFor(const std::string& code) {
  if (Same(code, "76")) return "CheckIn";
  if (Same(code, "77")) return "CheckOut";
  if (Same(code, "66")) return "Enable";
  if (Same(code, "67")) return "Disable";
  if (Same(code, "64")) return "SetWakeUp";
  if (Same(code, "65")) return "CancelWakeUp";
  return nullptr;
}

// A host DateTime the driver can take apart into calendar fields.
bool Usable(const DateTime& value) {
  return value.status == DateTimeValid && std::isfinite(value.date) && value.date >= kMinOleDate &&
         value.date <= kMaxOleDate;
}

class RequestHost : public FuzzHost {
 public:
  void Start(const uint8_t* data, size_t size) {
    at_ = data;
    end_ = data + size;
    exhausted = false;
    clockMs = 5000;
    userName.clear();
    password.clear();
    traceWritable = true;
    polls_.assign({1});  // the link comes up at the first pass
    stopAfterFetch_ = false;
    inboundSequence_ = 100;
  }

 protected:
  int DecidePoll() override {
    if (polls_.empty()) return 0;
    const int result = polls_.front();
    polls_.pop_front();
    return result;
  }

  bool DecideRequest(Request& request) override {
    const int selector = Byte() % 16;
    const int flags = Byte();
    if (exhausted) return false;

    static const char* const kCodes[] = {"76", "77", "66", "67", "64", "65", "", "76 ",
                                         "7",  "760", nullptr, nullptr, "64", "65", "76", "66"};
    if (selector == 10) {
      request.code.assign("6\0" "4", 3);  // reads as "6"
    } else if (selector == 11) {
      request.code = Bytes(1 + Byte() % 3);
    } else {
      request.code = kCodes[selector];
    }
    switch (flags & 3) {
      case 0: request.room = "101"; break;
      case 1: request.room = Bytes(Byte() % 12); break;
      case 2: request.room = ""; break;
      default: request.room = "\x9A\xF0\xC8 & <\"'>"; break;
    }
    const char* command = CommandFor(request.code);
    if (command != nullptr && (Same(request.code, "76") || Same(request.code, "77"))) {
      request.firstName = Bytes(Byte() % 10);
      request.secondName = Bytes(Byte() % 10);
    }
    request.wakeUpDate = DateValue(Byte() % 16, 39521.0);       // 14.03.2008
    request.wakeUpTime = DateValue(Byte() % 16, 0.2708333333);  // 06:30

    stopAfterFetch_ = (flags & 0x1C) == 0x1C;
    if (stopAfterFetch_) StopOnce();
    if (flags & 0x20) polls_.insert(polls_.end(), {-1, -1, 1});
    known_ = command != nullptr;
    expectedCommand_ = command != nullptr ? command : "";
    commandsSent_ = 0;
    expectedResult_ = 0;
    outcomeSeen_ = false;
    timeoutsAtFetch_ = timeouts;
    linkGone_ = false;
    return true;
  }

  int DecideReadByte(unsigned char*) override {
    // Nothing from the exchange: a second passes while the driver waits.
    clockMs += 1000;
    return linkGone_ ? -99 : 1;
  }

  int DecideSend(const std::string& text) override {
    if (IsAcknowledgement(text)) return 0;  // the driver's reply to a message we sent
    ++commandsSent_;
    Require(commandsSent_ == 1, "more than one command sent for one request");
    Require(known_ && lastCommand == expectedCommand_, "the command sent does not match the request code");
    const DateTime& date = delivered().wakeUpDate;
    const DateTime& time = delivered().wakeUpTime;
    const bool hasWakeUp = text.find("<Data Field=\"WakeUpDate\"") != std::string::npos;
    if (expectedCommand_ == "SetWakeUp") Require(hasWakeUp, "SetWakeUp without its wake-up fields");
    if (expectedCommand_ == "CancelWakeUp")
      Require(hasWakeUp == (Usable(date) && Usable(time)),
              "CancelWakeUp carries wake-up fields exactly when the moment is valid");
    if (expectedCommand_ != "SetWakeUp" && expectedCommand_ != "CancelWakeUp")
      Require(!hasWakeUp, "wake-up fields in a command that has none");

    const int sent = Byte();
    const int kind = Byte() % 16;
    if (sent >= 0xF0) {
      expectedResult_ = 3;
      return 1;
    }
    if (sent >= 0xE0) {
      expectedResult_ = -1;
      return -99;
    }
    expectedResult_ = Answer(kind);
    return 0;
  }

  bool DecideStop() override { return false; }

  void WakeUpOutcome(bool confirmed) override {
    outcomeSeen_ = true;
    outcomeConfirmed_ = confirmed;
  }

  void RequestDone() override {
    if (exhausted) return;  // the input ran out mid-request: stops came that no answer predicts
    const int timeoutsSince = timeouts - timeoutsAtFetch_;
    if (stopAfterFetch_) {
      Require(commandsSent_ == 0, "a request stopped after its fetch was sent");
      Require(timeoutsSince == 1, "a stop after the fetch must give up the link");
      return;
    }
    if (!known_) {
      Require(commandsSent_ == 0 && timeoutsSince == 0, "an unknown request was sent or dropped the link");
      return;
    }
    Require(commandsSent_ == 1, "a known request was not sent");
    const bool unanswered = expectedResult_ == -1 || expectedResult_ == 1;
    Require(timeoutsSince == (unanswered ? 1 : 0), "the response timeout does not follow the command's outcome");
    if (expectedCommand_ == "SetWakeUp" || expectedCommand_ == "CancelWakeUp")
      Require(outcomeSeen_ && outcomeConfirmed_ == (expectedResult_ == 0),
              "a wake-up request's report does not follow the exchange's answer");
  }

 private:
  int Byte() {
    if (at_ >= end_) {
      exhausted = true;
      return 0;
    }
    return *at_++;
  }

  std::string Bytes(size_t count) {
    std::string bytes;
    while (count-- > 0 && at_ < end_) bytes.push_back(static_cast<char>(*at_++));
    return bytes;
  }

  DateTime DateValue(int kind, double valid) {
    const double inf = std::numeric_limits<double>::infinity();
    switch (kind) {
      case 0: return {valid, DateTimeValid};
      case 1: return {std::numeric_limits<double>::quiet_NaN(), DateTimeValid};
      case 2: return {inf, DateTimeValid};
      case 3: return {-inf, DateTimeValid};
      case 4: return {1e300, DateTimeValid};
      case 5: return {-1e300, DateTimeValid};
      case 6: return {kMaxOleDate, DateTimeValid};
      case 7: return {2958466.5, DateTimeValid};
      case 8: return {kMinOleDate, DateTimeValid};
      case 9: return {-657435.0, DateTimeValid};
      case 10: return {-1.75, DateTimeValid};  // before the epoch, with a time of day
      case 11: return {0.9999999999, DateTimeValid};  // rounds up to the next midnight
      case 12: {
        double raw = 0;
        const std::string bytes = Bytes(sizeof raw);
        std::memcpy(&raw, bytes.data(), bytes.size());
        return {raw, DateTimeValid};
      }
      case 13: return {valid, DateTimeInvalid};
      case 14: return {valid, static_cast<int8_t>(Byte())};
      default: return {std::numeric_limits<double>::denorm_min(), DateTimeValid};
    }
  }

  std::string Inbound(const std::string& command, std::initializer_list<std::pair<const char*, std::string>> f) {
    return ExchangeMessage(command, inboundSequence_++, f);
  }

  // Queues the exchange's answer of the given kind to the last command and
  // returns the sender's result it must lead to.
  int Answer(int kind) {
    const long seq = lastCommandSequence;
    const std::string positive = ExchangeMessage("Acknowledgement", seq, {{"Success", "True"}});
    switch (kind) {
      case 0: Queue(Frame(positive)); return 0;
      case 1: Queue(Frame(ExchangeMessage("Acknowledgement", seq, {{"Success", "TRUE"}}))); return 0;
      case 2:
        Queue(Frame(ExchangeMessage("Acknowledgement", seq,
                                    {{"Date", "14.03.2008"}, {"Username", "pbx"}, {"success", "true"}})));
        return 0;
      case 3: Queue(Frame(Inbound("KeepAlive", {{"Date", "14.03.2008"}, {"Time", "23:58:00"}}) + positive)); return 0;
      case 4:
        Queue(Frame(Inbound("PostCharge", {{"Room", "101"}, {"CalledNumber", "0915551234"}, {"Charge", "12.50"},
                                           {"Impulses", "3"}, {"Duration", "75"}, {"StartDate", "14.03.2008"},
                                           {"StartTime", "14.03.2008 09:05:07"}})));
        Queue(Frame(positive));
        return 0;
      case 5: {
        const size_t half = positive.size() / 2;
        Queue(Frame(positive.substr(0, half)));
        Queue(Frame(positive.substr(half)));
        return 0;
      }
      case 6:
        Queue(Frame(ExchangeMessage("Acknowledgement", seq,
                                    {{"Success", "False"}, {"ErrorCode", "17"}, {"ErrorMessage", "Zauzeto"}})));
        return 2;
      case 7: Queue(Frame(ExchangeMessage("Acknowledgement", seq, {{"ErrorCode", "0"}}))); return 2;
      case 8: Queue(Frame(ExchangeMessage("Acknowledgement", seq, {{"Success", "1"}}))); return 2;
      case 9: Queue(Frame(ExchangeMessage("Acknowledgement", seq + 1, {{"Success", "True"}}))); return 1;
      case 10:
        Queue(Frame("<MSG Command=\"Acknowledgement\" Sequence=\"" + std::to_string(seq) + "\"></Msg>\n"));
        return 1;
      case 11: return 1;  // silence until the wait runs out
      case 12: StopOnce(); return 1;
      case 13: linkGone_ = true; return -1;
      case 14: Queue(Frame(Inbound("Bogus", {}) + positive)); return 0;
      default: {
        // Noise between frames (never an STX, which would open one).
        std::string noise = Bytes(Byte() % 8);
        for (char& c : noise)
          if (c == '\x02') c = 'x';
        Queue(noise + Frame(positive));
        return 0;
      }
    }
  }

  const uint8_t* at_ = nullptr;
  const uint8_t* end_ = nullptr;
  std::deque<int> polls_;  // PollLink answers to come; 0 after them
  long inboundSequence_ = 100;

  // The request being handled and what its answer predicts.
  bool stopAfterFetch_ = false;
  bool known_ = false;
  std::string expectedCommand_;
  int commandsSent_ = 0;
  int expectedResult_ = 0;  // the sender's result the answer leads to
  bool outcomeSeen_ = false, outcomeConfirmed_ = false;
  int timeoutsAtFetch_ = 0;
  bool linkGone_ = false;
};

}  // namespace
}  // namespace kelvaro::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kelvaro::fuzzing::RequestHost host;
  host.Start(data, size);
  host.RunDriver();
  return 0;
}
