// The answer to the control socket's status command: what the operator
// needs to tell at a glance whether the link, the queue, the store and the
// logs are well, one "name: value" line each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "central/Forwarder.h"
#include "log/EventLogSink.h"
#include "session/HostSession.h"
#include "link/LinkStatus.h"
#include "store/StoreStatus.h"

namespace kelvaro::host {

struct StatusFacts {
  LinkStatus::Snapshot link;
  std::string admission;         // with --listen: who may connect; "" otherwise
  bool openToAnyone = false;     // listening beyond loopback without --peer
  std::size_t requestsPending = 0;
  StoreStatus store;
  std::string tracePath;
  HostSession::TraceHealth trace;
  EventLogSink::Health log;
  std::string http;              // the HTTP API's line; "" when it is off
  // With --central: the property's code and how far behind the centre is.
  std::string property;
  std::optional<central::ForwardingLag> central;
  std::string alarms;            // the alarms raised ("none" when none); "" shows no line
};

std::string StatusText(const StatusFacts& facts);

// The names of the alarms raised, for the status line: "none" when none.
template <typename Raised>
std::string AlarmNames(const Raised& raised) {
  std::string names;
  for (const auto& alarm : raised) names += (names.empty() ? "" : ", ") + alarm.name;
  return names.empty() ? "none" : names;
}

}  // namespace kelvaro::host
