#include <gtest/gtest.h>

#include <string>

#include "validator/validator.h"

namespace veridy::validator {
namespace {

TEST(ValidateEmail, AcceptsMailboxForms) {
  for (const std::string& text : std::initializer_list<std::string>{
           "",
           "   ",
           "\t\n",
           "jane@example.com",
           "  jane@example.com  ",
           "jane.doe+tag@sub.example.co.uk",
           "admin@localhost",                  // the domain needs no dot
           "!#$%&'*+-/=?^_`{|}~@example.com",  // every atext character
           "Jane Doe <jane@example.com>",
           "<jane@example.com>",
           "\"Doe, Jane\" <jane@example.com>",   // comma hidden in a quoted display name
           "Jane Q. Public <jane@example.com>",  // obsolete phrase with a dot
           "\"john doe\"@example.com",           // quoted local part with a space
           "\"a\\\"b\\\\c\"@example.com",        // quoted-pairs in the local part
           "\" \"@example.com",
           "jane@example.com (Jane Doe)",
           "(team) jane@example.com",
           "jane(comment)@example.com",
           "jane@(comment)example.com",
           "jane@example.com (outer (nested \\) paren) comment)",
           "Jane <jane@example.com> (work)",
           "Jane (the admin) Doe <jane@example.com>",
           "john . doe @ example . com",  // obsolete CFWS around dots
           "\"john\".doe@example.com",    // obsolete local part mixing word kinds
           "jane@[192.0.2.1]",
           "jane@[IPv6:2001:db8::1]",
           "Jürgen Müller <juergen@example.com>",  // UTF-8 display name
           "jürgen@bücher.example",                // UTF-8 local part and IDN domain
           "\"Zoë\" <zoe@example.com>",
       }) {
    EXPECT_TRUE(ValidateEmail(text).ok()) << '[' << text << ']';
  }
}

TEST(ValidateEmail, RefusesAnythingButExactlyOneAddress) {
  for (const std::string& text : std::initializer_list<std::string>{
           "jane",
           "jane.example.com",
           "@example.com",
           "jane@",
           "@",
           "\"\"@example.com",  // empty quoted local part
           "jane@[]",
           "jane@[ ]",
           "jane@@example.com",
           "jane@ex@ample.com",
           ".jane@example.com",
           "jane.@example.com",
           "ja..ne@example.com",
           "jane@example..com",
           "jane@example.com.",
           "jane@.example.com",
           "jane doe@example.com",
           "jane(comment)doe@example.com",
           "jane@example.com, john@example.com",  // two addresses
           "Jane <jane@example.com>, John <john@example.com>",
           "jane@example.com john@example.com",
           "jane@example.com <john@example.com>",
           "Jane <jane@example.com> trailing",  // garbage after the angle bracket
           "Jane <jane@example.com>>",
           "<jane@example.com> x",
           "Jane <jane@example.com",
           "Jane jane@example.com>",
           "<>",
           "Jane <>",
           "jane@example.com;",
           "Team: jane@example.com;",                 // a group is not a mailbox
           "Jane <@relay.example:jane@example.com>",  // source routes are not accepted
           "jane@example.com (unclosed",
           "jane@example.com)",
           "\"unclosed@example.com",
           "\"ends in backslash\\",
           "jane@exa[mple.com",
           "jane@[1.2.3.4",
           "jane@[a[b]",
           "Jane, Doe <jane@example.com>",
           "jane@example.com\r\nBcc: victim@example.com",  // header injection
           "jane@exam\nple.com",
           "Jane\tDoe <jane@example.com>",  // tab is a control character
           "\"jane\tdoe\"@example.com",
           std::string("jane\0@example.com", 17),
           "jane\x7f@example.com",
           "jane\xc2\x85@example.com",  // NEL (C1 control)
           "jane\xc2\xa0@example.com",  // no-break space inside the address
           "jane\xff@example.com",      // invalid UTF-8
           "\xc3@example.com",          // truncated UTF-8 sequence
       }) {
    EXPECT_EQ(ValidateEmail(text), ErrInvalidEmail) << '[' << text << ']';
  }
}

TEST(ValidateEmail, DeeplyNestedCommentsDoNotExhaustTheStack) {
  const std::string deep =
      "jane@example.com " + std::string(200000, '(') + std::string(200000, ')');
  EXPECT_TRUE(ValidateEmail(deep).ok());
  EXPECT_EQ(ValidateEmail("jane@example.com " + std::string(200000, '(')), ErrInvalidEmail);
}

TEST(ValidationErrors, AreDistinctValuesComparedByIdentity) {
  const ValidationError* all[] = {&ErrInvalidEmail, &ErrInvalidURL, &ErrInvalidSlug, &ErrTooLong,
                                  &ErrContainsInvalidChars};
  for (const auto* a : all) {
    for (const auto* b : all) EXPECT_EQ(*a == *b, a == b);
  }
  // Same text, different object: not the same error.
  const ValidationError lookalike{"invalid email address"};
  EXPECT_FALSE(lookalike == ErrInvalidEmail);
  EXPECT_FALSE(Result(lookalike) == ErrInvalidEmail);

  EXPECT_EQ(ErrInvalidEmail.message(), "invalid email address");
  EXPECT_EQ(ErrInvalidURL.message(), "invalid URL");
  EXPECT_EQ(ErrInvalidSlug.message(), "invalid slug");
  EXPECT_EQ(ErrTooLong.message(), "input too long");
  EXPECT_EQ(ErrContainsInvalidChars.message(), "input contains invalid characters");
}

}  // namespace
}  // namespace veridy::validator
