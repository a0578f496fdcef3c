#include "web/template_engine.h"

#include <ctemplate/template.h>
#include <ctemplate/template_cache.h>
#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/quote.h"

namespace veridy::web {
namespace {

constexpr std::string_view kTemplatesPrefix = "templates/";
constexpr std::string_view kExtension = ".html";
constexpr std::string_view kAutoEscapePragma = "{{%AUTOESCAPE context=\"HTML\"}}";
constexpr std::string_view kNegationPrefix = "Not_";
constexpr std::string_view kEqualityInfix = "_is_";
constexpr std::size_t kMaxEqualityValue = 64;
constexpr std::size_t kSizeSlack = 4096;
// Blank lines left by section markers are dropped; all other white space is kept, so text
// inside <pre> and <textarea> stays as written.
constexpr ctemplate::Strip kStrip = ctemplate::STRIP_BLANK_LINES;

ctemplate::TemplateString templateString(std::string_view text) {
  return ctemplate::TemplateString(text.data(), text.size());
}

// ctemplate keeps, for every id it has seen, a pointer to the name's text; an engine may be
// destroyed (the tests make many), so the names it registers live as long as the process.
// The set only grows by the keys the templates read.
const std::string& internedName(std::string_view key) {
  static std::mutex mutex;
  static auto* names = new std::unordered_set<std::string>();  // never freed, on purpose
  const std::lock_guard lock(mutex);
  return *names->emplace(key).first;
}

// The id ctemplate gives `name`, registered once.
std::uint64_t registeredId(const std::string& name) {
  const ctemplate::StaticTemplateString sts{{name.data(), name.size(), ctemplate::kIllegalTemplateId}};
  const ctemplate::StaticTemplateStringInitializer init(&sts);
  return sts.do_not_use_directly_.id_;
}

bool isIdentifier(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool isTruthy(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return false;
    case nlohmann::json::value_t::boolean:
      return value.get<bool>();
    case nlohmann::json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case nlohmann::json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case nlohmann::json::value_t::number_float:
      return value.get<double>() != 0.0;
    case nlohmann::json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::binary:
      return !value.empty();
  }
  return false;
}

std::string scalarText(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return value.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return value.dump();
    default:
      return "";
  }
}

// Every section name the templates open, as in {{#Name}}. Derived sections (Not_K, K_is_v)
// are created only when a template asks for them, so data values never mint new names.
void collectSectionNames(std::string_view text, std::set<std::string, std::less<>>& names) {
  for (std::size_t pos = text.find("{{#"); pos != std::string_view::npos;
       pos = text.find("{{#", pos + 3)) {
    std::size_t start = pos + 3;
    while (start < text.size() && text[start] == ' ') ++start;
    std::size_t end = start;
    while (end < text.size() && isIdentifier(text.substr(end, 1))) ++end;
    if (end > start) names.emplace(text.substr(start, end - start));
  }
}

// The data keys a template can read: every name in a {{...}} marker, with a derived section
// (Not_K, K_is_v) standing for its key K.
void collectReadKeys(std::string_view text, std::set<std::string, std::less<>>& keys) {
  for (std::size_t pos = text.find("{{"); pos != std::string_view::npos;
       pos = text.find("{{", pos + 2)) {
    std::size_t start = pos + 2;
    while (start < text.size() && (text[start] == '#' || text[start] == '/' || text[start] == '^' ||
                                   text[start] == '>' || text[start] == ' ')) {
      ++start;
    }
    std::size_t end = start;
    while (end < text.size() && isIdentifier(text.substr(end, 1))) ++end;
    if (end == start) continue;
    std::string_view name = text.substr(start, end - start);
    if (name.starts_with(kNegationPrefix)) name.remove_prefix(kNegationPrefix.size());
    if (const std::size_t is = name.find(kEqualityInfix); is != std::string_view::npos) {
      name = name.substr(0, is);
    }
    keys.emplace(name);
  }
}

// Refuses anything that would let a value reach the output unescaped.
void checkEscaping(std::string_view name, std::string_view text) {
  if (!text.starts_with(kAutoEscapePragma)) {
    throw TemplateError(
        fmt::format("template {}: must begin with {}", base::Quote(name), kAutoEscapePragma));
  }
  for (std::size_t open = text.find("{{"); open != std::string_view::npos;
       open = text.find("{{", open + 2)) {
    const std::size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    if (text.substr(open, close - open).find(":none") != std::string_view::npos) {
      throw TemplateError(
          fmt::format("template {}: the :none modifier is not allowed", base::Quote(name)));
    }
  }
}

using DerivedSections = TemplateEngine::Sections;
using Use = DerivedSections::Use;

// The key's dictionary name, without hashing or registering it again.
ctemplate::StaticTemplateString keyName(const Use& use) {
  return {{use.name->data(), use.name->size(), use.id}};
}

void showIfUsed(const DerivedSections& sections, ctemplate::TemplateDictionary* dict,
                const std::string& section) {
  if (sections.all.contains(section)) dict->ShowSection(templateString(section));
}

// A string value. `copy` false: the text outlives the expansion, so the dictionary may point
// at it instead of copying every value of a long list.
void putText(const DerivedSections& sections, ctemplate::TemplateDictionary* dict, const Use& use,
             std::string_view text, bool copy) {
  const ctemplate::TemplateString name(keyName(use));
  if (text.empty() && use.negated) showIfUsed(sections, dict, std::string(kNegationPrefix) + *use.name);
  if (copy) {
    dict->SetValue(name, templateString(text));
  } else {
    dict->SetValueWithoutCopy(name, templateString(text));
  }
  if (use.compared && text.size() <= kMaxEqualityValue && isIdentifier(text)) {
    showIfUsed(sections, dict, *use.name + std::string(kEqualityInfix) + std::string(text));
  }
  // Each shown section is a dictionary of its own, so only the ones a template opens.
  if (!text.empty() && use.section) dict->ShowSection(name);
}

// A number or boolean value, printed as `text`.
void putScalar(const DerivedSections& sections, ctemplate::TemplateDictionary* dict, const Use& use,
               std::string_view text, bool truthy) {
  const ctemplate::TemplateString name(keyName(use));
  if (!truthy && use.negated) showIfUsed(sections, dict, std::string(kNegationPrefix) + *use.name);
  dict->SetValue(name, templateString(text));
  if (truthy && use.section) dict->ShowSection(name);
}

class DictionaryBuilder {
 public:
  explicit DictionaryBuilder(const DerivedSections& sections) : sections_(sections) {}

