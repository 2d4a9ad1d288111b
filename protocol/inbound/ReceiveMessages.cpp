#include "protocol/inbound/ReceiveMessages.h"

namespace kelvaro {

int ReceiveMessages(const HostContext&, std::string&) { return 1; }

}  // namespace kelvaro
