/*
 * Plays the scenario to one peer at a time from a single-threaded poll loop. Run starts due
 * actions, keep-alives and delayed answers; what they send ends as timed chunks in outbound_,
 * which Flush writes in order. Bytes from the peer gather in inbound_ until a line feed, then
 * HandleLine either matches them as an acknowledgement or has Answer queue a reply by policy.
 * peer_ is -1 while nobody is connected, and DropPeer is the way back to that state, emptying both
 * send queues.
 */
#include "Exchange.h"

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "base/Cp1250.h"

namespace exchange_sim {
namespace {

// Numbers run from 0 to 16380 and then start again, the same range as the driver's NextSequence.
constexpr long kLastSequence = 16380;
// Bounds the unfinished rest of a line that ReadPeer keeps between reads, here 1048576 bytes.
constexpr size_t kMaxInboundLine = 1 << 20;

}  // namespace

// random_ takes its seed from options_, not from the parameter, which has been moved from by then.
// This relies on options_ being declared before random_ in the class.
Exchange::Exchange(Transport& transport, Scenario scenario, ExchangeOptions options)
    : transport_(transport), scenario_(std::move(scenario)), options_(std::move(options)), random_(options_.seed) {
  startMs_ = Now();
}

// The steady clock keeps due times and limits right when the system clock is set during a run.
int64_t Exchange::Now() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void Exchange::Print(const std::string& line) const {
  if (options_.quiet) return;
  // What goes over the wire is cp1250; the terminal reads UTF-8.
  std::fprintf(stderr, "[%8.3f] %s\n", (Now() - startMs_) / 1000.0, kelvaro::host::Cp1250ToUtf8(line).c_str());
}

// A policy for the exact command name wins over "*", and "ok" applies when neither is set.
std::string Exchange::PolicyFor(const std::string& command) const {
  auto it = options_.policies.find(command);
  if (it != options_.policies.end()) return it->second;
  it = options_.policies.find("*");
  return it != options_.policies.end() ? it->second : "ok";
}

void Exchange::Accept() {
  std::string name;
  int fd = transport_.TakePeer(name, Now());
  if (fd < 0) return;
  if (peer_ >= 0) {  // one exchange, one peer
    Print("turned away " + name);
    transport_.PeerGone(fd, Now());
    return;
  }
  peer_ = fd;
  peerName_ = name;
  // DropPeer leaves inbound_ alone, so half a line from the previous connection has to go here or
  // it would join the new peer's first line.
  inbound_.clear();
  stats_.Connected();
  // Set once only: after a reconnect the scenario goes on where it was instead of starting over.
  if (firstConnectionMs_ < 0) firstConnectionMs_ = Now();
  nextKeepAliveMs_ = Now() + static_cast<int64_t>(options_.keepAliveSeconds * 1000);
  Print("connection " + std::to_string(stats_.Connection()) + ": " + name);
}

// Whatever was still queued is lost with the connection. A reference into outbound_ is invalid
// after this call.
void Exchange::DropPeer(const std::string& why) {
  if (peer_ < 0) return;
  Print("connection " + std::to_string(stats_.Connection()) + " ends: " + why);
  transport_.PeerGone(peer_, Now());
  peer_ = -1;
  outbound_.clear();
  delayed_.clear();
}

// A chunk is never due before the last one queued, so outbound_ stays sorted by due and Flush need
// look only at its front.
void Exchange::Queue(const std::string& bytes, bool closeAfter) {
  int64_t due = outbound_.empty() ? Now() : std::max(Now(), outbound_.back().due);
  if (!options_.splitWrites || bytes.size() < 2) {
    outbound_.push_back(Chunk{due, bytes, closeAfter});
    return;
  }
  // Random cut points, each piece a moment after the previous one, so the
  // host sees the frame arrive in parts.
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t left = bytes.size() - pos;
    // With 10 bytes left a piece is 1 to 6 bytes long; with 1 left it is that byte, so the loop
    // comes to an end.
    size_t n = std::uniform_int_distribution<size_t>(1, std::max<size_t>(1, left / 2 + 1))(random_);
    n = std::min(n, left);
    due += std::uniform_int_distribution<int>(0, 2)(random_);
    // Only the last piece may carry the close, otherwise the peer would be dropped with the frame
    // half written.
    outbound_.push_back(Chunk{due, bytes.substr(pos, n), closeAfter && pos + n == bytes.size()});
    pos += n;
  }
}

