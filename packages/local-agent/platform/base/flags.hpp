// The single-dash command-line option grammar and its usage listing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv {

class FlagSet {
 public:
  enum class Outcome { parsed, help, error };
  struct Result {
    Outcome outcome = Outcome::parsed;
    std::string message;  // the error text, without a line feed
  };

  explicit FlagSet(std::string programName) : programName_(std::move(programName)) {}

  void addString(std::string name, std::string usage, std::string* target);
  void addBool(std::string name, std::string usage, bool* target);

  // Reads the words after the program name; stops at "--", at "-" alone and at
  // the first word that is not an option.
  Result parse(const std::vector<std::string>& words);

  // "Usage of NAME:" and two lines for each option, in name order.
  std::string usage() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string* text = nullptr;
    bool* flag = nullptr;
  };
  Flag* find(std::string_view name);

  std::string programName_;
  std::vector<Flag> flags_;
};

}  // namespace qv
