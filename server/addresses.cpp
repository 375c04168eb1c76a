// Client addresses and the trusted proxies' rules.
#include "server/addresses.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace qzserver {

// Works out which address a request counts as coming from. ParseCidr reads the trusted proxies,
// and ClientAddress tests the peer and then the forwarded entries against them through Trusted and
// Cidr::Contains. Contains compares addresses of one family only, so mapped IPv4 addresses must
// pass through Plain before they are compared.
boost::asio::ip::address Plain(const boost::asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

// Compares the first bits bits, byte by byte. With bits 12 the first byte is masked with 0xff, the
// second, with 4 left, with 0xf0, and the loop ends. With bits 0 it does not run, so every address
// of the family matches. base may have bits set past the prefix: both sides are masked.
bool Cidr::Contains(const boost::asio::ip::address& a) const {
  if (a.is_v4() != base.is_v4()) return false;
  std::array<unsigned char, 16> x{}, y{};
  std::size_t n = 0;
  if (a.is_v4()) {
    const auto p = a.to_v4().to_bytes(), q = base.to_v4().to_bytes();
    std::copy(p.begin(), p.end(), x.begin());
    std::copy(q.begin(), q.end(), y.begin());
    n = 4;
  } else {
    x = a.to_v6().to_bytes();
    y = base.to_v6().to_bytes();
    n = 16;
  }
  int left = bits;
  for (std::size_t i = 0; i < n && left > 0; ++i, left -= 8) {
    const unsigned mask = left >= 8 ? 0xffU : (0xffU << (8 - left)) & 0xffU;
    if ((x[i] & mask) != (y[i] & mask)) return false;
  }
  return true;
}

Cidr ParseCidr(const std::string& text) {
  const std::size_t slash = text.find('/');
  boost::system::error_code ec;
  Cidr c;
  // Plain comes before the limit is chosen, so a mapped IPv4 base takes 0 to 32 bits, not 128.
  c.base = Plain(boost::asio::ip::make_address(text.substr(0, slash), ec));
  if (ec) throw std::invalid_argument("--trusted-proxy " + text + ": not an address");
  const int most = c.base.is_v4() ? 32 : 128;
  c.bits = most;
  if (slash != std::string::npos) {
    const std::string bits = text.substr(slash + 1);
    // The length and digit tests run before stoi, which would throw its own exceptions on other
    // text.
    if (bits.empty() || bits.size() > 3 ||
        bits.find_first_not_of("0123456789") != std::string::npos || std::stoi(bits) > most) {
      throw std::invalid_argument("--trusted-proxy " + text + ": not ADDRESS/BITS (0 to " +
                                  std::to_string(most) + ")");
    }
    c.bits = std::stoi(bits);
  }
  return c;
}

bool Trusted(const std::vector<Cidr>& proxies, const boost::asio::ip::address& a) {
  return std::any_of(proxies.begin(), proxies.end(), [&a](const Cidr& c) { return c.Contains(a); });
}

// Expects peer to have been through Plain already; the forwarded entries are put through it here.
std::string ClientAddress(const std::vector<Cidr>& proxies, const boost::asio::ip::address& peer,
                          const std::vector<std::string>& forwarded) {
  if (!Trusted(proxies, peer)) return peer.to_string();
  std::vector<std::string> hops;
  // Several headers are read as one list in the order received. Blank entries, as between two
  // commas, are dropped.
  for (const std::string& header : forwarded) {
    std::size_t at = 0;
    while (at <= header.size()) {
      std::size_t comma = header.find(',', at);
      if (comma == std::string::npos) comma = header.size();
      std::string hop = header.substr(at, comma - at);
      hop.erase(0, hop.find_first_not_of(" \t"));
      hop.erase(hop.find_last_not_of(" \t") + 1);
      if (!hop.empty()) hops.push_back(hop);
      at = comma + 1;
    }
  }
  // A proxy appends the address it saw, so the list is read from the right. For the entries A, B,
  // P with P a trusted proxy, P is skipped and B returned; A, which the client could have written
  // itself, is not looked at.
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    boost::system::error_code ec;
    const boost::asio::ip::address a = Plain(boost::asio::ip::make_address(*it, ec));
    // An unreadable entry ends the search, as nothing to its left can be relied on; the peer's
    // address is the answer, as it is when every entry is a trusted proxy.
    if (ec) break;
    if (!Trusted(proxies, a)) return a.to_string();
  }
  return peer.to_string();
}

}  // namespace qzserver
