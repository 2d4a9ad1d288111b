// The connection state: the few globals that the protocol code shares.  They
// live from the loading of the library to its unloading, are touched only
// on the thread that runs Run, and are reset whenever a connection begins
// or is given up, so that every connection starts fresh.
#pragma once

#include <cstdint>

#include "connection/ReceiveBuffer.h"

namespace kelvaro {

struct ConnectionState {
  int32_t sequenceCounter = 0;       // next outbound number; NextSequence advances it, resets set 0
  int32_t lastInboundSequence = -1;  // exchange's last Sequence; -1 = none since the link came up
  ReceiveBuffer receiveBuffer;       // payload bytes not yet cut into messages
  InboundQueue inboundQueue;         // complete texts not yet handed out
  FrameState frame;                  // framing position carried between receive calls
  uint32_t lastActivityTime = 0;     // clock (ms) of the last traffic seen by Run's loop
  char userNameBuffer[256] = {};     // exchange user name, fetched once per Run
  char passwordBuffer[256] = {};     // exchange password, fetched once per Run
};

// The one instance.
extern ConnectionState connection;

// Link up and response timeout: numbering restarts, buffered input is
// forgotten.  lastActivityTime and the credentials are Run's business.
void ResetConnectionState();

}  // namespace kelvaro
