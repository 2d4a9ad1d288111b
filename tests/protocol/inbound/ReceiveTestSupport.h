// Helpers shared by the receive framing tests: message texts, frames, and
// draining the fake host's byte script through ReceiveMessages.
#pragma once

#include <string>
#include <vector>

#include "protocol/inbound/ReceiveMessages.h"
#include "support/FakeHost.h"
#include "support/Messages.h"

namespace kelvaro::testing {

inline std::string KeepAlive(int sequence) { return Msg("KeepAlive", sequence); }

inline std::string Frame(const std::string& payload) { return "\x02" "hh" + payload + "\x03"; }

// The outcome of running ReceiveMessages until the script is used up.
struct Drained {
  std::vector<std::string> messages;  // texts handed out, in order
  std::vector<std::string> received;  // "Primljen je paket: " events, in order
  std::vector<std::string> other;     // any other event
  std::vector<int> results;           // every call's result
};

// Calls ReceiveMessages until the script is exhausted and a call has
// nothing more to hand out.
inline Drained Drain(FakeHost& host) {
  Drained out;
  std::string message;
  for (long guard = 0; guard < 100'000'000; ++guard) {
    const bool scripted = !host.readSteps.empty();
    const int result = ReceiveMessages(host.context, message);
    out.results.push_back(result);
    if (result == 0) out.messages.push_back(message);
    if (result == 1 && !scripted) break;
  }
  const std::string prefix = "Primljen je paket: ";
  for (const std::string& event : host.Events()) {
    if (event.compare(0, prefix.size(), prefix) == 0)
      out.received.push_back(event.substr(prefix.size()));
    else
      out.other.push_back(event);
  }
  return out;
}

}  // namespace kelvaro::testing
