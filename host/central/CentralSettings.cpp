/*
 * Checks and describes what the command line says about the centre, without connecting. The
 * connection string is split by libpq's own parser, so it is understood here as it will be when
 * connecting. Each call parses the string afresh and keeps nothing, and the answers are texts in
 * which "" means no objection from the two checks but failure from DescribeConninfo.
 */
#include "central/CentralSettings.h"

#include <libpq-fe.h>

#include <cctype>
#include <string_view>

#include "central/Pg.h"

namespace kelvaro::host::central {
namespace {

// The options libpq read from conninfo, freed on every path.
struct ParsedConninfo {
  // Null after construction means that libpq could not read the string; error then holds the
  // reason.
  PQconninfoOption* options = nullptr;
  std::string error;
  explicit ParsedConninfo(const std::string& conninfo) {
    char* message = nullptr;
    options = PQconninfoParse(conninfo.c_str(), &message);
    if (options == nullptr) error = message != nullptr ? OneLine(message) : "out of memory";
    PQfreemem(message);
  }
  // Frees the array exactly once, which is why copying is deleted; PQconninfoFree accepts null.
  ~ParsedConninfo() { PQconninfoFree(options); }
  ParsedConninfo(const ParsedConninfo&) = delete;
  ParsedConninfo& operator=(const ParsedConninfo&) = delete;

  // The value given for keyword; "" when none.
  std::string Value(std::string_view keyword) const {
    // The array ends at an entry with a null keyword. PQconninfoParse fills in no defaults, so a
    // value found here was written in the string itself and a password from the environment is not
    // seen.
    for (const PQconninfoOption* o = options; o != nullptr && o->keyword != nullptr; ++o)
      if (keyword == o->keyword && o->val != nullptr) return o->val;
    return "";
  }
};

std::string Lower(std::string text) {
  // std::tolower is undefined for negative values, hence the cast for bytes above 0x7F.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

const char kWhereInstead[] =
    ": give the password in a libpq password file (~/.pgpass, or PGPASSFILE, mode 0600) "
    "or a service file (PGSERVICEFILE), never on the command line";

}  // namespace

// Length and characters must stay the same as in the pattern of kelvaro.add_property, or a code
// accepted here would be refused at the centre.
std::string CheckPropertyCode(const std::string& code) {
  if (code.empty() || code.size() > kMaxPropertyCode)
    return "--property needs a code of 1 to " + std::to_string(kMaxPropertyCode) + " characters, not " +
           std::to_string(code.size());
  for (char c : code) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '_';
    if (!allowed)
      return "--property '" + code + "' holds a character other than the letters A-Z and a-z, the digits, - and _";
  }
  return "";
}

std::string RefusePassword(const std::string& conninfo) {
  ParsedConninfo parsed(conninfo);
  if (parsed.options != nullptr) {
    if (!parsed.Value("password").empty()) return std::string("--central carries a password") + kWhereInstead;
    // The passphrase of the client's TLS key is as secret as the password
    // (libpq's password file cannot hold it; a service file can).
    if (!parsed.Value("sslpassword").empty())
      return "--central carries the passphrase of the client key (sslpassword): give it in a service file "
             "(PGSERVICEFILE, mode 0600), never on the command line";
    return "";
  }
  // A string libpq cannot read may still hold a password; its reason is
  // not shown then, since it may quote the part that holds it.
  const std::string lower = Lower(conninfo);
  const std::size_t scheme = lower.find("://");
  const std::size_t authority = scheme == std::string::npos ? std::string::npos : scheme + 3;
  const std::size_t at = authority == std::string::npos ? std::string::npos : lower.find('@', authority);
  const bool userInfoPassword =
      at != std::string::npos && lower.substr(authority, at - authority).find(':') != std::string::npos;
  // A guess that refuses too much rather than too little: the word "password" anywhere is enough.
  if (lower.find("password") != std::string::npos || userInfoPassword)
    return std::string("--central cannot be read and seems to carry a password") + kWhereInstead;
  return "";
}

std::string DescribeConninfo(const std::string& conninfo, std::string& error) {
  ParsedConninfo parsed(conninfo);
  if (parsed.options == nullptr) {
    error = parsed.error;
    return "";
  }
  auto orDefault = [&](const char* keyword, const char* fallback) {
    const std::string value = parsed.Value(keyword);
    return value.empty() ? std::string(fallback) : value;
  };
  // host is preferred to hostaddr. "host=db port=5433" becomes "host db port 5433 database (the
  // user's name)".
  std::string text = "host " + orDefault("host", orDefault("hostaddr", "(libpq's default)").c_str()) + " port " +
                     orDefault("port", "(default)") + " database " + orDefault("dbname", "(the user's name)");
  const std::string service = parsed.Value("service");
  // The parser does not open the service file, so the host shown may be a default that the service
  // replaces; naming the service tells the reader where to look.
  if (!service.empty()) text += " (service " + service + ")";
  return text;
}

}  // namespace kelvaro::host::central
