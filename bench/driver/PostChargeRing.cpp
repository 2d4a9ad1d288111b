/*
 * Builds every frame from its call index alone, so the same count gives the same bytes on each
 * run. The ring and its total take their charges from one formula, which lets a benchmark check
 * the posted sum against the expected one.
 */
#include "PostChargeRing.h"

#include "platform/Format.h"

namespace kelvaro::bench {
namespace {

// Charge of call i in cents: varied, never zero.
int ChargeCents(size_t i) { return static_cast<int>(50 + (i * 137) % 4950); }

// Nothing is escaped here, so a value must hold no quotes or markup characters.
std::string Field(const char* name, const std::string& value, const char* type) {
  return platform::Format("<Data Field=\"%s\" Value=\"%s\" Type=\"%s\"/>", name, value.c_str(), type);
}

// Call 1, for example, has room 104, duration 68 and 187 cents, written as 1.87, with 1 + 68 / 60
// = 2 impulses. Rooms repeat after 40 calls.
std::string PostCharge(size_t i) {
  const int room = static_cast<int>(101 + i % 40 * 3);
  const int duration = static_cast<int>(15 + (i * 53) % 1800);
  const int cents = ChargeCents(i);
  const int minute = static_cast<int>(i % 60);
  std::string text = platform::Format("<Msg Command=\"PostCharge\" Sequence=\"%zu\">", i);
  text += Field("Room", std::to_string(room), "String");
  text += Field("CallingNumber", std::to_string(room), "String");
  text += Field("CalledNumber", platform::Format("0038514%06d", static_cast<int>(i * 7919 % 1000000)), "String");
  text += Field("Duration", std::to_string(duration), "Numerical");
  text += Field("Charge", platform::Format("%d.%02d", cents / 100, cents % 100), "Numerical");
  text += Field("Impulses", std::to_string(1 + duration / 60), "Numerical");
  text += Field("StartDate", "14.03.2008", "String");
  text += Field("StartTime", platform::Format("14.03.2008 08:%02d:07", minute), "String");
  text += Field("Date", "14.03.2008 09:05:07", "String");
  text += Field("Time", "09:05:07", "String");
  text += "</Msg>\n";
  return text;
}

}  // namespace

std::string PostChargeRing(size_t count) {
  std::string ring;
  for (size_t i = 0; i < count; ++i) ring += "\x02" "00" + PostCharge(i) + "\x03";
  return ring;
}

// The sum gathers floating-point rounding, so compare it with a tolerance.
double PostChargeRingTotal(size_t count) {
  double total = 0;
  for (size_t i = 0; i < count; ++i) total += ChargeCents(i) / 100.0;
  return total;
}

}  // namespace kelvaro::bench
