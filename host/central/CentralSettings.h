// What a property needs to reach the centre: its code in the group and the
// libpq connection string, both checked before anything is opened.
#pragma once

#include <string>

namespace kelvaro::host::central {

constexpr std::size_t kMaxPropertyCode = 40;

// A property's code: 1 to 40 letters, digits, '-' or '_' (it names the
// property's rows and its role at the centre).  "" when it is fine, else
// what is wrong and what is allowed.
std::string CheckPropertyCode(const std::string& code);

// A connection string (key=value words or a postgresql:// URI) must not
// carry a password (nor the passphrase of a client key): the command line is seen by every user of the machine
// and lands in shell histories and unit files.  "" when it carries none
// (or cannot be read: the forwarder reports that, and the host runs on),
// else why it is refused and what to use instead.  The string itself is
// never quoted back.
std::string RefusePassword(const std::string& conninfo);

// "host H port P database D" as libpq reads the string (the parts not given
// are libpq's defaults), for the event log; never the password or the
// whole string.  "" when the string cannot be read, with libpq's reason in
// error.
std::string DescribeConninfo(const std::string& conninfo, std::string& error);

}  // namespace kelvaro::host::central
