#pragma once
// The groups' pages: GroupsPage feeds admin/groups/index, GroupEditPage admin/groups/edit.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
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
  // "Add members": active users who are not members and whose name or address contains
  // Search, the first page of them in Candidates and how many there are in CandidateTotal.
  std::string Search{};
  std::vector<db::User> Candidates{};
  std::int64_t CandidateTotal = 0;
  std::int64_t Members = 0;  // active members now

  nlohmann::json data() const;
};

}  // namespace veridy::server::pages
