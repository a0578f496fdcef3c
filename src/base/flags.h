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
  const std::string& error() const { return error_; }
  std::string usage() const;

 private:
  struct Flag {
    bool isSwitch = false;
    std::string value;
    std::string defaultValue;
    std::string help;
  };
  std::string program_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::string error_;
};

}  // namespace veridy::base
