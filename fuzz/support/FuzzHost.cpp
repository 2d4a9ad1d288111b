/*
 * Plays the host side of the driver for a fuzzer and aborts on the first callback that breaks the
 * expected order or content. The constructor plugs static callbacks into the context and a
 * simulated clock into the platform seam; RunDriver then resets the per-run state, runs the driver
 * once and checks what is left over. Each callback recovers its host from the handle and passes
 * through Enter, which checks the call against the state left by the previous callback, before it
 * changes that state itself. Requests are followed by a small state machine, while inbound
 * messages are followed by a shadow queue rebuilt from the driver's own log events.
 */
#include "fuzz/support/FuzzHost.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "connection/ConnectionState.h"
#include "platform/DateTimeValue.h"
#include "platform/Seam.h"
#include "protocol/inbound/ReceiveMessages.h"

namespace kelvaro::fuzzing {
namespace {

// Bounds that keep one input's run short whatever the input asks for.
constexpr size_t kMaxCallbacks = 400000;
// 6 << 20 is 6291456. The limit holds for one run, since RunDriver zeroes the counter, and passing
// it does not abort: it sets exhausted, which makes the driver wind down.
constexpr size_t kMaxReadBytes = size_t{6} << 20;

// The receive buffer after reading: at most one unfinished message of the
// size bound (with the few bytes of a possible "<Msg " tail) and the bytes
// of one receive call.
constexpr size_t kMaxBufferedBytes = kMaxMessageBytes + kMaxBytesPerCall + 16;

// The event texts are matched byte for byte, and what follows this prefix is taken as the message
// itself. If the driver's wording changed, cut texts would no longer reach shadowQueue_ and
// SyncQueue would abort on a queue longer than its copy.
constexpr char kCutPrefix[] = "Primljen je paket: ";
constexpr char kTakenUpPrefix[] = "Primljena je poruka '";
constexpr char kTimeoutEvent[] = "Istek vremena za odgovor: Telefonska Centrala se ne odaziva";

// A text shorter than the prefix differs at its terminator, so the comparison ends there and
// yields false.
bool StartsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// The casts are needed because tolower is undefined for negative char values, which bytes above
// 127 can be. A string with an embedded NUL is longer than what strlen sees in b unless the sizes
// happen to agree, and then the NUL itself differs.
bool SameNoCase(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// strcmp stops at the first NUL, so a fuzzed code of 76, NUL and more bytes counts as known.
// FinishRequest compares the driver's copy of the code the same way.
bool IsKnownCode(const std::string& code) {
  static const char* const kCodes[] = {"76", "77", "66", "67", "64", "65"};
  for (const char* known : kCodes)
    if (std::strcmp(code.c_str(), known) == 0) return true;
  return false;
}

// These are the codes that still owe the host a report after FinishRequest; 64 is confirmed with
// "14" and 65 with "15".
bool IsWakeUpCode(const std::string& code) {
  return std::strcmp(code.c_str(), "64") == 0 || std::strcmp(code.c_str(), "65") == 0;
}

// The local wall clock runs with the millisecond clock from a moment two
// minutes before midnight, so that a long input moves the trace to the
// next day's file.
platform::CivilTime LocalTimeAfter(uint32_t elapsedMs) {
  // Built once and shared by all runs; only the elapsed time differs between calls.
  static const DateTime base = platform::MakeDateTime(2008, 3, 14, 23, 58, 0);
  // The integer division drops part seconds, and 86400 turns seconds into the day fraction that
  // DateTime holds. For example, 120000 ms gives 120 / 86400 of a day, which carries 23:58 on 14
  // March to midnight of the 15th.
  const DateTime now{base.date + (elapsedMs / 1000u) / 86400.0, DateTimeValid};
  platform::CivilTime civil;
  platform::BreakDown(now, &civil);
  return civil;
}

// Runs as an atexit handler, so it takes no host and reads only the static totals, which outlive
// any FuzzHost object.
void PrintTotals() {
  const FuzzHost::Totals& t = FuzzHost::totals;
  std::fprintf(stderr,
               "fuzz totals: runs %zu, messages handled %zu, call records %zu, room statuses %zu, "
               "wake-up statuses %zu, requests %zu, finished %zu, unknown codes %zu, wake-ups confirmed %zu, "
               "not confirmed %zu, response timeouts %zu, link losses %zu, silence steps %zu, sends %zu, "
               "bytes read %zu\n",
               t.runs, t.messagesHandled, t.callRecords, t.roomStatuses, t.wakeUpStatuses, t.requests, t.finished,
               t.unknownCodes, t.confirmedWakeUps, t.unconfirmedWakeUps, t.timeouts, t.linkLosses, t.silenceSteps,
               t.sends, t.bytesRead);
}

}  // namespace

// Static and left alone by RunDriver, so the counts add up over all inputs and all hosts in the
// process.
FuzzHost::Totals FuzzHost::totals;

// Unlike assert, this keeps checking in builds that define NDEBUG.
void Require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz: %s\n", what);
    std::abort();
  }
}

