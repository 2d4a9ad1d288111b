// The text form of the messages the driver sends: one Msg element with its
// Data fields on a single line, the encoding of field values and the
// outbound sequence numbers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvaro {

// The last number NextSequence issues before it starts again at 0.
constexpr int32_t kLastSequence = 16380;

// Returns the number for the next outbound command and advances
// connection.sequenceCounter: 0, 1, ..., kLastSequence, then 0 again.
// Acknowledgement replies carry the number of what they answer and never
// call this.
int32_t NextSequence();

// The text of one Data element.  The value is converted by type, compared
// ignoring the case of ASCII letters: "String" values have their Croatian
// letters with diacritics spelled in ASCII (š as s, đ as dj, ...),
// "Numerical" values get a point for every comma; any other type leaves the
// value as it is.  Then '&', '<'
// and '"' in the value become entity references and every byte below 0x20
// a character reference ("&#10;"), so that no value from the host can
// break the attribute it stands in or the one line of the message.  Field and type are written
// as given: they are the driver's own names.
std::string FormatDataField(std::string_view field, std::string_view value, std::string_view type);

// The same element appended to out, for callers that write several into one
// text.
void AppendDataField(std::string& out, std::string_view field, std::string_view value, std::string_view type);

// A message as it goes to SendData and as it goes to the trace file.
struct BuiltMessage {
  std::string text;       // the bytes for SendData, final line feed included
  std::string traceText;  // the same with the password shown as "********"
};

// Builds a whole message: the opening tag with command and sequence, every
// element of fields in order, then the common fields that every outbound
// message carries ("Username" and "Pasword" when configured, "Date" and
// "Time" from one reading of the local clock), "</Msg>" and a line feed.
// The common fields are appended to the caller's list, which the caller
// owns.  The trace form masks the password with a fixed run of asterisks so
// that the trace tells neither the password nor its length.
BuiltMessage BuildMessage(std::string_view command, int32_t sequence, std::vector<std::string>& fields);

// The same for fields already written one after another into one text
// (AppendDataField), which is not changed.
BuiltMessage BuildMessage(std::string_view command, int32_t sequence, std::string_view fields);

}  // namespace kelvaro
