/*
 * Turns database rows into document and user records, and such records into the flat JSON objects
 * that pages read. The row readers take columns by number, so they depend on the select lists in
 * views.h, while the view builders work on a filled record however it was loaded. No state is kept
 * between calls.
 */
#include "server/views.h"

#include "base/timefmt.h"

namespace veridy::server {

std::string shortTime(const std::optional<base::Time>& t) {
  return t ? base::FormatShortTime(*t) : std::string();
}

nlohmann::json documentView(const db::Document& d) {
  // Each inner list is a pair that starts with a string, which is why nlohmann builds an object
  // here and not an array.
  return {{"ID", d.ID},
          {"FriendlyName", d.FriendlyName},
          {"Type", d.Type},
          {"IsUpload", d.Type == db::kDocumentTypeUpload},
          {"LinkSlug", d.LinkSlug},
          {"LinkTarget", d.LinkTarget.value_or("")},
          {"OriginalFilename", d.OriginalFilename.value_or("")},
          {"MimeType", d.MimeType.value_or("")},
          {"Created", base::FormatShortDate(d.CreatedAt)},
          {"Archived", shortTime(d.DeletedAt)},
          {"IsArchived", d.DeletedAt.has_value()}};
}

nlohmann::json userView(const db::User& u) {
  return {{"ID", u.ID},
          {"Name", u.Name},
          {"Email", u.Email.value_or("")},
          {"SlackHandle", u.SlackHandle.value_or("")},
          {"RocketChatUsername", u.RocketChatUsername.value_or("")},
          {"Created", base::FormatShortDate(u.CreatedAt)},
          {"Archived", shortTime(u.DeletedAt)},
          {"IsArchived", u.DeletedAt.has_value()}};
}

db::Document documentFromRow(const db::Row& r) {
  db::Document d;
  // The numbers are positions in kDocumentColumns: a column added in the middle of that list
  // shifts every index after it.
  d.ID = r.text(0);
  d.CreatedAt = r.time(1);
  d.UpdatedAt = r.time(2);
  d.FriendlyName = r.text(3);
  d.Type = r.text(4);
  d.LinkSlug = r.text(5);
  d.LinkTarget = r.optText(6);
  d.UploadedPath = r.optText(7);
  d.OriginalFilename = r.optText(8);
  d.MimeType = r.optText(9);
  d.DeletedAt = r.optTime(10);
  return d;
}

db::User userFromRow(const db::Row& r) {
  db::User u;
  // Positions in kUserColumns; the optional columns are 4 to 7.
  u.ID = r.text(0);
  u.CreatedAt = r.time(1);
  u.UpdatedAt = r.time(2);
  u.Name = r.text(3);
  u.Email = r.optText(4);
  u.SlackHandle = r.optText(5);
  u.RocketChatUsername = r.optText(6);
  u.DeletedAt = r.optTime(7);
  return u;
}

}  // namespace veridy::server
