#include <gtest/gtest.h>

#include <string>

#include "validator/validator.h"

namespace veridy::validator {
namespace {

TEST(ValidateURL, RequiresExactHttpPrefixOnly) {
  for (const auto check : {&ValidateURL, &ValidateWebhookURL}) {
    for (const std::string& text : std::initializer_list<std::string>{
             "", "  ", "http://", "https://", "https://example.com/x", " https://example.com ",
             "https://not a url at all", "http://[broken"}) {
      EXPECT_TRUE(check(text).ok()) << '[' << text << ']';
    }
    for (const std::string& text : std::initializer_list<std::string>{
             "ftp://example.com", "Https://example.com", "HTTP://example.com", "example.com",
             "http:/example.com", "https:", "//example.com", "mailto:jane@example.com",
             "x https://example.com"}) {
      EXPECT_EQ(check(text), ErrInvalidURL) << '[' << text << ']';
    }
  }
}

TEST(ValidateLinkTarget, AcceptsTheFourSchemesInAnyCase) {
  for (const std::string& text : std::initializer_list<std::string>{
           "https://example.com/handbook.pdf",
           "  http://example.com  ",
           "HTTPS://EXAMPLE.COM/A",
           "http://example.com:8080/path?q=1&r=%20#frag",
           "http://user:pass@[2001:db8::1]:443/",
           "http://example.com:65535/",  // the highest port
           "http://example.com:/",       // an empty port is allowed by the URL syntax
           "http:",  // neither host nor path is required
           "https://",
           "file:///C:/Policies/handbook.pdf",
           "file://fileserver/share/policy.pdf",
           "File:///srv/docs/a.txt",
           "smb://fileserver/share/policy.pdf",
           "SMB://FILESERVER/SHARE/POLICY.PDF",
           "sMb://fileserver",
           // Share and folder names with spaces and non-ASCII letters, as pasted from a file
           // manager; the check reads them as their percent-encoded forms.
           "smb://server/share/Team Docs/policy.pdf",
           "file:///home/jane/My Documents/Richtlinie Übersicht.pdf",
           "https://example.com/search?q=fire safety#Section 2",
           "https://de.example/wiki/Straße",
           "https://bücher.example/",
       }) {
    EXPECT_TRUE(ValidateLinkTarget(text).ok()) << '[' << text << ']';
  }
}

TEST(ValidateLinkTarget, RefusesOtherSchemesAndMalformedURLs) {
  for (const std::string& text : std::initializer_list<std::string>{
           "",
           "   ",
           "example.com",  // bare host, no scheme
           "example.com/handbook.pdf",
           "/docs/handbook.pdf",  // relative
           "docs/handbook.pdf",
           "C:\\Policies\\handbook.pdf",  // drive letter read as a scheme
           "C:/Policies/handbook.pdf",
           "\\\\fileserver\\share\\policy.pdf",  // UNC path
           "smb:\\\\fileserver\\share",
           "mailto:jane@example.com",
           "ftp://example.com/file",
           "javascript:alert(1)",
           "data:text/html,hi",
           "localhost:8080",
           "http://exa mple.com/",  // space in the host
           "smb://file server/share",
           "http://example.com:80a/",  // malformed port
           "http://example.com:abc",
           "smb://fileserver:445x/share",
           "http://example.com:65536/",  // ports end at 65535
           "http://example.com:99999/",
           "https://example.com:18446744073709551617",
           "http://[::1/",            // malformed host
           "http://example.com/%zz",  // malformed percent escape
           "http://example.com/%",
           "http://example.com/\x01",  // control characters
           "http://example.com/a\tb",
           "http://example.com/a\r\nLocation: x",
           "http://example.com/\x7f",
           "http://example.com/a\xc2\x85"
           "b",                        // NEL (C1 control)
           "http://example.com/\xff",  // invalid UTF-8
           "1http://example.com",
       }) {
    EXPECT_EQ(ValidateLinkTarget(text), ErrInvalidURL) << '[' << text << ']';
  }
}

}  // namespace
}  // namespace veridy::validator
