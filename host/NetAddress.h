// "HOST:PORT", "[IPv6]:PORT" and "PORT" address texts, and their lookup.
#pragma once

#include <sys/socket.h>

#include <string>
#include <vector>

namespace kelvaro::host {

struct NetAddress {
  std::string host;  // empty: any (listening) or loopback
  std::string port;
  std::string Text() const;
};

// Parses "HOST:PORT" (hostRequired) or "[ADDR:]PORT"; false with a reason
// in error when the text is malformed.
bool ParseNetAddress(const std::string& text, bool hostRequired, NetAddress& out, std::string& error);

struct ResolvedAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
  int family = 0;
};

// Looks the address up (numeric addresses need no name service).  passive
// gives wildcard addresses for an empty host.
std::vector<ResolvedAddress> Resolve(const NetAddress& address, bool passive, std::string& error);

// "ADDR:PORT" of a socket address, for log lines.
std::string AddressText(const sockaddr* address, socklen_t length);

}  // namespace kelvaro::host
