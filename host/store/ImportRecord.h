// One line of a records file as a record of the store: the lines the
// previous release's --records wrote, and the lines of an export (which
// add "id", "receivedAt" and "duplicate").  Every field a record needs
// must be there with a value of its type; a line that falls short is
// refused with the reason, never taken in part.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store/StoreRecord.h"

namespace kelvaro::host {

// True with record set for a call, room status or wake-up status; true
// with record empty for a line that is counted but not imported (a
// request: its ids began at 1 again with every run of the previous
// release, and it carries no time).  False with the reason otherwise.
// now is the time of receipt of a record that has neither its own nor a
// valid time of its own.
bool ReadImportLine(std::string_view line, const std::string& now, std::optional<StoreRecord>& record,
                    std::string& reason);

}  // namespace kelvaro::host
