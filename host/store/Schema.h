// The store's tables, as a list of steps from an empty file to the current
// layout.  PRAGMA user_version says how many steps a file has been through;
// opening a file runs the steps it lacks, each in a transaction of its own,
// so a file written by any earlier release is brought up to date and a
// crash in the middle leaves it at a whole step.  A step, once released,
// is never changed: a change of layout is a new step at the end.
#pragma once

#include <string>

struct sqlite3;

namespace kelvaro::host {

// The schema version of this release: the number of steps.
int CurrentSchemaVersion();

// The SQL of step n (1 = the first release's tables).
const char* SchemaStep(int n);

// The file's version when it is newer than this release, with the reason
// in error; 0 otherwise (also when the version cannot be read: the start
// check says why).  Reads only, so that a newer release's file is refused
// before anything of this one's is written into it.
int NewerSchemaVersion(sqlite3* db, std::string& error);

// Runs the steps the file lacks.  False with the reason in error when the
// file is newer than this release or a step fails (the file then stays at
// the last whole step).
bool MigrateSchema(sqlite3* db, std::string& error);

}  // namespace kelvaro::host
