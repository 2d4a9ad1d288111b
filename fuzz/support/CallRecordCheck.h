// The fuzz host's own reading of a received message text: its command and,
// for a PostCharge, the call record the host must be handed (or that it
// must be handed none).  The XML reader is the driver's (fuzz_xml covers
// it); the field rules, the number conversions and the checks are written
// here afresh from the protocol's rules, so that a fault in the driver's
// handler shows up as a disagreement.
#pragma once

#include <cstdint>
#include <string>

#include "kelvaro/kelvaro.h"

namespace kelvaro::fuzzing {

struct ExpectedCall {
  std::string command;  // the Msg element's Command ("" without one)
  bool isPostCharge = false;
  bool posts = false;  // a PostCharge whose room, amount and start checks pass
  std::string room, calledNumber;
  int32_t impulses = 0;
  int32_t duration = 0;
  double charge = 0.0;
  DateTime start{0.0, DateTimeInvalid};
};

ExpectedCall ReadExpectedCall(const std::string& text);

// Aborts unless the arguments of one PostCallRecord are those of expected.
void CheckPostedCall(const ExpectedCall& expected, int code, const DateTime& start, const DateTime& start2,
                     const DateTime& duration, const char* room, int impulses, double charge,
                     const char* calledNumber);

}  // namespace kelvaro::fuzzing
