#pragma once
// The recipients' pages: UsersPage feeds admin/users/index, UserNewPage admin/users/new,
// UserEditPage admin/users/edit.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/models.h"
#include "server/pages/listing.h"

namespace veridy::server::pages {

struct UsersPage {
  static constexpr std::string_view kTemplate = "admin/users/index";
  // The system's own record name for one line of the list.
  struct adminUserRow {
    db::User User;
    std::int64_t Pending = 0;  // assignments to active documents not yet acknowledged
    std::vector<std::string> Groups;  // names, in name order
    // Other active users whose address is this user's in another letter case, by name.
    std::vector<std::string> SameAddressAs{};
  };
  std::vector<adminUserRow> Rows;  // in display order
  // Every group, for the filter; with none, the list has no group column or filter.
  std::vector<db::Group> AllGroups;
  // The group the list is narrowed to (List.Group), when there is one.
  std::optional<db::Group> InGroup;
  // The page, search and total. Shown only when the list is Paged: with no more users than
  // one page and no search, the list looks as it always did.
  Listing List;
  bool Paged = false;

  nlohmann::json data() const;
};

// Refusals arrive as flash messages; the values typed before a refusal come back with them.
struct UserNewPage {
  static constexpr std::string_view kTemplate = "admin/users/new";
  struct Entered {
    std::string Name, Email, SlackHandle, RocketChatUsername, Groups;
  };
  Entered Form;  // empty on a first visit
  std::vector<db::Group> AllGroups;  // offered while typing the groups

  nlohmann::json data() const;
};

struct UserEditPage {
  static constexpr std::string_view kTemplate = "admin/users/edit";
  db::User User;
  std::vector<std::string> Groups;   // the user's groups' names
  std::vector<db::Group> AllGroups;  // offered while typing the groups

  nlohmann::json data() const;
};

}  // namespace veridy::server::pages