// The "00" must stay a separate literal: written directly after \x02, its digits would be read as
// part of the hex escape. A payload of "A" gives the five bytes 02 30 30 41 03.
std::string Frame(const std::string& payload) { return std::string("\x02") + "00" + payload + "\x03"; }

// Command and values are inserted without escaping, so a quote or an angle bracket in them changes
// the structure of the message.
std::string ExchangeMessage(const std::string& command, long sequence,
                            std::initializer_list<std::pair<const char*, std::string>> fields) {
  std::string text = "<Msg Command=\"" + command + "\" Sequence=\"" + std::to_string(sequence) + "\">";
  for (const auto& [field, value] : fields)
    text += std::string("<Data Field=\"") + field + "\" Value=\"" + value + "\" Type=\"String\"/>";
  return text + "</Msg>\n";
}

long SentSequence(const std::string& text) {
  const size_t at = text.find("Sequence=\"");
  // 10 is the length of the searched text up to and including its opening quote, and strtol stops
  // at the closing one. An attribute without digits yields 0, not -1.
  return at == std::string::npos ? -1 : std::strtol(text.c_str() + at + 10, nullptr, 10);
}

// rfind with position 0 can match only at the start, so this is a prefix test. The closing quote
// in the prefix keeps longer command names from matching.
bool IsAcknowledgement(const std::string& text) { return text.rfind("<Msg Command=\"Acknowledgement\"", 0) == 0; }

FuzzHost::FuzzHost() {
  const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string pattern = std::string(base) + "/kelvaro-fuzz-XXXXXX";
  // mkdtemp replaces the six X characters in place, so it needs the string's writable buffer, and
  // pattern holds the real directory name afterwards.
  Require(mkdtemp(pattern.data()) != nullptr, "cannot make the trace directory");
  traceDir_ = pattern;

  auto& seam = platform::CurrentSeam();
  // The seam's functions capture this and read the members at each call, so a fuzzer can move
  // clockMs or flip traceWritable in the middle of a run. They also tie the seam to this object's
  // lifetime.
  seam.clockMs = [this] { return clockMs; };
  seam.localNow = [this] { return LocalTimeAfter(clockMs - clockStart); };
  seam.executablePath = [this] {
    // An unwritable trace sends every line's failure to the event log.
    return traceWritable ? traceDir_ + "/fo-host" : std::string("/proc/kelvaro-none/fo-host");
  };

  // Stored here as a FuzzHost pointer, which is exactly the type Of casts the handle back to, even
  // when the object belongs to a derived class.
  context.hostHandle = this;
  context.GetUserName = &FuzzHost::GetUserName;
  context.GetPassword = &FuzzHost::GetPassword;
  context.GetGuestRecord = &FuzzHost::GetGuestRecord;
  context.FetchRequest = &FuzzHost::FetchRequest;
  context.FinishRequest = &FuzzHost::FinishRequest;
  context.ReportRequestError = &FuzzHost::ReportRequestError;
  context.ReadByte = &FuzzHost::ReadByte;
  context.SendData = &FuzzHost::SendData;
  context.StopRequested = &FuzzHost::StopRequested;
  context.PostCallRecord = &FuzzHost::PostCallRecord;
  context.PostRoomStatus = &FuzzHost::PostRoomStatus;
  context.PostWakeUpStatus = &FuzzHost::PostWakeUpStatus;
  context.LogEvent = &FuzzHost::LogEvent;
  context.SetLinkState = &FuzzHost::SetLinkState;
  context.PollLink = &FuzzHost::PollLink;
  context.CloseLink = &FuzzHost::CloseLink;
  context.interfaceName = "PBX";
  context.interfaceNumber = 1;
  if (std::getenv("KELVARO_FUZZ_STATS") != nullptr) std::atexit(PrintTotals);
  traceCallbacks_ = std::getenv("KELVARO_FUZZ_TRACE") != nullptr;
}

