// Whether a URL's host, as libcurl parses it, is a loopback address: localhost,
// 127.0.0.0/8, ::1 or an IPv4-mapped 127.x (an IPv6 one in brackets or not).
// Where plain HTTP may go without TLS.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

namespace qz {

inline bool IsLoopbackHost(std::string host) {
  if (host == "localhost") return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace qz
