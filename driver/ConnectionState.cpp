/*
 * Defines the one shared connection state and the reset that gives a new link a fresh start.
 */
#include "driver/ConnectionState.h"

namespace kelvaro {

ConnectionState connection;

// Leaves the credentials and lastActivityTime alone; ReportConnection stamps that time just before
// calling this.
void ResetConnectionState() {
  connection.SequenceCounter = 0;
  connection.LastInboundSequence = -1;
  connection.ReceiveBuffer.Clear();
  connection.InboundQueue.clear();
  connection.frame = FrameState{};
}

}  // namespace kelvaro
