#include "base/LogLevel.h"

namespace kelvaro::host {
namespace {

constexpr const char* kNames[] = {"debug", "info", "warning", "error"};

// The driver's events by how their text begins; every text not listed is
// news for the front office (info).
struct EventLevel {
  std::string_view prefix;
  LogLevel level;
};
constexpr EventLevel kDriverEvents[] = {
    // Every complete message as it came, before it is handled.
    {"Primljen je paket: ", LogLevel::Debug},
    // The link was lost or a command went unanswered: the host recovers.
    {"Prekinuta je veza", LogLevel::Warning},
    {"Istek vremena za odgovor", LogLevel::Warning},
    {"Upozorenje - ", LogLevel::Warning},
    {"Neuspjelo slanje paketa", LogLevel::Warning},
    // The exchange refused a request, or a wake-up is not confirmed.
    {"Primljen je odgovor gre\x9A" "ke", LogLevel::Warning},
    {"Nije primljena potvrda", LogLevel::Warning},
    // A message from the exchange refused as malformed, and the message
    // text some refusals log after their reason.
    {"Primljen je razgovor bez", LogLevel::Warning},
    {"Primljen je razgovor s neispravnim", LogLevel::Warning},
    {"Primljen je status sobe broja", LogLevel::Warning},
    {"Primljen je status sobe bez", LogLevel::Warning},
    {"Primljen je status budjenja bez", LogLevel::Warning},
    {"Odba\xE8" "ena je", LogLevel::Warning},
    {"<Msg", LogLevel::Warning},
    // Faults of the host program or the driver, and a trace that cannot
    // be written: nothing recovers them by itself.
    {"Nije poslano: Nepoznata komanda", LogLevel::Error},
    {"Interna gre\x9A" "ka", LogLevel::Error},
    {"Nije uspjelo zapisivanje u TRACE", LogLevel::Error},
};

}  // namespace

const char* LogLevelName(LogLevel level) { return kNames[static_cast<int>(level)]; }

bool ParseLogLevel(std::string_view text, LogLevel& out) {
  for (int i = 0; i < 4; ++i) {
    if (text == kNames[i]) {
      out = static_cast<LogLevel>(i);
      return true;
    }
  }
  return false;
}

LogLevel DriverEventLevel(std::string_view cp1250Text) {
  for (const EventLevel& e : kDriverEvents)
    if (cp1250Text.starts_with(e.prefix)) return e.level;
  return LogLevel::Info;
}

}  // namespace kelvaro::host
