/*
 * Builds document, user and admin records from result rows, reading columns purely by position.
 * The indexes follow the column lists in rows.h, so a column added, dropped or moved there has to
 * be matched here.
 */
#include "store/rows.h"

namespace veridy::store {

// Takes indexes 0 to 15, the sixteen that kDocumentColumns counts; a statement that appends
// columns of its own finds the first at index 16.
db::Document documentFromRow(const db::Row& r) {
  db::Document d;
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
  d.ContentSha256 = r.optText(11);
  d.Version = r.int64(12);
  d.VersionAt = r.optTime(13);
  d.VersionNote = r.optText(14);
  d.RequireOpening = r.boolean(15);
  return d;
}

db::User userFromRow(const db::Row& r) {
  db::User u;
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

db::Admin adminFromRow(const db::Row& r) {
  db::Admin a;
  a.ID = r.text(0);
  a.CreatedAt = r.time(1);
  a.UpdatedAt = r.time(2);
  a.Email = r.text(3);
  a.PasswordHash = r.text(4);
  a.ForcePasswordReset = r.boolean(5);
  return a;
}

}  // namespace veridy::store
