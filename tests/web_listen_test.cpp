// The web monitor's listening address: what --web takes and what it
// refuses, and which addresses count as this machine's own.
#include <gtest/gtest.h>

#include "host/web_server.h"

namespace {

TEST(WebListenAddress, TakesAPortWithOrWithoutAnAddress) {
  struct Case {
    const char* text;
    const char* address;
    int port;
  };
  // Brackets around an IPv6 address are removed, leading zeros do not change the port (00080 is
  // 80), and both ends of the range, 0 and 65535, are taken.
  const Case cases[] = {
      {"8080", "127.0.0.1", 8080},     {"0", "127.0.0.1", 0},          {"0.0.0.0:80", "0.0.0.0", 80},
      {"[::1]:65535", "::1", 65535},   {"localhost:9", "localhost", 9}, {"192.168.1.7:00080", "192.168.1.7", 80},
  };
  for (const Case& c : cases) {
    std::string address, error;
    // No valid port is -1, so a parse that succeeds without setting the port is noticed, even in
    // the row that expects 0.
    int port = -1;
    EXPECT_TRUE(host::parse_listen_address(c.text, &address, &port, &error)) << c.text << ": " << error;
    EXPECT_EQ(address, c.address) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
}

TEST(WebListenAddress, RefusesWhatIsNotAPort) {
  // 65536 is one past the largest port. An address must not be empty once a colon or brackets
  // announce one, and a port must be digits to its end, which rules out "8o".
  for (const char* text : {"", ":", "80800", "65536", "http", "1.2.3.4:", ":80", "8o", "-1", "[::1", "[]:80", "1.2.3.4:99999"}) {
    // Marker values: a refused text must leave both outputs as they were, so a caller keeps its
    // earlier settings.
    std::string address = "unchanged", error;
    int port = -1;
    EXPECT_FALSE(host::parse_listen_address(text, &address, &port, &error)) << text;
    EXPECT_NE(error.find("--web takes [ADDR:]PORT"), std::string::npos) << text << ": " << error;
    EXPECT_EQ(address, "unchanged") << text;
    EXPECT_EQ(port, -1) << text;
  }
}

TEST(WebListenAddress, LoopbackAddressesAreThisMachinesOwn) {
  for (const char* a : {"127.0.0.1", "127.1.2.3", "::1", "localhost"}) EXPECT_TRUE(host::is_loopback_address(a)) << a;
  for (const char* a : {"0.0.0.0", "::", "192.168.1.7", "10.127.0.1", "example.org"}) {
    EXPECT_FALSE(host::is_loopback_address(a)) << a;
  }
}

// A Host header names this monitor only by the address the client reached,
// localhost, or a name given with --web-allow-host, and with our port: a
// page whose own name was rebound to this address is refused.
TEST(WebHostCheck, AcceptsOnlyTheReachedAddressLocalhostAndGivenNames) {
  // The mixed case of Panel-1 is deliberate: the header panel-1:8080 has to match it.
  const host::WebHosts v4{"127.0.0.1", 8080, {"plc.example", "Panel-1"}};
  const host::WebHosts v6{"::1", 8080, {}};
  // Port 80 is the HTTP default, which clients leave out of the Host header, so only here is a
  // header without a port accepted.
  const host::WebHosts port80{"192.168.1.7", 80, {}};
  struct Case {
    const host::WebHosts* hosts;
    const char* header;
    bool accepted;
  };
  const Case cases[] = {
      {&v4, "127.0.0.1:8080", true},        {&v4, "localhost:8080", true},       {&v4, "LOCALHOST:8080", true},
      {&v4, "localhost.:8080", true},       {&v4, "plc.example:8080", true},     {&v4, "panel-1:8080", true},
      {&v4, "127.0.0.1:8081", false},       {&v4, "127.0.0.1", false},           {&v4, "attacker.example:8080", false},
      {&v4, "localhost.attacker.example:8080", false},                          {&v4, "127.0.0.2:8080", false},
      {&v4, "", false},                     {&v4, ":8080", false},               {&v4, "127.0.0.1:80x", false},
      {&v4, "[127.0.0.1]:8080", true},      {&v4, "plc.example.evil:8080", false},
      {&v6, "[::1]:8080", true},            {&v6, "::1:8080", false},            {&v6, "[::1]", false},
      {&v6, "[::1:8080", false},            {&v6, "localhost:8080", true},
      {&port80, "192.168.1.7", true},       {&port80, "192.168.1.7:80", true},   {&port80, "10.0.0.1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host::web_host_accepted(c.header, *c.hosts), c.accepted) << c.header;
  }
}

TEST(WebHostCheck, AnOriginIsThePagesOwnOnlyOverHttpWithAnAcceptedHost) {
  const host::WebHosts hosts{"127.0.0.1", 8080, {"plc.example"}};
  for (const char* o : {"http://127.0.0.1:8080", "http://localhost:8080", "http://plc.example:8080"}) {
    EXPECT_TRUE(host::web_origin_accepted(o, hosts)) << o;
  }
  for (const char* o : {"null", "https://127.0.0.1:8080", "http://127.0.0.1:8080/x", "http://attacker.example:8080",
                        "http://127.0.0.1:9090", "file://", "", "http://"}) {
    EXPECT_FALSE(host::web_origin_accepted(o, hosts)) << o;
  }
}

// An allowed name carries no port, because the port is compared with the monitor's own, and "*" is
// refused, so there are no wildcards.
TEST(WebHostCheck, AllowedNamesAreHostNames) {
  for (const char* n : {"plc.example", "panel-1", "10.0.0.7", "a"}) EXPECT_TRUE(host::web_allow_host_name(n)) << n;
  for (const char* n : {"", ".x", "-x", "a b", "a:80", "[::1]", "a/b", "*"}) EXPECT_FALSE(host::web_allow_host_name(n)) << n;
}

}  // namespace
