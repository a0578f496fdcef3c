// The e-mail's bytes: header fields, RFC 2047 subjects, multipart bodies, DATA transparency, and
// text with line breaks that must never start a header line of its own.

#include "notifier/smtp_message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <tuple>

#include "base/quote.h"

namespace veridy::notifier::smtp {
namespace {

using ::testing::EndsWith;

// Shared by the tables whose function turns one string into another.
struct Case {
  std::string input;
  std::string want;
};

// Line breaks are removed and the ends trimmed before the choice between plain text and
// encoded-words, and an empty remainder gives the default subject. A non-ASCII byte, a control
// character other than an inner tab, or a word too long for a line leads to encoding; once that is
// chosen, even the tab is escaped, as =09.
TEST(EncodeSubjectTest, Table) {
  // The names give the lengths, which sit on either side of the limits. An é takes six encoded
  // characters and the emoji twelve, so 51 + 6 and 45 + 12 both fill the first word's 57, while 52
  // and 46 push the character into a new word. In a later word 57 + 6 = 63 fits and 58 + 6 = 64
  // does not.
  const std::string a45(45, 'a');
  const std::string a46(46, 'a');
  const std::string a51(51, 'a');
  const std::string a52(52, 'a');
  const std::string a57(57, 'a');
  const std::string a58(58, 'a');
  // "Subject: " has 9 characters, so a word of 69 just fits a line of 78. With one more letter the
  // whole subject is encoded: Hello_ and 51 letters make 57, and the other 19 go into the second
  // word.
  const std::string x69(69, 'x');
  const std::vector<Case> cases = {
      {"", "Veridy Notification"},
      {" \r\n\t ", "Veridy Notification"},
      {"  Hello world  ", "Hello world"},
      {"Tab\tstays", "Tab\tstays"},
      {"Line\r\nBcc: evil@example.org", "LineBcc: evil@example.org"},
      {"Café", "=?utf-8?q?Caf=C3=A9?="},
      // Q encoding: space as "_", "=", "?" and "_" escaped, upper-case hexadecimal.
      {"a_b=c?d é", "=?utf-8?q?a=5Fb=3Dc=3Fd_=C3=A9?="},
      {"x\té", "=?utf-8?q?x=09=C3=A9?="},
      {"\x01x", "=?utf-8?q?=01x?="},
      {"bad \xff byte", "=?utf-8?q?bad_=FF_byte?="},
      // Line breaks are removed before encoding, so they never reach the encoded text either.
      {"Prüfung\r\nBcc: x", "=?utf-8?q?Pr=C3=BCfungBcc:_x?="},
      // The first word has 57 characters of encoded text (a line of 78 with "Subject: "), every
      // later one 63 (75 in all); one more opens a new word and a character's bytes stay together.
      {a51 + "é", "=?utf-8?q?" + a51 + "=C3=A9?="},
      {a52 + "é", "=?utf-8?q?" + a52 + "?= =?utf-8?q?=C3=A9?="},
      {a45 + "😀", "=?utf-8?q?" + a45 + "=F0=9F=98=80?="},
      {a46 + "😀", "=?utf-8?q?" + a46 + "?= =?utf-8?q?=F0=9F=98=80?="},
      {a57 + a57 + "é", "=?utf-8?q?" + a57 + "?= =?utf-8?q?" + a57 + "=C3=A9?="},
      {a57 + a58 + "é", "=?utf-8?q?" + a57 + "?= =?utf-8?q?" + a58 + "?= =?utf-8?q?=C3=A9?="},
      // ASCII stays readable while every word fits a line; a longer word can only be cut as
      // encoded-words.
      {"Hello " + x69, "Hello " + x69},
      {"Hello " + x69 + "x",
       "=?utf-8?q?Hello_" + std::string(51, 'x') + "?= =?utf-8?q?" + std::string(19, 'x') + "?="},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeSubject(c.input), c.want) << base::Quote(c.input);
}

// foldHeader breaks only at spaces, and the space moves to the start of the next line, so taking
// the CRLFs out gives the value back.
TEST(FoldHeaderTest, Table) {
  struct Fold {
    std::string value;
    std::string want;
  };
  // A line holds 78 characters: 9 for "Subject: ", 60, a space and 8 make exactly that, and a
  // ninth letter moves the last word down. In the longer case the second line has 1 + 20 + 1 + 40
  // = 62, and another 21 would make 83, so it folds again. The 100-letter word has no space to
  // break at and stays whole, over the limit.
  const std::string x60(60, 'x');
  const std::string x40(40, 'x');
  const std::string y20(20, 'y');
  const std::string z100(100, 'z');
  const std::vector<Fold> cases = {
      {"short", "Subject: short\r\n"},
      {"", "Subject: \r\n"},
      // "Subject: " and the words make exactly 78 characters, then one more.
      {x60 + " " + std::string(8, 'y'), "Subject: " + x60 + " " + std::string(8, 'y') + "\r\n"},
      {x60 + " " + std::string(9, 'y'), "Subject: " + x60 + "\r\n " + std::string(9, 'y') + "\r\n"},
      {x60 + " " + y20 + " " + x40 + " " + y20,
       "Subject: " + x60 + "\r\n " + y20 + " " + x40 + "\r\n " + y20 + "\r\n"},
      // A fold never leaves a line of spaces only, and unfolding gives both spaces back.
      {x60 + "  " + y20, "Subject: " + x60 + " \r\n " + y20 + "\r\n"},
      {z100, "Subject: " + z100 + "\r\n"},
      {z100 + " a", "Subject: " + z100 + "\r\n a\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(foldHeader("Subject", c.value), c.want) << c.value;
}

TEST(FormatDateTest, Table) {
  using namespace std::chrono;
  // Fractions of a second are dropped, not rounded: 5 s and 999 ms print as 05. Days below ten
  // keep their leading zero.
  const std::vector<std::pair<system_clock::time_point, std::string>> cases = {
      {sys_days{}, "Thu, 01 Jan 1970 00:00:00 +0000"},
      {sys_days{2026y / December / 17} + 23h + 20min + 5s + 999ms,
       "Thu, 17 Dec 2026 23:20:05 +0000"},
      {sys_days{2024y / February / 29} + 9h, "Thu, 29 Feb 2024 09:00:00 +0000"},
      {sys_days{2025y / March / 2}, "Sun, 02 Mar 2025 00:00:00 +0000"},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(formatDate(t), want);
}

TEST(MessageIDTest, DomainOfTheFromAddressOrAPlaceholder) {
  // Only the address in the angle brackets counts, so the @ in a quoted name is ignored. A domain
  // that is empty, starts with a dot, or contains a space, a non-ASCII letter or square brackets
  // is replaced by veridy.invalid, which keeps the identifier well formed.
  const std::vector<Case> cases = {
      {"Veridy Team <veridy@example.org>", "<tok@example.org>"},
      {"veridy@mail.example-1.org", "<tok@mail.example-1.org>"},
      {"\"a@b\" <veridy@example.org>", "<tok@example.org>"},
      {"no-domain", "<tok@veridy.invalid>"},
      {"veridy@", "<tok@veridy.invalid>"},
      {"veridy@.example.org", "<tok@veridy.invalid>"},
      {"veridy@exa mple.org", "<tok@veridy.invalid>"},
      {"veridy@bücher.example", "<tok@veridy.invalid>"},
      {"veridy@[192.0.2.1]", "<tok@veridy.invalid>"},
  };
  for (const auto& c : cases) EXPECT_EQ(messageID(c.input, "tok"), c.want) << c.input;
}

TEST(EncodeBodyTest, SevenBitOnlyForShortPrintableLines) {
  struct Body {
    std::string input;
    std::string encoding;
    std::string want;
  };
  // Lengths around the two limits, 998 for a 7bit line and 76 for a quoted-printable one. An é
  // becomes six characters, so 6 + 70 = 76 fits; with one more letter the line holds 6 + 69 and
  // the soft break. A final space costs three characters as =20: 6 + 68 + 3 = 77 is too long, so
  // it moves down, while a space followed by b makes exactly 76.
  const std::string a998(998, 'a');
  const std::string a68(68, 'a');
  const std::string a69(69, 'a');
  const std::string a70(70, 'a');
  const std::string a74(74, 'a');
  const std::string a75(75, 'a');
  const std::vector<Body> cases = {
      {"plain = text\nline two \t", "7bit", "plain = text\r\nline two \t"},
      // Every kind of line break ends a line; a lone carriage return never reaches the wire.
      {"a\r\nb\rc\nd\n\ne", "7bit", "a\r\nb\r\nc\r\nd\r\n\r\ne"},
      {a998, "7bit", a998},
      {a998 + "a", "quoted-printable",
       [&] {
         // 999 plain letters are one over the 7bit limit. They split into 13 lines of 75 letters
         // with a soft break, 975 in all, and a last line with the other 24.
         std::string out;
         for (int i = 0; i < 13; ++i) out += a75 + "=\r\n";
         return out + std::string(999 - 13 * 75, 'a');
       }()},
      {"caf\xc3\xa9 =3D", "quoted-printable", "caf=C3=A9 =3D3D"},
      {"\x7f\x01x\xff", "quoted-printable", "=7F=01x=FF"},
      // Spaces and tabs stand as themselves except at a line's end, where transport drops them.
      {"é  x \nb\t\n \n", "quoted-printable", "=C3=A9  x=20\r\nb=09\r\n=20\r\n"},
      // 76 characters at most, the soft break's "=" included, the last character of a line
      // without one; an escape is never cut.
      {"é" + a70, "quoted-printable", "=C3=A9" + a70},
      {"é" + a70 + "a", "quoted-printable", "=C3=A9" + a69 + "=\r\naa"},
      {a74 + "é", "quoted-printable", a74 + "=\r\n=C3=A9"},
      {"é" + a68 + " ", "quoted-printable", "=C3=A9" + a68 + "=\r\n=20"},
      {"é" + a68 + " b", "quoted-printable", "=C3=A9" + a68 + " b"},
      {"é" + a68 + " bc", "quoted-printable", "=C3=A9" + a68 + " =\r\nbc"},
  };
  for (const auto& c : cases) {
    const EncodedBody got = encodeBody(c.input);
    EXPECT_EQ(got.transferEncoding, c.encoding) << base::Quote(c.input);
    EXPECT_EQ(got.text, c.want) << base::Quote(c.input);
  }
}

// Undoes the Q encoding of one word's text, without its =?utf-8?q? and ?= frame. Each = must be
// followed by two hexadecimal digits; stoi throws if it finds none.
std::string qDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '_') {
      out += ' ';
    } else if (text[i] == '=') {
      // =C3 becomes the byte 0xC3. Adding 2 moves i to the second digit, and the loop's own
      // increment moves past it.
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Fails at the first rune that does not decode, which is what half a character at either end of a
// word gives. Empty text is valid.
bool validUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto r = base::DecodeRune(text, i);
    if (!r.valid) return false;
    i += r.size;
  }
  return true;
}

TEST(EncodeSubjectTest, LongSubjectSplitsIntoWholeCharacterWords) {
  std::string subject;
  for (int i = 0; i < 12; ++i) subject += "Prüfung – Übersicht 文書 😀 ";
  // Ends the subject on a letter: encodeSubject trims the ends, so a trailing space would be gone
  // from the decoded text and the comparison would fail.
  subject += "Ende";
  const std::string encoded = encodeSubject(subject);

  // Neither a space nor a bare question mark may stand in the encoded text, so one left unescaped
  // fails the match.
  const std::regex word(R"(=\?utf-8\?q\?([^ ?]*)\?=)");
  std::string decoded;
  std::size_t words = 0;
  std::istringstream in(encoded);
  for (std::string w; std::getline(in, w, ' ');) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(w, m, word)) << w;
    EXPECT_LE(w.size(), 75u);
    // Each word is decoded and checked by itself, since RFC 2047 wants whole characters in every
    // encoded-word; a check of the joined text would not notice a character cut in two.
    const std::string part = qDecode(m[1].str());
    EXPECT_TRUE(validUtf8(part)) << "a character was split across words: " << w;
    // The spaces between words are left out here, as readers drop white space between adjacent
    // encoded-words. The subject's own spaces must therefore travel inside the words as
    // underscores.
    decoded += part;
    ++words;
  }
  // Makes sure the subject really was split several times; with a single word the checks in the
  // loop would prove little.
  EXPECT_GT(words, 5u);
  EXPECT_EQ(decoded, subject);
  EXPECT_EQ(encoded.find('\n'), std::string::npos);
}

TEST(EnvelopeAddressTest, Table) {
  // A bracket inside a quoted name does not mislead it. Without an opening bracket that is closed
  // later, the trimmed input comes back whole instead of being cut, and an empty pair gives an
  // empty address.
  const std::vector<Case> cases = {
      {"veridy@example.org", "veridy@example.org"},
      {"  veridy@example.org \t", "veridy@example.org"},
      {"Veridy Team <veridy@example.org>", "veridy@example.org"},
      {"\"Team <a>\" <real@example.org>", "real@example.org"},
      {"Team <veridy@example.org", "Team <veridy@example.org"},
      {"odd > order <", "odd > order <"},
      {"<>", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(envelopeAddress(c.input), c.want) << c.input;
}

TEST(RandomTokenTest, TwentyFourLowerCaseHexDigitsEachTimeNew) {
  const std::string a = randomToken();
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{24}"))) << a;
  // 24 hexadecimal digits are 96 bits, so two equal random draws are no practical concern.
  EXPECT_NE(a, randomToken());
}

// As long as a randomToken result, so the fixed boundary has the length of a real one.
const std::string kToken = "0123456789abcdef01234567";

// The Message-ID's token first, then the boundary's.
std::function<std::string()> tokens(std::vector<std::string> list) {
  // The position lives in the closure, hence mutable, and each call moves it on. at throws when
  // more tokens are asked for than listed, so tokens({"id1"}) also shows that a plain-text message
  // takes only one.
  return [list = std::move(list), next = std::size_t{0}]() mutable { return list.at(next++); };
}

const auto kNow = std::chrono::sys_days{std::chrono::December / 17 / 2026} +
                  std::chrono::hours(23) + std::chrono::minutes(20) + std::chrono::seconds(5);

TEST(BuildMessageTest, PlainTextCarriesItsEncodingAndTheTrimmedBody) {
  // HTML of white space only counts as none, which gives a plain message without a boundary. The
  // text loses its outer blanks, gets CRLF line ends and closes with one CRLF.
  EXPECT_EQ(buildMessage("Veridy Team <veridy@example.org>", "ann@example.org", "Hello",
                         "  Line one\nLine two \n", " \n ", tokens({"id1"}), kNow),
            "Date: Thu, 17 Dec 2026 23:20:05 +0000\r\n"
            "Message-ID: <id1@example.org>\r\n"
            "From: Veridy Team <veridy@example.org>\r\n"
            "To: ann@example.org\r\n"
            "Subject: Hello\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Transfer-Encoding: 7bit\r\n"
            "\r\n"
            "Line one\r\nLine two\r\n");
  EXPECT_THAT(buildMessage("veridy@example.org", "ann@example.org", "Bericht", "Grüße", "",
                           tokens({"id1"}), kNow),
              EndsWith("Content-Transfer-Encoding: quoted-printable\r\n\r\nGr=C3=BC=C3=9Fe\r\n"));
}

TEST(BuildMessageTest, HTMLMakesMultipartAlternativeWithTheBoundaryRule) {
  const std::string b = "veridy-" + kToken;
  // The empty subject and body are replaced by their defaults. The boundary stands on a folded
  // line: unfolded, the field would have 36 + 43 = 79 characters, one over 78. The text part comes
  // before the HTML part because multipart/alternative puts the preferred form last.
  EXPECT_EQ(buildMessage("veridy@example.org", "ann@example.org", "", "", " <p>Hi</p>\n",
                         tokens({"id1", kToken}), kNow),
            "Date: Thu, 17 Dec 2026 23:20:05 +0000\r\n"
            "Message-ID: <id1@example.org>\r\n"
            "From: veridy@example.org\r\n"
            "To: ann@example.org\r\n"
            "Subject: Veridy Notification\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: multipart/alternative;\r\n"
            " boundary=\"" +
                b +
                "\"\r\n"
                "\r\n"
                "--" +
                b +
                "\r\n"
                "Content-Type: text/plain; charset=utf-8\r\n"
                "Content-Transfer-Encoding: 7bit\r\n"
                "\r\n"
                "You have a new document to review.\r\n"
                "--" +
                b +
                "\r\n"
                "Content-Type: text/html; charset=utf-8\r\n"
                "Content-Transfer-Encoding: 7bit\r\n"
                "\r\n"
                "<p>Hi</p>\r\n"
                "--" +
                b + "--\r\n");
}

TEST(BuildMessageTest, NoLinePassesTheLimitWhateverTheInput) {
  std::string title;
  while (title.size() < 5000) title += "Übersicht 文書 ";
  const std::string word(5000, 'w');
  // Long text goes into the subject, the plain body and the HTML, both as many short words and as
  // one word that offers no place to break.
  for (const auto& [subject, body, html] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {title, word, ""}, {word, "b", "<h1>" + title + "</h1>"}, {"s", "b", word}}) {
    const std::string m =
        buildMessage("veridy@example.org", "ann@example.org", subject, body, html);
    const auto headerEnd = m.find("\r\n\r\n");
    std::size_t start = 0;
    // end - start is the line's length without its CRLF. Lines that start before the empty line
    // belong to the header and may have 78 characters. The 76 for the rest holds because the long
    // bodies here go out as quoted-printable; a 7bit line could be up to 998 long.
    for (auto end = m.find("\r\n"); end != std::string::npos; end = m.find("\r\n", start)) {
      EXPECT_LE(end - start, start < headerEnd ? 78u : 76u) << m.substr(start, 80);
      start = end + 2;
    }
  }
}

TEST(BuildMessageTest, DefaultBoundaryIsPrefixAndRandomToken) {
  const std::string m = buildMessage("v@example.org", "a@example.org", "s", "b", "<p>h</p>");
  EXPECT_TRUE(std::regex_search(m, std::regex("boundary=\"veridy-[0-9a-f]{24}\"\r\n"))) << m;
}

// The header fields' names, up to the empty line; a folded field's further lines start with a
// space and name nothing.
std::vector<std::string> headerLines(const std::string& message) {
  // The cut below keeps the CRLF of the last field, so the check for a closing carriage return
  // applies to every line alike.
  const auto end = message.find("\r\n\r\n");
  std::vector<std::string> lines;
  std::istringstream in(message.substr(0, end + 2));
  for (std::string line; std::getline(in, line, '\n');) {
    EXPECT_TRUE(line.ends_with('\r')) << "bare line feed in the header: " << base::Quote(line);
    // With the line's own carriage return gone, any other one still in it is a stray.
    line.pop_back();
    EXPECT_EQ(line.find('\r'), std::string::npos) << "bare carriage return: " << base::Quote(line);
    if (!line.starts_with(' ')) lines.push_back(line.substr(0, line.find(':')));
  }
  return lines;
}

TEST(BuildMessageTest, LineBreaksInNameAddressOrSubjectNeverAddAHeaderLine) {
  // These cover CRLF, a lone LF, a lone CR, an empty line that would end the header early, and a
  // break behind a non-ASCII letter, which sends a subject or name through the encoder.
  const std::vector<std::string> attacks = {"\r\nBcc: evil@example.org", "\nBcc: evil@example.org",
                                            "\rBcc: evil@example.org", "\r\n\r\nInjected body",
                                            "ü\r\nContent-Type: text/html"};
  for (const auto& attack : attacks) {
    for (const std::string html : {"", "<p>x</p>"}) {
      const std::vector<std::string> messages = {
          buildMessage("Veridy" + attack + " <veridy@example.org>", "ann@example.org", "Hi", "b",
                       html),
          buildMessage("veridy@example.org", "ann@example.org" + attack, "Hi", "b", html),
          buildMessage("veridy@example.org", "ann@example.org", "Hi" + attack, "b", html),
      };
      std::vector<std::string> want = {"Date",    "Message-ID",   "From",        "To",
                                       "Subject", "MIME-Version", "Content-Type"};
      // A plain message declares its encoding in the main header. With HTML the encodings stand in
      // the parts, below the empty line where headerLines stops.
      if (html.empty()) want.push_back("Content-Transfer-Encoding");
      for (const auto& m : messages) EXPECT_EQ(headerLines(m), want) << base::Quote(m);
      // The sender's name and the reply address come from the settings form, which refuses
      // line breaks; they must not add a field even if one slipped through.
      const std::string named =
          buildMessage(formatMailbox("Acme" + attack, "veridy@example.org"), "ann@example.org",
                       "Hi", "b", html, randomToken, kNow, "help@example.org" + attack);
      // Index 3 is the place right after From. The insertion must follow the loop above, whose
      // messages have no Reply-To; want is built anew on each pass.
      want.insert(want.begin() + 3, "Reply-To");
      EXPECT_EQ(headerLines(named), want) << base::Quote(named);
    }
  }
}

TEST(FormatMailboxTest, NamesTheSenderInAFormEveryReaderDecodes) {
  struct Case {
    std::string name;
    std::string address;
    std::string want;
  };
  // A blank name leaves the address as it is, including a name already in it; a given name
  // replaces the old one. ASCII names are quoted, with quotes and backslashes escaped. The encoded
  // name has no quotes, since RFC 2047 does not allow encoded-words inside a quoted string, and
  // its comma becomes =2C so that it cannot separate two addresses.
  const std::vector<Case> cases = {
      {"", "veridy@example.org", "veridy@example.org"},
      {"  ", "Old <veridy@example.org>", "Old <veridy@example.org>"},
      {"Acme Policies", "veridy@example.org", "\"Acme Policies\" <veridy@example.org>"},
      {"Acme \"HR\" \\ Legal", "Old Name <veridy@example.org>",
       "\"Acme \\\"HR\\\" \\\\ Legal\" <veridy@example.org>"},
      {"Zoë, HR", "veridy@example.org", "=?utf-8?q?Zo=C3=AB=2C_HR?= <veridy@example.org>"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatMailbox(c.name, c.address), c.want) << c.name;

  // A long name outside ASCII becomes several encoded-words, none over 75 characters and none
  // splitting a character.
  std::string name;
  for (int i = 0; i < 40; ++i) name += "Müller ";
  const std::string box = formatMailbox(name, "veridy@example.org");
  std::size_t words = 0;
  for (std::size_t at = 0; at < box.size();) {
    // For the last word find gives npos; min turns that into the string's end, and at then moves
    // past it, which ends the loop.
    const std::size_t end = std::min(box.find(' ', at), box.size());
    const std::string word = box.substr(at, end - at);
    if (word.starts_with("=?")) {
      ++words;
      EXPECT_LE(word.size(), 75u) << word;
      EXPECT_TRUE(word.ends_with("?=")) << word;
      // ü is sent as =C3=BC, so a word ending in =C3 would hold only its first byte.
      EXPECT_FALSE(word.ends_with("=C3?=")) << word;
    }
    at = end + 1;
  }
  EXPECT_GT(words, 3u);
  EXPECT_TRUE(box.ends_with(" <veridy@example.org>"));
}

TEST(DataTransparencyTest, Table) {
  // A line that starts with a dot gets a second one, since a dot alone on a line would end the
  // message; a dot elsewhere stays as it is. The last line break is added only when there is none,
  // so "a" gives the same bytes with and without one. Empty input gives just the end mark.
  const std::vector<Case> cases = {
      {"", ".\r\n"},
      {"a", "a\r\n.\r\n"},
      {"a\r\n", "a\r\n.\r\n"},
      {"a\n", "a\r\n.\r\n"},
      {"one\ntwo\r\nthree", "one\r\ntwo\r\nthree\r\n.\r\n"},
      {".a\n..b\n.\nend\n", "..a\r\n...b\r\n..\r\nend\r\n.\r\n"},
      {".", "..\r\n.\r\n"},
      {"x.\n.y", "x.\r\n..y\r\n.\r\n"},
      {"a\r\n.\r\nafter", "a\r\n..\r\nafter\r\n.\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(dataTransparency(c.input), c.want) << base::Quote(c.input);
}

}  // namespace
}  // namespace veridy::notifier::smtp