void Exchange::SendFramed(const std::string& payload, bool cutMidFrame) {
  if (cutMidFrame) {
    std::string frame = Frame(payload);
    // The first half holds the STX but never the ETX, and the connection closes once it is
    // written.
    Queue(frame.substr(0, frame.size() / 2), true);
    return;
  }
  if (!options_.splitFrames || payload.size() < 8) {
    Queue(Frame(payload));
    return;
  }
  // The message text spread over two or three frames: the driver must find
  // message boundaries in the text, not in the frames.
  size_t pieces = std::uniform_int_distribution<size_t>(2, 3)(random_);
  size_t pos = 0;
  for (size_t i = 1; i <= pieces; ++i) {
    // Each cut leaves at least one byte for every later piece. With 8 bytes and 3 pieces the first
    // ends at 1 to 6; if at 6, the second must end at 7 and the third takes the last byte.
    size_t end = i == pieces ? payload.size()
                             : std::uniform_int_distribution<size_t>(pos + 1, payload.size() - (pieces - i))(random_);
    Queue(Frame(payload.substr(pos, end - pos)));
    pos = end;
  }
}

// Overwrites any sequence number the caller filled in. Acknowledgements do not come this way,
// since they carry the number of the command they answer.
void Exchange::SendMessage(Message message, bool cutMidFrame) {
  message.sequence = nextSequence_;
  nextSequence_ = nextSequence_ >= kLastSequence ? 0 : nextSequence_ + 1;
  stats_.Sent(message, Now());
  Print(std::string("-> ") + Describe(message) + (cutMidFrame ? "  (cut in mid-frame)" : ""));
  SendFramed(BuildMessage(message), cutMidFrame);
  ++messagesSent_;
  // With dropAfter 3 an empty closing chunk is queued behind the third message, so that message
  // still goes out whole. Keep-alives count too, raw texts do not. A message cut in mid-frame
  // closes the connection itself, so the drop then waits for the next whole one.
  if (options_.dropAfter > 0 && !dropDone_ && messagesSent_ >= options_.dropAfter && !cutMidFrame) {
    dropDone_ = true;
    outbound_.push_back(Chunk{outbound_.empty() ? Now() : outbound_.back().due, std::string(), true});
  }
}

void Exchange::RunAction(const Action& action) {
  const std::string& kind = action.kind;
  if (kind == "send" || kind == "drop-mid-frame") {
    // On a transport that cannot drop, the message is sent whole instead.
    bool cut = kind == "drop-mid-frame" && transport_.CanDrop();
    SendMessage(action.message, cut);
  } else if (kind == "raw") {
    // Counted as sent under the number it carries, when it carries one, so
    // that the driver's answer to it can be matched.
    Message parsed;
    long sequence = ParseMessage(action.text, parsed) ? parsed.sequence : -1;
    Print("-> raw frame: " + std::to_string(action.text.size()) + " bytes");
    stats_.Sent(Message{"(raw)", sequence, {}}, Now());
    SendFramed(action.text, false);
  } else if (kind == "bytes") {
    Print("-> " + std::to_string(action.text.size()) + " bytes outside any frame");
    Queue(action.text);
  } else if (kind == "garbage") {
    std::string bytes;
    for (long i = 0; i < action.number; ++i) {
      // Anything but STX: garbage between frames must not open one.
      unsigned char b = static_cast<unsigned char>(std::uniform_int_distribution<int>(0, 255)(random_));
      bytes += static_cast<char>(b == 0x02 ? 0x03 : b);
    }
    Print("-> " + std::to_string(bytes.size()) + " bytes of garbage");
    Queue(bytes);
  } else if (kind == "sequence") {
    // Takes effect with the next SendMessage. A number of 16380 or more is used once and followed
    // by 0.
    nextSequence_ = action.number;
    Print("next sequence number " + std::to_string(action.number));
  } else if (kind == "ack") {
    // Replaces a policy given on the command line for the same name, for commands answered from
    // now on.
    options_.policies[action.text] = action.policy;
    Print("commands " + action.text + " answered: " + action.policy);
  } else if (kind == "drop") {
    // The closing chunk queues behind everything already in outbound_, which is therefore written
    // first; answers still in delayed_ are discarded by the drop.
    if (transport_.CanDrop()) outbound_.push_back(Chunk{outbound_.empty() ? Now() : outbound_.back().due, {}, true});
    else Print("drop ignored: a pseudo-terminal cannot hang up");
  } else if (kind == "end") {
    endAtMs_ = Now() + static_cast<int64_t>(options_.linger * 1000);
  }
}

