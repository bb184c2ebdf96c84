// Parsing typed target URLs and resolving redirect targets.
#include <gtest/gtest.h>

#include "platform/http/client/target_url.hpp"
#include "result_text.hpp"

namespace {

// Guards what fails to parse (control bytes, bad escapes, a blank in the
// host, a port that is no number) and what is merely encoded for the wire.
TEST(TargetUrl, ParsesWhatARequestBoxHolds) {
  struct Case {
    std::string text, error, wire, scheme;
  };
  const std::vector<Case> cases = {
      {"http://example.com/a/b?x=1#frag", "", "http://example.com/a/b?x=1", "http"},
      {"HTTPS://Example.com:8443", "", "https://Example.com:8443/", "https"},
      {"http://127.0.0.1:9/a b?q=c d", "", "http://127.0.0.1:9/a%20b?q=c%20d", "http"},
      {"http://h/\"<>\\^`{|}", "", "http://h/%22%3C%3E%5C%5E%60%7B%7C%7D", "http"},
      {"http://h/caf\xc3\xa9", "", "http://h/caf%C3%A9", "http"},
      {"http://h/?q=100%", "", "http://h/?q=100%25", "http"},
      {"http://[::1]:8080/x", "", "http://[::1]:8080/x", "http"},
      {"http://user:secret@h/p", "", "http://h/p", "http"},
      {"", "", "://", ""},
      {"example.com/path", "", "://example.com/path", ""},
      {"ftp://h/x", "", "ftp://h/x", "ftp"},
      {"http://a b/", "parse \"http://a b/\": invalid character \" \" in host name", "", ""},
      {"http://h:abc/", "parse \"http://h:abc/\": invalid port \":abc\" after host", "", ""},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\"", "", ""},
      {"http://h/\x01", "parse \"http://h/\\x01\": invalid control character in URL", "", ""},
      {"http://h/\x7f", "parse \"http://h/\\x7f\": invalid control character in URL", "", ""},
      {":foo", "parse \":foo\": missing protocol scheme", "", ""},
      {"http://[::1/", "parse \"http://[::1/\": missing ']' in host", "", ""},
      {"http://[fe80::1%25eth0]:1/",
       "parse \"http://[fe80::1%25eth0]:1/\": IPv6 zone identifier in host \"[fe80::1%25eth0]\" is not supported", "",
       ""},
  };
  for (auto& c : cases) {
    auto t = qv::parseTargetUrl(c.text);
    EXPECT_EQ(qvtest::failureText(t), c.error) << c.text;
    if (c.error.empty()) {
      ASSERT_TRUE(t) << c.text;
      if (!c.scheme.empty()) {
        EXPECT_EQ(t->wire, c.wire) << c.text;
      }
      EXPECT_EQ(t->scheme, c.scheme) << c.text;
    }
  }
  auto withPassword = qv::parseTargetUrl("http://user:secret@h/p");
  ASSERT_TRUE(withPassword);
  EXPECT_EQ(withPassword->user, "user");
  EXPECT_EQ(withPassword->password, "secret");
  EXPECT_EQ(withPassword->shown, "http://user:***@h/p");
  EXPECT_EQ(withPassword->host, "h");
}

TEST(TargetUrl, ResolvesLocationsAgainstTheCurrentUrl) {
  auto base = qv::parseTargetUrl("http://a.example/dir/page?x=1");
  ASSERT_TRUE(base);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/top", "http://a.example/top"},
      {"next", "http://a.example/dir/next"},
      {"../up?y=2", "http://a.example/up?y=2"},
      {"?only=query", "http://a.example/dir/page?only=query"},
      {"//b.example/x", "http://b.example/x"},
      {"https://c.example:444/", "https://c.example:444/"},
      {"/with space", "http://a.example/with%20space"},
  };
  for (auto& [location, want] : cases) {
    auto r = qv::resolveLocation(*base, location);
    ASSERT_TRUE(r) << location << ": " << qvtest::failureText(r);
    EXPECT_EQ(r->wire, want) << location;
  }
  auto bad = qv::resolveLocation(*base, "http://bad host/");
  EXPECT_FALSE(bad);
  EXPECT_EQ(qvtest::failureText(bad),
            "failed to parse Location header \"http://bad host/\": parse \"http://bad host/\": invalid character \" \" "
            "in host name");
}

}  // namespace
