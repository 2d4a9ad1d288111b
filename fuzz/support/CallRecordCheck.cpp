#include "fuzz/support/CallRecordCheck.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "fuzz/support/FuzzHost.h"
#include "platform/DateTimeValue.h"
#include "xml/XmlDocument.h"

namespace kelvaro::fuzzing {
namespace {

bool SameNoCase(const std::string& a, const char* b) {
  const size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// atol's reading, held to 32 bits: strtoll saturates, then the clamp.
int32_t Integer(const std::string& text) {
  long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// The integer in text[offset, offset+length); 0 past the end.
int32_t Piece(const std::string& text, size_t offset, size_t length) {
  return offset >= text.size() ? 0 : Integer(text.substr(offset, length));
}

std::string Last(const std::string& text, size_t count) {
  return text.size() <= count ? text : text.substr(text.size() - count);
}

// The charge with its decimal comma or point, read by the C library.  Only
// a decimal number is a charge: after white space and a sign there must be a
// digit, or a point and a digit (so no "nan", "inf" or "0x" form), and a
// number beyond the range of double counts as none.
double Charge(const std::string& text) {
  std::string wire = text.c_str();
  for (char& c : wire)
    if (c == ',') c = '.';
  size_t at = wire.find_first_not_of(" \t\n\v\f\r");
  if (at == std::string::npos) return 0.0;
  if (wire[at] == '+' || wire[at] == '-') ++at;
  const auto digit = [&](size_t i) { return i < wire.size() && wire[i] >= '0' && wire[i] <= '9'; };
  if (!digit(at) && !(at < wire.size() && wire[at] == '.' && digit(at + 1))) return 0.0;
  // strtod would read "0x1p3" as hexadecimal; a decimal reading ends at the x.
  if (wire[at] == '0' && at + 1 < wire.size() && (wire[at + 1] == 'x' || wire[at + 1] == 'X')) return 0.0;
  errno = 0;
  const double value = std::strtod(wire.c_str(), nullptr);
  // A number beyond the range of double (its reading would be infinite or
  // lose every digit) counts as no number at all; a subnormal one stays.
  if (errno == ERANGE && (std::isinf(value) || value == 0.0)) return 0.0;
  return value;
}

}  // namespace

ExpectedCall ReadExpectedCall(const std::string& text) {
  ExpectedCall e;
  XmlDocument document;
  document.LoadText(text.c_str());
  document.FindElement("Msg");
  e.command = document.ReadAttribute("Command");
  if (!SameNoCase(e.command, "PostCharge")) return e;
  e.isPostCharge = true;

  std::string room, calling, called, duration, charge, impulses, startDate, startTime;
  struct {
    const char* name;
    std::string* value;
  } const fields[] = {{"Room", &room},         {"CallingNumber", &calling}, {"CalledNumber", &called},
                      {"Duration", &duration}, {"Charge", &charge},         {"Impulses", &impulses},
                      {"StartDate", &startDate}, {"StartTime", &startTime}};
  while (document.FindChildElement("Data")) {
    document.EnterElement();
    const std::string name = document.ReadAttribute("Field");
    for (const auto& field : fields)
      if (SameNoCase(name, field.name)) *field.value = document.ReadAttribute("Value");
    document.LeaveElement();
  }

  e.room = room.empty() ? calling : room;
  e.calledNumber = called;
  e.duration = Integer(duration);
  e.impulses = Integer(impulses);
  e.charge = Charge(charge);
  if (e.room.empty()) return e;
  if (e.charge == 0.0 && e.impulses == 0 && e.duration == 0) return e;
  e.start = platform::MakeDateTime(Integer(Last(startDate, 4)), Piece(startDate, 3, 2), Piece(startDate, 0, 2),
                                   Piece(startTime, 11, 2), Piece(startTime, 14, 2), Piece(startTime, 17, 2));
  if (e.start.status != DateTimeValid && e.charge == 0.0 && e.impulses == 0) return e;
  e.posts = true;
  return e;
}

void CheckPostedCall(const ExpectedCall& e, int code, const DateTime& start, const DateTime& start2,
                     const DateTime& duration, const char* room, int impulses, double charge,
                     const char* calledNumber) {
  Require(code == 105, "PostCallRecord code is not 105");
  Require(std::strcmp(room, e.room.c_str()) == 0, "PostCallRecord room differs from the message");
  Require(std::strcmp(calledNumber, e.calledNumber.c_str()) == 0,
          "PostCallRecord called number differs from the message");
  Require(impulses == e.impulses, "PostCallRecord impulses differ from the message");
  Require(std::isfinite(charge), "PostCallRecord charge is not a finite number");
  Require(charge == e.charge, "PostCallRecord charge differs from the message");
  Require(start.status == e.start.status && (start.status != DateTimeValid || start.date == e.start.date),
          "PostCallRecord start differs from the message");
  Require(std::memcmp(&start, &start2, sizeof start) == 0, "PostCallRecord's two starts differ");
  const double days = e.duration / 86400.0;
  Require(duration.status == DateTimeValid && std::fabs(duration.date - days) <= 1e-9 * (1.0 + std::fabs(days)),
          "PostCallRecord duration differs from the message");
}

}  // namespace kelvaro::fuzzing
