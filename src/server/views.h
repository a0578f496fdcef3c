#pragma once
// What pages see of the records: plain JSON trees with the times already formatted, built in
// one place so every page shows a record the same way.

#include <nlohmann/json.hpp>

#include "db/database.h"
#include "db/models.h"

namespace veridy::server {

// ID, FriendlyName, Type, IsUpload, LinkSlug, LinkTarget, OriginalFilename, MimeType,
// Created ("Mar 5, 2025"), Archived (short time, when archived), IsArchived.
nlohmann::json documentView(const db::Document& d);

// ID, Name, Email, SlackHandle, RocketChatUsername (empty when absent), Created ("Mar 5, 2025"),
// Archived (short time, when archived), IsArchived.
nlohmann::json userView(const db::User& u);

// Short time form, or "" for none.
std::string shortTime(const std::optional<base::Time>& t);

// Rows in the column order of the select lists below.
db::Document documentFromRow(const db::Row& r);
db::User userFromRow(const db::Row& r);

inline constexpr const char* kDocumentColumns =
    "id, created_at, updated_at, friendly_name, type, link_slug, link_target, uploaded_path, "
    "original_filename, mime_type, deleted_at";
inline constexpr const char* kUserColumns =
    "id, created_at, updated_at, name, email, slack_handle, rocket_chat_username, deleted_at";

}  // namespace veridy::server
