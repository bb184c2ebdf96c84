// The single-dash command-line option grammar and its usage listing.
#include "platform/base/flags.hpp"

#include "platform/base/text_quote.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace qv {

void FlagSet::addString(std::string name, std::string usage, std::string* target) {
  flags_.push_back({std::move(name), std::move(usage), target, nullptr});
}

void FlagSet::addBool(std::string name, std::string usage, bool* target) {
  flags_.push_back({std::move(name), std::move(usage), nullptr, target});
}

FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

namespace {

std::optional<bool> parseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return false;
  return std::nullopt;
}

}  // namespace

FlagSet::Result FlagSet::parse(const std::vector<std::string>& words) {
  std::size_t i = 0;
  while (i < words.size()) {
    const std::string& word = words[i];
    if (word.size() < 2 || word[0] != '-') break;
    std::size_t dashes = 1;
    if (word[1] == '-') {
      dashes = 2;
      if (word.size() == 2) break;  // "--" ends the options
    }
    std::string name = word.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return {Outcome::error, "bad flag syntax: " + word};
    ++i;

    bool hasValue = false;
    std::string value;
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }

    Flag* flag = find(name);
    if (!flag) {
      if (name == "help" || name == "h") return {Outcome::help, {}};
      return {Outcome::error, "flag provided but not defined: -" + name};
    }
    if (flag->flag) {
      // A switch never takes the following word as its value.
      if (!hasValue) {
        *flag->flag = true;
        continue;
      }
      auto parsed = parseBool(value);
      if (!parsed)
        return {Outcome::error,
                "invalid boolean value " + quoteText(value) + " for -" + name + ": parse error"};
      *flag->flag = *parsed;
      continue;
    }
    if (!hasValue) {
      if (i == words.size()) return {Outcome::error, "flag needs an argument: -" + name};
      value = words[i++];
    }
    *flag->text = std::move(value);
  }
  return {};
}

std::string FlagSet::usage() const {
  std::vector<const Flag*> sorted;
  for (auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of " + programName_ + ":\n";
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    if (f->text) line += " string";
    // A one-letter switch keeps its usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    out += line + f->usage + "\n";
  }
  return out;
}

}  // namespace qv
