// Reading the pid parameter from a query string.
#include <gtest/gtest.h>

#include "platform/http/server/query.hpp"

namespace {

// Guards the query rule: first pair wins, "+" and %20 are blanks, pairs with
// ";" or a malformed escape are skipped, names are case-sensitive, and a
// flood of pairs is not read at all.
TEST(Query, ReadsTheFirstWellFormedPair) {
  std::string many;
  for (int i = 0; i < 10000; ++i) many += "a=1&";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"pid=1234", "1234"},
      {"pid=1234&pid=5678", "1234"},
      {"x=1&pid=42", "42"},
      {"pid=12+34", "12 34"},
      {"pid=12%2034", "12 34"},
      {"pid=1234;x=1", ""},
      {"pid=1;x&pid=2", "2"},
      {"pid=%zz", ""},
      {"pid=%zz&pid=7", "7"},
      {"pid=%4", ""},
      {"PID=1", ""},
      {"pid", ""},
      {"pid=", ""},
      {"&&pid=9&", "9"},
      {"p%69d=5", "5"},
      {"pid=a=b", "a=b"},
      {"pid=%00", std::string("\0", 1)},
      {many + "pid=3", ""},
      {many.substr(0, many.size() - 4) + "&pid=3", ""},
      {many.substr(4) + "pid=3", "3"},
  };
  for (auto& [query, want] : cases)
    EXPECT_EQ(qv::queryValue(query, "pid"), want) << query.substr(0, 40) << " (" << query.size() << " bytes)";
}

}  // namespace
