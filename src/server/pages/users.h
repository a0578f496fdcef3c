#pragma once
// The recipients' pages: UsersPage feeds admin/users/index, UserNewPage admin/users/new,
// UserEditPage admin/users/edit.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "db/models.h"

namespace veridy::server::pages {

struct UsersPage {
  static constexpr std::string_view kTemplate = "admin/users/index";
  // The system's own record name for one line of the list.
  struct adminUserRow {
    db::User User;
    std::int64_t Pending = 0;  // assignments to active documents not yet acknowledged
  };
  std::vector<adminUserRow> Rows;  // in display order

  nlohmann::json data() const;
};

// The form needs nothing beyond the layout's data; refusals arrive as flash messages.
struct UserNewPage {
  static constexpr std::string_view kTemplate = "admin/users/new";

  nlohmann::json data() const;
};

struct UserEditPage {
  static constexpr std::string_view kTemplate = "admin/users/edit";
  db::User User;

  nlohmann::json data() const;
};

}  // namespace veridy::server::pages
