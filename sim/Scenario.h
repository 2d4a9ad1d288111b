// A scenario: what the simulated exchange does and when, and what it
// expects to have seen by the end.  One line per entry:
//
//   at SECONDS ACTION ARGS...      (seconds since the first connection)
//   expect METRIC [OP] NUMBER      (OP one of = >= <= > <; = when left out)
//
// Actions:
//   send COMMAND [Field=Value ...]        a framed message (Value may be "quoted")
//   drop-mid-frame COMMAND [Field=Value]  half of that message's frame, then
//                                         the connection is closed
//   raw "TEXT"                            framed text, unescaped (\n \" \\ \xHH)
//   bytes "TEXT"                          bytes outside any frame
//   garbage N                             N random bytes outside any frame
//   sequence N                            the next message's sequence number
//   ack COMMAND POLICY                    from now on answer COMMAND (or *) so
//   drop                                  close the connection
//   end                                   the scenario is over
//
// Lines starting with # and empty lines are ignored.  The file is UTF-8;
// what send and drop-mid-frame carry is converted to the wire's cp1250
// (a \xHH escape keeps its byte), raw and bytes are taken unconverted.
#pragma once

#include <string>
#include <vector>

#include "MessageText.h"

namespace exchange_sim {

struct Action {
  double at = 0;
  std::string kind;        // "send", "drop-mid-frame", "raw", ...
  Message message;         // send, drop-mid-frame
  std::string text;        // raw, bytes; the command of "ack"
  std::string policy;      // ack
  long number = 0;         // garbage, sequence
  int line = 0;
};

struct Expectation {
  std::string metric;
  std::string op = "=";
  long value = 0;
  std::string Text() const { return metric + " " + op + " " + std::to_string(value); }
};

struct Scenario {
  std::vector<Action> actions;  // in time order (stable for equal times)
  std::vector<Expectation> expectations;
};

// Parses a scenario file; false with "FILE:LINE: reason" in error, also
// for a text that code page 1250 cannot write.
bool LoadScenario(const std::string& path, Scenario& out, std::string& error);

// Splits a line into words; "quoted words" may hold blanks and the
// escapes \n \r \t \" \\ \xHH.  Key="quoted value" stays one word.
bool SplitWords(const std::string& line, std::vector<std::string>& words, std::string& error);

// True for a policy text the simulator knows: ok, refuse, silent,
// delay=MS, wrong-seq, no-success.
bool ValidPolicy(const std::string& policy);

}  // namespace exchange_sim
