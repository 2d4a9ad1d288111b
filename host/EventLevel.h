// How much an event of the event log matters, lowest first.
#pragma once

namespace kelvaro::host {

enum class EventLevel { Debug, Info, Warning, Error };

// "debug", "info", "warning", "error": as the store's event_log.level has it.
inline const char* EventLevelName(EventLevel level) {
  switch (level) {
    case EventLevel::Debug: return "debug";
    case EventLevel::Info: return "info";
    case EventLevel::Warning: return "warning";
    case EventLevel::Error: return "error";
  }
  return "info";
}

}  // namespace kelvaro::host
