// Content sniffing after the WHATWG MIME Sniffing Standard ("identifying a resource with an
// unknown MIME type"), for stored files whose name gives no type.

#include <array>
#include <cstdint>
#include <string_view>

#include "storage/storage.h"

namespace veridy::storage {

namespace {

// Upper bound on the bytes examined. detectMimeType reads the same 512, so raising only one of the
// two changes nothing for stored files.
constexpr std::size_t kSniffLen = 512;

bool isWhitespace(unsigned char b) {
  return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' ';
}

bool isTagTerminator(unsigned char b) { return b == ' ' || b == '>'; }

// "<TAG" followed by a space or '>', ASCII case-insensitive, after leading white space.
bool matchesHTMLTag(std::string_view data, std::string_view pattern) {
  // One byte more than the pattern is required, because the terminator after it is read as well:
  // "<b" at the very end of the data does not match.
  if (data.size() < pattern.size() + 1) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(data[i]);
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). It is done only where the pattern holds
    // a letter, since '!' (0x21) or '1' (0x31) would be changed too and no longer equal the
    // pattern.
    if (pattern[i] >= 'A' && pattern[i] <= 'Z') b &= 0xDF;
    if (b != static_cast<unsigned char>(pattern[i])) return false;
  }
  // Without this check "<A" would also match "<ARTICLE>", and "<B" would match "<BLOCKQUOTE>".
  return isTagTerminator(static_cast<unsigned char>(data[pattern.size()]));
}

// The mask must be as long as the pattern, because matchesMasked indexes both with one counter. A
// pattern byte under a 0x00 mask must itself be 0x00, or the entry can never match.
struct MaskedSignature {
  std::string_view mask;
  std::string_view pattern;
  std::string_view type;
};

bool matchesMasked(std::string_view data, const MaskedSignature& sig) {
  if (data.size() < sig.pattern.size()) return false;
  for (std::size_t i = 0; i < sig.pattern.size(); ++i) {
    // The mask is applied to the data only. In the WebP entry bytes 4 to 7 have mask 0x00, so
    // whatever RIFF length stands there becomes 0 and equals the pattern.
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(sig.mask[i])) !=
        static_cast<unsigned char>(sig.pattern[i])) {
      return false;
    }
  }
  return true;
}

using namespace std::string_view_literals;

// Letters must be upper case here, as only 'A' to 'Z' in a pattern are compared without regard to
// case. The order is free, since every tag leads to the same type.
constexpr std::array kHTMLTags = {"<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv,  "<SCRIPT"sv,
                                  "<IFRAME"sv,        "<H1"sv,   "<DIV"sv,   "<FONT"sv,
                                  "<TABLE"sv,         "<A"sv,    "<STYLE"sv, "<TITLE"sv,
                                  "<B"sv,             "<BODY"sv, "<BR"sv,    "<P"sv};

