#include "protocol/inbound/Dispatcher.h"

namespace kelvaro {

int ProcessInbound(const HostContext&, std::string) { return 0; }

}  // namespace kelvaro