FuzzHost::~FuzzHost() {
  // The seam's functions hold a pointer to this host and would dangle after its destruction, so
  // the seam is switched first.
  platform::UseRealMachine();
  std::error_code ignored;
  // The error_code overload reports file system failures through its argument; an exception
  // leaving a destructor would end the process.
  std::filesystem::remove_all(traceDir_, ignored);
}

// One host can serve many inputs, so state from the previous run is cleared here. clockMs and
// exhausted are left as the caller set them; a caller reusing the host has to set exhausted back
// itself, or the run stops at once.
void FuzzHost::RunDriver() {
  // The module as freshly loaded.
  ResetConnectionState();
  // Cleared by hand in addition to the reset, so that neither the activity time nor the
  // credentials of the previous input can influence this one.
  connection.lastActivityTime = 0;
  std::fill(std::begin(connection.userNameBuffer), std::end(connection.userNameBuffer), '\0');
  std::fill(std::begin(connection.passwordBuffer), std::end(connection.passwordBuffer), '\0');

  // Bytes queued before RunDriver are lost here, so a fuzzer has to queue them from within its
  // decisions.
  pending_.clear();
  stopOnce_ = false;
  callbacks_ = readBytes_ = 0;
  requestState_ = RequestState::None;
  requestRecord_ = nullptr;
  sawUnknownReport_ = false;
  requestDelivered_ = false;
  expectInboundSecondWakeUp_ = false;
  shadowQueue_.clear();
  haveHandedOut_ = false;
  expectPost_ = false;
  lastCommandSequence = -1;
  lastCommand.clear();
  timeouts = 0;
  // Local time counts from this value, so each run begins at 23:58 whatever clockMs has reached.
  clockStart = clockMs;
  // The leak check compares with this baseline, not with zero, so strings already alive before the
  // run are not blamed on the driver.
  liveStringsAtStart_ = HostStringLiveCount();

  ++totals.runs;
  Require(::Run(&context) == 0, "Run returned nonzero");

  ExpectNothingPending("at the end of Run");
  // Normally the next fetch tells the fuzzer that a request is done; the last request has no next
  // fetch, so it is told here.
  if (requestDelivered_) RequestDone();
  // SyncQueue notices a missing post only when another text is taken up, so the last message needs
  // its own check.
  Require(!expectPost_, "a PostCharge that passes its checks was never posted");
  Require(HostStringLiveCount() == liveStringsAtStart_, "HostString values leaked");

  std::error_code ignored;
  // Only the contents go; the directory itself stays for the next run and is removed by the
  // destructor.
  for (const auto& entry : std::filesystem::directory_iterator(traceDir_, ignored))
    std::filesystem::remove(entry.path(), ignored);
}

// Called where no request may be open: at a fetch, at a new pass and after Run. The JustFetched
// check matters for the last of these, when the driver returns right after a fetch, because in a
// callback Enter has already rejected that state.
void FuzzHost::ExpectNothingPending(const char* when) {
  (void)when;
  Require(requestState_ != RequestState::Outstanding, "a delivered request was never finished");
  Require(requestState_ != RequestState::AwaitingWakeUpReport, "a wake-up request got no report");
  Require(requestState_ != RequestState::JustFetched, "no stop check after a fetch");
}

