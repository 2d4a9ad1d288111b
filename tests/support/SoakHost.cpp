/*
 * Replays scripted traffic passes to the driver and records its reactions as tallies and
 * anomalies. PollLink loads the next pass, moves the clock to its start and fills the stream that
 * ReadByte drains. In a pass with a request, FetchRequest delivers it, SendData queues the
 * exchange's answer behind the wait's bytes, and FinishRequest then releases the loop's bytes. The
 * other reporting callbacks turn their arguments into the same digest texts the traffic generator
 * computes in advance. Trace files are counted and deleted during the run, and CollectTraces must
 * do so once more before the tally is complete.
 */
#include "support/SoakHost.h"

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "platform/DateTimeValue.h"
#include "platform/Seam.h"
#include "platform/TraceDirectory.h"
#include "support/ScratchDirectory.h"

namespace kelvaro::testing {
namespace {

constexpr int64_t kStartOfRun = 1205485507;  // 14.03.2008 09:05:07, seconds of the Unix epoch
constexpr int64_t kOleDayZero = -25569;      // 30.12.1899 in days of the Unix epoch
constexpr size_t kTraceChunkBytes = size_t{1} << 20;

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && std::memcmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// The value of attribute `name` (e.g. `Sequence="`) after `from` in a text
// the driver sent, or "".
std::string_view After(std::string_view text, std::string_view key, size_t from = 0) {
  // The key includes the opening quote, so the value runs from the key's end to the next quote:
  // `Sequence="` in `Sequence="42">` gives 42. The result is a view into text and lives no longer
  // than text does.
  const size_t at = text.find(key, from);
  if (at == std::string_view::npos) return {};
  const size_t begin = at + key.size();
  const size_t end = text.find('"', begin);
  return end == std::string_view::npos ? std::string_view() : text.substr(begin, end - begin);
}

// Works only when Value directly follows Field, in double quotes, which is how the driver writes
// its own messages. The key is a local string, but the returned view points into text, not into
// the key.
std::string_view FieldValue(std::string_view text, std::string_view field) {
  const std::string key = "Field=\"" + std::string(field) + "\" Value=\"";
  return After(text, key);
}

platform::CivilTime CivilFromUnixSeconds(int64_t seconds) {
  // 1 January 1970 is day 25569 of the host's calendar; the reading rounds
  // to the second, so the fraction's last bits do not matter.
  const DateTime moment{25569.0 + static_cast<double>(seconds) / 86400.0, DateTimeValid};
  platform::CivilTime civil;
  platform::BreakDown(moment, &civil);
  return civil;
}

// "dd.mm.yyyy hh:mm:ss" of a host date-time value, or "invalid".
std::string MomentText(const DateTime& value) {
  if (value.status != DateTimeValid || !std::isfinite(value.date)) return "invalid";
  // Rounding to whole seconds comes first, because a time stored as a fraction of a day is rarely
  // exact. For example 39521.5 gives 3414657600 s, and taking off 25569 days leaves 1205496000,
  // which is 14.03.2008 12:00:00.
  const int64_t seconds = std::llround(value.date * 86400.0) + kOleDayZero * 86400;
  const platform::CivilTime c = CivilFromUnixSeconds(seconds);
  char text[32];
  std::snprintf(text, sizeof text, "%02d.%02d.%04d %02d:%02d:%02d", c.day, c.month, c.year, c.hour, c.minute,
                c.second);
  return text;
}

}  // namespace

// The traffic is kept by reference and must outlive the host.
SoakHost::SoakHost(SoakTraffic& traffic, uint32_t clockOrigin)
    : traffic_(traffic), clockOrigin_(clockOrigin) {
  std::error_code error;
  // The overload with an error code returns false where /dev/shm does not exist instead of
  // throwing, so other platforms fall through to the temporary directory.
  std::filesystem::path root = std::filesystem::is_directory("/dev/shm", error)
                                   ? std::filesystem::path("/dev/shm")
                                   : std::filesystem::temp_directory_path();
  traceDir_ = MakeScratchDirectory("kelvaro-soak", root);
  executablePath_ = traceDir_ + platform::kPathSeparator + "fo-host";
  // The buffers for reading the trace back are made (and touched) now, so
  // that their first use does not look like growth of the driver's memory.
  traceChunk_.assign(kTraceChunkBytes, '\0');
  // The 65536 bytes beyond one piece leave room for an unfinished line carried over from the piece
  // before. Clearing drops the text but keeps the storage.
  traceWindow_.assign(kTraceChunkBytes + 65536, '\0');
  traceWindow_.clear();

  // These functions capture this, so the host must stay at one address, and the destructor must
  // detach them before the members go away.
  auto& seam = platform::CurrentSeam();
  // The sum is taken modulo 2^32: with an origin of 4294967000, simulated time 500 reads as 204.
  seam.clockMs = [this] { return clockOrigin_ + static_cast<uint32_t>(simulatedMs_); };
  // Whole seconds only: at 61999 simulated ms the local time is 61 s after the start, 09:06:08.
  seam.localNow = [this] { return CivilFromUnixSeconds(kStartOfRun + simulatedMs_ / 1000); };
  seam.executablePath = [this] { return executablePath_; };

  // Of() casts this handle back to the host in the callbacks, so it has to be a SoakHost pointer.
  context.hostHandle = this;
  context.GetUserName = &SoakHost::GetUserName;
  context.GetPassword = &SoakHost::GetPassword;
  context.GetGuestRecord = &SoakHost::GetGuestRecord;
  context.FetchRequest = &SoakHost::FetchRequest;
  context.FinishRequest = &SoakHost::FinishRequest;
  context.ReportRequestError = &SoakHost::ReportRequestError;
  context.ReadByte = &SoakHost::ReadByte;
  context.SendData = &SoakHost::SendData;
  context.StopRequested = &SoakHost::StopRequested;
  context.PostCallRecord = &SoakHost::PostCallRecord;
  context.PostRoomStatus = &SoakHost::PostRoomStatus;
  context.PostWakeUpStatus = &SoakHost::PostWakeUpStatus;
  context.LogEvent = &SoakHost::LogEvent;
  context.SetLinkState = &SoakHost::SetLinkState;
  context.PollLink = &SoakHost::PollLink;
  context.CloseLink = &SoakHost::CloseLink;
  context.interfaceName = "PBX";
  context.interfaceNumber = 1;
}

SoakHost::~SoakHost() {
  platform::UseRealMachine();
  std::error_code ignored;
  // The name is empty when no directory could be made, and then there is nothing to remove.
  if (!traceDir_.empty()) std::filesystem::remove_all(traceDir_, ignored);
}

// Keeps the text of the first 20 anomalies but counts them all, so a fault repeated on every pass
// cannot make memory grow. With 25 anomalies, Anomalies() lists 20 and adds "... 25 in all".
void SoakHost::Anomaly(const std::string& what) {
  if (anomalies_.size() < 20) anomalies_.push_back("pass " + std::to_string(passNumber_) + ": " + what);
  ++anomalyCount_;
}

std::string SoakHost::Anomalies() const {
  std::string out;
  for (const auto& text : anomalies_) out += text + "\n";
  if (anomalyCount_ > anomalies_.size()) out += "... " + std::to_string(anomalyCount_) + " in all\n";
  return out;
}

void SoakHost::CountTraceLines(const std::string& path) {
  // Read in pieces (the files are large and memory must stay flat), line
  // by line: every line ends with CR LF, which no text of this traffic
  // holds, and begins with the time "hh:mm:ss ".
  static constexpr std::string_view kLinkLines[] = {
      "Pokretanje komunikacije", "Detektiran je prekid komunikacije", "Komunikacija je uspostavljena",
      "Komunikacija je ponovo uspostavljena", "Timeout: Komunikacija je prekinuta"};
  std::ifstream file(path, std::ios::binary);
  traceWindow_.clear();
  for (;;) {
    file.read(traceChunk_.data(), static_cast<std::streamsize>(traceChunk_.size()));
    const size_t got = static_cast<size_t>(file.gcount());
    if (got == 0) break;
    traceWindow_.append(traceChunk_.data(), got);
    const std::string_view window(traceWindow_);
    size_t begin = 0;
    for (size_t end = window.find("\r\n"); end != std::string_view::npos; end = window.find("\r\n", begin)) {
      const std::string_view line = window.substr(begin, end - begin);
      // Nine characters are the length of "hh:mm:ss ". A line with nothing after the time gives an
      // empty text and matches no kind.
      const std::string_view text = line.size() > 9 ? line.substr(9) : std::string_view();
      if (StartsWith(text, "RX: ")) {
        ++observed_.traceReceived;
      } else if (StartsWith(text, "TX: <Msg ")) {
        ++observed_.traceSent;
      } else {
        for (std::string_view link : kLinkLines)
          if (text == link) ++observed_.traceLinkLines;
      }
      begin = end + 2;
    }
    // If a piece ends between CR and LF, the CR stays with the kept line, and the pair is found
    // once the next piece is appended. The views into the window are no longer used here, as erase
    // shifts the bytes under them.
    traceWindow_.erase(0, begin);  // the unfinished line waits for the next piece
  }
}

void SoakHost::RemoveTraces() {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(traceDir_, ignored)) {
    // Size and lines are taken before the file is deleted, since nothing else keeps them. The
    // totals add up over all removals in the run.
    const auto size = std::filesystem::file_size(entry.path(), ignored);
    if (!ignored) traceBytes_ += size;
    CountTraceLines(entry.path().string());
    std::filesystem::remove(entry.path(), ignored);
  }
}

