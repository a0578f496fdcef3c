/*
 * Table-driven checks of the string rules behind absolute links, the host taken from a request and
 * the highlighted navigation entry, all by direct calls with no server started.
 */
#include "server/links.h"

#include <gtest/gtest.h>

#include "delivery/link_builder.h"
#include "server/pages/page.h"

namespace veridy::server {
namespace {

using delivery::absoluteURL;

TEST(AbsoluteURL, Cases) {
  const struct {
    std::string base;
    std::string host;
    std::string path;
    std::string want;
  } cases[] = {
      {"https://docs.example.org", "ignored:1", "/doc/policy?t=abc", "https://docs.example.org/doc/policy?t=abc"},
      {"https://docs.example.org/sub/dir?x=1", "", "/doc/p?t=q", "https://docs.example.org/doc/p?t=q"},
      {"  https://docs.example.org/  ", "", "doc/p", "https://docs.example.org/doc/p"},
      {"", "10.0.0.5:8080", "/f/p?t=1", "http://10.0.0.5:8080/f/p?t=1"},
      {"", "", "/doc/p", "http://localhost/doc/p"},
      {"http://x", "", "https://elsewhere/a", "https://elsewhere/a"},
      {"https://base", "", "http://elsewhere/b", "http://elsewhere/b"},
      {"https://base", "", "/doc/caf\xc3\xa9 menu", "https://base/doc/caf%C3%A9%20menu"},
      {"https://user@base:8443", "", "/x", "https://user@base:8443/x"},
      {"http://exa mple", "h:1", "/x", "http://h:1/x"},  // unparseable base: the request host
  };
  for (const auto& c : cases) {
    EXPECT_EQ(absoluteURL(c.base, c.host, c.path), c.want) << c.base << " " << c.path;
  }
}

TEST(RequestHost, ForwardedHostWins) {
  // The first list entry wins, and the internal port 8080 is not carried over to it.
  EXPECT_EQ(requestHostFrom("proxy.example, inner", "internal:8080"), "proxy.example");
  EXPECT_EQ(requestHostFrom("", "internal:8080"), "internal:8080");
}

TEST(ActiveNav, FirstMatchWins) {
  // Subpages such as "admin/users/edit" select their section, but "admin/dashboard2" yields "", so
  // sharing leading letters is not enough.
  const std::pair<const char*, const char*> cases[] = {
      {"admin/dashboard", "dashboard"}, {"admin/users/index", "users"},
      {"admin/users/edit", "users"},    {"admin/documents/status", "documents"},
      {"admin/settings", "settings"},   {"admin/archive", "archive"},
      {"admin/login", ""},              {"public/home", ""},
      {"admin/dashboard2", ""},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(pages::activeNav(name), want) << name;
}

}  // namespace
}  // namespace veridy::server
