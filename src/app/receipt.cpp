#include "app/receipt.h"

#include <array>
#include <charconv>

#include "base/crypto.h"

namespace veridy::app {

namespace {

constexpr std::string_view kTitle = "Veridy acknowledgment receipt v1";
constexpr std::string_view kNotRecorded = "not recorded";
constexpr std::string_view kSignatureKey = "signature";

constexpr std::array<std::string_view, 12> kKeys = {
    "document-id",    "document-name",    "document-type",   "content-sha256",
    "recipient-id",   "recipient-name",   "recipient-email", "acknowledged-at",
    "chain-position", "chain-entry-hash", "key-id",          "signature"};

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
  line(kKeys[3], f.ContentSha256.empty() ? kNotRecorded : std::string_view(f.ContentSha256));
  line(kKeys[4], f.RecipientID);
  line(kKeys[5], f.RecipientName);
  line(kKeys[6], f.RecipientEmail);
  line(kKeys[7], f.AcknowledgedAt);
  line(kKeys[8], std::to_string(f.ChainPosition));
  line(kKeys[9], f.ChainEntryHash);
  line(kKeys[10], keyID);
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
  if (!text.starts_with(kTitle) || text.size() == kTitle.size() || text[kTitle.size()] != '\n') {
    return refuse("not a receipt: the first line must be \"" + std::string(kTitle) + "\"");
  }
  std::array<std::string, kKeys.size()> values;
  std::size_t pos = kTitle.size() + 1;
  std::size_t signatureStart = 0;
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    const std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) {
      return refuse("receipt is cut short: line \"" + std::string(kKeys[i]) +
                    "\" is missing or unfinished");
    }
    const std::string_view line = text.substr(pos, end - pos);
    const std::string prefix = std::string(kKeys[i]) + ": ";
    if (!line.starts_with(prefix))
      return refuse("receipt line " + std::to_string(i + 2) + " must begin with \"" + prefix +
                    "\"");
    const std::optional<std::string> value = unescape(line.substr(prefix.size()));
    if (!value)
      return refuse("receipt line " + std::to_string(i + 2) +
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
  f.ContentSha256 = values[3] == kNotRecorded ? std::string() : values[3];
  f.RecipientID = values[4];
  f.RecipientName = values[5];
  f.RecipientEmail = values[6];
  f.AcknowledgedAt = values[7];
  const std::string& position = values[8];
  const auto [ptr, ec] =
      std::from_chars(position.data(), position.data() + position.size(), f.ChainPosition);
  if (ec != std::errc() || ptr != position.data() + position.size() || f.ChainPosition < 1 ||
      std::to_string(f.ChainPosition) != position) {
    return refuse("receipt chain-position is not a positive number");
  }
  f.ChainEntryHash = values[9];
  check.KeyID = values[10];
  if (!isLowerHex(values[11], 128))
    return refuse("receipt signature must be 128 lower-case hex digits");

  const std::string expectedKey = key.id();
  if (check.KeyID != expectedKey) {
    return refuse("receipt was signed by key " + check.KeyID + ", not by the key given (" +
                  expectedKey + ")");
  }
  if (!key.verify(text.substr(0, signatureStart), hexDecode(values[11]))) {
    return refuse("signature does not match: the receipt was changed after it was signed");
  }
  check.Valid = true;
  return check;
}

}  // namespace veridy::app
