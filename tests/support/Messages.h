// Message texts for tests: what the exchange sends, and the exact bytes the
// driver's replies must have (at the fake host's default time).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kelvaro::testing {

using Fields = std::vector<std::pair<std::string, std::string>>;

// An exchange message: <Msg Command=".." Sequence=".."> with String fields.
inline std::string Msg(const std::string& command, const std::string& sequence, const Fields& fields = {}) {
  std::string text = "<Msg Command=\"" + command + "\" Sequence=\"" + sequence + "\">";
  for (const auto& [field, value] : fields)
    text += "<Data Field=\"" + field + "\" Value=\"" + value + "\" Type=\"String\"/>";
  return text + "</Msg>";
}

inline std::string Msg(const std::string& command, int32_t sequence, const Fields& fields = {}) {
  return Msg(command, std::to_string(sequence), fields);
}

// The common fields the driver appends (no credentials configured), at the
// fake host's default time 14.03.2008 09:05:07.
inline std::string CommonFields(const std::string& date = "14.03.2008 09:05:07",
                                const std::string& time = "09:05:07") {
  return "<Data Field=\"Date\" Value=\"" + date + "\" Type=\"String\"/><Data Field=\"Time\" Value=\"" + time +
         "\" Type=\"String\"/>";
}

// The driver's positive acknowledgement of an exchange message.
inline std::string Ack(int32_t sequence) {
  return "<Msg Command=\"Acknowledgement\" Sequence=\"" + std::to_string(sequence) +
         "\"><Data Field=\"Success\" Value=\"TRUE\" Type=\"Boolean\"/>"
         "<Data Field=\"ErrorCode\" Value=\"0\" Type=\"Numerical\"/>"
         "<Data Field=\"ErrorMessage\" Value=\"OK\" Type=\"String\"/>" +
         CommonFields() + "</Msg>\n";
}

// The driver's negative acknowledgement (error code 99 on the inbound side).
inline std::string Nak(int32_t sequence, const std::string& text, int code = 99) {
  return "<Msg Command=\"Acknowledgement\" Sequence=\"" + std::to_string(sequence) +
         "\"><Data Field=\"Success\" Value=\"FALSE\" Type=\"Boolean\"/>"
         "<Data Field=\"ErrorCode\" Value=\"" + std::to_string(code) + "\" Type=\"Numerical\"/>"
         "<Data Field=\"ErrorMessage\" Value=\"" + text + "\" Type=\"String\"/>" +
         CommonFields() + "</Msg>\n";
}

// The exchange's answer to one of the driver's commands.
inline std::string ExchangeAck(int32_t sequence, const std::string& success, const Fields& extra = {}) {
  Fields fields{{"Success", success}};
  fields.insert(fields.end(), extra.begin(), extra.end());
  return Msg("Acknowledgement", sequence, fields);
}

// A command the driver sends, with its own fields (all of type String).
inline std::string Command(const std::string& command, int32_t sequence, const Fields& fields) {
  std::string text = "<Msg Command=\"" + command + "\" Sequence=\"" + std::to_string(sequence) + "\">";
  for (const auto& [field, value] : fields)
    text += "<Data Field=\"" + field + "\" Value=\"" + value + "\" Type=\"String\"/>";
  return text + CommonFields() + "</Msg>\n";
}

}  // namespace kelvaro::testing
