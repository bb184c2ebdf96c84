// Tokens, methods and header names as outgoing requests use them.
#include <gtest/gtest.h>

#include "platform/http/http_tokens.hpp"

namespace {

TEST(HttpTokens, MethodsAreUpperCasedThenChecked) {
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"get", "GET", true},
      {"Get", "GET", true},
      {"patch", "PATCH", true},
      {"m-search", "M-SEARCH", true},
      {"GE T", "GE T", false},
      {"", "", false},
      {"G\tET", "G\tET", false},
      {"g\xc4\xb1t", "GIT", true},           // dotless i has an ASCII capital
      {"\xc3\xa9t", "\xc3\xa9T", false},     // é does not, and is no token
      {"GET\r\n", "GET\r\n", false},
  };
  for (auto& [method, upper, token] : cases) {
    EXPECT_EQ(qv::upperMethod(method), upper) << method;
    EXPECT_EQ(qv::isHttpToken(qv::upperMethod(method)), token) << method;
  }
}

TEST(HttpTokens, HeaderNamesTakeTheCanonicalForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x-api-key", "X-Api-Key"}, {"X-API-KEY", "X-Api-Key"}, {"content-type", "Content-Type"},
      {"www-authenticate", "Www-Authenticate"}, {"a--b", "A--B"}, {"1st-x", "1st-X"},
      {"bad name", "bad name"}, {"", ""}, {"x_y-z", "X_y-Z"},
  };
  for (auto& [in, want] : cases) EXPECT_EQ(qv::canonicalHeaderName(in), want) << in;
}

}  // namespace
