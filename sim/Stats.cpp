/*
 * Records what passes between the simulator and the driver and answers questions about it. Sent
 * messages and received commands are kept in full, each stamped with the number of the current
 * connection, so Connected has to be called before the traffic of a new connection is recorded.
 * Acknowledged updates the stored message it matches, and Metric works out most of its values by
 * scanning the stored lists when asked. Holds compares such a value with an expectation, and both
 * summaries are built from these same calls, so text and JSON agree.
 */
#include "Stats.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>

#include "base/Cp1250.h"

namespace exchange_sim {
namespace {

constexpr long kLastSequence = 16380;  // the driver's numbers run 0..16380

// A JSON string of wire text: the wire is cp1250, JSON is UTF-8.
void Json(std::string& out, const std::string& cp1250) {
  out += '"';
  // c must be unsigned: as a signed char, UTF-8 bytes from 0x80 up would be negative, fall below
  // 0x20 and be escaped as control characters.
  for (unsigned char c : kelvaro::host::Cp1250ToUtf8(cp1250)) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// Writes the fields as one object keyed by field name, in message order. A name that occurs twice
// in the message is written twice.
void JsonFields(std::string& out, const Message& m) {
  out += '{';
  bool first = true;
  for (const Field& f : m.fields) {
    if (!first) out += ',';
    first = false;
    Json(out, f.name);
    out += ':';
    Json(out, f.name == "Pasword" ? std::string("***") : f.value);
  }
  out += '}';
}

}  // namespace

bool Stats::Acknowledged(const Message& ack, long long nowMs) {
  const std::string success = ack.Value("Success");
  // The case of the letters does not matter, and any text other than "true" counts as a negative
  // answer.
  const bool positive = strcasecmp(success.c_str(), "true") == 0;
  // The newest message with that number on this connection is the one
  // answered: numbers repeat only when a scenario makes them.
  for (auto it = sent_.rbegin(); it != sent_.rend(); ++it) {
    if (it->message.sequence != ack.sequence || it->connection != connections_) continue;
    // Only the first acknowledgement sets the delay, since -1 marks a message still waiting. Later
    // ones for the same message still raise the counts below.
    if (it->ackDelayMs < 0) it->ackDelayMs = nowMs - it->sentMs;
    if (positive) {
      ++it->positive;
    } else {
      ++it->negative;
      it->errorMessage = ack.Value("ErrorMessage");
    }
    return true;
  }
  ++unmatched_;
  return false;
}

// Checks the command's number against the expected one, then takes the next expectation from the
// number received. One gap therefore counts as one error: with 5 expected, 8 is an error and 9 is
// expected next.
void Stats::Command(const Message& command, const std::string& answer) {
  if (command.sequence != expectedSequence_) ++sequenceErrors_;
  // After 16380 the count starts again at 0, so that step is no error.
  expectedSequence_ = command.sequence >= kLastSequence ? 0 : command.sequence + 1;
  commands_.push_back(ReceivedCommand{command, connections_, answer});
}

long Stats::AckDelayMax() const {
  long long most = 0;
  // Unanswered messages hold -1 and cannot exceed the starting 0, so they need no test here.
  for (const SentMessage& s : sent_) most = std::max(most, s.ackDelayMs);
  return static_cast<long>(most);
}

long Stats::AckDelayMedian() const {
  std::vector<long long> delays;
  for (const SentMessage& s : sent_)
    if (s.ackDelayMs >= 0) delays.push_back(s.ackDelayMs);
  if (delays.empty()) return 0;
  // Only the middle element has to be in its sorted place, so a full sort is not needed. With an
  // even count the upper middle is taken: 10, 20, 30, 40 give index 2, which is 30.
  std::nth_element(delays.begin(), delays.begin() + static_cast<long>(delays.size() / 2), delays.end());
  return static_cast<long>(delays[delays.size() / 2]);
}

// Fixed names come first, then the prefixes "command:", "sent:" and "answered:" followed by a
// command or a policy. A known prefix with something never seen gives 0, while an unknown name
// gives -1, which Holds treats as a failure.
long Stats::Metric(const std::string& name) const {
  long count = 0;
  if (name == "ack-delay-max-ms") return AckDelayMax();
  if (name == "ack-delay-median-ms") return AckDelayMedian();
  if (name == "connections") return connections_;
  if (name == "sent") return static_cast<long>(sent_.size());
  if (name == "commands") return static_cast<long>(commands_.size());
  if (name == "sequence-errors") return sequenceErrors_;
  if (name == "ack-unmatched") return unmatched_;
  if (name == "bad-input") return badInput_;
  if (name == "ack-positive" || name == "ack-negative" || name == "unanswered" || name == "acked-positive" ||
      name == "acked-negative") {
    // The "ack-" names count acknowledgements, the "acked-" names count messages: a message
    // acknowledged positively twice adds 2 to ack-positive and 1 to acked-positive. A message with
    // answers of both sorts counts in both "acked-" metrics, so these and unanswered can add up to
    // more than the messages sent.
    for (const SentMessage& s : sent_) {
      if (name == "ack-positive") count += s.positive;
      else if (name == "ack-negative") count += s.negative;
      else if (name == "acked-positive") count += s.positive > 0;
      else if (name == "acked-negative") count += s.negative > 0;
      else count += s.positive + s.negative == 0;
    }
    return count;
  }
  // rfind with position 0 can only match at the start, so it serves as a prefix test; substr(8)
  // then skips "command:".
  if (name.rfind("command:", 0) == 0) {
    for (const ReceivedCommand& c : commands_) count += c.message.command == name.substr(8);
    return count;
  }
  if (name.rfind("sent:", 0) == 0) {
    for (const SentMessage& s : sent_) count += s.message.command == name.substr(5);
    return count;
  }
  if (name.rfind("answered:", 0) == 0) {
    // find is used because operator[] would insert an entry, which a const method cannot do.
    auto it = answers_.find(name.substr(9));
    return it == answers_.end() ? 0 : it->second;
  }
  return -1;
}

bool Stats::Holds(const Expectation& e, long actual) {
  // This must come first, or an unknown metric's -1 would satisfy an expectation such as "<= 5".
  if (actual < 0) return false;
  if (e.op == ">=") return actual >= e.value;
  if (e.op == "<=") return actual <= e.value;
  if (e.op == ">") return actual > e.value;
  if (e.op == "<") return actual < e.value;
  return actual == e.value;
}

// An empty list of expectations holds.
bool Stats::AllHeld(const std::vector<Expectation>& expectations) const {
  for (const Expectation& e : expectations)
    if (!Holds(e, Metric(e.metric))) return false;
  return true;
}

// Messages from earlier connections are left out, so one that lost its connection does not keep
// this false. A negative answer counts as an answer, and with nothing sent the result is true.
bool Stats::AllAnswered() const {
  for (const SentMessage& s : sent_)
    if (s.connection == connections_ && s.positive + s.negative == 0) return false;
  return true;
}

std::string Stats::SummaryText(const std::vector<Expectation>& expectations) const {
  // The map sorts the commands by name, so the order in the summary does not depend on the order
  // of arrival.
  std::map<std::string, long> byKind;
  for (const ReceivedCommand& c : commands_) ++byKind[c.message.command];
  std::string kinds;
  for (auto& [kind, n] : byKind) kinds += (kinds.empty() ? "" : ", ") + kind + " " + std::to_string(n);
  std::string out = "exchange-sim summary\n";
  out += "  connections:        " + std::to_string(connections_) + "\n";
  out += "  messages sent:      " + std::to_string(sent_.size()) + "\n";
  out += "  acknowledged:       " + std::to_string(Metric("acked-positive")) + " positively, " +
         std::to_string(Metric("acked-negative")) + " negatively, " + std::to_string(Metric("unanswered")) +
         " not at all\n";
  out += "  commands received:  " + std::to_string(commands_.size()) + (kinds.empty() ? "" : " (" + kinds + ")") + "\n";
  out += "  sequence errors:    " + std::to_string(sequenceErrors_) + "\n";
  out += "  unmatched acks:     " + std::to_string(unmatched_) + "\n";
  out += "  acknowledgement wait: " + std::to_string(AckDelayMedian()) + " ms median, " +
         std::to_string(AckDelayMax()) + " ms at most\n";
  out += "  unreadable input:   " + std::to_string(badInput_) + "\n";
  long held = 0;
  for (const Expectation& e : expectations) {
    long actual = Metric(e.metric);
    bool ok = Holds(e, actual);
    held += ok;
    out += std::string("  expect ") + e.Text() + ": " + (actual < 0 ? "unknown metric" : std::to_string(actual)) +
           (ok ? "  ok" : "  FAILED") + "\n";
  }
  if (!expectations.empty())
    out += "  expectations held:  " + std::to_string(held) + " of " + std::to_string(expectations.size()) + "\n";
  return out;
}

// Writes one JSON object and a closing newline. Strings taken from the traffic go through Json for
// conversion and escaping, while numbers are written directly. An unknown metric appears with
// actual -1 and held false, and an unanswered message with ackDelayMs -1.
std::string Stats::SummaryJson(const std::vector<Expectation>& expectations) const {
  std::string out = "{\"ok\":";
  out += AllHeld(expectations) ? "true" : "false";
  for (const char* metric : {"connections", "sent", "commands", "ack-positive", "ack-negative", "acked-positive",
                             "acked-negative", "unanswered", "sequence-errors", "ack-unmatched", "bad-input",
                             "ack-delay-max-ms", "ack-delay-median-ms"}) {
    out += ',';
    Json(out, metric);
    out += ':' + std::to_string(Metric(metric));
  }
  out += ",\"expectations\":[";
  for (size_t i = 0; i < expectations.size(); ++i) {
    if (i) out += ',';
    long actual = Metric(expectations[i].metric);
    out += "{\"text\":";
    Json(out, expectations[i].Text());
    out += ",\"actual\":" + std::to_string(actual) + ",\"held\":" + (Holds(expectations[i], actual) ? "true" : "false") + "}";
  }
  out += "],\"messages\":[";
  for (size_t i = 0; i < sent_.size(); ++i) {
    const SentMessage& s = sent_[i];
    if (i) out += ',';
    out += "{\"command\":";
    Json(out, s.message.command);
    out += ",\"sequence\":" + std::to_string(s.message.sequence) + ",\"connection\":" + std::to_string(s.connection) +
           ",\"positive\":" + std::to_string(s.positive) + ",\"negative\":" + std::to_string(s.negative) +
           ",\"ackDelayMs\":" + std::to_string(s.ackDelayMs) +
           ",\"errorMessage\":";
    Json(out, s.errorMessage);
    out += ",\"fields\":";
    JsonFields(out, s.message);
    out += '}';
  }
  out += "],\"commands\":[";
  for (size_t i = 0; i < commands_.size(); ++i) {
    const ReceivedCommand& c = commands_[i];
    if (i) out += ',';
    out += "{\"command\":";
    Json(out, c.message.command);
    out += ",\"sequence\":" + std::to_string(c.message.sequence) + ",\"connection\":" + std::to_string(c.connection) +
           ",\"answer\":";
    Json(out, c.answer);
    out += ",\"fields\":";
    JsonFields(out, c.message);
    out += '}';
  }
  out += "]}\n";
  return out;
}

}  // namespace exchange_sim
