/*
 * Runs the central-init command: it checks the connection string and the property codes before
 * opening any connection, then connects, brings the schema up to date and makes the roles. The
 * roles come last because the function that makes them is created by the schema's first step. A
 * bad command line ends with status 2, a failure at the centre with 1. Each property is committed
 * by itself, so those made before a failure stay and a second run finds them.
 */
#include "central/CentralInit.h"

#include <libpq-fe.h>

#include <cstdio>
#include <string>
#include <vector>

#include "central/CentralSchema.h"
#include "central/CentralSettings.h"
#include "central/Pg.h"

namespace kelvaro::host::central {
namespace {

const char kInitUsage[] =
    "usage: kelvaro-host central-init --central CONNINFO [--property CODE]...\n"
    "\n"
    "Creates or upgrades the hotel group's schema at the centre (PostgreSQL) and\n"
    "makes a role kelvaro_CODE for each property named, which may write only that\n"
    "property's rows; give it a password at the centre (\\password in psql).  Run\n"
    "it as a role that owns the database and may create roles.  The password\n"
    "comes from libpq's password file or service file, never from CONNINFO.\n";

int Usage(const std::string& error) {
  std::fprintf(stderr, "kelvaro-host central-init: %s\n%s", error.c_str(), kInitUsage);
  return 2;
}

int Fail(const std::string& error) {
  std::fprintf(stderr, "kelvaro-host central-init: %s\n", error.c_str());
  return 1;
}

}  // namespace

int RunCentralInit(int argc, char** argv) {
  std::string conninfo;
  bool haveConninfo = false;
  std::vector<std::string> properties;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kInitUsage, stdout);
      return 0;
    }
    // From here on an option needs a value, so a last word is an error: a trailing "--property" is
    // told it needs a value, a trailing "east" that it is unexpected.
    if (i + 1 >= argc) return Usage(arg + (arg.rfind("--", 0) == 0 ? " needs a value" : ": unexpected"));
    const std::string value = argv[++i];
    if (arg == "--central") {
      conninfo = value;
      // Kept apart from the string so that an empty CONNINFO still counts as given.
      haveConninfo = true;
    } else if (arg == "--property") {
      const std::string wrong = CheckPropertyCode(value);
      if (!wrong.empty()) return Usage(wrong);
      properties.push_back(value);
    } else {
      return Usage("unknown option " + arg);
    }
  }
  if (!haveConninfo) return Usage("--central CONNINFO is required");
  // Must come before DescribeConninfo, whose error passes on libpq's reason and could quote a
  // password from the string.
  const std::string refused = RefusePassword(conninfo);
  if (!refused.empty()) return Usage(refused);
  std::string error;
  const std::string where = DescribeConninfo(conninfo, error);
  if (where.empty()) return Usage("--central cannot be read: " + error);

  // The final 1 makes libpq expand dbname as a whole connection string. It stands last so that its
  // words win: connect_timeout=5 in CONNINFO replaces the 15 here.
  const char* keywords[] = {"connect_timeout", "client_encoding", "application_name", "dbname", nullptr};
  const char* values[] = {"15", "UTF8", "kelvaro-host central-init", conninfo.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keywords, values, 1);
  // Closes the connection on every return below; libpq wants PQfinish even after a failed connect.
  struct Finish {
    PGconn* conn;
    ~Finish() { PQfinish(conn); }
  } finish{conn};
  if (PQstatus(conn) != CONNECTION_OK)
    return Fail("cannot connect to the centre (" + where + "): " + OneLine(PQerrorMessage(conn)));

  QuietNotices(conn);
  // Read for the message and to stop early; MigrateCentral reads the version again under its lock.
  const int before = ReadCentralVersion(conn, error);
  if (before < 0) return Fail("the centre's schema version cannot be read: " + error);
  std::printf("the centre (%s) has schema version %d\n", where.c_str(), before);
  if (!MigrateCentral(conn, [](const std::string& line) { std::printf("%s\n", line.c_str()); }, error))
    return Fail(error);
  std::printf("the centre's schema is current (version %d)\n", CentralSchemaVersion());
  for (const std::string& code : properties) {
    bool added = false;
    const std::string role = AddProperty(conn, code, added, error);
    if (role.empty()) return Fail("property " + code + ": " + error);
    std::printf("property %s: role %s%s\n", code.c_str(), role.c_str(), added ? " (new)" : " (there already)");
  }
  return 0;
}

}  // namespace kelvaro::host::central
