#include "driver/HostRequests.h"

namespace kelvaro {

int ProcessHostRequests(const HostContext&) { return 0; }

}  // namespace kelvaro
