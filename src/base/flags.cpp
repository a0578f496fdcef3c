/*
 * Flags are registered first, then Parse overwrites their defaults, and the getters read the
 * result. Values are kept as text, switches as exactly "true" or "false". Parse stops at the first
 * error, and flags read before it keep their new values.
 */
#include "base/flags.h"

#include <stdexcept>

#include "base/quote.h"

namespace veridy::base {

void FlagSet::Text(std::string name, std::string defaultValue, std::string help) {
  // The initialisers run from left to right, so the default is copied into the value before it is
  // moved.
  flags_[std::move(name)] = Flag{false, defaultValue, std::move(defaultValue), std::move(help)};
}

void FlagSet::Switch(std::string name, std::string help) {
  flags_[std::move(name)] = Flag{true, "false", "false", std::move(help)};
}

namespace {

bool parseSwitch(std::string_view v, bool& out) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
    out = true;
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    out = false;
    return true;
  }
  return false;
}

}  // namespace

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" and an empty argument are not flags: they end the parsing and are kept in rest_.
    if (arg.size() < 2 || arg[0] != '-') {
      rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      return Outcome::kOk;
    }
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" ends the flags
        rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
        return Outcome::kOk;
      }
      dashes = 2;
    }
    std::string_view body = arg.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      error_ = "bad flag syntax: " + std::string(arg);
      return Outcome::kError;
    }
    std::string_view name = body;
    std::string_view value;
    bool hasValue = false;
    // Split at the first equals sign only, so "-a=b=c" gives the flag a the value "b=c".
    if (const auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    const auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Help is recognised only when no flag of that name was registered.
      if (name == "h" || name == "help") return Outcome::kHelp;
      error_ = "flag provided but not defined: -" + std::string(name);
      return Outcome::kError;
    }
    Flag& flag = it->second;
    flag.given = true;
    if (flag.isSwitch) {
      bool on = true;
      if (hasValue && !parseSwitch(value, on)) {
        error_ = "invalid boolean value " + Quote(value) + " for -" + std::string(name) +
                 ": parse error";
        return Outcome::kError;
      }
      flag.value = on ? "true" : "false";
      // A switch never takes the next argument: in "-version false", "false" ends the flags and
      // goes to rest_.
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        error_ = "flag needs an argument: -" + std::string(name);
        return Outcome::kError;
      }
      // The next argument is taken whatever it looks like, a leading dash included, and the loop
      // then skips it. "-name=" sets an empty value instead. When a flag is repeated, the last
      // value wins.
      value = args[++i];
    }
    flag.value = std::string(value);
  }
  return Outcome::kOk;
}

const std::string& FlagSet::text(std::string_view name) const {
  const auto it = flags_.find(name);
  // Asking for a name that was never registered is an error in the program, not in the command
  // line, hence logic_error.
  if (it == flags_.end()) throw std::logic_error("unknown flag " + std::string(name));
  return it->second.value;
}

// Comparing with "true" is enough, because Parse reduces every accepted spelling, such as "1" or
// "T", to it.
bool FlagSet::on(std::string_view name) const { return text(name) == "true"; }

bool FlagSet::given(std::string_view name) const {
  const auto it = flags_.find(name);
  if (it == flags_.end()) throw std::logic_error("unknown flag " + std::string(name));
  return it->second.given;
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  // The map is ordered, so flags are listed by name and not in the order they were registered.
  for (const auto& [name, flag] : flags_) {
    out += "  -" + name;
    if (!flag.isSwitch) out += " string";
    out += "\n    \t" + flag.help;
    if (!flag.isSwitch && !flag.defaultValue.empty()) {
      out += " (default " + Quote(flag.defaultValue) + ")";
    }
    out += "\n";
  }
  return out;
}

}  // namespace veridy::base
