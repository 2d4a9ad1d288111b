// The centre's tables, in a schema of their own ("kelvaro") with a version
// table of their own (kelvaro.schema_version, one row per step applied):
// the versions are the centre's, unrelated to a property's SQLite store.
// Each step runs in a transaction of its own under an advisory lock, so two
// central-inits at once run no step twice and a failure leaves the centre
// at a whole step.  A step, once released, is never changed.
#pragma once

#include <libpq-fe.h>

#include <functional>
#include <string>

namespace kelvaro::host::central {

// The centre's schema version this program writes and reads.
int CentralSchemaVersion();

// The version the centre is at: 0 when it has no kelvaro schema yet; -1
// with the reason in error when it cannot be read.
int ReadCentralVersion(PGconn* conn, std::string& error);

// Runs the steps the centre lacks; progress is told each step applied.
// False with the reason in error when the centre is newer than this
// program or a step fails.
bool MigrateCentral(PGconn* conn, const std::function<void(const std::string&)>& progress, std::string& error);

// Makes (or finds) the property's role at the centre, kelvaro_CODE, which
// may log in, read and write its own rows only; it has no password until
// the centre's administrator gives it one.  Under the lock of the steps,
// so that central-inits at once each find or make it.  code must have passed
// CheckPropertyCode.  The role's name, or "" with the reason in error.
std::string AddProperty(PGconn* conn, const std::string& code, bool& added, std::string& error);

// The tables rows are forwarded to, one per kind of row.
extern const char* const kCentralTables[6];

}  // namespace kelvaro::host::central
