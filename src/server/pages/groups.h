#pragma once
// The groups' pages: GroupsPage feeds admin/groups/index, GroupEditPage admin/groups/edit.

#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "db/models.h"
#include "server/pages/listing.h"

namespace veridy::server::pages {

struct GroupsPage {
  static constexpr std::string_view kTemplate = "admin/groups/index";
  std::vector<db::Group> Rows;  // with their member counts, in name order
  Listing List;
  std::string Typed;  // the name typed before a refused creation

  nlohmann::json data() const;
};

struct GroupEditPage {
  static constexpr std::string_view kTemplate = "admin/groups/edit";
  db::Group Group;

  nlohmann::json data() const;
};

}  // namespace veridy::server::pages
