/*
 * Settles which address a request counts as coming from, comparing addresses as plain strings.
 * That works only because the peer and each forwarded hop first pass through canonical_ip, so the
 * proxy list must hold the same spelling.
 */
#include "http/client_address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace http {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> canonical_ip(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  char out[INET6_ADDRSTRLEN];
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    return std::string(::inet_ntop(AF_INET, &v4, out, sizeof out));
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, v6.s6_addr + 12, 4);
    return std::string(::inet_ntop(AF_INET, &v4, out, sizeof out));
  }
  return std::string(::inet_ntop(AF_INET6, &v6, out, sizeof out));
}

std::string client_address(const httplib::Request& req,
                           const std::vector<std::string>& trusted_proxies) {
  const std::string peer = canonical_ip(req.remote_addr).value_or(req.remote_addr);
  const auto trusted = [&](const std::string& ip) {
    return std::find(trusted_proxies.begin(), trusted_proxies.end(), ip) != trusted_proxies.end();
  };
  if (!trusted(peer)) return peer;
  // Several header lines make one list, in order.
  std::vector<std::string> hops;
  const std::size_t lines = req.get_header_value_count("X-Forwarded-For");
  for (std::size_t i = 0; i < lines; ++i) {
    const std::string line = req.get_header_value("X-Forwarded-For", i);
    std::string_view rest = line;
    while (true) {
      const auto comma = rest.find(',');
      const auto ip = canonical_ip(trim(rest.substr(0, comma)));
      if (!ip) return peer;
      hops.push_back(*ip);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    if (!trusted(*it)) return *it;
  }
  // Every hop a proxy of ours: the farthest one is as near the client as is known.
  return hops.empty() ? peer : hops.front();
}

}  // namespace http
