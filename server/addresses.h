// Who a client is: its address as the connection shows it, or, from a trusted
// proxy (--trusted-proxy CIDR), the rightmost X-Forwarded-For entry that is
// not itself a trusted proxy. IPv4 addresses mapped into IPv6 count as IPv4.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace qzserver {

// An IPv4 address mapped into IPv6 as the IPv4 one; any other as it is.
boost::asio::ip::address Plain(const boost::asio::ip::address& a);

struct Cidr {
  boost::asio::ip::address base;
  int bits = 0;
  bool Contains(const boost::asio::ip::address& a) const;
};

// ADDRESS[/BITS]; throws std::invalid_argument naming --trusted-proxy.
Cidr ParseCidr(const std::string& text);

bool Trusted(const std::vector<Cidr>& proxies, const boost::asio::ip::address& a);

// The client's address as text, from the peer and the X-Forwarded-For headers
// as received; the peer's own when it is not a trusted proxy, or when an entry
// is not an address (which no proxy of ours writes).
std::string ClientAddress(const std::vector<Cidr>& proxies, const boost::asio::ip::address& peer,
                          const std::vector<std::string>& forwarded);

}  // namespace qzserver