// Has to be the first step of a callback, because it judges the call by the state the previous
// callback left. Running over the callback bound sets exhausted and does not abort: calls up to
// 400000 pass unchanged, and the next one starts the wind-down.
void FuzzHost::Enter(const char* callback) {
  if (traceCallbacks_ && std::strcmp(callback, "ReadByte") != 0) std::fprintf(stderr, "fuzz host: %s\n", callback);
  // ReadByte has its own, larger bound.
  if (std::strcmp(callback, "ReadByte") != 0 && ++callbacks_ > kMaxCallbacks) exhausted = true;
  // Right after a delivered fetch the driver must ask whether to stop.
  if (requestState_ == RequestState::JustFetched)
    Require(std::strcmp(callback, "StopRequested") == 0, "a fetched request was acted on before the stop check");
  // After a wake-up request is finished only its report (and its event) may come.
  if (requestState_ == RequestState::AwaitingWakeUpReport)
    Require(std::strcmp(callback, "LogEvent") == 0 || std::strcmp(callback, "PostWakeUpStatus") == 0 ||
                std::strcmp(callback, "ReportRequestError") == 0,
            "a finished wake-up request was not reported next");
  // Set by the "14" of an inbound WakeUpStatus and cleared by its "22"; log events may come
  // between the two.
  if (expectInboundSecondWakeUp_)
    Require(std::strcmp(callback, "LogEvent") == 0 || std::strcmp(callback, "PostWakeUpStatus") == 0,
            "a WakeUpStatus got only its first report");
  SyncQueue();
}

// Follows the driver's inbound queue.  Between two callbacks the driver
// either leaves it alone, hands out its oldest text, or empties it (a new
// connection or a response timeout, maybe right after a hand-out); a text
// joins it only right after the callback that logs its cutting.
void FuzzHost::SyncQueue() {
  const size_t size = connection.inboundQueue.size();
  // Texts are queued only from what one call cut, each at least "<Msg </Msg>".
  Require(size <= kMaxBufferedBytes / 11, "the inbound queue grew past what one receive call can cut");
  // Equal sizes mean nothing was handed out since the last callback, so there is nothing to
  // follow.
  if (size == shadowQueue_.size()) return;
  Require(size < shadowQueue_.size() && (size == 0 || size + 1 == shadowQueue_.size()),
          "the inbound queue changed in a way no receive call makes");
  // A text the driver took up must have been handled in full before the next.
  Require(!expectPost_, "a PostCharge that passes its checks was never posted");
  // With three texts in the shadow, a driver queue of two means the oldest was handed out. A
  // driver queue of zero means the rest was dropped too; the oldest still counts as handed out,
  // since it may have been taken just before the queue was emptied.
  handedOut_ = std::move(shadowQueue_.front());
  haveHandedOut_ = true;
  if (size == 0) {
    shadowQueue_.clear();
  } else {
    // After the pop both queues must start with the same text; this catches a driver that removed
    // something other than the oldest.
    shadowQueue_.pop_front();
    Require(std::strcmp(connection.inboundQueue.front().c_str(), shadowQueue_.front().c_str()) == 0,
            "the inbound queue's order differs from the order of cutting");
  }
}

// Links a hand-out seen by SyncQueue to the event announcing its handling. Clearing haveHandedOut_
// makes a second such event for the same text abort.
void FuzzHost::TakeUp(const std::string& event) {
  // ProcessInbound logs the command of the text it was handed.
  Require(haveHandedOut_, "a message was handled twice or without being handed out");
  haveHandedOut_ = false;
  // Read from the host's own copy of the text. The result stays in place until the next message is
  // taken up, and the status callbacks check their command against it.
  expected_ = ReadExpectedCall(handedOut_);
  const std::string logged = kTakenUpPrefix + expected_.command + "'";
  Require(std::strcmp(event.c_str(), logged.c_str()) == 0, "the handled message is not the one handed out");
  // Arms the check for exactly one PostCallRecord; PostCallRecord disarms it.
  expectPost_ = expected_.posts;
  ++totals.messagesHandled;
}

// --- callbacks ---------------------------------------------------------------

int FuzzHost::GetUserName(void* h, char* buffer, int size) {
  FuzzHost& host = Of(h);
  host.Enter("GetUserName");
  Require(size == 255, "GetUserName size");
  // Longer names are cut to 255 bytes. The copy goes by length, so a NUL inside a fuzzed name is
  // passed on as it is.
  const size_t n = std::min(host.userName.size(), size_t{255});
  std::memcpy(buffer, host.userName.data(), n);
  buffer[n] = '\0';
  return 0;
}

int FuzzHost::GetPassword(void* h, char* buffer, int size) {
  FuzzHost& host = Of(h);
  host.Enter("GetPassword");
  Require(size == 255, "GetPassword size");
  const size_t n = std::min(host.password.size(), size_t{255});
  std::memcpy(buffer, host.password.data(), n);
  buffer[n] = '\0';
  return 0;
}

