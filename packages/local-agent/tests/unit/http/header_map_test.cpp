// The header fields of a reply: names in any letter case, first-set order,
// and storage kept across requests.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/http/header_map.hpp"

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

Fields fieldsOf(const qv::HeaderMap& map) { return {map.fields().begin(), map.fields().end()}; }

// Guards set (replaces every earlier value, keeps the first name's place and
// spelling), add (keeps both) and del (removes every spelling).
TEST(HeaderMap, SetsAddsAndDeletesByNameInAnyCase) {
  struct Case {
    const char* what;
    std::function<void(qv::HeaderMap&)> change;
    Fields want;
  };
  const std::vector<Case> cases = {
      {"add keeps both", [](auto& m) { m.add("A", "1"); m.add("a", "2"); }, {{"A", "1"}, {"a", "2"}}},
      {"set replaces every value", [](auto& m) { m.add("A", "1"); m.add("B", "x"); m.add("a", "2"); m.set("A", "3"); },
       {{"A", "3"}, {"B", "x"}}},
      {"set keeps the first place and name", [](auto& m) { m.set("X", "1"); m.set("Y", "2"); m.set("x", "3"); },
       {{"X", "3"}, {"Y", "2"}}},
      {"del removes every spelling", [](auto& m) { m.add("A", "1"); m.add("B", "2"); m.add("a", "3"); m.del("A"); },
       {{"B", "2"}}},
      {"del of an absent name", [](auto& m) { m.add("A", "1"); m.del("Z"); }, {{"A", "1"}}},
      {"set after del goes last", [](auto& m) { m.set("A", "1"); m.set("B", "2"); m.del("a"); m.set("A", "3"); },
       {{"B", "2"}, {"A", "3"}}},
  };
  for (auto& c : cases) {
    qv::HeaderMap map;
    c.change(map);
    EXPECT_EQ(fieldsOf(map), c.want) << c.what;
  }
  qv::HeaderMap map;
  map.add("Content-Type", "text/plain");
  EXPECT_EQ(map.get("content-type"), "text/plain");
  EXPECT_TRUE(map.has("CONTENT-TYPE"));
  EXPECT_EQ(map.get("Missing"), "");
  EXPECT_FALSE(map.has("Missing"));
}

TEST(HeaderMap, IsReusedAfterClearing) {
  qv::HeaderMap map;
  for (int i = 0; i < 40; ++i) map.add("Field-" + std::to_string(i), std::string(30, 'v'));
  map.clear();
  EXPECT_TRUE(map.fields().empty());
  EXPECT_FALSE(map.has("Field-1"));
  map.set("A", "1");
  EXPECT_EQ(fieldsOf(map), (Fields{{"A", "1"}}));
}

// Guards a value taken from the map itself while the map grows: it must be
// copied before its slot moves.
TEST(HeaderMap, AddsAValueThatPointsIntoItself) {
  qv::HeaderMap map;
  const std::string value(100, 'q');
  map.add("A", value);
  for (char name : std::string("BCDEFGHI")) map.add(std::string(1, name), map.get("A"));
  for (auto& [name, v] : map.fields()) EXPECT_EQ(v, value) << name;
}

}  // namespace
