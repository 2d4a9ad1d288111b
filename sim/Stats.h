// What the simulated exchange has seen: its messages and their
// acknowledgements, the driver's commands, the connections; the metrics
// that scenario expectations name, and the closing summary.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "MessageText.h"
#include "Scenario.h"

namespace exchange_sim {

struct SentMessage {
  Message message;
  int connection = 0;
  int positive = 0;  // acknowledgements with Success TRUE
  int negative = 0;  // acknowledgements with anything else
  std::string errorMessage;  // of the last negative one
  long long sentMs = 0;      // when it was sent (the simulator's clock)
  long long ackDelayMs = -1; // from then to its first acknowledgement; -1 while none came
};

struct ReceivedCommand {
  Message message;
  int connection = 0;
  std::string answer;  // the policy it was answered with
};

class Stats {
 public:
  void Connected() { ++connections_; expectedSequence_ = 0; }
  int Connection() const { return connections_; }
  void Sent(const Message& message, long long nowMs) {
    sent_.push_back(SentMessage{message, connections_, 0, 0, {}, nowMs, -1});
  }
  // An acknowledgement from the driver; false when it matches no message.
  bool Acknowledged(const Message& ack, long long nowMs);
  // The waits for acknowledgements, in milliseconds: the longest and the
  // median of the messages answered (0 when none was).
  long AckDelayMax() const;
  long AckDelayMedian() const;
  void Command(const Message& command, const std::string& answer);
  void BadInput() { ++badInput_; }
  void Answered(const std::string& policy) { ++answers_[policy]; }

  // The value of a metric, or -1 for a name that is not known.
  long Metric(const std::string& name) const;
  static bool Holds(const Expectation& e, long actual);
  bool AllHeld(const std::vector<Expectation>& expectations) const;
  // True when every message sent on the current connection was answered.
  bool AllAnswered() const;

  std::string SummaryText(const std::vector<Expectation>& expectations) const;
  std::string SummaryJson(const std::vector<Expectation>& expectations) const;

 private:
  int connections_ = 0;
  long expectedSequence_ = 0;
  long sequenceErrors_ = 0;
  long unmatched_ = 0;
  long badInput_ = 0;
  std::vector<SentMessage> sent_;
  std::vector<ReceivedCommand> commands_;
  std::map<std::string, long> answers_;
};

}  // namespace exchange_sim