// Allowed only while a check-in or check-out request is outstanding, that is after its stop check
// and before FinishRequest.
int FuzzHost::GetGuestRecord(void* h, HostString room, GuestRecord* out) {
  FuzzHost& host = Of(h);
  host.Enter("GetGuestRecord");
  const std::string& code = host.request_.code;
  Require(host.requestState_ == RequestState::Outstanding &&
              (std::strcmp(code.c_str(), "76") == 0 || std::strcmp(code.c_str(), "77") == 0),
          "GetGuestRecord outside a check-in or check-out");
  Require(std::strcmp(room.text, host.request_.room.c_str()) == 0, "GetGuestRecord for another room");
  // Names are handed over with their lengths, so they may hold arbitrary bytes, including NUL.
  HostStringAssignBytes(&out->firstName, host.request_.firstName.data(), host.request_.firstName.size());
  HostStringAssignBytes(&out->secondName, host.request_.secondName.data(), host.request_.secondName.size());
  HostStringAssign(&out->hostString4, "host-owned");
  HostStringRelease(&room);  // passed by value: the callee's to release
  return 0;
}

// A return of 1 means there is no request, and the record is then left untouched. The previous
// request is closed first, so that RequestDone still sees it through delivered().
int FuzzHost::FetchRequest(void* h, HostRequest* request) {
  FuzzHost& host = Of(h);
  host.Enter("FetchRequest");
  host.ExpectNothingPending("at a fetch");
  if (host.requestDelivered_) host.RequestDone();
  host.requestDelivered_ = false;
  if (host.exhausted) return 1;
  // Filled apart from request_, so the earlier request stays readable through delivered() while
  // the fuzzer decides and when it has none to offer.
  Request next;
  if (!host.DecideRequest(next)) return 1;
  host.request_ = next;
  HostStringAssignBytes(&request->code, next.code.data(), next.code.size());
  HostStringAssignBytes(&request->room, next.room.data(), next.room.size());
  HostStringAssign(&request->hostString84, "host-owned");
  request->wakeUpDate = next.wakeUpDate;
  request->wakeUpTime = next.wakeUpTime;
  // Kept only to compare addresses: finishing and error reports must name this very record.
  host.requestRecord_ = request;
  host.requestState_ = RequestState::JustFetched;
  host.requestDelivered_ = true;
  ++totals.requests;
  host.sawUnknownReport_ = false;
  return 0;
}

int FuzzHost::FinishRequest(void* h, HostRequest* request) {
  FuzzHost& host = Of(h);
  host.Enter("FinishRequest");
  Require(host.requestState_ == RequestState::Outstanding && request == host.requestRecord_,
          "FinishRequest for a request that is not outstanding (finished twice?)");
  Require(std::strcmp(request->code.text, host.request_.code.c_str()) == 0 &&
              std::strcmp(request->room.text, host.request_.room.c_str()) == 0,
          "the driver changed the request record");
  const bool known = IsKnownCode(host.request_.code);
  // Passes when exactly one side holds: a known code without a report, or an unknown code with
  // one. An unknown code without "0003" gives false on both sides and aborts.
  Require(known != host.sawUnknownReport_, "\"0003\" must come before finishing exactly the unknown codes");
  ++totals.finished;
  if (!known) ++totals.unknownCodes;
  // A wake-up request stays open for its report, and until that comes Enter lets only a few
  // callbacks through; other codes are complete here.
  host.requestState_ = IsWakeUpCode(host.request_.code) ? RequestState::AwaitingWakeUpReport : RequestState::None;
  return 0;
}

// The two codes belong to opposite sides of FinishRequest: "0003" must come before it and "0001"
// after it, where it takes the place of a confirmation.
int FuzzHost::ReportRequestError(void* h, const char* code, HostRequest* request) {
  FuzzHost& host = Of(h);
  host.Enter("ReportRequestError");
  Require(request == host.requestRecord_, "ReportRequestError for another request");
  if (std::strcmp(code, "0003") == 0) {
    Require(host.requestState_ == RequestState::Outstanding && !IsKnownCode(host.request_.code) &&
                !host.sawUnknownReport_,
            "\"0003\" for a known code, twice, or after finishing");
    host.sawUnknownReport_ = true;
  } else if (std::strcmp(code, "0001") == 0) {
    Require(host.requestState_ == RequestState::AwaitingWakeUpReport, "\"0001\" outside a finished wake-up request");
    host.requestState_ = RequestState::None;
    host.WakeUpOutcome(false);
    ++totals.unconfirmedWakeUps;
  } else {
    Require(false, "ReportRequestError with an unknown code");
  }
  return 0;
}

