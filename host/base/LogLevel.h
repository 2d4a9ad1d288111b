// The event log's levels, from the chattiest to the gravest, as written in
// every line and chosen with --log-level.
#pragma once

#include <string_view>

namespace kelvaro::host {

enum class LogLevel { Debug, Info, Warning, Error };

// "debug", "info", "warning", "error".
const char* LogLevelName(LogLevel level);

// The level named by text (one of the names above); false when it is none.
bool ParseLogLevel(std::string_view text, LogLevel& out);

// The level of one of the driver's events (cp1250 text).  The driver has no
// levels of its own: the host reads them off the texts, so that the raw
// packets sink to debug and the faults stand out.
LogLevel DriverEventLevel(std::string_view cp1250Text);

}  // namespace kelvaro::host
