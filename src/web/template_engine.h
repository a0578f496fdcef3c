#pragma once
// The page renderer: Google ctemplate in auto-escape mode over the embedded templates.
//
// Template names are paths below "templates" without ".html" ("admin/users/index"). Every
// template must begin with {{%AUTOESCAPE context="HTML"}}, so each value is escaped by its
// place in the HTML (text, attribute, URL attribute with unsafe schemes replaced, script,
// style); the engine refuses templates that lack it or switch escaping off with ":none".
//
// A page is rendered inside its layout (LayoutFor): the layout includes the page where it
// says {{>embed}}, and both are expanded against the same data. The page is thus never a
// value of the layout and is never escaped twice, and no data value can become markup.
//
// Page data is one JSON object, mapped onto the template dictionary as follows
// (K is a key, v its value; "falsy" means null, false, 0, "", [] or {}):
//   - string, number, boolean: the variable {{K}} prints v (booleans as "true"/"false",
//     null as ""); the section {{#K}}...{{/K}} is shown once when v is not falsy.
//   - a string made only of letters, digits and "_" (at most 64 of them) also shows the
//     section {{#K_is_v}}: the templates' equality test, e.g. {{#Active_is_users}}.
//   - object: the section {{#K}} is shown once with the object's members inside it, so
//     Flash.success is {{#Flash}}{{#success}}{{success}}{{/success}}{{/Flash}}.
//   - array: the section {{#K}} repeats once per element; an object element's members are
//     visible inside, any other element is visible as {{K}} itself. {{#K_separator}}
//     inside it is shown between elements.
//   - {{#Not_K}} is the templates' "else": shown where K is present with a falsy value.
//     An absent K shows neither branch, so a handler always supplies the keys whose else
//     branch a page uses (the page's comment lists them).
//     Not_K and K_is_v exist only for names some template opens: data never mints names.
// Names that are not ctemplate identifiers ([A-Za-z0-9_]) are unreachable from templates.
// Inside a section, names not found there are looked up in the enclosing levels.
//
// A page with one very long list (every user of an organisation in one form) may hand it over
// as a TemplateList instead: its rows go straight into the page's dictionary, each field
// under the rules of a string, boolean or number above, without a JSON copy of every value.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "web/embedded_fs.h"

namespace ctemplate {
class TemplateCache;
}

namespace veridy::web {

// A template that cannot be parsed, does not exist or fails while rendering.
class TemplateError : public base::Error {
 public:
  using base::Error::Error;
};

class TemplateRow;

// A list section `key` of the page, repeated `size` times; `fill` writes row i. The page data
// must not hold `key` as well.
struct TemplateList {
  std::string_view key;
  std::size_t size = 0;
  std::function<void(std::size_t index, TemplateRow& row)> fill;
};

// "layouts/auth" for exactly "admin/login", "layouts/print" for exactly
// "admin/documents/evidence", "layouts/admin" for every other "admin/" page, "layouts/public"
// for everything else.
std::string_view LayoutFor(std::string_view templateName);

class TemplateEngine {
 public:
  // Parses every "templates/**.html" file of `files` once; throws TemplateError on the
  // first template that does not parse or breaks the escaping rules above.
  explicit TemplateEngine(std::span<const EmbeddedFile> files);
  ~TemplateEngine();
  TemplateEngine(const TemplateEngine&) = delete;
  TemplateEngine& operator=(const TemplateEngine&) = delete;

  // Renders the page `templateName` inside its layout. `data` is a JSON object or null;
  // `list`, when given, is one more section of the page. Safe to call from many threads at once.
  std::string Render(std::string_view templateName, const nlohmann::json& data,
                     const TemplateList* list = nullptr) const;

  bool Has(std::string_view templateName) const;

  // The sections the templates open, the keys their derived sections (Not_K, K_is_v) stand
  // for, and every key any template reads.
  struct Sections {
    std::set<std::string, std::less<>> read;
    std::set<std::string, std::less<>> all;
    std::set<std::string, std::less<>> negated;
    std::set<std::string, std::less<>> compared;
    // Of every read key, the three answers above at once: a long list asks them of every
    // value of every row.
    struct Use {
      bool section = false;
      bool negated = false;
      bool compared = false;
      // The key's text kept for the life of the process and its ctemplate id, worked out
      // once: otherwise every value hashes its key and registers it under a global lock.
      const std::string* name = nullptr;
      std::uint64_t id = 0;
    };
    std::unordered_map<std::string, Use> uses;
  };

 private:
  std::unique_ptr<ctemplate::TemplateCache> cache_;
  std::set<std::string, std::less<>> names_;
  Sections sections_;
  // Each page's last rendered size; the map is filled before the first render and never
  // changes shape, so only the values are written concurrently.
  mutable std::map<std::string, std::atomic<std::size_t>, std::less<>> sizeHints_;
  // The page-data keys the layouts can read. The layout's dictionary gets only these, so a
  // page's long lists are built into a dictionary once, for the page, not twice.
  std::set<std::string, std::less<>> layoutKeys_;
};

// One row of a TemplateList: each field as the page data's string, boolean or integer value
// of that key would be. The values are copied, so they may be temporaries. Rows that name
// their fields in the same order are the cheapest.
class TemplateRow {
 public:
  virtual void text(std::string_view key, std::string_view value) = 0;
  virtual void flag(std::string_view key, bool value) = 0;
  virtual void number(std::string_view key, std::int64_t value) = 0;

 protected:
  ~TemplateRow() = default;
};

// The engine over the embedded templates.
std::unique_ptr<TemplateEngine> NewTemplateEngine();

}  // namespace veridy::web