uint64_t SoakHost::CollectTraces() {
  RemoveTraces();
  return traceBytes_;
}

// --- the callbacks -------------------------------------------------------------

int SoakHost::GetUserName(void* h, char* buffer, int) {
  Of(h).Tick();
  std::strcpy(buffer, "soak");
  return 0;
}

int SoakHost::GetPassword(void* h, char* buffer, int) {
  Of(h).Tick();
  buffer[0] = '\0';
  return 0;
}

int SoakHost::GetGuestRecord(void* h, HostString room, GuestRecord* out) {
  Of(h).Tick();
  HostStringAssign(&out->firstName, "Ana");
  HostStringAssign(&out->secondName, "Horvat");
  HostStringRelease(&room);  // passed by value: the callee owns it
  return 0;
}

int SoakHost::FetchRequest(void* h, HostRequest* request) {
  SoakHost& host = Of(h);
  host.Tick();
  // One request per pass at most; 1 tells the driver there is none.
  if (!host.pass_.hasRequest || host.requestDelivered_) return 1;
  if (host.pass_.poll == 1 || host.pass_.poll == -1) host.Anomaly("a request fetched in a link pass");
  const SoakRequest& next = host.pass_.request;
  HostStringAssign(&request->code, next.code.c_str());
  HostStringAssign(&request->room, next.room.c_str());
  request->wakeUpDate = next.wakeUpDate;
  request->wakeUpTime = next.wakeUpTime;
  // The id travels through the driver in this field, and FinishRequest and ReportRequestError read
  // it back to name the request.
  request->hostInt88 = next.id;
  host.requestDelivered_ = true;
  return 0;
}

