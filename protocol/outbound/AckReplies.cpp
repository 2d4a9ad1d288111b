#include "protocol/outbound/AckReplies.h"

#include <string>
#include <vector>

#include "protocol/outbound/MessageFormat.h"
#include "protocol/outbound/Transmit.h"

namespace kelvaro {
namespace {

int SendAcknowledgement(const HostContext& context, int32_t sequence, std::string_view success,
                        std::string_view errorCode, std::string_view errorText) {
  std::vector<std::string> fields;
  fields.push_back(FormatDataField("Success", success, "Boolean"));
  fields.push_back(FormatDataField("ErrorCode", errorCode, "Numerical"));
  fields.push_back(FormatDataField("ErrorMessage", errorText, "String"));
  return TransmitMessage(context, BuildMessage("Acknowledgement", sequence, fields));
}

}  // namespace

int SendAckSuccess(const HostContext& context, int32_t sequence) {
  return SendAcknowledgement(context, sequence, "TRUE", "0", "OK");
}

int SendAckFailure(const HostContext& context, int32_t sequence, int32_t errorCode, std::string_view errorText) {
  return SendAcknowledgement(context, sequence, "FALSE", std::to_string(errorCode), errorText);
}

}  // namespace kelvaro