  // An else branch shows only for a key that is present with a falsy value, at whatever level.
  // Showing it for absent keys too would leak into nested sections (ctemplate looks names up in
  // the enclosing dictionaries), where a row that has the value would show both branches.
  void fillTop(ctemplate::TemplateDictionary* dict, const nlohmann::json& data) const {
    if (data.is_object()) fillObject(dict, data);
  }

  // Only the top-level keys in `keys`.
  void fillTop(ctemplate::TemplateDictionary* dict, const nlohmann::json& data,
               const std::set<std::string, std::less<>>& keys) const {
    if (!data.is_object()) return;
    for (const auto& [key, value] : data.items()) {
      if (keys.contains(key)) put(dict, key, value);
    }
  }

 private:
  void fillObject(ctemplate::TemplateDictionary* dict, const nlohmann::json& object) const {
    for (const auto& [key, value] : object.items()) put(dict, key, value);
  }

  void put(ctemplate::TemplateDictionary* dict, const std::string& key,
           const nlohmann::json& value) const {
    // A key no template names costs nothing: its section or value could never be reached.
    const auto found = sections_.uses.find(key);
    if (found == sections_.uses.end()) return;
    const Use& use = found->second;
    if (value.is_string()) {
      // The page data outlives the expansion (Render holds it throughout).
      return putText(sections_, dict, use, value.get_ref<const std::string&>(), false);
    }
    const bool truthy = isTruthy(value);
    if (value.is_object() || value.is_array()) {
      if (!truthy && use.negated) showIfUsed(sections_, dict, std::string(kNegationPrefix) + key);
      const ctemplate::TemplateString name(keyName(use));
      if (value.is_object()) {
        if (truthy) fillObject(dict->AddSectionDictionary(name), value);
        return;
      }
      for (const nlohmann::json& element : value) {
        ctemplate::TemplateDictionary* item = dict->AddSectionDictionary(name);
        if (element.is_object()) {
          fillObject(item, element);
        } else {
          put(item, key, element);
        }
      }
      return;
    }
    putScalar(sections_, dict, use, scalarText(value), truthy);
  }

  const DerivedSections& sections_;
};

// The rows of a TemplateList, each a section dictionary of `parent`.
class DictionaryRow final : public TemplateRow {
 public:
  DictionaryRow(const DerivedSections& sections, ctemplate::TemplateDictionary* parent,
                std::string_view section)
      : sections_(sections), parent_(parent) {
    if (const auto found = sections.uses.find(std::string(section)); found != sections.uses.end()) {
      section_ = &found->second;
    }
  }

  // The list's own section entry; none when no template opens it.
  const Use* section() const { return section_; }

  void next() {
    field_ = 0;
    // A list no template opens is dropped, as a page-data key would be.
    dict_ = section_ == nullptr
                ? nullptr
                : parent_->AddSectionDictionary(ctemplate::TemplateString(keyName(*section_)));
  }

  void text(std::string_view key, std::string_view value) override {
    if (const Use* u = use(key)) putText(sections_, dict_, *u, value, true);
  }

  void flag(std::string_view key, bool value) override {
    if (const Use* u = use(key)) putScalar(sections_, dict_, *u, value ? "true" : "false", value);
  }

  void number(std::string_view key, std::int64_t value) override {
    if (const Use* u = use(key)) putScalar(sections_, dict_, *u, std::to_string(value), value != 0);
  }

