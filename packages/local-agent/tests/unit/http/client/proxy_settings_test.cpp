// Choosing the proxy for a target from the proxy variables.
#include <gtest/gtest.h>

#include "platform/http/client/proxy_settings.hpp"

namespace {

// Guards the choice by scheme, the loopback rule, and each NO_PROXY form:
// "*", domains with and without a leading dot or "*.", ports, addresses and
// ranges, all compared without regard to case.
TEST(ProxySettings, ChoosesByTargetAndNoProxy) {
  struct Case {
    std::string noProxy, scheme, host, port;
    bool proxied;
  };
  const std::vector<Case> cases = {
      {"", "http", "example.com", "", true},
      {"", "https", "example.com", "", true},
      {"", "ftp", "example.com", "", false},
      {"", "http", "localhost", "8080", false},
      {"", "http", "LOCALHOST", "", false},
      {"", "http", "127.0.0.1", "", false},
      {"", "http", "127.9.9.9", "", false},
      {"", "http", "[::1]", "", false},
      {"*", "http", "example.com", "", false},
      {"example.com", "http", "example.com", "", false},
      {"example.com", "http", "www.example.com", "", false},
      {"example.com", "http", "notexample.com", "", true},
      {".example.com", "http", "example.com", "", true},
      {".example.com", "http", "a.example.com", "", false},
      {"*.example.com", "http", "a.example.com", "", false},
      {" Example.COM ", "http", "www.example.com", "", false},
      {"example.com:8080", "http", "example.com", "8080", false},
      {"example.com:8080", "http", "example.com", "", true},
      {"other.org,example.com", "http", "example.com", "", false},
      {"10.0.0.1", "http", "10.0.0.1", "", false},
      {"10.0.0.1", "http", "10.0.0.2", "", true},
      {"10.0.0.0/8", "http", "10.1.2.3", "", false},
      {"10.0.0.0/8", "http", "11.1.2.3", "", true},
      {"fd00::/8", "http", "[fd12::1]", "", false},
      {"example.com", "http", "example.com.", "", true},
  };
  for (auto& c : cases) {
    qv::ProxySettings s{"http://proxy:3128", "http://secure-proxy:3128", c.noProxy};
    std::string got = s.proxyFor(c.scheme, c.host, c.port);
    std::string want = !c.proxied ? "" : c.scheme == "https" ? "http://secure-proxy:3128" : "http://proxy:3128";
    EXPECT_EQ(got, want) << c.noProxy << " / " << c.scheme << "://" << c.host << ":" << c.port;
  }
}

// Windows has one variable for both spellings; the rule is POSIX's alone.
#if !defined(_WIN32)
TEST(ProxySettings, UpperCaseVariablesWin) {
  ::setenv("HTTP_PROXY", "http://upper:1", 1);
  ::setenv("http_proxy", "http://lower:1", 1);
  ::unsetenv("HTTPS_PROXY");
  ::setenv("https_proxy", "http://lower:2", 1);
  ::setenv("NO_PROXY", "", 1);
  ::setenv("no_proxy", "skip.me", 1);
  auto s = qv::ProxySettings::fromEnvironment();
  EXPECT_EQ(s.httpProxy, "http://upper:1");
  EXPECT_EQ(s.httpsProxy, "http://lower:2");
  EXPECT_EQ(s.noProxy, "skip.me");
  for (const char* v : {"HTTP_PROXY", "http_proxy", "https_proxy", "NO_PROXY", "no_proxy"}) ::unsetenv(v);
}
#endif

}  // namespace

namespace {

// Guards the proxy a page names: the four schemes in any case, credentials
// kept for libcurl and hidden in what errors show, and everything that
// would not name a proxy refused with its reason.
TEST(ProxySettings, PageProxyUrls) {
  const std::string kControl = "its user name and password cannot hold a control character (%00 to %1F)";
  struct Case {
    std::string text, url, shown, error;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:3128", "http://127.0.0.1:3128", "http://127.0.0.1:3128", ""},
      {"HTTPS://proxy.example/", "HTTPS://proxy.example/", "HTTPS://proxy.example/", ""},
      {"socks5://u:p%40ss@[::1]:1080", "socks5://u:p%40ss@[::1]:1080", "socks5://u:***@[::1]:1080", ""},
      {"socks5h://bob@host:1", "socks5h://bob@host:1", "socks5h://bob@host:1", ""},
      // A byte libcurl would drop the proxy for, in either part; the bytes
      // beside that class pass.
      {"http://bob:a%7Fb%20c@host:1", "http://bob:a%7Fb%20c@host:1", "http://bob:***@host:1", ""},
      {"http://bob:a%00b@host:1", "", "", kControl},
      {"http://bob:a%0Ab@host:1", "", "", kControl},
      {"socks5://b%0Dob:p@host:1", "", "", kControl},
      {"socks5h://b%09ob@host:1", "", "", kControl},
      {"https://bob:%1f@host:1", "", "", kControl},
      {"ftp://host:21", "", "", "its scheme must be http, https, socks5 or socks5h"},
      {"socks4://host:1080", "", "", "its scheme must be http, https, socks5 or socks5h"},
      {"http://host:1080/path", "", "", "it must name the proxy alone, with no path, query or fragment"},
      {"http://host:1080?q", "", "", "it must name the proxy alone, with no path, query or fragment"},
      {"http://host:0", "", "", "its port must be from 1 to 65535"},
      {"http://host:99999", "", "", "its port must be from 1 to 65535"},
      {"http://:8080", "", "", "it has no host"},
      {"host:8080", "", "", "its scheme must be http, https, socks5 or socks5h"},
      {"not a url", "", "", "it does not parse as a URL"},
      {"", "", "", "it does not parse as a URL"},
  };
  for (auto& c : cases) {
    auto parsed = qv::parseProxyUrl(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error();
      EXPECT_EQ(parsed->url, c.url) << c.text;
      EXPECT_EQ(parsed->shown, c.shown) << c.text;
    } else {
      ASSERT_FALSE(parsed.ok()) << c.text;
      EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
  }
}

}  // namespace
