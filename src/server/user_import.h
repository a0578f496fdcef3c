#pragma once
// Recipients in bulk: the import of a CSV file in two steps (upload and preview, then confirm
// or cancel) and the export of the active recipients in the same format.
//
// Between the steps the uploaded file waits under the spool directory's imports/, named by a
// random id that only the uploading session holds; nothing reaches the database before the
// confirm, which reads and checks the file again. A file is removed by its confirm or cancel,
// replaced by the session's next upload, refused once older than kPendingLifetime and swept
// by later uploads; the spool directory is emptied at every start.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "http/router.h"
#include "http/session.h"
#include "server/config_source.h"
#include "server/renderer.h"
#include "store/user_import.h"

namespace veridy::server {

class UserImportArea {
 public:
  static constexpr std::chrono::hours kPendingLifetime{12};

  UserImportArea(Renderer& renderer, std::shared_ptr<http::SessionStore> sessions,
                 db::Database& database, ConfigSource config, std::filesystem::path spoolDir);

  // Before the users area's routes: "/users/import" would otherwise be taken for a user's id.
  void registerRoutes(http::RouteGroup& admin);

  void handleAdminUserImportForm(http::Context& ctx);
  void handleAdminUserImportUpload(http::Context& ctx);
  void handleAdminUserImportPreview(http::Context& ctx);
  void handleAdminUserImportConfirm(http::Context& ctx);
  void handleAdminUserImportCancel(http::Context& ctx);
  void handleAdminUsersExport(http::Context& ctx);

 private:
  struct Pending {
    std::string ID;
    std::string FileName;
    std::filesystem::path Path;
  };

  // The session's import named by the route, or nullopt (another session's, finished, expired).
  std::optional<Pending> pendingOf(http::Context& ctx);
  void forget(http::Context& ctx, const Pending& pending);
  void sweep();

  Renderer& renderer_;
  std::shared_ptr<http::SessionStore> sessions_;
  store::UserImport import_;
  ConfigSource config_;
  std::filesystem::path spoolDir_;
  std::filesystem::path pendingDir_;
};

}  // namespace veridy::server