 private:
  const Use* use(std::string_view key) {
    if (dict_ == nullptr) return nullptr;
    const std::size_t at = field_++;
    if (at < fields_.size() && fields_[at].first == key) return fields_[at].second;
    const auto found = sections_.uses.find(std::string(key));
    const Use* use = found == sections_.uses.end() ? nullptr : &found->second;
    if (at < fields_.size()) {
      fields_[at] = {std::string(key), use};
    } else {
      fields_.emplace_back(std::string(key), use);
    }
    return use;
  }

  const DerivedSections& sections_;
  ctemplate::TemplateDictionary* parent_;
  const Use* section_ = nullptr;
  ctemplate::TemplateDictionary* dict_ = nullptr;
  // Every row names the same fields in the same order, so each is looked up once, by position.
  std::vector<std::pair<std::string, const Use*>> fields_;
  std::size_t field_ = 0;
};

}  // namespace

std::string_view LayoutFor(std::string_view templateName) {
  if (templateName == "admin/login" || templateName.starts_with("auth/")) return "layouts/auth";
  if (templateName == "admin/documents/evidence") return "layouts/print";
  if (templateName.starts_with("admin/")) return "layouts/admin";
  return "layouts/public";
}

TemplateEngine::TemplateEngine(std::span<const EmbeddedFile> files)
    : cache_(std::make_unique<ctemplate::TemplateCache>()) {
  for (const EmbeddedFile& file : files) {
    if (!file.path.starts_with(kTemplatesPrefix) || !file.path.ends_with(kExtension)) continue;
    const std::string_view name = file.path.substr(
        kTemplatesPrefix.size(), file.path.size() - kTemplatesPrefix.size() - kExtension.size());
    checkEscaping(name, file.data);
    if (!cache_->StringToTemplateCache(templateString(name), templateString(file.data), kStrip)) {
      throw TemplateError(fmt::format("template {}: does not parse", base::Quote(name)));
    }
    names_.emplace(name);
    collectSectionNames(file.data, sections_.all);
    if (name.starts_with("layouts/")) collectReadKeys(file.data, layoutKeys_);
    collectReadKeys(file.data, sections_.read);
  }
  for (std::string_view section : sections_.all) {
    if (section.starts_with(kNegationPrefix)) {
      sections_.negated.emplace(section.substr(kNegationPrefix.size()));
    }
    if (const std::size_t is = section.find(kEqualityInfix); is != std::string_view::npos) {
      sections_.compared.emplace(section.substr(0, is));
    }
  }
  for (const std::string& key : sections_.read) {
    const std::string& name = internedName(key);
    sections_.uses.emplace(key, Sections::Use{sections_.all.contains(key),
                                              sections_.negated.contains(key),
                                              sections_.compared.contains(key), &name,
                                              registeredId(name)});
  }
  for (const std::string& n : names_) sizeHints_.try_emplace(n, 0);
  // A frozen cache never falls back to reading templates from disk.
  cache_->Freeze();
}

TemplateEngine::~TemplateEngine() = default;

bool TemplateEngine::Has(std::string_view templateName) const {
  return names_.contains(templateName);
}

std::string TemplateEngine::Render(std::string_view templateName, const nlohmann::json& data,
                                   const TemplateList* list) const {
  const std::string name(templateName);
  if (!data.is_null() && !data.is_object()) {
    throw TemplateError(fmt::format("render {}: page data is not an object", base::Quote(name)));
  }
  if (name.starts_with("layouts/") || !Has(name)) {
    throw TemplateError(fmt::format("render {}: no such page template", base::Quote(name)));
  }
  const std::string layout(LayoutFor(name));
  if (!Has(layout)) {
    throw TemplateError(fmt::format("render {}: no such layout", base::Quote(layout)));
  }

  const DictionaryBuilder builder(sections_);
  ctemplate::TemplateDictionary dict("layout");
  builder.fillTop(&dict, data, layoutKeys_);
  // An included template does not inherit its parent's values, so the page gets its own
  // copy of the same data.
  ctemplate::TemplateDictionary* page = dict.AddIncludeDictionary("embed");
  page->SetFilename(templateString(name));
  builder.fillTop(page, data);
  if (list != nullptr) {
    DictionaryRow row(sections_, page, list->key);
    for (std::size_t i = 0; i < list->size; ++i) {
      row.next();
      list->fill(i, row);
    }
    if (list->size == 0 && row.section() != nullptr && row.section()->negated) {
      showIfUsed(sections_, page, std::string(kNegationPrefix) + *row.section()->name);
    }
  }

  // The output grows by doubling, and a long page's doublings (each a fresh allocation the
  // kernel must fault in) cost more than filling it; the last size of the page is the guess.
  std::string out;
  std::atomic<std::size_t>& hint = sizeHints_.find(name)->second;
  out.reserve(hint.load(std::memory_order_relaxed) + kSizeSlack);
  if (!cache_->ExpandNoLoad(templateString(layout), kStrip, &dict, nullptr, &out)) {
    throw TemplateError(fmt::format("render {}: expansion failed", base::Quote(name)));
  }
  hint.store(out.size(), std::memory_order_relaxed);
  return out;
}

std::unique_ptr<TemplateEngine> NewTemplateEngine() {
  return std::make_unique<TemplateEngine>(EmbeddedFiles());
}

}  // namespace veridy::web
