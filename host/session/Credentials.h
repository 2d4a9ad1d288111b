// The user name and password for the exchange.  They come from a file that
// only its owner may read, or from the environment (KELVARO_USER,
// KELVARO_PASSWORD), never from the command line, and are never printed.
#pragma once

#include <string>

#include "base/SecretFile.h"  // Wipe, for the holders of credentials

namespace kelvaro::host {

struct Credentials {
  std::string user;      // cp1250, at most 255 bytes
  std::string password;  // cp1250, at most 255 bytes
};

// Reads "user=..." and "password=..." lines (# starts a comment line).
// Refuses (false, reason in error) a file that its group or others may
// read or write, a file that is not a regular file or is larger than
// 64 KiB, any other line, a key given twice, and values longer than 255
// bytes.  An error about a line reads "PATH:LINE: reason" and never quotes
// the line.
bool ReadCredentialsFile(const std::string& path, Credentials& out, std::string& error);

// Takes KELVARO_USER and KELVARO_PASSWORD and removes them from the
// environment, so that nothing the host starts inherits them.
bool ReadCredentialsEnvironment(Credentials& out, std::string& error);

}  // namespace kelvaro::host
