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

// An IP address alone, without a port: whom a listening host lets in.
struct IpAddress {
  int family = 0;               // AF_INET or AF_INET6
  unsigned char bytes[16] = {}; // 4 or 16 of them in network order
  bool operator==(const IpAddress& other) const;
  std::string Text() const;
};

// A numeric IPv4 or IPv6 address ("192.0.2.10", "2001:db8::5" or
// "[2001:db8::5]"); names are not taken, so that what is let in does not
// depend on the name service.  False with a reason in error.
bool ParseIpAddress(const std::string& text, IpAddress& out, std::string& error);

// The address of a socket address; an IPv4 peer reaching an IPv6 socket
// (::ffff:a.b.c.d) counts as the IPv4 address it is.
IpAddress IpOf(const sockaddr* address);

// 127.0.0.0/8 or ::1: a socket bound there can be reached from this
// machine only.
bool IsLoopback(const IpAddress& address);

}  // namespace kelvaro::host