void Exchange::Answer(const Message& command) {
  const std::string policy = PolicyFor(command.command);
  stats_.Command(command, policy);
  stats_.Answered(policy);
  // A silent command has been counted by now, but no reply is queued.
  if (policy == "silent") return;
  Message ack;
  ack.command = "Acknowledgement";
  // Under "wrong-seq" command 7 is answered with number 8.
  ack.sequence = policy == "wrong-seq" ? command.sequence + 1 : command.sequence;
  if (policy == "refuse") {
    ack.fields = {{"Success", "False", "Boolean"}, {"ErrorCode", "12", "Numerical"},
                  {"ErrorMessage", "Naredba odbijena", "String"}};
  } else if (policy != "no-success") {
    ack.fields = {{"Success", "True", "Boolean"}, {"ErrorCode", "0", "Numerical"}, {"ErrorMessage", "OK", "String"}};
  }
  auto [date, time] = LocalDateAndTime();
  ack.fields.push_back({"Date", date + " " + time, "String"});
  ack.fields.push_back({"Time", time, "String"});
  // "delay=250" is read from its seventh character on and gives 250 ms; every other policy answers
  // without delay.
  int64_t delay = policy.rfind("delay=", 0) == 0 ? std::atol(policy.c_str() + 6) : 0;
  delayed_.push_back(DelayedAck{Now() + delay, ack, stats_.Connection()});
  // Run looks only at the front, so the list must stay sorted by due. An undelayed answer thus
  // overtakes an earlier one held for 500 ms, while answers due at the same moment keep their
  // order.
  std::stable_sort(delayed_.begin(), delayed_.end(),
                   [](const DelayedAck& a, const DelayedAck& b) { return a.due < b.due; });
}

void Exchange::HandleLine(const std::string& line) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return;
  Message message;
  if (!ParseMessage(line, message)) {
    stats_.BadInput();
    Print("<- unreadable: " + line.substr(0, 120));
    return;
  }
  Print("<- " + Describe(message));
  // An acknowledgement is only matched against what was sent and never answered itself.
  if (strcasecmp(message.command.c_str(), "Acknowledgement") == 0) {
    if (!stats_.Acknowledged(message, Now())) Print("   (answers no message sent on this connection)");
    return;
  }
  Answer(message);
}

void Exchange::ReadPeer() {
  char buffer[4096];
  ssize_t n = read(peer_, buffer, sizeof buffer);
  // Nothing to read just now is no loss of the connection; a result of 0 is, because the peer has
  // closed.
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    DropPeer(n == 0 ? "the host closed it" : "read failed");
    return;
  }
  inbound_.append(buffer, static_cast<size_t>(n));
  size_t start = 0;
  // One read may bring several lines or part of one. Complete lines are handled without their line
  // feed, and the rest stays in inbound_ for the next read.
  for (size_t nl; (nl = inbound_.find('\n', start)) != std::string::npos; start = nl + 1)
    HandleLine(inbound_.substr(start, nl - start));
  inbound_.erase(0, start);
  if (inbound_.size() > kMaxInboundLine) {
    stats_.BadInput();
    inbound_.clear();
  }
}

