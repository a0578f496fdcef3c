/*
 * Writes acknowledgment receipts as signed plain text and checks them again. A receipt is a title
 * line, then "key: value" lines in the order its format fixes, then a hex signature over every
 * byte before the signature line. SignReceipt writes the first entry of formats(), while
 * VerifyReceipt picks the entry by title and so still reads the older ones. Both sides rely on the
 * same escaping to keep each value on one line. A receipt that fails a check is reported in the
 * result, with the reason, and not by an exception.
 */
#include "app/receipt.h"

#include <charconv>
#include <map>
#include <vector>

#include "base/crypto.h"

namespace veridy::app {

namespace {

// Written for an empty content hash or opening time, so the line is present and signed even
// without a value. VerifyReceipt turns it back into an empty string.
constexpr std::string_view kNotRecorded = "not recorded";

// Each format's title fixes its lines: a line cannot be dropped from a newer receipt, nor added
// to an older one.
struct Format {
  std::string_view title;
  std::vector<std::string_view> keys;  // in order, the signature last
};

// Newest first, because signedPart writes front(). Receipts already issued are read by these
// lists, so changing an entry would make them fail. A new line needs a new title and a value in
// signedPart's map.
const std::vector<Format>& formats() {
  static const std::vector<Format> all = {
      {"Veridy acknowledgment receipt v4",
       {"server", "key-url", "document-id", "document-name", "document-type", "document-version",
        "content-sha256", "recipient-id", "recipient-name", "recipient-email", "document-opened-at",
        "acknowledged-at", "chain-position", "chain-entry-hash", "key-id", "signature"}},
      {"Veridy acknowledgment receipt v3",
       {"server", "key-url", "document-id", "document-name", "document-type", "document-version",
        "content-sha256", "recipient-id", "recipient-name", "recipient-email", "acknowledged-at",
        "chain-position", "chain-entry-hash", "key-id", "signature"}},
      {"Veridy acknowledgment receipt v2",
       {"document-id", "document-name", "document-type", "document-version", "content-sha256",
        "recipient-id", "recipient-name", "recipient-email", "acknowledged-at", "chain-position",
        "chain-entry-hash", "key-id", "signature"}},
      {"Veridy acknowledgment receipt v1",
       {"document-id", "document-name", "document-type", "content-sha256", "recipient-id",
        "recipient-name", "recipient-email", "acknowledged-at", "chain-position",
        "chain-entry-hash", "key-id", "signature"}},
  };
  return all;
}

// A decimal number without sign, leading zeros or spaces, at least `least`.
std::optional<std::int64_t> positiveNumber(const std::string& text, std::int64_t least) {
  std::int64_t n = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Each test catches something else: ec an overflow or no digits, ptr trailing text as in "12a",
  // and the round trip through to_string a form such as "007".
  if (ec != std::errc() || ptr != text.data() + text.size() || n < least ||
      std::to_string(n) != text) {
    return std::nullopt;
  }
  return n;
}

// The backslash is escaped too, which keeps the mapping reversible: a line break becomes \n, while
// a backslash followed by n becomes \\n. A raw line break in a name would start a new line in the
// signed text.
std::string escape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

// Inverse of escape. It refuses what escape never writes: a raw carriage return, a lone backslash
// at the end, or a backslash before another character.
std::optional<std::string> unescape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\r') return std::nullopt;
    if (value[i] != '\\') {
      out += value[i];
      continue;
    }
    // Steps on to the character after the backslash; the loop's own increment then passes it.
    if (++i == value.size()) return std::nullopt;
    switch (value[i]) {
      case '\\':
        out += '\\';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      default:
        return std::nullopt;
    }
  }
  return out;
}

bool isLowerHex(std::string_view s, std::size_t length) {
  if (s.size() != length) return false;
  for (const char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Expects lower-case hex of even length, which isLowerHex must have established. For "7c" the
// nibbles are 7 and 12, giving 7 * 16 + 12 = 124.
std::string hexDecode(std::string_view hex) {
  std::string out(hex.size() / 2, '\0');
  const auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char>((nibble(hex[2 * i]) << 4) | nibble(hex[2 * i + 1]));
  }
  return out;
}

// Returns the exact bytes to be signed, from the title to the line break after key-id.
std::string signedPart(const ReceiptFields& f, const std::string& keyID) {
  const Format& current = formats().front();
  std::string out(current.title);
  out += '\n';
  const std::map<std::string_view, std::string> values = {
      {"server", f.Server},
      {"key-url", f.KeyURL},
      {"document-id", f.DocumentID},
      {"document-name", f.DocumentName},
      {"document-type", f.DocumentType},
      {"document-version", std::to_string(f.DocumentVersion)},
      {"content-sha256", f.ContentSha256.empty() ? std::string(kNotRecorded) : f.ContentSha256},
      {"recipient-id", f.RecipientID},
      {"recipient-name", f.RecipientName},
      {"recipient-email", f.RecipientEmail},
      {"document-opened-at", f.DocumentOpenedAt.empty() ? std::string(kNotRecorded) : f.DocumentOpenedAt},
      {"acknowledged-at", f.AcknowledgedAt},
      {"chain-position", std::to_string(f.ChainPosition)},
      {"chain-entry-hash", f.ChainEntryHash},
      {"key-id", keyID},
  };
  // Order comes from the format, not from the map, which sorts by name. at() throws if a format
  // key has no value here.
  for (const std::string_view key : current.keys) {
    if (key == "signature") break;
    out += key;
    out += ": ";
    out += escape(values.at(key));
    out += '\n';
  }
  return out;
}

}  // namespace

