/*
 * Finds the client's address from the connection's peer and the X-Forwarded-For values, judged
 * against a list of trusted ranges. Parse builds that list, and Trusts and ClientAddress test
 * addresses against it through contains. Both configured and received addresses go through
 * parseAddress, so an IPv4-mapped IPv6 form is folded to IPv4 on either side before the
 * comparison.
 */
#include "http/client_address.h"

#include <array>

#include "base/error.h"
#include "base/strings.h"

namespace veridy::http {

namespace ip = boost::asio::ip;

namespace {

// IPv4-mapped IPv6 addresses ("::ffff:10.0.0.1") compare as the IPv4 address they carry.
ip::address normalise(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  }
  return a;
}

bool parseAddress(std::string_view text, ip::address& out) {
  boost::system::error_code ec;
  const ip::address a = ip::make_address(std::string(base::TrimSpace(text)), ec);
  if (ec) return false;
  out = normalise(a);
  return true;
}

template <std::size_t N>
bool prefixEqual(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b,
                 unsigned prefix) {
  // Takes up to eight bits per byte: a prefix of 20 compares two whole bytes and then the top four
  // bits of the third with mask 0xF0. A prefix of 0 compares nothing and matches every address of
  // the same family.
  for (std::size_t i = 0; i < N && prefix > 0; ++i) {
    const unsigned bits = prefix >= 8 ? 8 : prefix;
    const auto mask = static_cast<unsigned char>(0xFF << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
    prefix -= bits;
  }
  return true;
}

}  // namespace

TrustedProxies TrustedProxies::Parse(const std::vector<std::string>& entries) {
  TrustedProxies out;
  for (const std::string& raw : entries) {
    const std::string_view entry = base::TrimSpace(raw);
    if (entry.empty()) continue;
    const auto slash = entry.find('/');
    Range r;
    const auto fail = [&] {
      throw base::Error("trusted_proxies: not an address or CIDR range: \"" + std::string(entry) +
                        "\"");
    };
    if (!parseAddress(entry.substr(0, slash), r.network)) fail();
    // Measured on the normalised address, so an entry written in IPv4-mapped form takes a prefix
    // of at most 32.
    const unsigned width = r.network.is_v4() ? 32 : 128;
    r.prefix = width;
    if (slash != std::string_view::npos) {
      const std::string_view bits = entry.substr(slash + 1);
      // Three digits are enough for 128 and keep the sum below from overflowing.
      if (bits.empty() || bits.size() > 3) fail();
      unsigned n = 0;
      for (const char c : bits) {
        if (c < '0' || c > '9') fail();
        n = n * 10 + static_cast<unsigned>(c - '0');
      }
      if (n > width) fail();
      r.prefix = n;
    }
    out.ranges_.push_back(r);
  }
  return out;
}

bool TrustedProxies::contains(const ip::address& a) const {
  for (const Range& r : ranges_) {
    // Ranges match only within their own family; an IPv4 address never falls in an IPv6 range, not
    // even one with prefix 0.
    if (r.network.is_v4() && a.is_v4()) {
      if (prefixEqual(r.network.to_v4().to_bytes(), a.to_v4().to_bytes(), r.prefix)) return true;
    } else if (r.network.is_v6() && a.is_v6()) {
      if (prefixEqual(r.network.to_v6().to_bytes(), a.to_v6().to_bytes(), r.prefix)) return true;
    }
  }
  return false;
}

bool TrustedProxies::Trusts(std::string_view address) const {
  ip::address a;
  return !ranges_.empty() && parseAddress(address, a) && contains(a);
}

std::string TrustedProxies::ClientAddress(std::string_view peer,
                                          const std::vector<std::string_view>& forwardedFor) const {
  if (!Trusts(peer)) return std::string(peer);
  std::vector<std::string_view> hops;
  // Repeated headers and comma-separated items are flattened into one list in the order received,
  // so the last element is the hop nearest to this server. Empty items are dropped.
  for (std::string_view value : forwardedFor) {
    while (true) {
      const auto comma = value.find(',');
      const std::string_view item = base::TrimSpace(value.substr(0, comma));
      if (!item.empty()) hops.push_back(item);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  std::string client(peer);
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    ip::address a;
    if (!parseAddress(*it, a)) break;
    // Assigned only after a successful parse, so an unreadable hop leaves the previous one, or the
    // peer, as the answer.
    client = a.to_string();
    if (!contains(a)) break;
  }
  return client;
}

}  // namespace veridy::http
