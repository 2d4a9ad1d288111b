// The simulated telephone exchange: plays a scenario to the driver,
// answers the driver's commands by policy, sends keep-alives, and counts
// what happened for the summary.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <random>
#include <string>

#include "Scenario.h"
#include "Stats.h"
#include "Transport.h"

namespace exchange_sim {

struct ExchangeOptions {
  std::map<std::string, std::string> policies;  // command (or "*") -> policy
  double keepAliveSeconds = 0;  // 0: none
  bool splitWrites = false;     // each frame in several writes
  bool splitFrames = false;     // each message in several frames
  long dropAfter = 0;           // drop the connection once after this many messages
  double runFor = 120;          // hard end, seconds after start
  double linger = 1.0;          // after "end": time left for answers
  bool exitWhenMet = false;
  bool quiet = false;
  unsigned seed = 1;
};

class Exchange {
 public:
  Exchange(Transport& transport, Scenario scenario, ExchangeOptions options);

  // Runs until the scenario ends, the time is up or stop becomes true.
  void Run(volatile const int& stop);

  const Stats& stats() const { return stats_; }

 private:
  struct Chunk {
    int64_t due;
    std::string bytes;
    bool closeAfter;
  };
  struct DelayedAck {
    int64_t due;
    Message ack;
    int connection;
  };

  int64_t Now() const;
  void Print(const std::string& line) const;
  void Accept();
  void DropPeer(const std::string& why);
  void Queue(const std::string& bytes, bool closeAfter = false);
  void SendMessage(Message message, bool cutMidFrame);
  void SendFramed(const std::string& payload, bool cutMidFrame);
  void RunAction(const Action& action);
  void ReadPeer();
  void HandleLine(const std::string& line);
  void Answer(const Message& command);
  void Flush();
  std::string PolicyFor(const std::string& command) const;
  bool Finished();

  Transport& transport_;
  Scenario scenario_;
  ExchangeOptions options_;
  Stats stats_;
  std::mt19937 random_;
  int64_t startMs_;
  int64_t firstConnectionMs_ = -1;
  size_t nextAction_ = 0;
  int64_t endAtMs_ = -1;       // set by "end": finish after the linger
  int64_t settledSinceMs_ = -1;
  int64_t nextKeepAliveMs_ = 0;
  long nextSequence_ = 0;
  long messagesSent_ = 0;
  bool dropDone_ = false;
  int peer_ = -1;
  std::string peerName_;
  std::string inbound_;
  std::deque<Chunk> outbound_;
  std::deque<DelayedAck> delayed_;
};

}  // namespace exchange_sim
