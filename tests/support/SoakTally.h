// What a soak run adds up: counts and order-sensitive digests of everything
// the driver hands to the host.  The traffic generator fills one from the
// protocol's rules while it writes the traffic (what must happen), the soak
// host fills another from the callbacks it receives (what did happen), and
// the two are compared field by field.  A digest covers the order and the
// content of its items, so a record posted twice, lost, or posted with a
// wrong charge shows up even when the counts agree.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvaro::testing {

// FNV-1a over a run of items; each item ends with a separator byte so that
// "ab"+"c" and "a"+"bc" differ.
struct Digest {
  uint64_t value = 14695981039346656037ull;
  uint64_t items = 0;

  void Add(std::string_view item) {
    for (unsigned char byte : item) value = (value ^ byte) * 1099511628211ull;
    value = (value ^ 0x1F) * 1099511628211ull;
    ++items;
  }
  bool operator==(const Digest&) const = default;
};

struct SoakTally {
  Digest callRecords;     // room|called|impulses|charge in cents|duration s|start
  Digest roomStatuses;    // room|employer|status
  Digest wakeUpStatuses;  // code|room|text|wake-up moment (inbound and confirmations)
  Digest replies;         // the driver's acknowledgements: sequence|TRUE or FALSE|ErrorMessage
  Digest commands;        // the driver's commands: Command|Sequence|Room
  Digest finished;        // FinishRequest: request id
  Digest requestErrors;   // ReportRequestError: code|request id
  Digest gapWarnings;     // first|last missing number
  Digest silenceSteps;    // number of the pass (counting PollLink calls from 1)

  uint64_t packets = 0;           // "Primljen je paket: " (every whole message text cut)
  uint64_t messagesHandled = 0;   // "Primljena je poruka '" (every text given to the dispatcher)
  uint64_t confirmations = 0;     // "Primljen je ACK"
  uint64_t refusals = 0;          // "Primljen je odgovor greške"
  uint64_t lossReports = 0;       // "Prekinuta je veza sa telefonskom centralom"
  uint64_t connections = 0;       // "Uspostavljena veza sa telefonskom centralom"
  uint64_t reconnections = 0;     // "Ponovo je uspostavljena veza sa telefonskom centralom"
  uint64_t responseTimeouts = 0;  // "Istek vremena za odgovor: ..."
  uint64_t closeLinks = 0;        // CloseLink
  uint64_t linkDownStates = 0;    // SetLinkState 1
  uint64_t linkUpStates = 0;      // SetLinkState 0 in a pass where the link came up
  uint64_t events = 0;            // LogEvent calls of every kind
  uint64_t traceReceived = 0;     // RX lines in the trace files (one per frame read)
  uint64_t traceSent = 0;         // TX lines (every text SendData took)
  uint64_t traceLinkLines = 0;    // start, loss, timeout and (re)connection lines

  struct Entry {
    const char* name;
    uint64_t count;
    uint64_t digest;  // 0 for plain counts
  };
  std::vector<Entry> Entries() const {
    return {
        {"call records", callRecords.items, callRecords.value},
        {"room statuses", roomStatuses.items, roomStatuses.value},
        {"wake-up statuses", wakeUpStatuses.items, wakeUpStatuses.value},
        {"replies", replies.items, replies.value},
        {"commands", commands.items, commands.value},
        {"finished requests", finished.items, finished.value},
        {"request errors", requestErrors.items, requestErrors.value},
        {"gap warnings", gapWarnings.items, gapWarnings.value},
        {"silence steps", silenceSteps.items, silenceSteps.value},
        {"packets", packets, 0},
        {"messages handled", messagesHandled, 0},
        {"confirmations", confirmations, 0},
        {"refusals", refusals, 0},
        {"loss reports", lossReports, 0},
        {"connections", connections, 0},
        {"reconnections", reconnections, 0},
        {"response timeouts", responseTimeouts, 0},
        {"CloseLink", closeLinks, 0},
        {"SetLinkState 1", linkDownStates, 0},
        {"SetLinkState 0 at link up", linkUpStates, 0},
        {"events", events, 0},
        {"trace RX lines", traceReceived, 0},
        {"trace TX lines", traceSent, 0},
        {"trace link lines", traceLinkLines, 0},
    };
  }
};

// The fields that differ between expected and observed, one line each
// ("" when they agree).
inline std::string TallyDifferences(const SoakTally& expected, const SoakTally& observed) {
  std::string out;
  const auto want = expected.Entries();
  const auto got = observed.Entries();
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i].count == got[i].count && want[i].digest == got[i].digest) continue;
    out += std::string(want[i].name) + ": expected " + std::to_string(want[i].count) + " observed " +
           std::to_string(got[i].count) + (want[i].digest != got[i].digest ? " (content differs)" : "") +
           "\n";
  }
  return out;
}

}  // namespace kelvaro::testing
