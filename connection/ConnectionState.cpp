/*
 * Holds the one shared connection state and the reset that starts it afresh.
 */
#include "connection/ConnectionState.h"

namespace kelvaro {

ConnectionState connection;

void ResetConnectionState() {
  connection.sequenceCounter = 0;
  connection.lastInboundSequence = -1;
  connection.receiveBuffer.Clear();
  connection.inboundQueue.clear();
  // Otherwise the next bytes received would be taken as the rest of an old frame.
  connection.frame = FrameState{};
}

}  // namespace kelvaro