// The sv suffix keeps the full length of patterns that contain zero bytes; taken as a plain char
// pointer, "\x00\x01\x00\x00" would be empty. An A after \x00 is written \x41 because a hex escape
// swallows the hex digits that follow it.
const std::array kSignatures = {
    MaskedSignature{"\xFF\xFF\xFF\xFF\xFF"sv, "%PDF-"sv, "application/pdf"},
    MaskedSignature{"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "%!PS-Adobe-"sv,
                    "application/postscript"},
    MaskedSignature{"\xFF\xFF"sv, "\xFE\xFF"sv, "text/plain; charset=utf-16be"},
    MaskedSignature{"\xFF\xFF"sv, "\xFF\xFE"sv, "text/plain; charset=utf-16le"},
    MaskedSignature{"\xFF\xFF\xFF"sv, "\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"},
    MaskedSignature{"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x01\x00"sv, "image/x-icon"},
    MaskedSignature{"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x02\x00"sv, "image/x-icon"},
    MaskedSignature{"\xFF\xFF"sv, "BM"sv, "image/bmp"},
    MaskedSignature{"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF87a"sv, "image/gif"},
    MaskedSignature{"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF89a"sv, "image/gif"},
    MaskedSignature{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
                    "RIFF\x00\x00\x00\x00WEBPVP"sv, "image/webp"},
    MaskedSignature{"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
    MaskedSignature{"\xFF\xFF\xFF"sv, "\xFF\xD8\xFF"sv, "image/jpeg"},
    MaskedSignature{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
                    "FORM\x00\x00\x00\x00\x41IFF"sv, "audio/aiff"},
    MaskedSignature{"\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg"},
    MaskedSignature{"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg"},
    MaskedSignature{"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"},
    MaskedSignature{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
                    "RIFF\x00\x00\x00\x00\x41VI "sv, "video/avi"},
    MaskedSignature{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
                    "RIFF\x00\x00\x00\x00WAVE"sv, "audio/wave"},
    MaskedSignature{"\xFF\xFF\xFF\xFF"sv, "\x1A\x45\xDF\xA3"sv, "video/webm"},
    MaskedSignature{"\xFF\xFF\xFF\xFF"sv, "\x00\x01\x00\x00"sv, "font/ttf"},
    MaskedSignature{"\xFF\xFF\xFF\xFF"sv, "OTTO"sv, "font/otf"},
    MaskedSignature{"\xFF\xFF\xFF\xFF"sv, "ttcf"sv, "font/collection"},
    MaskedSignature{"\xFF\xFF\xFF\xFF"sv, "wOFF"sv, "font/woff"},
    MaskedSignature{"\xFF\xFF\xFF\xFF"sv, "wOF2"sv, "font/woff2"},
    MaskedSignature{"\xFF\xFF\xFF"sv, "\x1F\x8B\x08"sv, "application/x-gzip"},
    MaskedSignature{"\xFF\xFF\xFF\xFF"sv, "PK\x03\x04"sv, "application/zip"},
    MaskedSignature{"\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "Rar!\x1A\x07\x00"sv,
                    "application/x-rar-compressed"},
    MaskedSignature{"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "Rar!\x1A\x07\x01\x00"sv,
                    "application/x-rar-compressed"},
    MaskedSignature{"\xFF\xFF\xFF\xFF"sv, "\x00\x61\x73\x6D"sv, "application/wasm"},
};

bool isMP4(std::string_view data) {
  if (data.size() < 12) return false;
  const auto u8 = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])); };
  // Big-endian length of the first box: 00 00 00 18 gives 24. The bytes are widened to unsigned 32
  // bits first, so a leading byte of 0x80 or more does not shift into a sign bit.
  const std::uint32_t boxSize = (u8(0) << 24) | (u8(1) << 16) | (u8(2) << 8) | u8(3);
  // The whole box must lie in the data, which sniffContentType has cut to 512 bytes, so a longer
  // box is not recognised. This also keeps the brand reads below in bounds.
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // Brands are four bytes each. In a box of 24 the loop tests 8, 16 and 20, so "isom" at 8 with
  // "mp42" at 16 is accepted; a size of 0 gives no rounds and false.
  for (std::size_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the minor version, not a brand
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// The Embedded OpenType signature sits after 34 bytes of header.
bool isEOT(std::string_view data) { return data.size() >= 36 && data.substr(34, 2) == "LP"; }

// Tab, line feed, form feed, carriage return and escape (0x1B) do not count as binary, and neither
// do bytes from 0x80 up, so UTF-8 text passes.
bool isBinaryByte(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

}  // namespace

std::string sniffContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);

  std::size_t firstNonWS = 0;
  while (firstNonWS < data.size() && isWhitespace(static_cast<unsigned char>(data[firstNonWS]))) {
    ++firstNonWS;
  }
  // Only the markup tests skip leading white space. The signatures below are compared from byte 0,
  // so a space before "%PDF-" yields text/plain.
  const std::string_view trimmed = data.substr(firstNonWS);
  for (const std::string_view tag : kHTMLTags) {
    if (matchesHTMLTag(trimmed, tag)) return "text/html; charset=utf-8";
  }
  if (trimmed.starts_with("<!--")) return "text/html; charset=utf-8";
  if (trimmed.starts_with("<?xml")) return "text/xml; charset=utf-8";

  for (const MaskedSignature& sig : kSignatures) {
    if (matchesMasked(data, sig)) return std::string(sig.type);
  }
  if (isMP4(data)) return "video/mp4";
  if (isEOT(data)) return "application/vnd.ms-fontobject";

  // Reached when no known format matched. One binary byte within the window decides; empty input
  // has none and ends as text/plain.
  for (const char c : data) {
    if (isBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace veridy::storage
