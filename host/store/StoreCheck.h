// What the host makes sure of before it takes a single record: that it
// can write its store, and that the file is sound.  A call is acknowledged
// to the exchange once the host has it, and the exchange then forgets it:
// a host that starts on a file it cannot keep would acknowledge calls it
// loses.  So the host refuses to start instead, and says why.
#pragma once

#include <string>

struct sqlite3;

namespace kelvaro::host {

// Checks an open connection: the file is not read-only to this process,
// passes PRAGMA quick_check, and takes a committed write (the schema
// version written over with its own value, which changes nothing).  ""
// when all is well, else what is wrong and what to do, as one line.
// quick_check reads every page: it costs about as long as reading the
// file once.
std::string StoreStartProblem(sqlite3* db);

// The same words for a failure SQLite reported with code (an extended
// result code) and message, as when the file cannot even be opened.
std::string StoreProblemText(int code, const std::string& message);

}  // namespace kelvaro::host
