#pragma once
// The record types, one per table. Related records are filled only by queries that ask for them
// and are never written as columns.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/timefmt.h"

namespace veridy::db {

struct BaseModel {
  std::string ID;
  base::Time CreatedAt{};
  base::Time UpdatedAt{};
};

// Gives a new row its identifier (when the caller chose none, or the all-zero UUID) and its
// creation and update times. Throws when the random source fails, so the insert fails.
void BeforeCreate(BaseModel& model, base::Time now);

struct Admin : BaseModel {
  std::string Email;
  std::string PasswordHash;
  bool ForcePasswordReset = false;
};

struct Assignment;
struct AccessLog;
struct Acknowledgment;

struct User : BaseModel {
  std::string Name;
  std::optional<std::string> Email;
  std::optional<std::string> SlackHandle;
  std::optional<std::string> RocketChatUsername;
  std::vector<Assignment> Assignments;
  std::vector<Acknowledgment> Acknowledgments;
  std::vector<AccessLog> AccessLogs;
  std::optional<base::Time> DeletedAt;
};

inline constexpr std::string_view kDocumentTypeUpload = "upload";
inline constexpr std::string_view kDocumentTypeLink = "link";

struct Document : BaseModel {
  std::string FriendlyName;
  std::string Type;  // DocumentType: "upload" or "link"
  std::string LinkSlug;
  std::optional<std::string> LinkTarget;
  std::optional<std::string> UploadedPath;
  std::optional<std::string> OriginalFilename;
  std::optional<std::string> MimeType;
  // SHA-256 (hex) of the uploaded bytes or of the link target: what an acknowledgment names.
  std::optional<std::string> ContentSha256;
  // The version recipients acknowledge now (1 until a new version is published), when it was
  // published (null for the first: the creation time) and the administrator's note on it.
  std::int64_t Version = 1;
  std::optional<base::Time> VersionAt;
  std::optional<std::string> VersionNote;
  // Acknowledgments wait for a recorded opening of the document itself.
  bool RequireOpening = false;
  std::vector<Assignment> Assignments;
  std::vector<AccessLog> AccessLogs;
  std::vector<Acknowledgment> Acknowledgments;
  std::optional<base::Time> DeletedAt;
};

// A named set of recipients. Names match without regard to letter case.
struct Group : BaseModel {
  std::string Name;
  std::int64_t Members = 0;  // filled only by the queries that count them
};

struct Assignment : BaseModel {
  std::string DocumentID;
  std::string UserID;
  std::optional<db::Document> Document;
  std::optional<db::User> User;
};

struct AccessLog : BaseModel {
  std::string DocumentID;
  std::string UserID;
  std::optional<db::Document> Document;
  std::optional<db::User> User;
  std::string IP;
  std::string UserAgent;
  std::optional<base::Time> AccessedAt;
};

struct Acknowledgment : BaseModel {
  std::string DocumentID;
  std::string UserID;
  std::optional<db::Document> Document;
  std::optional<db::User> User;
  base::Time AcknowledgedAt{};
  std::optional<std::string> IP;
  std::optional<std::string> UserAgent;
};

struct NotificationLog : BaseModel {
  std::string DocumentID;
  std::string UserID;
  std::string Channel;
  std::optional<base::Time> SentAt;
  std::optional<db::Document> Document;
  std::optional<db::User> User;
};

struct Setting {
  std::string Key;
  std::string Value;
  base::Time UpdatedAt{};
};

}  // namespace veridy::db
