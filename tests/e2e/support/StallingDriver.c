/* A stand-in for the driver module that runs a loop like the driver's
 * (StopRequested, PollLink) until the file named by KELVARO_STALL_FILE
 * exists, and then hangs in its thread for good, as a driver stuck in a
 * callback or a loop would: what the host's watchdog must notice. */
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include "kelvaro/kelvaro.h"

__attribute__((visibility("default"))) int Run(HostContext* context) {
  const char* stall = getenv("KELVARO_STALL_FILE");
  while (!context->StopRequested(context->hostHandle)) {
    context->PollLink(context->hostHandle);
    if (stall != NULL && access(stall, F_OK) == 0) {
      for (;;) pause();
    }
    poll(NULL, 0, 10);
  }
  return 0;
}
