#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace relaydeck::util {

// A command-line option set with boolean and text options: one or two leading
// dashes, "=value" inline, a text value from the next argument, "--" to end.
class FlagSet {
 public:
  explicit FlagSet(std::string programName);

  void Bool(std::string name, std::string usage);
  void String(std::string name, std::string usage);

  enum class Outcome { kParsed, kHelp, kError };
  struct ParseResult {
    Outcome outcome;
    std::string message;  // the error line, for kError
  };
  // Parses the arguments after the program name; stops at the first non-option.
  ParseResult Parse(const std::vector<std::string>& args);

  bool GetBool(std::string_view name) const;
  const std::string& GetString(std::string_view name) const;
  // How many distinct options were set on the command line.
  int NumSet() const;
  // The arguments after the options (after "--" when it ended them).
  const std::vector<std::string>& Args() const { return args_; }

  // "Usage of <program>:" and one entry per option in name order.
  std::string Usage() const;

 private:
  struct Option {
    bool isBool;
    std::string usage;
    std::string value;
    bool set = false;
  };
  std::string programName_;
  std::map<std::string, Option, std::less<>> options_;
  std::vector<std::string> args_;
};

}  // namespace relaydeck::util
