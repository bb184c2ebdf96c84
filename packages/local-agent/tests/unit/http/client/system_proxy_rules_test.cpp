// Reading the system's proxy list and bypass list.
#include <gtest/gtest.h>

#include "platform/http/client/system_proxy_rules.hpp"

namespace {

// The scheme's own entry first, then one for every scheme, then SOCKS;
// entries apart by ";" or blanks, with or without a scheme of their own.
TEST(SystemProxyRules, PicksTheProxyForTheScheme) {
  struct Case {
    std::string list, scheme, proxy;
  };
  const std::vector<Case> cases = {
      {"", "http", ""},
      {"proxy:8080", "http", "http://proxy:8080"},
      {"proxy:8080", "https", "http://proxy:8080"},
      {"http=a:1;https=b:2", "http", "http://a:1"},
      {"http=a:1;https=b:2", "https", "http://b:2"},
      {"HTTP=a:1 https=b:2", "https", "http://b:2"},
      {"http=a:1", "https", ""},
      {"ftp=f:21;every:3128", "https", "http://every:3128"},
      {"https=;every:3128", "https", "http://every:3128"},
      {"socks=s:1080", "https", "socks4://s:1080"},
      {"socks=s:1080;https=b:2", "https", "http://b:2"},
      {"https=https://secure:443", "https", "https://secure:443"},
      {"http://plain:80", "https", "http://plain:80"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qv::systemProxyForScheme(c.list, c.scheme), c.proxy) << c.list << " for " << c.scheme;
}

// "<local>", wildcards, addresses, schemes and ports, without regard to case.
TEST(SystemProxyRules, BypassesWhatTheListNames) {
  struct Case {
    std::string bypass, scheme, host, port;
    bool bypassed;
  };
  const std::vector<Case> cases = {
      {"", "http", "intranet", "", false},
      {"<local>", "http", "intranet", "", true},
      {"<LOCAL>", "http", "intranet", "", true},
      {"<local>", "http", "example.com", "", false},
      {"<local>", "http", "::1", "", false},
      {"*.corp.example", "https", "api.corp.example", "", true},
      {"*.corp.example", "https", "corp.example", "", false},
      {"*.corp.example", "https", "API.CORP.EXAMPLE", "", true},
      {"corp.example", "https", "api.corp.example", "", false},
      {"a.test;b.test", "http", "b.test", "", true},
      {"a.test b.test", "http", "b.test", "", true},
      {"10.*", "http", "10.1.2.3", "", true},
      {"10.*", "http", "110.1.2.3", "", false},
      {"*example*", "http", "my-example-host", "", true},
      {"https://only.test", "https", "only.test", "", true},
      {"https://only.test", "http", "only.test", "", false},
      {"port.test:8080", "http", "port.test", "8080", true},
      {"port.test:8080", "http", "port.test", "", false},
      {"port.test:443", "https", "port.test", "", true},
      {"[fd00::1]", "http", "fd00::1", "", true},
      {"[fd00::1]:81", "http", "fd00::1", "80", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qv::systemBypassNames(c.bypass, c.scheme, c.host, c.port), c.bypassed)
        << c.bypass << " for " << c.scheme << "://" << c.host << ":" << c.port;
}

}  // namespace