std::string SignReceipt(const ReceiptFields& fields, const base::SigningKey& key) {
  // The key's id is part of the signed text, so it cannot be exchanged without breaking the
  // signature.
  std::string text = signedPart(fields, key.publicKey().id());
  const std::string signature = key.sign(text);
  text += "signature: ";
  text += base::HexEncode(signature);
  text += '\n';
  return text;
}

// Parses first and checks the signature last, so Fields may be filled, wholly or in part, on a
// refused receipt. Only Valid says whether they are covered by the signature.
ReceiptCheck VerifyReceipt(std::string_view text, const base::PublicKey& key) {
  ReceiptCheck check;
  const auto refuse = [&](std::string problem) {
    check.Valid = false;
    check.Problem = std::move(problem);
    return check;
  };
  if (text.size() > 64 * 1024) return refuse("not a receipt: too large");
  const Format* format = nullptr;
  for (const Format& f : formats()) {
    // The line break must follow the title directly, so a title ending in "v1" does not match a
    // first line ending in "v10".
    if (text.starts_with(f.title) && text.size() > f.title.size() && text[f.title.size()] == '\n') {
      format = &f;
      break;
    }
  }
  if (format == nullptr) {
    return refuse("not a receipt: the first line must be \"" +
                  std::string(formats().front().title) + "\"");
  }
  // Format v1 has no version line, so its receipts count as version 1; the other formats overwrite
  // this value.
  std::map<std::string_view, std::string> values = {{"document-version", "1"}};
  std::size_t pos = format->title.size() + 1;
  std::size_t signatureStart = 0;
  std::size_t lineNumber = 1;
  for (const std::string_view key : format->keys) {
    ++lineNumber;
    // Each key uses up exactly one line, so a missing, extra or reordered line fails at its place.
    // The last line needs its line break as well.
    const std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) {
      return refuse("receipt is cut short: line \"" + std::string(key) +
                    "\" is missing or unfinished");
    }
    const std::string_view line = text.substr(pos, end - pos);
    const std::string prefix = std::string(key) + ": ";
    if (!line.starts_with(prefix))
      return refuse("receipt line " + std::to_string(lineNumber) + " must begin with \"" + prefix +
                    "\"");
    const std::optional<std::string> value = unescape(line.substr(prefix.size()));
    if (!value)
      return refuse("receipt line " + std::to_string(lineNumber) +
                    " holds a bad escape or a carriage return");
    // The signature covers the text up to here, the start of its own line.
    if (key == "signature") signatureStart = pos;
    values[key] = *value;
    pos = end + 1;
  }
  if (pos != text.size()) return refuse("receipt has text after the signature line");

  ReceiptFields& f = check.Fields;
  // operator[] yields an empty string for a key the format lacks: a v2 receipt leaves Server and
  // KeyURL empty, and a v3 receipt DocumentOpenedAt.
  f.Server = values["server"];
  f.KeyURL = values["key-url"];
  f.DocumentID = values["document-id"];
  f.DocumentName = values["document-name"];
  f.DocumentType = values["document-type"];
  const std::optional<std::int64_t> version = positiveNumber(values["document-version"], 1);
  if (!version) return refuse("receipt document-version is not a positive number");
  f.DocumentVersion = *version;
  f.ContentSha256 = values["content-sha256"] == kNotRecorded ? std::string() : values["content-sha256"];
  f.RecipientID = values["recipient-id"];
  f.RecipientName = values["recipient-name"];
  f.RecipientEmail = values["recipient-email"];
  f.DocumentOpenedAt =
      values["document-opened-at"] == kNotRecorded ? std::string() : values["document-opened-at"];
  f.AcknowledgedAt = values["acknowledged-at"];
  const std::optional<std::int64_t> position = positiveNumber(values["chain-position"], 1);
  if (!position) return refuse("receipt chain-position is not a positive number");
  f.ChainPosition = *position;
  f.ChainEntryHash = values["chain-entry-hash"];
  check.KeyID = values["key-id"];
  const std::string& signature = values["signature"];
  // Has to come before hexDecode, which does not check its input; 128 digits make a 64-byte
  // signature.
  if (!isLowerHex(signature, 128))
    return refuse("receipt signature must be 128 lower-case hex digits");

  const std::string expectedKey = key.id();
  // Compared before verifying so that a receipt from another key is reported as such and not as a
  // changed text.
  if (check.KeyID != expectedKey) {
    return refuse("receipt was signed by key " + check.KeyID + ", not by the key given (" +
                  expectedKey + ")");
  }
  // Verifies the bytes as received, not a text rebuilt from Fields, so older formats need no
  // writer of their own.
  if (!key.verify(text.substr(0, signatureStart), hexDecode(signature))) {
    return refuse("signature does not match: the receipt was changed after it was signed");
  }
  check.Valid = true;
  return check;
}

}  // namespace veridy::app
