/*
 * Takes address texts apart, resolves them for sockets and turns socket addresses back into text
 * or bare IP addresses. ParseNetAddress yields a NetAddress whose port has been checked, in the
 * form Resolve hands to getaddrinfo. IpOf reduces a socket address to the same IpAddress form that
 * ParseIpAddress produces from text, so the two can be compared with == or passed to IsLoopback.
 */
#include "base/NetAddress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>

#include <cstdlib>

namespace kelvaro::host {
namespace {

bool ValidPort(const std::string& port) {
  // Five digits at most keep atoi within int; 99999 is then refused by its value, while 0 passes.
  if (port.empty() || port.size() > 5) return false;
  for (char c : port)
    if (c < '0' || c > '9') return false;
  return std::atoi(port.c_str()) <= 65535;
}

}  // namespace

std::string NetAddress::Text() const {
  // A colon in the host means IPv6, which needs brackets to keep its colons apart from the port's.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return (host.empty() ? std::string("*") : host) + ":" + port;
}

bool ParseNetAddress(const std::string& text, bool hostRequired, NetAddress& out, std::string& error) {
  NetAddress parsed;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    // The length is tested first so that text[close + 1] stays in range for a bare [::1]. In
    // [::1]:80 the bracket closes at index 4, giving host ::1 and, from index 6, port 80.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      error = "expected [ADDRESS]:PORT in '" + text + "'";
      return false;
    }
    parsed.host = text.substr(1, close - 1);
    parsed.port = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
      parsed.port = text;
    } else {
      parsed.host = text.substr(0, colon);
      parsed.port = text.substr(colon + 1);
    }
  }
  if (hostRequired && parsed.host.empty()) {
    error = "expected HOST:PORT in '" + text + "'";
    return false;
  }
  if (!ValidPort(parsed.port)) {
    error = "bad port in '" + text + "'";
    return false;
  }
  out = parsed;
  return true;
}

std::vector<ResolvedAddress> Resolve(const NetAddress& address, bool passive, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  addrinfo* list = nullptr;
  // A null host asks getaddrinfo for the wildcard address when passive, and for loopback
  // otherwise.
  const char* host = address.host.empty() ? nullptr : address.host.c_str();
  int rc = getaddrinfo(host, address.port.c_str(), &hints, &list);
  std::vector<ResolvedAddress> out;
  if (rc != 0) {
    error = std::string("cannot resolve ") + address.Text() + ": " + gai_strerror(rc);
    return out;
  }
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    ResolvedAddress resolved;
    // Copied because freeaddrinfo releases the list below; sockaddr_storage has room for either IP
    // family.
    memcpy(&resolved.address, ai->ai_addr, ai->ai_addrlen);
    resolved.length = ai->ai_addrlen;
    resolved.family = ai->ai_family;
    out.push_back(resolved);
  }
  freeaddrinfo(list);
  return out;
}

std::string AddressText(const sockaddr* address, socklen_t length) {
  char host[NI_MAXHOST];
  char port[NI_MAXSERV];
  if (getnameinfo(address, length, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "?";
  if (address->sa_family == AF_INET6) return std::string("[") + host + "]:" + port;
  return std::string(host) + ":" + port;
}

bool IpAddress::operator==(const IpAddress& other) const {
  // An IPv4 address fills four bytes, so the other twelve take no part.
  return family == other.family && memcmp(bytes, other.bytes, family == AF_INET ? 4 : 16) == 0;
}

std::string IpAddress::Text() const {
  char text[INET6_ADDRSTRLEN] = "?";
  if (family == AF_INET || family == AF_INET6) inet_ntop(family, bytes, text, sizeof text);
  return text;
}

bool ParseIpAddress(const std::string& text, IpAddress& out, std::string& error) {
  std::string bare = text;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  IpAddress parsed;
  if (inet_pton(AF_INET, bare.c_str(), parsed.bytes) == 1) {
    parsed.family = AF_INET;
  } else if (inet_pton(AF_INET6, bare.c_str(), parsed.bytes) == 1) {
    parsed.family = AF_INET6;
  } else {
    error = "expected a numeric IP address, not '" + text + "'";
    return false;
  }
  out = parsed;
  return true;
}

IpAddress IpOf(const sockaddr* address) {
  // A socket address of another family leaves family at 0, which IsLoopback answers with false.
  IpAddress ip;
  if (address->sa_family == AF_INET) {
    ip.family = AF_INET;
    memcpy(ip.bytes, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
  } else if (address->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      ip.family = AF_INET;
      memcpy(ip.bytes, a.s6_addr + 12, 4);
    } else {
      ip.family = AF_INET6;
      memcpy(ip.bytes, a.s6_addr, 16);
    }
  }
  return ip;
}

bool IsLoopback(const IpAddress& address) {
  if (address.family == AF_INET) return address.bytes[0] == 127;
  static const unsigned char kIpv6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return address.family == AF_INET6 && memcmp(address.bytes, kIpv6Loopback, 16) == 0;
}

}  // namespace kelvaro::host
