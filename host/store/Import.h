// kelvaro-host import: records files (the previous release's --records,
// or an export of a store) into the store.  Each file is taken whole in
// one transaction or not at all: a line that is no record refuses the
// file with its line number and the reason.  A file already imported
// (the same bytes) adds nothing, and records the store already held are
// not added again.
#pragma once

namespace kelvaro::host {

// argv[0] is the command's name.  Exit status: 0 every file imported (or
// found imported before), 1 a file refused or the store unusable, 2 bad
// command line.
int RunImport(int argc, char** argv);

}  // namespace kelvaro::host