int SoakHost::FinishRequest(void* h, HostRequest* request) {
  SoakHost& host = Of(h);
  host.Tick();
  const int32_t id = request->hostInt88;
  if (id < 0) {
    host.Anomaly("a request finished that was never delivered");
    return 0;
  }
  // Grows to twice the id plus 1024, so resizes get rarer as ids rise: id 1024 makes 3072 entries,
  // enough up to id 3071.
  if (static_cast<size_t>(id) >= host.finishCount_.size())
    host.finishCount_.resize(static_cast<size_t>(id) * 2 + 1024);
  if (++host.finishCount_[static_cast<size_t>(id)] > 1)
    host.Anomaly("request " + std::to_string(id) + " finished twice");
  host.observed_.finished.Add(std::to_string(id));
  host.commandPending_ = false;
  // The loop's bytes become readable only now. Had they been in the stream earlier, the wait for
  // the answer could have consumed messages the expected tally assigns to the loop.
  host.stream_ += host.pass_.loopBytes;
  return 0;
}

int SoakHost::ReportRequestError(void* h, const char* code, HostRequest* request) {
  SoakHost& host = Of(h);
  host.Tick();
  host.observed_.requestErrors.Add(std::string(code) + "|" + std::to_string(request->hostInt88));
  return 0;
}

