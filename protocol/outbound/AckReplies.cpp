/*
 * Both replies take the same path: the verdict fields become one text, BuildMessage wraps it under
 * the caller's sequence number, and TransmitMessage's result goes back unchanged.
 */
#include "protocol/outbound/AckReplies.h"

#include <string>

#include "protocol/outbound/MessageFormat.h"
#include "protocol/outbound/Transmit.h"

namespace kelvaro {
namespace {

// The three fields of an acknowledgement, in one text.
std::string AcknowledgementFields(std::string_view success, std::string_view errorCode, std::string_view errorText) {
  std::string fields;
  fields.reserve(160 + errorText.size());
  AppendDataField(fields, "Success", success, "Boolean");
  AppendDataField(fields, "ErrorCode", errorCode, "Numerical");
  // The String type makes AppendDataField spell cp1250 letters in ASCII: byte 0xE8 goes out as
  // "c".
  AppendDataField(fields, "ErrorMessage", errorText, "String");
  return fields;
}

int SendAcknowledgement(const HostContext& context, int32_t sequence, std::string_view fields) {
  return TransmitMessage(context, BuildMessage("Acknowledgement", sequence, fields));
}

}  // namespace

int SendAckSuccess(const HostContext& context, int32_t sequence) {
  // The same for every message the exchange sends: written once.
  static const std::string kSuccessFields = AcknowledgementFields("TRUE", "0", "OK");
  // Reusing the text cannot send a stale clock: BuildMessage adds Date and Time afresh to each
  // reply.
  return SendAcknowledgement(context, sequence, kSuccessFields);
}

int SendAckFailure(const HostContext& context, int32_t sequence, int32_t errorCode, std::string_view errorText) {
  return SendAcknowledgement(context, sequence, AcknowledgementFields("FALSE", std::to_string(errorCode), errorText));
}

}  // namespace kelvaro
