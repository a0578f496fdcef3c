#pragma once
// The recipients' import: UserImportPage feeds admin/users/import (the upload form, with the
// reasons a file was refused), UserImportPreviewPage admin/users/import_preview (what the
// import would do, a page of rows at a time).

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/pages/listing.h"
#include "store/user_import.h"

namespace veridy::server::pages {

struct UserImportPage {
  static constexpr std::string_view kTemplate = "admin/users/import";
  std::string FileName;               // of a refused file, "" on a first visit
  std::vector<std::string> Problems;  // why it was refused
  std::int64_t MaxUploadSize = 0;     // bytes

  nlohmann::json data() const;
};

struct UserImportPreviewPage {
  static constexpr std::string_view kTemplate = "admin/users/import_preview";
  // Listed on the preview in full up to this many; the rest are reached through the filter.
  static constexpr std::size_t kListedErrors = 100;

  struct Row {
    std::size_t Line = 0;
    store::UserFields Fields;
    std::vector<std::string> Groups;
    bool HasGroups = false;  // the file has the groups column
    store::ImportDecision Decision;
    std::string MappedGroup{};  // from the column mapped to groups
  };
  std::string ID;
  std::string FileName;
  std::int64_t Total = 0;  // rows in the file
  store::ImportCounts Counts;
  std::vector<Row> Errors;  // the first kListedErrors rows with errors
  std::vector<Row> Rows;    // this page, after the filter
  // Filter: "" (all), "new", "update", "unchanged" or "error"; Group: the column mapped to
  // groups (its position), "" for none.
  Listing List;
  std::vector<store::IgnoredColumn> Ignored{};  // the file's columns that are not imported
  std::optional<std::size_t> GroupColumn{};   // the one of them mapped to groups
  std::vector<store::ImportGroupPlan> Groups{};  // what the mapped column does to the groups

  // The rows as decided (decisions in row order): the counts of all of them, the first
  // kListedErrors errors, and the page of `list` after its filter; an unknown filter shows all.
  static UserImportPreviewPage Of(const std::vector<store::ImportRow>& rows,
                                  store::ImportPreview preview, bool hasGroups, Listing list);

  nlohmann::json data() const;
};

// The filter value of a decision, as Listing::Filter holds it.
std::string_view importFilterOf(store::ImportAction action);

}  // namespace veridy::server::pages
