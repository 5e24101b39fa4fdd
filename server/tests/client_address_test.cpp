// Whose address a request counts as: the peer's, or behind a proxy the settings trust,
// the one it forwarded for.
#include "http/client_address.hpp"

#include <gtest/gtest.h>

#include "settings.hpp"

namespace {

TEST(ClientAddress, ForwardedForIsBelievedOnlyFromATrustedProxy) {
  const std::vector<std::string> proxies = {"10.0.0.2", "10.0.0.3", "2001:db8::1"};
  struct Case {
    std::string peer;
    std::vector<std::string> forwarded_for;  // header lines
    std::string client;
  };
  for (const auto& c : std::vector<Case>{
           {"192.0.2.10", {}, "192.0.2.10"},
           {"192.0.2.10", {"203.0.113.5"}, "192.0.2.10"},  // not a proxy of ours
           {"10.0.0.2", {}, "10.0.0.2"},
           {"10.0.0.2", {"203.0.113.5"}, "203.0.113.5"},
           {"::ffff:10.0.0.2", {"203.0.113.5"}, "203.0.113.5"},
           {"2001:db8:0:0::1", {"203.0.113.5"}, "203.0.113.5"},
           // Read from the end: what the client wrote itself comes first and is passed over.
           {"10.0.0.2", {"198.51.100.1, 203.0.113.5"}, "203.0.113.5"},
           {"10.0.0.2", {"198.51.100.1", "203.0.113.5"}, "203.0.113.5"},
           {"10.0.0.2", {"203.0.113.5, 10.0.0.3"}, "203.0.113.5"},
           {"10.0.0.2", {" 203.0.113.5 ,10.0.0.3 "}, "203.0.113.5"},
           {"10.0.0.2", {"10.0.0.3"}, "10.0.0.3"},
           {"10.0.0.2", {"2001:DB8::7"}, "2001:db8::7"},
           // Anything but addresses leaves the proxy as the client.
           {"10.0.0.2", {"unknown"}, "10.0.0.2"},
           {"10.0.0.2", {"203.0.113.5, "}, "10.0.0.2"},
           {"10.0.0.2", {"203.0.113.5:4711"}, "10.0.0.2"},
       }) {
    httplib::Request req;
    req.remote_addr = c.peer;
    for (const auto& line : c.forwarded_for) req.headers.emplace("X-Forwarded-For", line);
    EXPECT_EQ(http::client_address(req, proxies), c.client)
        << c.peer << " forwarding " << testing::PrintToString(c.forwarded_for);
    // Without proxies in the settings, the header never counts.
    EXPECT_EQ(http::client_address(req, {}), http::canonical_ip(c.peer).value());
  }
}

TEST(ClientAddress, TheSettingTakesAddressesOnly) {
  const auto with = [](const std::string& list) {
    return settings::load({{"DATA_DIR", "/srv/catalogue"}, {"TRUSTED_PROXIES", list}}, std::nullopt)
        .trusted_proxies;
  };
  EXPECT_TRUE(
      settings::load({{"DATA_DIR", "/srv/catalogue"}}, std::nullopt).trusted_proxies.empty());
  EXPECT_TRUE(with("").empty());
  EXPECT_EQ(with("10.0.0.2, 2001:DB8::1,::ffff:10.0.0.3"),
            (std::vector<std::string>{"10.0.0.2", "2001:db8::1", "10.0.0.3"}));
  for (const char* bad : {"proxy.example.com", "10.0.0.0/8", "10.0.0.2;10.0.0.3", "10.0.0.256"}) {
    EXPECT_THROW(with(bad), settings::Error) << bad;
  }
}

}  // namespace
