// The addresses --peer takes and how a peer's socket address is matched
// against them.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "base/NetAddress.h"

namespace kelvaro::host {
namespace {

// Each row goes through ParseIpAddress. An accepted text must come back from Text() in bare form,
// so "[2001:db8::5]" loses its brackets, and a refused one must be quoted in the error.
TEST(PeerAddress, OnlyNumericAddressesAreTaken) {
  struct Case {
    const char* text;
    bool taken;
    const char* shown;
    const char* why;
  };
  const Case cases[] = {
      {"192.0.2.10", true, "192.0.2.10", "IPv4"},
      {"2001:db8::5", true, "2001:db8::5", "IPv6"},
      {"[2001:db8::5]", true, "2001:db8::5", "IPv6 in brackets, as in HOST:PORT"},
      {"exchange.example", false, "", "a name would make admission depend on the name service"},
      {"192.0.2.10:4001", false, "", "no port: the exchange's own port is any"},
      {"", false, "", "empty"},
      {"192.0.2", false, "", "short"},
  };
  for (const Case& c : cases) {
    // Fresh for each row, so no address or error text carries over from the row before.
    IpAddress ip;
    std::string error;
    EXPECT_EQ(ParseIpAddress(c.text, ip, error), c.taken) << c.why;
    if (c.taken) EXPECT_EQ(ip.Text(), c.shown) << c.why;
    else EXPECT_NE(error.find(c.text), std::string::npos) << c.why;
  }
}

TEST(PeerAddress, AnIpv4PeerOnAnIpv6SocketIsItsIpv4Address) {
  // Listening on [::], an IPv4 exchange connects as ::ffff:192.0.2.10.
  sockaddr_in6 mapped{};
  // IpOf gets only a sockaddr pointer, so the family field is what tells it which layout to read.
  mapped.sin6_family = AF_INET6;
  ASSERT_EQ(inet_pton(AF_INET6, "::ffff:192.0.2.10", &mapped.sin6_addr), 1);
  IpAddress allowed, other;
  std::string error;
  ASSERT_TRUE(ParseIpAddress("192.0.2.10", allowed, error));
  ASSERT_TRUE(ParseIpAddress("192.0.2.11", other, error));
  EXPECT_TRUE(IpOf(reinterpret_cast<sockaddr*>(&mapped)) == allowed);
  // Differs from the peer only in the last byte, 11 against 10, so matching the ::ffff: prefix
  // alone would fail here.
  EXPECT_FALSE(IpOf(reinterpret_cast<sockaddr*>(&mapped)) == other);

  IpAddress loopback4, loopback6, wildcard;
  ASSERT_TRUE(ParseIpAddress("127.0.0.2", loopback4, error));
  ASSERT_TRUE(ParseIpAddress("::1", loopback6, error));
  ASSERT_TRUE(ParseIpAddress("0.0.0.0", wildcard, error));
  EXPECT_TRUE(IsLoopback(loopback4));
  EXPECT_TRUE(IsLoopback(loopback6));
  EXPECT_FALSE(IsLoopback(wildcard));
  EXPECT_FALSE(IsLoopback(allowed));
}

}  // namespace
}  // namespace kelvaro::host
