// The host's main-thread loop: front-office commands from standard input
// and from the local control socket, and the stop signals.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "EventLogSink.h"
#include "RequestQueue.h"

namespace kelvaro::host {

class CommandInput {
 public:
  // controlPath empty: no control socket.  Throws std::runtime_error when
  // the socket cannot be made.  SIGINT and SIGTERM must already be blocked
  // in every thread (they are taken here with signalfd).
  CommandInput(RequestQueue& requests, EventLogSink& log, bool readStdin, const std::string& controlPath);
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
    int fd;
    std::string pending;
    bool overlong;
  };
  std::string Execute(const std::string& line);
  void ReadLines(int fd, std::string& pending, bool& overlong, bool& closed,
                 const std::function<void(const std::string&)>& onLine);
  void Reply(int fd, const std::string& text);

  RequestQueue& requests_;
  EventLogSink& log_;
  bool readStdin_;
  std::string controlPath_;
  int listenFd_ = -1;
  int signalFd_ = -1;
  int doneFd_ = -1;
  std::vector<Client> clients_;
};

}  // namespace kelvaro::host
