// The wait for the exchange's answer to one command.
#pragma once

#include <cstdint>

#include "kelvaro/kelvaro.h"

namespace kelvaro {

// Reads what the exchange sends until the Acknowledgement carrying
// `sequence` arrives; every other message is handled as usual meanwhile.
// Results:
//    0  confirmed (Success "True", any case); "Primljen je ACK" logged
//    2  refused (any other Success, or none); the error line logged
//    1  no answer: stop requested, an Acknowledgement of another message,
//       a text without Msg, or 16 s passed with nothing to receive
//   -1  16 s passed while the receive side reported the link gone
int WaitForAcknowledgement(const HostContext& context, int32_t sequence);

// Whole seconds after which a wait with nothing to receive gives up: the
// limit is passed once more than this many have elapsed.
constexpr uint32_t kAcknowledgementSeconds = 15;

}  // namespace kelvaro