int FuzzHost::ReadByte(void* h, unsigned char* out) {
  FuzzHost& host = Of(h);
  host.Enter("ReadByte");
  Require(connection.inboundQueue.empty(), "ReadByte while texts wait in the inbound queue");
  Require(connection.receiveBuffer.Size() <= kMaxBufferedBytes, "the receive buffer grew past its bound");
  // Counts calls, not bytes, so a driver polling without getting any data reaches the bound as
  // well.
  if (++host.readBytes_ > kMaxReadBytes) host.exhausted = true;
  if (host.exhausted) return 1;
  // Scripted bytes go out before the fuzzer is asked, so a queued message arrives whole without
  // using up decisions.
  if (!host.pending_.empty()) {
    *out = host.pending_.front();
    host.pending_.pop_front();
    ++totals.bytesRead;
    return 0;
  }
  const int result = host.DecideReadByte(out);
  if (result == 0) ++totals.bytesRead;
  return result;
}

int FuzzHost::SendData(void* h, const char* bytes, int length) {
  FuzzHost& host = Of(h);
  host.Enter("SendData");
  // 7 is the length of the closing tag with its newline, so a valid text must hold something
  // before it; this also keeps the size() - 7 below from wrapping.
  Require(bytes != nullptr && length > 7, "SendData without a message");
  const std::string text(bytes, static_cast<size_t>(length));
  Require(text.rfind("<Msg Command=\"", 0) == 0 && text.compare(text.size() - 7, 7, "</Msg>\n") == 0,
          "SendData text is not one whole message");
  if (!IsAcknowledgement(text)) {
    // Recorded before DecideSend is asked, so the override can already read them, and they stay
    // recorded whatever it answers. Acknowledgements are left out so that they do not hide the
    // command awaiting a response.
    host.lastCommandSequence = SentSequence(text);
    // 14 is the length of the opening tag text up to the first character of the command, so the
    // search finds the quote that closes it.
    const size_t end = text.find('"', 14);
    host.lastCommand = text.substr(14, end - 14);
  }
  ++totals.sends;
  return host.exhausted ? 0 : host.DecideSend(text);
}

int FuzzHost::StopRequested(void* h) {
  FuzzHost& host = Of(h);
  host.Enter("StopRequested");
  // DecideStop is asked only when neither reason applies, so a forced stop uses up no fuzzer
  // input.
  bool stop = host.exhausted || host.stopOnce_;
  host.stopOnce_ = false;
  if (!stop) stop = host.DecideStop();
  if (host.requestState_ == RequestState::JustFetched)
    host.requestState_ = stop ? RequestState::None : RequestState::Outstanding;  // a stop drops it unsent
  return stop ? 1 : 0;
}

int FuzzHost::PostCallRecord(void* h, int code, const DateTime* start, const DateTime* start2,
                             const DateTime* duration, const char* room, int impulses, double charge,
                             const char* calledNumber) {
  FuzzHost& host = Of(h);
  host.Enter("PostCallRecord");
  Require(host.expectPost_, "PostCallRecord without a passing PostCharge being handled (or posted twice)");
  // Cleared before the arguments are checked, so a second post for the same message fails the
  // check above.
  host.expectPost_ = false;
  ++totals.callRecords;
  CheckPostedCall(host.expected_, code, *start, *start2, *duration, room, impulses, charge, calledNumber);
  return 0;
}

int FuzzHost::PostRoomStatus(void* h, const char* code, const DateTime* date, const DateTime* time,
                             const char* room, const char* employer, const char* status) {
  FuzzHost& host = Of(h);
  host.Enter("PostRoomStatus");
  Require(std::strcmp(code, "21") == 0 && room[0] != '\0' && status[0] != '\0' && employer != nullptr,
          "PostRoomStatus arguments");
  Require(date->status == DateTimeValid && time->status == DateTimeValid, "PostRoomStatus times");
  // Relies on expected_ still describing the message last taken up.
  Require(SameNoCase(host.expected_.command, "RoomStatus"), "PostRoomStatus outside a RoomStatus message");
  ++totals.roomStatuses;
  return 0;
}