int SoakHost::ReadByte(void* h, unsigned char* out) {
  SoakHost& host = Of(h);
  ++host.readCalls_;
  if (host.next_ < host.stream_.size()) {
    host.Tick();
    *out = static_cast<unsigned char>(host.stream_[host.next_++]);
    return 0;
  }
  // With a command still open, an empty read costs kWaitStepMs instead of 1 ms, so a silent
  // exchange runs the driver into its timeout after few calls.
  if (host.commandPending_) {
    host.simulatedMs_ += kWaitStepMs;
    return host.pass_.answer == SoakAnswer::LinkFails ? -99 : 1;
  }
  host.Tick();
  // The failure is reported once per pass, after the bytes before it have been read; later empty
  // reads return 1.
  if (host.pass_.linkFailsAfterBytes && !host.linkFailed_) {
    host.linkFailed_ = true;
    return -99;
  }
  return 1;
}

int SoakHost::SendData(void* h, const char* bytes, int length) {
  SoakHost& host = Of(h);
  host.Tick();
  const std::string_view text(bytes, static_cast<size_t>(length));
  const std::string_view sequence = After(text, "Sequence=\"");
  if (StartsWith(text, "<Msg Command=\"Acknowledgement\"")) {
    host.observed_.replies.Add(std::string(sequence) + "|" + std::string(FieldValue(text, "Success")) + "|" +
                               std::string(FieldValue(text, "ErrorMessage")));
    return 0;
  }
  // Recorded before the send result is looked at, because the generator also expects commands
  // whose sending fails.
  host.observed_.commands.Add(std::string(After(text, "Command=\"")) + "|" + std::string(sequence) + "|" +
                              std::string(FieldValue(text, "Room")));
  if (!host.pass_.hasRequest) host.Anomaly("a command without a request: " + std::string(text));
  const int result = host.pass_.sendResult;
  if (result == 0) {
    host.commandPending_ = true;
    // The answer must carry the number the driver just used, so it can only be built here.
    // Appended behind waitBytes, it is read after the messages that arrive during the wait.
    host.stream_ +=
        SoakTraffic::AnswerFrame(host.pass_, static_cast<int32_t>(std::atol(std::string(sequence).c_str())));
  }
  return result;
}

int SoakHost::StopRequested(void* h) {
  SoakHost& host = Of(h);
  host.Tick();
  return host.last_ ? 1 : 0;
}

int SoakHost::PostCallRecord(void* h, int code, const DateTime* start, const DateTime* start2,
                             const DateTime* duration, const char* room, int impulses, double charge,
                             const char* calledNumber) {
  SoakHost& host = Of(h);
  host.Tick();
  if (code != 105) host.Anomaly("call record code " + std::to_string(code));
  if (std::memcmp(start, start2, sizeof *start) != 0) host.Anomaly("call record starts differ");
  // Charge and duration are rounded to whole cents and seconds, so floating-point noise cannot
  // change the digest: 12.34 becomes 1234.
  host.observed_.callRecords.Add(std::string(room) + "|" + calledNumber + "|" + std::to_string(impulses) +
                                 "|" + std::to_string(std::llround(charge * 100.0)) + "|" +
                                 std::to_string(std::llround(duration->date * 86400.0)) + "|" +
                                 MomentText(*start));
  return 0;
}

int SoakHost::PostRoomStatus(void* h, const char* code, const DateTime*, const DateTime*, const char* room,
                             const char* employer, const char* status) {
  SoakHost& host = Of(h);
  host.Tick();
  if (std::strcmp(code, "21") != 0) host.Anomaly(std::string("room status code ") + code);
  host.observed_.roomStatuses.Add(std::string(room) + "|" + employer + "|" + status);
  return 0;
}

int SoakHost::PostWakeUpStatus(void* h, const char* code, const DateTime*, const DateTime* wakeUp,
                               const char* room, const DateTime* wakeUp2, const char* text) {
  SoakHost& host = Of(h);
  host.Tick();
  // Compares the pointers, not the values: equal moments at two addresses are reported too.
  if (wakeUp != wakeUp2) host.Anomaly("wake-up status with two moments");
  host.observed_.wakeUpStatuses.Add(std::string(code) + "|" + room + "|" + text + "|" + MomentText(*wakeUp));
  return 0;
}

