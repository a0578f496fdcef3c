#pragma once
// A small command-line parser with the conventions of single-dash flags: "-name value",
// "-name=value", "--name" alike; switches take no separate value ("-version" or "-version=false");
// parsing stops at "--" or at the first argument that is not a flag.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace veridy::base {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void Text(std::string name, std::string defaultValue, std::string help);
  void Switch(std::string name, std::string help);

  enum class Outcome { kOk, kHelp, kError };
  // On kError, error() holds the one-line reason; usage() is what to print after it.
  Outcome Parse(const std::vector<std::string>& args);

  const std::string& text(std::string_view name) const;
  bool on(std::string_view name) const;
  // Whether the flag was given on the command line (with any value, its default included).
  bool given(std::string_view name) const;
  // What follows the flags: the arguments after the first one that is not a flag, or after "--".
  const std::vector<std::string>& rest() const { return rest_; }
  const std::string& error() const { return error_; }
  std::string usage() const;

 private:
  struct Flag {
    bool isSwitch = false;
    std::string value;
    std::string defaultValue;
    std::string help;
    bool given = false;
  };
  std::string program_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::string error_;
  std::vector<std::string> rest_;
};

}  // namespace veridy::base
