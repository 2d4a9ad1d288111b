// kelvaro-host export: the calls and statuses received between two
// moments, as CSV or JSON lines, for billing (the store alone, read-only).
#pragma once

namespace kelvaro::host {

// argv[0] is the command's name.  Exit status: 0 done, 1 failed, 2 bad
// command line.
int RunExport(int argc, char** argv);

}  // namespace kelvaro::host
