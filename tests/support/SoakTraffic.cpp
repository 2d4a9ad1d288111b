#include "support/SoakTraffic.h"

#include <algorithm>
#include <cstdio>

#include "platform/DateTimeValue.h"

namespace kelvaro::testing {
namespace {

constexpr int64_t kSilenceMs = 121000;     // 121 whole seconds without traffic
constexpr int32_t kNumberingLast = 16380;  // both sides' counters wrap to 0 after this
// Callbacks (1 ms each) that a pass can cost besides one per byte read,
// counted generously: the bound only has to hold, not to be tight.
constexpr int64_t kTicksPerMessage = 40;
constexpr int64_t kTicksPerPass = 60;
constexpr int64_t kTicksPerRequest = 60;
constexpr int64_t kAnswerBytes = 400;    // an ack frame from the exchange, at most
constexpr int64_t kWaitLimitMs = 16000;  // a wait gives up at its first empty read after this

std::string Field(const std::string& name, const std::string& value) {
  return "<Data Field=\"" + name + "\" Value=\"" + value + "\" Type=\"String\"/>";
}

std::string Two(int n) {
  char text[8];
  std::snprintf(text, sizeof text, "%02d", n);
  return text;
}

std::string DateText(int day, int month, int year) {
  return Two(day) + "." + Two(month) + "." + std::to_string(year);
}

std::string TimeText(int hour, int minute, int second) {
  return Two(hour) + ":" + Two(minute) + ":" + Two(second);
}

const char* CommandOf(const std::string& code) {
  if (code == "76") return "CheckIn";
  if (code == "77") return "CheckOut";
  if (code == "66") return "Enable";
  if (code == "67") return "Disable";
  if (code == "64") return "SetWakeUp";
  if (code == "65") return "CancelWakeUp";
  return nullptr;
}

// What the request service gives for the pass's request: 0 for an unknown
// code (answered with "0003"), otherwise the sender's result.  -1 and 1
// make the loop give the connection up.
int RequestResult(const SoakPass& pass) {
  if (CommandOf(pass.request.code) == nullptr) return 0;
  if (pass.sendResult == -99) return -1;
  if (pass.sendResult != 0) return 3;
  switch (pass.answer) {
    case SoakAnswer::Confirm:
      return 0;
    case SoakAnswer::Refuse:
      return 2;
    case SoakAnswer::OtherSequence:
      return 1;
    case SoakAnswer::Silent:
      return 1;
    case SoakAnswer::LinkFails:
      return -1;
  }
  return 0;
}

}  // namespace

SoakTraffic::SoakTraffic(const SoakPlan& plan) : plan_(plan), random_(plan.seed) {
  expected_.traceLinkLines = 1;  // "Pokretanje komunikacije"
}

bool SoakTraffic::Next(SoakPass& pass) {
  while (ready_.empty() && !finished_) Generate();
  if (ready_.empty()) return false;
  pass = std::move(ready_.front());
  ready_.pop_front();
  return true;
}

std::string SoakTraffic::AnswerFrame(const SoakPass& pass, int32_t sequence) {
  const std::string number = (pass.answerPadded ? "000" : "") + std::to_string(sequence);
  std::string text;
  switch (pass.answer) {
    case SoakAnswer::Confirm:
      text = "<Msg Command=\"Acknowledgement\" Sequence=\"" + number + "\">" +
             Field("Success", pass.confirmText) + Field("ErrorCode", "0") + Field("Date", "14.03.2008") +
             "</Msg>";
      break;
    case SoakAnswer::Refuse:
      text = "<Msg Command=\"Acknowledgement\" Sequence=\"" + number + "\">" + Field("Success", "False") +
             Field("ErrorCode", "5") + Field("ErrorMessage", "Soba je zauzeta") + "</Msg>";
      break;
    case SoakAnswer::OtherSequence:
      text = "<Msg Command=\"Acknowledgement\" Sequence=\"" + std::to_string(sequence + 1) + "\">" +
             Field("Success", "True") + "</Msg>";
      break;
    case SoakAnswer::Silent:
    case SoakAnswer::LinkFails:
      return std::string();
  }
  return std::string("\x02") + "00" + text + "\n\x03";
}

// --- the model ---------------------------------------------------------------

void SoakTraffic::ConnectionReset() {
  commandCounter_ = 0;
  lastInbound_ = -1;
}

void SoakTraffic::Packet() {
  ++expected_.packets;
  ++expected_.events;
}

void SoakTraffic::Handle(const Inbound& message) {
  Packet();
  ++expected_.messagesHandled;
  expected_.events += 1 + static_cast<uint64_t>(message.events);
  if (lastInbound_ != -1 && int64_t{lastInbound_} + 1 < message.sequence) {
    ++expected_.events;
    expected_.gapWarnings.Add(std::to_string(lastInbound_ + 1) + "|" + std::to_string(message.sequence - 1));
  }
  lastInbound_ = message.sequence;
  expected_.traceSent += message.replies.size();
  for (const auto& reply : message.replies)
    expected_.replies.Add(std::to_string(reply.sequence) + (reply.success ? "|TRUE|" : "|FALSE|") +
                          reply.text);
  if (!message.callRecord.empty()) expected_.callRecords.Add(message.callRecord);
  if (!message.roomStatus.empty()) expected_.roomStatuses.Add(message.roomStatus);
  for (const auto& item : message.wakeUps) expected_.wakeUpStatuses.Add(item);
}

void SoakTraffic::Emit(SoakPass& pass, const std::vector<Inbound>& nested, const std::vector<Inbound>& loop,
                       uint64_t extraBound) {
  ++passNumber_;
  ++stats_.passes;
  const bool serviced = pass.poll != -1 && pass.poll != 1;
  const bool known = serviced && pass.hasRequest && CommandOf(pass.request.code) != nullptr;
  const int result = serviced && pass.hasRequest ? RequestResult(pass) : 0;
  const bool timesOut = result == -1 || result == 1;
  const bool expires = known && pass.sendResult == 0 &&
                       (pass.answer == SoakAnswer::Silent || pass.answer == SoakAnswer::LinkFails);

  // How far this pass can move the clock beyond its start.
  int64_t bound = kTicksPerPass +
                  static_cast<int64_t>(pass.waitBytes.size() + pass.loopBytes.size() + extraBound) +
                  kTicksPerMessage * static_cast<int64_t>(nested.size() + loop.size());
  if (pass.hasRequest) bound += kTicksPerRequest + kAnswerBytes;
  if (expires) bound += kWaitLimitMs + 2 * kWaitStepMs;

  // The silence decision at the end of a serviced pass that received
  // nothing in the loop: the last activity lies in [lo, hi] and the clock
  // in [start, start + bound].  A pass whose start would leave the answer
  // open is moved on to where the step must come.
  int64_t start = clockEnd_ + 1 + pass.startMs;
  bool silence = false;
  if (serviced && !timesOut && loop.empty()) {
    if (start - activityHi_ >= kSilenceMs) {
      silence = true;
    } else if (start + bound - activityLo_ >= kSilenceMs) {
      start = activityHi_ + kSilenceMs;
      silence = true;
    }
  }
  pass.startMs = start;
  clockEnd_ = start + bound;
  stats_.bytes += static_cast<int64_t>(pass.waitBytes.size() + pass.loopBytes.size());
  bytesSinceLinkUp_ += static_cast<int64_t>(pass.waitBytes.size() + pass.loopBytes.size());

  if (pass.poll == -1) {
    if (!linkLost_) {
      ++expected_.lossReports;
      ++expected_.closeLinks;
      ++expected_.linkDownStates;
      ++expected_.traceLinkLines;
      ++expected_.events;
      linkLost_ = true;
    }
    commandCounter_ = 0;
  } else if (pass.poll == 1) {
    ++(linkLost_ ? expected_.reconnections : expected_.connections);
    ++expected_.traceLinkLines;
    ++expected_.events;
    ++expected_.linkUpStates;
    ConnectionReset();
    activityLo_ = start;
    activityHi_ = start + 5;
    linkLost_ = false;
  } else {
    if (pass.poll == 0) linkLost_ = false;
    if (pass.hasRequest) {
      ++stats_.requests;
      const SoakRequest& request = pass.request;
      if (known) {
        const int32_t sequence = commandCounter_;
        commandCounter_ = commandCounter_ >= kNumberingLast ? 0 : commandCounter_ + 1;
        expected_.commands.Add(std::string(CommandOf(request.code)) + "|" + std::to_string(sequence) + "|" +
                               request.room);
        ++expected_.events;                                                      // "Poslano je: ..."
        if (pass.sendResult != 0 && pass.sendResult != -99) ++expected_.events;  // "Neuspjelo slanje paketa"
        if (pass.sendResult == 0) {
          ++expected_.traceSent;
          for (const auto& message : nested) Handle(message);
          if (pass.answer == SoakAnswer::Confirm || pass.answer == SoakAnswer::Refuse ||
              pass.answer == SoakAnswer::OtherSequence) {
            Packet();
            ++expected_.traceReceived;
          }
          if (pass.answer == SoakAnswer::Confirm) ++expected_.confirmations;
          if (pass.answer == SoakAnswer::Refuse) ++expected_.refusals;
          if (pass.answer == SoakAnswer::Confirm || pass.answer == SoakAnswer::Refuse) ++expected_.events;
          if (pass.answer == SoakAnswer::Silent && Pick(2) == 0) lateAnswer_ = sequence;
        }
        expected_.finished.Add(std::to_string(request.id));
        if (request.code == "64" || request.code == "65") {
          ++expected_.events;  // whether the exchange confirmed it
          if (result == 0) {
            expected_.wakeUpStatuses.Add((request.code == "64" ? "14|" : "15|") + request.room + "||" +
                                         request.moment);
          } else {
            expected_.requestErrors.Add("0001|" + std::to_string(request.id));
          }
        }
      } else {
        expected_.requestErrors.Add("0003|" + std::to_string(request.id));
        ++expected_.events;  // "Nije poslano: ..."
        expected_.finished.Add(std::to_string(request.id));
      }
      if (timesOut) {
        ++expected_.responseTimeouts;
        ++expected_.linkDownStates;
        ++expected_.closeLinks;
        ++expected_.traceLinkLines;
        ++expected_.events;
        ConnectionReset();
        linkLost_ = false;
        needReconnect_ = true;
      }
    }
    if (!timesOut) {
      for (const auto& message : loop) Handle(message);
      if (!loop.empty()) {
        activityLo_ = start;
        activityHi_ = start + bound;
      }
      if (silence) {
        expected_.silenceSteps.Add(std::to_string(passNumber_));
        activityLo_ = start;
        activityHi_ = start + bound;
      }
    }
  }
  stats_.simulatedMs = clockEnd_;
  ready_.push_back(std::move(pass));
}

// --- the exchange's messages ---------------------------------------------------

std::string SoakTraffic::Data(const std::string& name, const std::string& value) const {
  switch (style_) {
    case Style::Plain:
      break;
    case Style::SingleQuotes:
      return "<Data Field='" + name + "' Value='" + value + "' Type='String'/>";
    case Style::ValueFirst:
      return "<Data Type=\"String\" Value=\"" + value + "\" Field=\"" + name + "\"/>";
    case Style::Spaced:
      return "<Data Field = \"" + name + "\"  Value =\"" + value + "\" Type=\"String\" />";
    case Style::Indented:
      return "\n  " + Field(name, value);
  }
  return Field(name, value);
}

std::string SoakTraffic::End() const { return style_ == Style::Indented ? "\n</Msg>" : "</Msg>"; }

std::string SoakTraffic::MessageHead(const char* command, int32_t* sequence) {
  // Mostly the next number; some repeats, some skipped numbers; the
  // counter wraps after kNumberingLast like the driver's.  Now and then a
  // negative number, which the driver takes as it is.
  const int roll = Roll();
  int32_t number;
  if (roll < 30 && sentAny_) {
    number = lastSent_;
  } else if (roll < 35) {
    number = -1 - Pick(3);
  } else {
    number = exchangeSequence_;
    if (roll < 70) number += 1 + Pick(5);
    if (number > kNumberingLast) number -= kNumberingLast + 1;
  }
  sentAny_ = true;
  lastSent_ = number;
  exchangeSequence_ = number >= kNumberingLast ? 0 : number + 1;
  *sequence = number;
  // Now and then with leading zeros ("00042" reads as 42) or with white
  // space and a sign before the digits.
  const std::string digits = std::to_string(number);
  const int form = Roll();
  const std::string written = form < 30 && number >= 0 && digits.size() < 5
                                  ? std::string(5 - digits.size(), '0') + digits
                              : form < 40 && number >= 0 ? " +" + digits
                                                         : digits;
  // The same message in the other ways XML allows to write it.
  const int style = Roll();
  style_ = style < 900   ? Style::Plain
           : style < 925 ? Style::SingleQuotes
           : style < 950 ? Style::ValueFirst
           : style < 975 ? Style::Spaced
                         : Style::Indented;
  switch (style_) {
    case Style::SingleQuotes:
      return std::string("<Msg Command='") + command + "' Sequence='" + written + "'>";
    case Style::ValueFirst:
      return std::string("<Msg Sequence=\"") + written + "\" Command=\"" + command + "\">";
    case Style::Spaced:
      return std::string("<Msg Command = \"") + command + "\"  Sequence= \"" + written + "\" >";
    default:
      return std::string("<Msg Command=\"") + command + "\" Sequence=\"" + written + "\">";
  }
}

SoakTraffic::Inbound SoakTraffic::MakeCallRecord() {
  static const char* const kNames[] = {"PostCharge", "postcharge", "POSTCHARGE"};
  Inbound m;
  std::string text = MessageHead(kNames[Roll() < 900 ? 0 : Pick(3)], &m.sequence);
  std::string room = "1" + std::to_string(100 + Pick(900));
  const std::string calling = "2" + std::to_string(10 + Pick(90));
  const std::string called = "09" + std::to_string(1000000 + Pick(9000000));
  const int day = 1 + Pick(28), month = 1 + Pick(12), year = 2008;
  const int hour = Pick(24), minute = Pick(60), second = Pick(60);
  int32_t duration = Roll() < 5 ? 90000 : 1 + Pick(3 * 3600);
  int32_t cents = Pick(100000);
  int32_t impulses = Pick(60);
  std::string startDate = DateText(day, month, year);
  std::string startTime = DateText(day, month, year) + " " + TimeText(hour, minute, second);
  std::string start = startTime;
  if (Roll() < 50) {  // the time of day only: nothing at character 11, so midnight
    startTime = TimeText(hour, minute, second);
    start = startDate + " 00:00:00";
  }
  std::string roomField = room, callingField = calling;
  const char* refusal = nullptr;
  const int variant = Roll();
  auto invalidStart = [&] {
    startDate = Roll() < 500 ? "31.02.2008" : "30.02.2009";
    startTime = startDate + " " + TimeText(hour, minute, second);
    start = "invalid";
  };
  if (variant < 600) {
  } else if (variant < 700) {
    roomField.clear();  // the calling extension stands in for the room
    room = calling;
  } else if (variant < 780) {
    invalidStart();
    cents = 1 + cents;
  } else if (variant < 830) {
    invalidStart();
    cents = 0;
    impulses = 1 + impulses;
  } else if (variant < 880) {
    roomField.clear();
    callingField.clear();
    refusal = "Nedostaje broj sobe (extenzija)";
  } else if (variant < 940) {
    cents = 0;
    impulses = 0;
    duration = 0;
    refusal = "Nedostaje iznos razgovora,broj impulsa ili trajanja";
  } else {
    invalidStart();
    cents = 0;
    impulses = 0;
    refusal = "Neispravan dan i sat razgovora";
  }

  const bool absentWhenEmpty = Roll() < 500;
  auto add = [&](const char* name, const std::string& value) {
    if (value.empty() && absentWhenEmpty) return;
    text += Data(name, value);
  };
  add("Room", roomField);
  add(Roll() < 100 ? "callingnumber" : "CallingNumber", callingField);
  add("CalledNumber", called);
  if (Roll() < 100) text += Data("Trunk", "7");  // not a call-record field
  add("Duration", duration == 0 && Roll() < 500 ? std::string() : std::to_string(duration));
  std::string charge = std::to_string(cents / 100) + "." + Two(cents % 100);
  if (cents == 0 && Roll() < 500) charge.clear();
  if ((!charge.empty() || !absentWhenEmpty) && Roll() < 80)
    text += Data("Charge", "7.77");  // the later Charge field overrides it
  add("Charge", charge);
  add("Impulses", impulses == 0 && Roll() < 500 ? std::string() : std::to_string(impulses));
  add("StartDate", startDate);
  add("StartTime", startTime);
  text += End();
  m.text = std::move(text);

  m.replies.push_back({m.sequence, true, "OK"});
  // The refusals for a missing amount or an invalid start log the whole
  // text as a second event.
  m.events = refusal == nullptr || variant < 880 ? 1 : 2;
  if (refusal != nullptr) {
    m.replies.push_back({m.sequence, false, refusal});
  } else {
    m.callRecord = room + "|" + called + "|" + std::to_string(impulses) + "|" + std::to_string(cents) + "|" +
                   std::to_string(duration) + "|" + start;
  }
  return m;
}

SoakTraffic::Inbound SoakTraffic::MakeRoomStatus() {
  Inbound m;
  std::string text = MessageHead("RoomStatus", &m.sequence);
  const std::string room = "1" + std::to_string(100 + Pick(900));
  const std::string status = std::to_string(1 + Pick(9));
  const int variant = Roll();
  std::string employerField, employer;
  const int who = Roll();
  if (who < 650) {
    employer = employerField = "Emp" + std::to_string(Pick(100));
  } else if (who < 700) {
    employer = employerField = "\xD0uro \x8Aimi\xE6";  // cp1250 bytes pass as they are
  } else if (who < 750) {
    employerField = "A&amp;B";  // references in a value are decoded
    employer = "A&B";
  } else if (who < 800) {
    employerField = "&#77;ara";
    employer = "Mara";
  }
  if (variant >= 100) text += Data("Room", room);
  if (!employerField.empty()) text += Data("Employer", employerField);
  if (variant < 100 || variant >= 200) text += Data(Roll() < 100 ? "STATUS" : "Status", status);
  text += End();
  m.text = std::move(text);
  m.replies.push_back({m.sequence, true, "OK"});
  m.events = 1;
  if (variant < 100)
    m.replies.push_back({m.sequence, false, "Medostaje broj sobe (ekstenzija)"});
  else if (variant < 200)
    m.replies.push_back({m.sequence, false, "Nedostaje status sobe"});
  else
    m.roomStatus = room + "|" + employer + "|" + status;
  return m;
}

SoakTraffic::Inbound SoakTraffic::MakeWakeUpStatus() {
  Inbound m;
  std::string text = MessageHead("WakeUpStatus", &m.sequence);
  const std::string room = "1" + std::to_string(100 + Pick(900));
  static const char* const kStatuses[] = {"OK", "NoAnswer", "Busy"};
  const std::string status = kStatuses[Pick(3)];
  const int day = 1 + Pick(28), month = 1 + Pick(12), hour = Pick(24), minute = Pick(60), second = Pick(60);
  std::string date = DateText(day, month, 2008), time = TimeText(hour, minute, second);
  std::string moment = date + " " + time;
  if (Roll() < 50) {  // "hh:mm": the seconds are its last two characters
    time = Two(hour) + ":" + Two(minute);
    moment = date + " " + TimeText(hour, minute, minute);
  } else if (Roll() < 50) {
    date = "31.04.2008";
    moment = "invalid";
  }
  const int variant = Roll();
  if (variant >= 100) text += Data(Roll() < 100 ? "room" : "Room", room);
  text += Data("Date", date) + Data("Time", time);
  if (variant < 100 || variant >= 200) text += Data("Status", status);
  text += End();
  m.text = std::move(text);
  m.events = variant < 200 ? 1 : 2;
  if (variant < 100) {
    m.replies.push_back({m.sequence, false, "Medostaje broj sobe (eksenzija)"});
  } else if (variant < 200) {
    m.replies.push_back({m.sequence, false, "Nedostaje status budjenja"});
  } else {
    m.replies.push_back({m.sequence, true, "OK"});
    m.wakeUps = {"14|" + room + "||" + moment, "22|" + room + "|" + status + "|" + moment};
  }
  return m;
}

SoakTraffic::Inbound SoakTraffic::MakeKeepAlive() {
  Inbound m;
  m.text = MessageHead(Roll() < 100 ? "keepalive" : "KeepAlive", &m.sequence) + Data("Date", "14.03.2008") +
           Data("Time", "09:05:07") + End();
  m.replies.push_back({m.sequence, true, "OK"});
  m.events = 1;
  return m;
}

SoakTraffic::Inbound SoakTraffic::MakeUnknown() {
  static const char* const kCommands[] = {"Hello", "Keep Alive", "PostCharges", "Status"};
  Inbound m;
  m.text = MessageHead(kCommands[Pick(4)], &m.sequence) + Data("Room", "101") + End();
  m.replies.push_back({m.sequence, false, "Nepoznata naredba"});
  return m;
}

SoakTraffic::Inbound SoakTraffic::MakeGarbageMessage() {
  // Cut like any message, but with no Msg element to read: no command, no
  // number, so refused as unknown under the number 0.
  Inbound m;
  m.text = Roll() < 500
               ? "<Msg #%! garbage ~~</Msg>"
               : "<MSG Command=\"KeepAlive\" Sequence=\"" + std::to_string(exchangeSequence_) + "\"></MSG>";
  m.sequence = 0;
  m.replies.push_back({0, false, "Nepoznata naredba"});
  return m;
}

SoakTraffic::Inbound SoakTraffic::MakeStrayAcknowledgement(int32_t sequence) {
  Inbound m;
  m.text = "<Msg Command=\"Acknowledgement\" Sequence=\"" + std::to_string(sequence) + "\">" +
           Field("Success", "True") + "</Msg>";
  m.sequence = sequence;
  return m;
}

SoakTraffic::Inbound SoakTraffic::MakeMessage(bool inWait) {
  const int roll = Roll();
  if (roll < 150) return MakeKeepAlive();
  if (roll < 550) return MakeCallRecord();
  if (roll < 700) return MakeRoomStatus();
  if (roll < 850) return MakeWakeUpStatus();
  if (roll < 920) return MakeUnknown();
  // A text without a readable Msg, or an Acknowledgement, would end a wait:
  // those come only to the loop.
  if (roll < 970) return inWait ? MakeCallRecord() : MakeGarbageMessage();
  return inWait ? MakeKeepAlive() : MakeStrayAcknowledgement(exchangeSequence_);
}

std::string SoakTraffic::Frame(const std::string& payload) {
  std::string header = "00";
  if (Roll() < 30) {  // header bytes are dropped whatever they are
    header[0] = '\x03';
    header[1] = '\x02';
  }
  ++expected_.traceReceived;  // every frame is read by one receive call: one RX line
  return Noise() + "\x02" + header + payload + "\x03";
}

std::string SoakTraffic::Noise() {
  // Bytes between frames (never STX) are ignored.
  return Roll() < 20 ? std::string("\x03\r\n~ ") : std::string();
}

std::string SoakTraffic::GarbageFrame() {
  ++stats_.garbageFrames;
  return Frame("NOISE " + std::to_string(Pick(100000)) + " ?? ** no message here\n");
}

SoakRequest SoakTraffic::MakeRequest() {
  static const char* const kCodes[] = {"76", "77", "66", "67", "64", "65"};
  static const char* const kUnknown[] = {"99", "", "76 ", "7"};
  SoakRequest request;
  request.id = nextRequestId_++;
  request.room = "Q" + std::to_string(request.id);
  const int roll = Roll();
  request.code = roll < 30 ? kUnknown[Pick(4)] : kCodes[Pick(6)];
  const int day = 1 + Pick(28), month = 1 + Pick(12), hour = Pick(24), minute = Pick(60);
  request.wakeUpDate = platform::MakeDateTime(2008, month, day, 0, 0, 0);
  request.wakeUpTime = DateTime{(hour * 3600.0 + minute * 60.0) / 86400.0, DateTimeValid};
  request.moment = DateText(day, month, 2008) + " " + TimeText(hour, minute, 0);
  if (Roll() < 50) {
    request.wakeUpDate.status = DateTimeInvalid;
    request.moment = "invalid";
  }
  return request;
}

// --- passes -------------------------------------------------------------------

void SoakTraffic::LinkUp(int64_t gap) {
  SoakPass pass;
  pass.poll = 1;
  pass.startMs = gap;
  Emit(pass, {}, {});
  bytesSinceLinkUp_ = 0;
  dropAfterBytes_ = 2000 + Pick(6000);
  const int roll = Roll();
  if (roll < 300)
    exchangeSequence_ = 0;  // the exchange restarted
  else if (roll < 500)
    exchangeSequence_ = kNumberingLast - Pick(10);  // about to wrap
}

void SoakTraffic::LinkDown(int passes) {
  for (int i = 0; i < passes; ++i) {
    SoakPass pass;
    pass.poll = -1;
    pass.startMs = 100 + Pick(3000);
    Emit(pass, {}, {});
  }
}

void SoakTraffic::NormalPass() {
  SoakPass pass;
  pass.startMs = Pick(300);
  const int roll = Roll();
  if (lateAnswer_ >= 0) {
    // The answer to a command the driver gave up on arrives after all.
    Inbound late = MakeStrayAcknowledgement(lateAnswer_);
    lateAnswer_ = -1;
    pass.loopBytes = Frame(late.text + "\n");
    ++stats_.messages;
    Emit(pass, {}, {late});
  } else if (roll < 800) {
    Inbound message = MakeMessage(false);
    // Bytes before the message in its frame are never part of it.
    pass.loopBytes = Frame((Roll() < 30 ? "junk 42 " : "") + message.text + "\n");
    ++stats_.messages;
    Emit(pass, {}, {message});
  } else if (roll < 850) {
    // Two messages in one frame: the second is handed out by the next
    // pass without reading.
    const bool requestFollows = stats_.requests < plan_.requests && Roll() < 500;
    Inbound first = MakeMessage(false), second = MakeMessage(requestFollows);
    pass.loopBytes = Frame(first.text + "\n" + second.text + "\n");
    stats_.messages += 2;
    Emit(pass, {}, {first}, kTicksPerMessage);
    if (requestFollows) {
      RequestPass(false, &second);
    } else {
      SoakPass next;
      next.startMs = Pick(300);
      Emit(next, {}, {second});
    }
  } else if (roll < 900) {
    // A message split over two frames, read by two passes.
    Inbound message = MakeMessage(false);
    const size_t cut = 1 + static_cast<size_t>(Pick(static_cast<int>(message.text.size()) - 1));
    pass.loopBytes = Frame(message.text.substr(0, cut));
    Emit(pass, {}, {});
    SoakPass next;
    next.startMs = Pick(300);
    next.loopBytes = Frame(message.text.substr(cut) + "\n");
    ++stats_.messages;
    Emit(next, {}, {message});
  } else if (roll < 950) {
    pass.loopBytes = GarbageFrame();
    Emit(pass, {}, {});
  } else {
    Emit(pass, {}, {});
  }
}

void SoakTraffic::RequestPass(bool plain, const Inbound* queued) {
  SoakPass pass;
  pass.startMs = plain ? 3000 + Pick(12000) : Pick(300);
  pass.hasRequest = true;
  pass.request = MakeRequest();
  if (plain && CommandOf(pass.request.code) == nullptr) pass.request.code = "66";
  std::vector<Inbound> nested, loop;
  const int send = Roll();
  pass.sendResult = plain || send >= 15 ? 0 : send < 10 ? -99 : 1;
  const int answer = Roll();
  pass.answer = plain || answer < 860 ? SoakAnswer::Confirm
                : answer < 930        ? SoakAnswer::Refuse
                : answer < 950        ? SoakAnswer::OtherSequence
                : answer < 980        ? SoakAnswer::Silent
                                      : SoakAnswer::LinkFails;
  static const char* const kTrue[] = {"True", "TRUE", "true"};
  pass.confirmText = kTrue[Pick(3)];
  pass.answerPadded = Roll() < 50;
  const bool waits = CommandOf(pass.request.code) != nullptr && pass.sendResult == 0;
  if (queued != nullptr) {
    // A text cut by the last pass waits in the queue: the wait takes it
    // first, without reading; without a wait the loop hands it out; a
    // connection given up at the send forgets it.
    if (waits)
      nested.push_back(*queued);
    else if (RequestResult(pass) == -1)
      Packet();  // it was cut (and logged) all the same
    else
      loop.push_back(*queued);
  }
  if (waits) {
    const int count = plain ? 1 + Pick(2) : Pick(3);
    for (int i = 0; i < count; ++i) {
      if (Roll() < 50) pass.waitBytes += GarbageFrame();
      nested.push_back(MakeMessage(true));
      pass.waitBytes += Frame(nested.back().text + "\n");
      ++stats_.messages;
    }
    if (pass.answer != SoakAnswer::Silent && pass.answer != SoakAnswer::LinkFails) ++stats_.messages;
  }
  const bool goesOn = RequestResult(pass) != -1 && RequestResult(pass) != 1;
  if (goesOn && !plain && queued == nullptr && Roll() < 500) {
    loop.push_back(MakeMessage(false));
    pass.loopBytes = Frame(loop.back().text + "\n");
    ++stats_.messages;
  }
  Emit(pass, nested, loop);
}

void SoakTraffic::QuietStretch() {
  // Nothing from the exchange for a while: the silence step comes every
  // 121 s of it.
  const int64_t length = 125000 + Pick(400000);
  for (int64_t spent = 0; spent < length;) {
    SoakPass pass;
    pass.startMs = 5000 + Pick(35000);
    spent += pass.startMs;
    Emit(pass, {}, {});
  }
}

void SoakTraffic::WaitOnlyStretch() {
  // Messages that come only while commands wait do not count as traffic
  // for the silence step.
  const int64_t length = 130000 + Pick(200000);
  for (int64_t spent = 0; spent < length && stats_.requests < plan_.requests;) {
    const int64_t before = clockEnd_;
    RequestPass(true);
    spent += clockEnd_ - before;
  }
}

void SoakTraffic::Drop() {
  ++stats_.drops;
  const int roll = Roll();
  if (roll < 400) {
    LinkDown(1 + Pick(3));
  } else if (roll < 850) {
    // A message cut off by the drop: its start waits in the buffer, or the
    // link fails while it is read; neither may ever reach the host.
    Inbound message = MakeMessage(false);
    const size_t cut = 1 + static_cast<size_t>(Pick(static_cast<int>(message.text.size()) - 1));
    SoakPass pass;
    pass.startMs = Pick(300);
    if (roll < 650) {
      pass.loopBytes = Frame(message.text.substr(0, cut));
    } else {
      pass.linkFailsAfterBytes = true;
      if (Roll() < 200) {
        // Within the frame header: no payload yet, so nothing is traced.
        pass.loopBytes = Noise() + (Roll() < 500 ? "\x02"
                                                 : "\x02"
                                                   "0");
      } else {
        pass.loopBytes = Noise() +
                         "\x02"
                         "00" +
                         message.text.substr(0, cut);
        ++expected_.traceReceived;
      }
    }
    ++stats_.cutMessages;
    Emit(pass, {}, {});
    LinkDown(1 + Pick(3));
  } else {
    // A moment's loss: the next poll says the link is up as before, so no
    // reconnection texts and nothing is forgotten.
    LinkDown(1);
    // Now and then the host answers neither 0 nor 1: the link is serviced
    // but the loss stays reported, so the reconnection texts follow.
    const int poll = Roll() < 300 ? 2 : 0;
    for (int i = 1 + Pick(3); i > 0; --i) {
      SoakPass pass;
      pass.poll = poll;
      pass.startMs = Pick(300);
      Inbound message = MakeKeepAlive();
      pass.loopBytes = Frame(message.text + "\n");
      ++stats_.messages;
      Emit(pass, {}, {message});
    }
  }
  LinkUp(100 + Pick(2000));
}

void SoakTraffic::Generate() {
  const bool done = stats_.messages >= plan_.messages && stats_.requests >= plan_.requests;
  if (done) {
    LinkDown(1);  // the host stops after this pass
    finished_ = true;
    return;
  }
  if (passNumber_ == 0) {
    LinkUp(Pick(100));
    return;
  }
  if (needReconnect_) {
    needReconnect_ = false;
    if (Roll() < 300) LinkDown(1 + Pick(2));
    LinkUp(100 + Pick(2000));
    return;
  }
  if (bytesSinceLinkUp_ >= dropAfterBytes_) {
    Drop();
    return;
  }
  const int roll = Roll();
  const int64_t requestsLeft = std::max<int64_t>(0, plan_.requests - stats_.requests);
  const int64_t messagesLeft = std::max<int64_t>(0, plan_.messages - stats_.messages);
  if (roll < 1) {
    QuietStretch();
  } else if (roll < 2 && requestsLeft > 0) {
    WaitOnlyStretch();
  } else if (requestsLeft > 0 &&
             static_cast<int64_t>(random_() % static_cast<uint64_t>(requestsLeft + messagesLeft)) <
                 requestsLeft * 2) {
    RequestPass(false);
  } else {
    NormalPass();
  }
}

}  // namespace kelvaro::testing