// Code "14" can confirm a request or open the pair of an inbound WakeUpStatus, so the state
// decides, not the code. A pending request report is tested first, then an open pair, and what
// remains must start a new pair.
int FuzzHost::PostWakeUpStatus(void* h, const char* code, const DateTime* now, const DateTime* wakeUp,
                               const char* room, const DateTime* wakeUp2, const char* text) {
  FuzzHost& host = Of(h);
  host.Enter("PostWakeUpStatus");
  // Compares the addresses, not the times: both parameters must point to the same DateTime.
  Require(wakeUp == wakeUp2, "PostWakeUpStatus wake-up pointers differ");
  Require(now->status == DateTimeValid && room != nullptr && text != nullptr, "PostWakeUpStatus arguments");
  if (host.requestState_ == RequestState::AwaitingWakeUpReport) {
    const bool set = std::strcmp(host.request_.code.c_str(), "64") == 0;
    Require(std::strcmp(code, set ? "14" : "15") == 0 && text[0] == '\0', "wake-up confirmation code");
    Require(std::strcmp(room, host.request_.room.c_str()) == 0, "wake-up confirmation room");
    host.requestState_ = RequestState::None;
    host.WakeUpOutcome(true);
    ++totals.confirmedWakeUps;
  } else if (host.expectInboundSecondWakeUp_) {
    Require(std::strcmp(code, "22") == 0 && text[0] != '\0', "a WakeUpStatus's second report");
    host.expectInboundSecondWakeUp_ = false;
    // Counted at the second report, so one complete pair adds one.
    ++totals.wakeUpStatuses;
  } else {
    Require(std::strcmp(code, "14") == 0 && text[0] == '\0' && room[0] != '\0' &&
                SameNoCase(host.expected_.command, "WakeUpStatus"),
            "PostWakeUpStatus outside a wake-up request or WakeUpStatus");
    host.expectInboundSecondWakeUp_ = true;
  }
  return 0;
}

int FuzzHost::LogEvent(void* h, const DateTime* when, const char* text) {
  FuzzHost& host = Of(h);
  host.Enter("LogEvent");
  Require(when != nullptr && when->status == DateTimeValid && text != nullptr, "LogEvent arguments");
  if (host.traceCallbacks_) std::fprintf(stderr, "fuzz host:   %s\n", text);
  // Recomputed for each event, so it is true only while the connection event is the latest one.
  host.lastEventWasConnect_ = std::strstr(text, "uspostavljena veza sa telefonskom centralom") != nullptr;
  if (StartsWith(text, kCutPrefix)) {
    // Added after Enter has compared the queues, because the driver queues the text only after
    // this callback. At the next callback both have grown by one and match again.
    host.shadowQueue_.emplace_back(text + std::strlen(kCutPrefix));
  } else if (StartsWith(text, kTakenUpPrefix)) {
    host.TakeUp(text);
  } else if (std::strcmp(text, kTimeoutEvent) == 0) {
    ++host.timeouts;
    ++totals.timeouts;
  } else if (std::strcmp(text, "Prekinuta je veza sa telefonskom centralom") == 0) {
    ++totals.linkLosses;
  }
  return 0;
}

int FuzzHost::SetLinkState(void* h, int state) {
  FuzzHost& host = Of(h);
  host.Enter("SetLinkState");
  Require(state == 0 || state == 1, "SetLinkState value");
  // A 0 while the link is neither coming up nor lost is the silence step.
  if (state == 0 && !host.lastEventWasConnect_) ++totals.silenceSteps;
  // One connection event excuses a single SetLinkState; a further 0 without a new event counts as
  // a silence step.
  host.lastEventWasConnect_ = false;
  return 0;
}

int FuzzHost::PollLink(void* h) {
  FuzzHost& host = Of(h);
  host.Enter("PollLink");
  // A request must be settled within the pass that fetched it, so none may be open when the link
  // is polled again.
  host.ExpectNothingPending("at a new pass");
  return host.exhausted ? 0 : host.DecidePoll();
}

// There is no real link to close; the call matters only for the order and queue checks in Enter.
int FuzzHost::CloseLink(void* h) {
  Of(h).Enter("CloseLink");
  return 0;
}

}  // namespace kelvaro::fuzzing