void Exchange::Flush() {
  while (peer_ >= 0 && !outbound_.empty() && outbound_.front().due <= Now()) {
    Chunk& chunk = outbound_.front();
    if (!chunk.bytes.empty()) {
      // A pseudo-terminal is no socket, so send() would fail on it. On sockets the flags prevent a
      // SIGPIPE and keep a full buffer from blocking the loop.
      ssize_t n = transport_.kind() == Transport::Kind::Pty
                      ? write(peer_, chunk.bytes.data(), chunk.bytes.size())
                      : send(peer_, chunk.bytes.data(), chunk.bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      if (n < 0) {
        // This empties outbound_ and with it the element chunk refers to, hence the return
        // straight after.
        DropPeer("write failed");
        return;
      }
      chunk.bytes.erase(0, static_cast<size_t>(n));
      // After a partial write the remainder stays at the front, so that no later chunk gets in
      // between.
      if (!chunk.bytes.empty()) return;
    }
    // Copied first because chunk refers to the element that pop_front destroys.
    bool close = chunk.closeAfter;
    outbound_.pop_front();
    if (close) DropPeer("dropped on purpose");
  }
}

bool Exchange::Finished() {
  const int64_t now = Now();
  if (now - startMs_ >= static_cast<int64_t>(options_.runFor * 1000)) {
    Print("time is up");
    return true;
  }
  if (endAtMs_ >= 0) {
    if (now >= endAtMs_) return true;
    // The run may end before the linger is over, once nothing is queued and every message is
    // answered, but not sooner than 200 ms after "end". With a linger of 1 s that is between 200
    // and 1000 ms.
    if (outbound_.empty() && delayed_.empty() && stats_.AllAnswered() && now >= endAtMs_ - static_cast<int64_t>(options_.linger * 1000) + 200)
      return true;
  }
  // Expectations must hold without a break for 300 ms after the last action; a single unsettled
  // check starts the count again, so a late message can still upset the result.
  if (options_.exitWhenMet && nextAction_ == scenario_.actions.size()) {
    bool settled = outbound_.empty() && delayed_.empty() && stats_.AllAnswered() && stats_.AllHeld(scenario_.expectations);
    if (!settled) {
      settledSinceMs_ = -1;
    } else if (settledSinceMs_ < 0) {
      settledSinceMs_ = now;
    } else if (now - settledSinceMs_ >= 300) {
      return true;
    }
  }
  return false;
}

void Exchange::Run(volatile const int& stop) {
  while (!stop) {
    const int64_t now = Now();
    if (peer_ < 0) Accept();
    // The scenario's clock starts at the first connection; an action that
    // falls due while no peer is connected waits for the next one.
    while (peer_ >= 0 && firstConnectionMs_ >= 0 && nextAction_ < scenario_.actions.size() &&
           firstConnectionMs_ + static_cast<int64_t>(scenario_.actions[nextAction_].at * 1000) <= now) {
      RunAction(scenario_.actions[nextAction_++]);
    }
    if (peer_ >= 0 && options_.keepAliveSeconds > 0 && now >= nextKeepAliveMs_) {
      auto [date, time] = LocalDateAndTime();
      SendMessage(Message{"KeepAlive", 0, {{"Date", date, "String"}, {"Time", time, "String"}}}, false);
      // Counted from now, not from the missed due time, so a held-up loop does not send a burst of
      // keep-alives.
      nextKeepAliveMs_ = now + static_cast<int64_t>(options_.keepAliveSeconds * 1000);
    }
    while (!delayed_.empty() && delayed_.front().due <= now) {
      DelayedAck ack = delayed_.front();
      delayed_.pop_front();
      // An answer belongs to the connection its command came in on and is not sent on a later one.
      if (peer_ < 0 || ack.connection != stats_.Connection()) continue;
      Print("-> " + Describe(ack.ack));
      SendFramed(BuildMessage(ack.ack), false);
    }
    Flush();
    if (Finished()) break;

    // The 50 ms limit bounds how late a scenario action, a keep-alive or the time limit is
    // noticed, as none of them shortens the wait.
    int64_t wait = 50;
    if (!outbound_.empty()) wait = std::min<int64_t>(wait, std::max<int64_t>(0, outbound_.front().due - now));
    if (!delayed_.empty()) wait = std::min<int64_t>(wait, std::max<int64_t>(0, delayed_.front().due - now));
    // The listener is watched while a peer is connected too, so that a
    // second caller is turned away at once instead of waiting unanswered.
    pollfd fds[2] = {{transport_.WaitFd(), POLLIN, 0},
                     {peer_, static_cast<short>(POLLIN | (!outbound_.empty() && outbound_.front().due <= now ? POLLOUT : 0)), 0}};
    if (poll(fds, 2, static_cast<int>(wait)) <= 0) continue;
    if (peer_ >= 0 && (fds[0].revents & POLLIN)) Accept();
    // poll skips a negative descriptor and leaves its revents at 0, so ReadPeer does not run
    // without a peer.
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) ReadPeer();
  }
  Flush();
}

}  // namespace exchange_sim
