#pragma once
// Who the client is when the service stands behind reverse proxies. Only peers listed as
// trusted may speak for someone else through X-Forwarded-For; any other peer is the client,
// whatever it claims.

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace veridy::http {

class TrustedProxies {
 public:
  TrustedProxies() = default;
  // Entries are addresses ("10.0.0.7", "::1") or CIDR ranges ("10.0.0.0/8"); throws base::Error
  // naming the first entry that is neither.
  static TrustedProxies Parse(const std::vector<std::string>& entries);

  bool empty() const noexcept { return ranges_.empty(); }
  bool Trusts(std::string_view address) const;

  // `peer` itself unless it is trusted; then the right-most entry of the X-Forwarded-For
  // values (in the order received) that is not a trusted proxy, since every entry right of it
  // was appended by a proxy we trust and everything left of it may be forged. When every entry
  // is trusted, the left-most one; an entry that is not an address stops the walk at the
  // trusted hop that passed it on.
  std::string ClientAddress(std::string_view peer,
                            const std::vector<std::string_view>& forwardedFor) const;

 private:
  struct Range {
    boost::asio::ip::address network;
    unsigned prefix = 0;
  };
  bool contains(const boost::asio::ip::address& address) const;

  std::vector<Range> ranges_;
};

}  // namespace veridy::http
