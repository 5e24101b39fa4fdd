#pragma once
// Who sent a request: the connection's peer, or, when that peer is a proxy the settings
// name, the address the proxy says it forwarded for. Anyone can write X-Forwarded-For,
// so it is believed only from such a proxy.
#include <httplib.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// An IPv4 or IPv6 address in one spelling (an IPv4 address mapped into IPv6 is the IPv4
// address); nullopt when `text` is no address.
std::optional<std::string> canonical_ip(std::string_view text);

// The client's address. `trusted_proxies` holds canonical addresses. Behind them, the
// X-Forwarded-For list is read from its end (the entry the nearest proxy added) and the
// first address that is not one of the proxies is the client; a list that is missing or
// holds anything but addresses leaves the peer as the client.
std::string client_address(const httplib::Request& req,
                           const std::vector<std::string>& trusted_proxies);

}  // namespace http
