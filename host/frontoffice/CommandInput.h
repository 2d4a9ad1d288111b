// The host's main-thread loop: front-office commands from standard input
// and from the local control socket, the operator's status and help, and
// the signals (stop, and SIGHUP to reopen the event log).
//
// No answer is ever dropped: each client's answers wait in a buffer of
// their own and go out in order as the client reads them.  Past a bound
// (answers unsent, or requests pending for the driver) the host stops
// reading that client, so a client that writes faster than it reads, or
// faster than the exchange takes requests, waits instead of losing
// anything, and the host's memory stays bounded.
//
// No client can lock the others out.  A client that makes no progress for
// the idle bound (no complete line from it, none of its answers read by
// it) is closed, unless what it waits for is room in the request queue,
// which is the host's delay and not the client's.  And one connection
// more than the bound is always taken: when it fills the last place, the
// idle connection that has been silent longest is closed to keep that
// place free, so an operator's `status` gets in even while every other
// place is held.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "log/EventLogSink.h"
#include "frontoffice/RequestQueue.h"
#include "rooms/RoomState.h"

namespace kelvaro::host {

struct ControlHooks {
  std::function<std::string()> status;  // the lines of the status answer
  std::function<bool()> linkUp;         // false: a queued request waits for the link
  std::function<void()> reopenLog;      // on SIGHUP
  // The rooms' states, read from the store; none without a store (the
  // rooms' commands are then refused).
  rooms::RoomReader* rooms = nullptr;
  std::function<void()> tick;           // every tickMs while serving; none when 0
  int tickMs = 0;
  // Requests pending (queued or in flight) past which no further request
  // is taken; those who send one wait.
  std::size_t maxPending = kMaxPendingRequests;
  // A control connection that makes no progress for this long is closed.
  // Real clients send their line within milliseconds of connecting; 30 s
  // is far above any delay of the host's own and frees forgotten clients'
  // places soon.
  int idleMs = 30000;
};

// Control connections served at once; one more is always let in (see
// above).
inline constexpr std::size_t kMaxControlClients = 16;
// The longest command line, line feed not counted.
inline constexpr std::size_t kMaxCommandLine = 4096;

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (and the threads
// it starts later), as CommandInput needs: it takes them with signalfd.
void BlockControlSignals();

class CommandInput {
 public:
  // controlPath empty: no control socket.  Throws std::runtime_error when
  // the socket cannot be made.  SIGINT, SIGTERM and SIGHUP must already be
  // blocked in every thread (they are taken here with signalfd).
  CommandInput(RequestQueue& requests, EventLogSink& log, bool readStdin, const std::string& controlPath,
               ControlHooks hooks);
  ~CommandInput();
  CommandInput(const CommandInput&) = delete;
  CommandInput& operator=(const CommandInput&) = delete;

  // The descriptor the driver thread writes to when Run has returned.
  int DoneNotifier() const { return doneFd_; }

  // Serves commands until a stop signal (then calls onStop and goes on
  // serving until the driver is done) or until the driver is done.
  void Serve(const std::function<void()>& onStop);

 private:
  struct Client {
    Client(int readFd, int answerFd, std::string name, int64_t now)
        : fd(readFd), replyFd(answerFd), who(std::move(name)), lastProgressMs(now) {}
    int fd;           // read from
    int replyFd;      // answered on: the socket itself, or stderr for stdin
    std::string who;  // for the log
    std::string in;   // read and not yet taken as lines
    std::string out;  // answers not yet sent
    int64_t lastProgressMs;  // connected, a line taken, or answers read by it
    bool overlong = false;  // the line being read is past the limit: skipped
    bool ended = false;     // nothing more to read: answer what was read, then close
    bool broken = false;    // the answers cannot be delivered: close now
    bool held = false;      // its next line waits for room in the request queue
    bool IsSocket() const { return fd != STDIN_FILENO; }
  };
  // Lines read and not yet taken.
  static bool HasLines(const Client& c);
  // Nothing of it waits on either side: closing it loses nothing.
  static bool IsIdle(const Client& c);
  void Accept();
  static bool HasIdleBound(const Client& c);
  // Closes the clients that have made no progress for the idle bound.
  void CloseIdle(int64_t now);
  // Milliseconds until the next client is due to be closed; -1: none is.
  int UntilIdleDue(int64_t now) const;
  // Closes a socket client with a last line saying why, when no answer of
  // its own waits before it.
  void Close(Client& c, const std::string& why, LogLevel level);
  void Read(Client& c);
  // Takes the client's complete lines while there is room for their
  // answers and their requests; true when a request waits for room in the
  // queue.
  bool TakeLines(Client& c);
  // The answer to one line; false (and nothing done) when it is a request
  // and the queue is full.  A request joins the batch, which is committed
  // and answered before any other answer, so answers keep the lines' order.
  bool Execute(Client& c, const std::string& line, std::vector<FrontOfficeRequest>& batch);
  // Commits the batch's requests in one transaction and answers each.
  void Commit(Client& c, std::vector<FrontOfficeRequest>& batch);
  void Reject(Client& c, const std::string& reason);
  // rooms, move and resync.
  void Rooms(Client& c, ParseResult kind, const RoomCommand& command);
  void Flush(Client& c);
  bool HandleSignal(bool& stopping, const std::function<void()>& onStop);

  RequestQueue& requests_;
  EventLogSink& log_;
  ControlHooks hooks_;
  std::string controlPath_;
  int listenFd_ = -1;
  int signalFd_ = -1;
  int doneFd_ = -1;
  std::vector<Client> clients_;  // standard input first, when read
};

}  // namespace kelvaro::host