int SoakHost::LogEvent(void* h, const DateTime*, const char* text) {
  SoakHost& host = Of(h);
  host.Tick();
  SoakTally& t = host.observed_;
  ++t.events;
  const std::string_view event(text);
  static constexpr std::string_view kGap = "Upozorenje - Nisu primljeni paketi od sekvence ";
  if (StartsWith(event, "Primljen je paket: ")) {
    ++t.packets;
  } else if (StartsWith(event, "Primljena je poruka '")) {
    ++t.messagesHandled;
  } else if (event == "Primljen je ACK") {
    ++t.confirmations;
  } else if (StartsWith(event,
                        "Primljen je odgovor gre\x9A"
                        "ke ")) {
    ++t.refusals;
  } else if (event == "Prekinuta je veza sa telefonskom centralom") {
    ++t.lossReports;
  } else if (event == "Uspostavljena veza sa telefonskom centralom") {
    ++t.connections;
  } else if (event == "Ponovo je uspostavljena veza sa telefonskom centralom") {
    ++t.reconnections;
  } else if (event == "Istek vremena za odgovor: Telefonska Centrala se ne odaziva") {
    ++t.responseTimeouts;
  } else if (StartsWith(event, kGap)) {
    std::string numbers(event.substr(kGap.size()));
    // Turns "5 do 7" into "5|7", the form in which the generator writes a gap; 4 is the length of
    // " do ".
    const size_t to = numbers.find(" do ");
    t.gapWarnings.Add(numbers.substr(0, to) + "|" + (to == std::string::npos ? "" : numbers.substr(to + 4)));
  } else if (StartsWith(event,
                        "Interna gre\x9A"
                        "ka") ||
             StartsWith(event, "Nije uspjelo zapisivanje") ||
             StartsWith(event,
                        "Odba\xE8"
                        "ena")) {
    // No expected tally covers these texts, so each is kept as an anomaly. The literal is split
    // after \xE8 because the following e would otherwise be read as another hex digit.
    host.Anomaly(std::string(event));
  }
  return 0;
}

int SoakHost::SetLinkState(void* h, int state) {
  SoakHost& host = Of(h);
  host.Tick();
  if (state == 1) {
    ++host.observed_.linkDownStates;
  } else if (host.pass_.poll == 1) {
    ++host.observed_.linkUpStates;
  } else {
    // State 0 outside a link-up pass is the silence step. The pass number goes into the digest, so
    // a step that comes a pass early or late shows as a difference.
    host.observed_.silenceSteps.Add(std::to_string(host.passNumber_));
  }
  return 0;
}

int SoakHost::PollLink(void* h) {
  SoakHost& host = Of(h);
  // Looks back at the pass just ended, so it must run before Next overwrites pass_. Before the
  // first poll there is no such pass.
  if (host.pass_.hasRequest && !host.requestDelivered_ && host.passNumber_ > 0)
    host.Anomaly("the request of the pass was not fetched");
  ++host.passNumber_;
  if (!host.traffic_.Next(host.pass_)) {
    // Ends a run that went on too long: the link is reported down and StopRequested answers 1 from
    // here on.
    host.Anomaly("polled after the last pass");
    host.last_ = true;
    host.pass_ = SoakPass{};
    host.pass_.poll = -1;
    return -1;
  }
  if (host.pass_.startMs < host.simulatedMs_) host.Anomaly("a pass took longer than its bound");
  // The clock never moves back, even when the previous pass overran; the overrun itself is
  // recorded above.
  host.simulatedMs_ = std::max(host.simulatedMs_, host.pass_.startMs);
  // Asked after Next, so that StopRequested already answers 1 during the last pass.
  host.last_ = host.traffic_.Done();
  host.stream_ = host.pass_.hasRequest ? host.pass_.waitBytes : host.pass_.loopBytes;
  host.next_ = 0;
  host.requestDelivered_ = false;
  host.commandPending_ = false;
  host.linkFailed_ = false;
  // The check for 0 also keeps the remainder from dividing by zero.
  if (host.traceRemovalPasses > 0 && host.passNumber_ % host.traceRemovalPasses == 0) host.RemoveTraces();
  if (host.onPass) host.onPass(host.passNumber_);
  return host.pass_.poll;
}

int SoakHost::CloseLink(void* h) {
  SoakHost& host = Of(h);
  host.Tick();
  ++host.observed_.closeLinks;
  return 0;
}

}  // namespace kelvaro::testing
