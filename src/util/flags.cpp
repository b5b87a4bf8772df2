/*
 * Parses a command line against options declared beforehand. Bool and String fill a map keyed by
 * name, Parse then updates its entries from the arguments, and the getters, NumSet and Usage read
 * the same map. Options must therefore be declared before Parse, which reports an undeclared name
 * as an error. Values are kept as text, booleans as "true" or "false".
 */
#include "util/flags.h"

#include <array>
#include <optional>

#include "util/unicode.h"

namespace relaydeck::util {

namespace {

std::optional<bool> parseBool(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kTrue{"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse{"0", "f", "F", "FALSE", "false", "False"};
  for (auto word : kTrue) {
    if (text == word) return true;
  }
  for (auto word : kFalse) {
    if (text == word) return false;
  }
  // Any other spelling, the empty text of "-v=" included, has no value, and Parse turns that into
  // an error.
  return std::nullopt;
}

}  // namespace

FlagSet::FlagSet(std::string programName) : programName_(std::move(programName)) {}

void FlagSet::Bool(std::string name, std::string usage) {
  options_[std::move(name)] = Option{true, std::move(usage), "false"};
}

void FlagSet::String(std::string name, std::string usage) {
  options_[std::move(name)] = Option{false, std::move(usage), ""};
}

// Options handled before an error or a help request keep their new values, while args_ stays
// empty.
FlagSet::ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  args_.clear();
  auto rest = [&](std::size_t from) {
    args_.assign(args.begin() + static_cast<std::ptrdiff_t>(from), args.end());
    return ParseResult{Outcome::kParsed, {}};
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" counts as an ordinary argument and ends the options too.
    if (arg.size() < 2 || arg[0] != '-') return rest(i);
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) return rest(i + 1);  // "--" ends the options
      dashes = 2;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return {Outcome::kError, "bad flag syntax: " + arg};
    }
    std::optional<std::string_view> inlineValue;
    // Only the first "=" splits, so "-o=a=b" gives name "o" and value "a=b".
    if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
      inlineValue = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto it = options_.find(name);
    if (it == options_.end()) {
      // Reached only when the name is not declared, so a declared "help" or "h" acts as a normal
      // option.
      if (name == "help" || name == "h") return {Outcome::kHelp, {}};
      return {Outcome::kError, "flag provided but not defined: -" + std::string(name)};
    }
    Option& option = it->second;
    // A boolean never takes the next argument: "-v false" sets v to true and leaves "false" as the
    // first ordinary argument.
    if (option.isBool) {
      bool value = true;
      if (inlineValue) {
        auto parsed = parseBool(*inlineValue);
        if (!parsed) {
          return {Outcome::kError, "invalid boolean value " + unicode::Quote(*inlineValue) + " for -" +
                                       std::string(name) + ": parse error"};
        }
        value = *parsed;
      }
      option.value = value ? "true" : "false";
    } else if (inlineValue) {
      option.value = std::string(*inlineValue);
    } else if (i + 1 < args.size()) {
      // The next argument is taken whatever it looks like, so "-o -v" stores "-v"; the increment
      // keeps it from being parsed again.
      option.value = args[++i];
    } else {
      return {Outcome::kError, "flag needs an argument: -" + std::string(name)};
    }
    option.set = true;
  }
  return {Outcome::kParsed, {}};
}

bool FlagSet::GetBool(std::string_view name) const {
  auto it = options_.find(name);
  return it != options_.end() && it->second.value == "true";
}

const std::string& FlagSet::GetString(std::string_view name) const {
  // Static, so the reference returned for an unknown name stays valid after the call.
  static const std::string kEmpty;
  auto it = options_.find(name);
  return it == options_.end() ? kEmpty : it->second.value;
}

int FlagSet::NumSet() const {
  int count = 0;
  for (const auto& [name, option] : options_) count += option.set ? 1 : 0;
  return count;
}

std::string FlagSet::Usage() const {
  std::string text = "Usage of " + programName_ + ":\n";
  for (const auto& [name, option] : options_) {
    text += "  -" + name;
    if (!option.isBool) text += " string";
    text += "\n    \t" + option.usage + "\n";
  }
  return text;
}

}  // namespace relaydeck::util
