// kelvaro-host's two commands on the store alone:
//
//   export  the calls and statuses received between two moments, as CSV or
//           JSON lines, for billing;
//   import  the JSON records files of the previous release into the store.
#pragma once

namespace kelvaro::host {

// argv[0] is the command's name.  Exit status: 0 done, 1 failed (or, for
// an import, lines that were no record were skipped), 2 bad command line.
int RunExport(int argc, char** argv);
int RunImport(int argc, char** argv);

}  // namespace kelvaro::host
