#pragma once
// Acknowledgment receipts: a small text record of one acknowledgment, signed with the
// service's Ed25519 key, that the recipient keeps and anyone can check offline against the
// published public key.
//
// Format, version 4. UTF-8 lines ending in LF, every field present, in this order:
//   Veridy acknowledgment receipt v4
//   server: <the service's public address, e.g. https://veridy.example.org/>
//   key-url: <where the service publishes the public key that checks this receipt>
//   document-id: <uuid>
//   document-name: <friendly name>
//   document-type: upload | link
//   document-version: <the version acknowledged, 1 for a document never revised>
//   content-sha256: <64 hex digits of the uploaded bytes or the link target, or "not recorded">
//   recipient-id: <uuid>
//   recipient-name: <name>
//   recipient-email: <address, or empty>
//   document-opened-at: <the recipient's first opening of the document itself (its file
//     downloaded, or its link followed) for that version, ISO 8601 in UTC, or "not recorded">
//   acknowledged-at: <ISO 8601 in UTC, e.g. 2026-12-16T09:30:00.123456789Z>
//   chain-position: <the acknowledgment's entry in the audit chain>
//   chain-entry-hash: <that entry's hash, 64 hex digits>
//   key-id: <the signing key's id: first 16 bytes of SHA-256 of the raw public key, in hex>
//   signature: <128 lower-case hex digits>
// A value's backslash, line feed and carriage return are written as \\, \n and \r. The
// signature is Ed25519 over every byte before the "signature: " line; the file ends with the
// LF after the signature. Anything else, including a changed line ending, fails the check.
// Older receipts still verify: version 3 lacks the document-opened-at line; version 2 lacks the server and key-url lines and writes
// acknowledged-at as stored ("2026-12-16 09:30:00.123456789+00:00"); version 1 (issued before
// documents had versions) lacks the document-version line too and reads as version 1.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/signing.h"

namespace veridy::app {

struct ReceiptFields {
  std::string Server;  // empty in receipts before version 3
  std::string KeyURL;  // likewise
  std::string DocumentID;
  std::string DocumentName;
  std::string DocumentType;
  std::int64_t DocumentVersion = 1;
  std::string ContentSha256;  // empty: not recorded (acknowledged before hashes were taken)
  std::string RecipientID;
  std::string RecipientName;
  std::string RecipientEmail;
  std::string DocumentOpenedAt;  // empty: not recorded (and in receipts before version 4)
  std::string AcknowledgedAt;
  std::int64_t ChainPosition = 0;
  std::string ChainEntryHash;
};

// The signed receipt text.
std::string SignReceipt(const ReceiptFields& fields, const base::SigningKey& key);

struct ReceiptCheck {
  bool Valid = false;
  std::string Problem;   // why not, when not valid
  ReceiptFields Fields;  // as read, when the layout was readable
  std::string KeyID;
};

// Checks layout, key id and signature; never throws for any input.
ReceiptCheck VerifyReceipt(std::string_view text, const base::PublicKey& key);

}  // namespace veridy::app
