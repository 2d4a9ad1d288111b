// Message texts on the wire, from the exchange's side: building the
// messages it sends and reading the ones the driver sends.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace exchange_sim {

struct Field {
  std::string name;
  std::string value;
  std::string type = "String";
};

struct Message {
  std::string command;
  long sequence = 0;
  std::vector<Field> fields;
  // The value of the first field of this name (exact case), "" when absent.
  std::string Value(const std::string& name) const;
  bool Has(const std::string& name) const;
};

// The message text with its final line feed.  Values are XML-escaped: the
// exchange writes well-formed text (raw, unescaped text is sent with the
// scenario's "raw" action).
std::string BuildMessage(const Message& message);

// STX, the two header bytes "00", payload, ETX.
std::string Frame(const std::string& payload);

// Reads one line the driver sent; false when it is no Msg element.
bool ParseMessage(const std::string& line, Message& out);

// "Command #seq Field=Value ..." for the traffic printout, with the
// password hidden.
std::string Describe(const Message& message);

// The local date and time as the exchange writes them: "dd.mm.yyyy" and
// "hh:mm:ss".
std::pair<std::string, std::string> LocalDateAndTime();

}  // namespace exchange_sim
