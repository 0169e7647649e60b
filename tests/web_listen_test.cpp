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
  const Case cases[] = {
      {"8080", "127.0.0.1", 8080},     {"0", "127.0.0.1", 0},          {"0.0.0.0:80", "0.0.0.0", 80},
      {"[::1]:65535", "::1", 65535},   {"localhost:9", "localhost", 9}, {"192.168.1.7:00080", "192.168.1.7", 80},
  };
  for (const Case& c : cases) {
    std::string address, error;
    // Port 0 is a valid result, so -1 marks "not written".
    int port = -1;
    EXPECT_TRUE(host::parse_listen_address(c.text, &address, &port, &error)) << c.text << ": " << error;
    EXPECT_EQ(address, c.address) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
}

TEST(WebListenAddress, RefusesWhatIsNotAPort) {
  for (const char* text : {"", ":", "80800", "65536", "http", "1.2.3.4:", ":80", "8o", "-1", "[::1", "[]:80", "1.2.3.4:99999"}) {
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

}  // namespace
