#include "app/receipt.h"

#include <array>
#include <charconv>

#include "base/crypto.h"

namespace veridy::app {

namespace {

constexpr std::string_view kTitle = "Veridy acknowledgment receipt v2";
constexpr std::string_view kTitleV1 = "Veridy acknowledgment receipt v1";
constexpr std::string_view kNotRecorded = "not recorded";
constexpr std::string_view kSignatureKey = "signature";

constexpr std::array<std::string_view, 13> kKeys = {
    "document-id",     "document-name",  "document-type",    "document-version",
    "content-sha256",  "recipient-id",   "recipient-name",   "recipient-email",
    "acknowledged-at", "chain-position", "chain-entry-hash", "key-id",
    "signature"};
// Where each key's value is read from in a version 1 receipt (which has no document-version).
constexpr std::size_t kVersionLine = 3;

// A decimal number without sign, leading zeros or spaces, at least `least`.
std::optional<std::int64_t> positiveNumber(const std::string& text, std::int64_t least) {
  std::int64_t n = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || ptr != text.data() + text.size() || n < least ||
      std::to_string(n) != text) {
    return std::nullopt;
  }
  return n;
}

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

std::optional<std::string> unescape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\r') return std::nullopt;
    if (value[i] != '\\') {
      out += value[i];
      continue;
    }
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

std::string hexDecode(std::string_view hex) {
  std::string out(hex.size() / 2, '\0');
  const auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char>((nibble(hex[2 * i]) << 4) | nibble(hex[2 * i + 1]));
  }
  return out;
}

std::string signedPart(const ReceiptFields& f, const std::string& keyID) {
  std::string out(kTitle);
  out += '\n';
  const auto line = [&](std::string_view key, std::string_view value) {
    out += key;
    out += ": ";
    out += escape(value);
    out += '\n';
  };
  line(kKeys[0], f.DocumentID);
  line(kKeys[1], f.DocumentName);
  line(kKeys[2], f.DocumentType);
  line(kKeys[3], std::to_string(f.DocumentVersion));
  line(kKeys[4], f.ContentSha256.empty() ? kNotRecorded : std::string_view(f.ContentSha256));
  line(kKeys[5], f.RecipientID);
  line(kKeys[6], f.RecipientName);
  line(kKeys[7], f.RecipientEmail);
  line(kKeys[8], f.AcknowledgedAt);
  line(kKeys[9], std::to_string(f.ChainPosition));
  line(kKeys[10], f.ChainEntryHash);
  line(kKeys[11], keyID);
  return out;
}

}  // namespace

std::string SignReceipt(const ReceiptFields& fields, const base::SigningKey& key) {
  std::string text = signedPart(fields, key.publicKey().id());
  const std::string signature = key.sign(text);
  text += kSignatureKey;
  text += ": ";
  text += base::HexEncode(signature);
  text += '\n';
  return text;
}

ReceiptCheck VerifyReceipt(std::string_view text, const base::PublicKey& key) {
  ReceiptCheck check;
  const auto refuse = [&](std::string problem) {
    check.Valid = false;
    check.Problem = std::move(problem);
    return check;
  };
  if (text.size() > 64 * 1024) return refuse("not a receipt: too large");
  const auto titled = [&](std::string_view title) {
    return text.starts_with(title) && text.size() > title.size() && text[title.size()] == '\n';
  };
  const bool v1 = titled(kTitleV1);
  if (!v1 && !titled(kTitle)) {
    return refuse("not a receipt: the first line must be \"" + std::string(kTitle) + "\"");
  }
  std::array<std::string, kKeys.size()> values;
  values[kVersionLine] = "1";
  std::size_t pos = (v1 ? kTitleV1 : kTitle).size() + 1;
  std::size_t signatureStart = 0;
  std::size_t lineNumber = 1;
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (v1 && i == kVersionLine) continue;
    ++lineNumber;
    const std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) {
      return refuse("receipt is cut short: line \"" + std::string(kKeys[i]) +
                    "\" is missing or unfinished");
    }
    const std::string_view line = text.substr(pos, end - pos);
    const std::string prefix = std::string(kKeys[i]) + ": ";
    if (!line.starts_with(prefix))
      return refuse("receipt line " + std::to_string(lineNumber) + " must begin with \"" + prefix +
                    "\"");
    const std::optional<std::string> value = unescape(line.substr(prefix.size()));
    if (!value)
      return refuse("receipt line " + std::to_string(lineNumber) +
                    " holds a bad escape or a carriage return");
    if (i + 1 == kKeys.size()) signatureStart = pos;
    values[i] = *value;
    pos = end + 1;
  }
  if (pos != text.size()) return refuse("receipt has text after the signature line");

  ReceiptFields& f = check.Fields;
  f.DocumentID = values[0];
  f.DocumentName = values[1];
  f.DocumentType = values[2];
  const std::optional<std::int64_t> version = positiveNumber(values[kVersionLine], 1);
  if (!version) return refuse("receipt document-version is not a positive number");
  f.DocumentVersion = *version;
  f.ContentSha256 = values[4] == kNotRecorded ? std::string() : values[4];
  f.RecipientID = values[5];
  f.RecipientName = values[6];
  f.RecipientEmail = values[7];
  f.AcknowledgedAt = values[8];
  const std::optional<std::int64_t> position = positiveNumber(values[9], 1);
  if (!position) return refuse("receipt chain-position is not a positive number");
  f.ChainPosition = *position;
  f.ChainEntryHash = values[10];
  check.KeyID = values[11];
  if (!isLowerHex(values[12], 128))
    return refuse("receipt signature must be 128 lower-case hex digits");

  const std::string expectedKey = key.id();
  if (check.KeyID != expectedKey) {
    return refuse("receipt was signed by key " + check.KeyID + ", not by the key given (" +
                  expectedKey + ")");
  }
  if (!key.verify(text.substr(0, signatureStart), hexDecode(values[12]))) {
    return refuse("signature does not match: the receipt was changed after it was signed");
  }
  check.Valid = true;
  return check;
}

}  // namespace veridy::app
