// What each hop of the proxy's exchange sends: the fields by the redirect
// policy, the agent's own fields, and the exchange's rules as they are.
#include <gtest/gtest.h>

#include "agent/build_info.hpp"
#include "agent/proxy_exchange.hpp"

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

qv::TargetUrl parsed(const std::string& text) {
  auto url = qv::parseTargetUrl(text);
  EXPECT_TRUE(url) << text;
  return url ? *url : qv::TargetUrl{};
}

const std::string kAgent = "quorvik-agent/" + std::string(qv::kAgentVersion);

// Guards the fields of a hop: the agent's User-Agent unless the page gave
// one (empty included), never the framing fields, credentials only while
// the policy keeps them, body fields gone after a 303-like redirect, Basic
// credentials from the URL unless an Authorization was given, the Referer,
// and gzip asked for unless the page chose an encoding or a range or the
// method is HEAD.
TEST(HopRequest, SendsTheFieldsThePolicyLets) {
  struct Case {
    std::string note, method, url;
    std::map<std::string, std::string> entries;
    bool redirected;  // to another host, by a 303-like redirect
    Fields sent;
    bool gzip;
  };
  const qv::HopPolicy afterRedirect{false, true, "http://first.test/"};
  const std::vector<Case> cases = {
      {"plain", "GET", "http://127.0.0.1:8080/x", {}, false, {{"User-Agent", kAgent}}, true},
      {"the page's User-Agent, even empty", "GET", "http://127.0.0.1/",
       {{"User-Agent", ""}, {"Accept", "*/*"}}, false, {{"User-Agent", ""}, {"Accept", "*/*"}}, true},
      {"framing fields never", "POST", "http://127.0.0.1/",
       {{"Host", "h"}, {"Content-Length", "9"}, {"Transfer-Encoding", "chunked"}, {"Trailer", "x"}, {"X-A", "1"}},
       false, {{"User-Agent", kAgent}, {"X-A", "1"}}, true},
      {"the page's encoding and range", "GET", "http://127.0.0.1/",
       {{"Accept-Encoding", "br"}, {"Range", "bytes=0-1"}}, false,
       {{"User-Agent", kAgent}, {"Accept-Encoding", "br"}, {"Range", "bytes=0-1"}}, false},
      {"an empty encoding still asks gzip", "GET", "http://127.0.0.1/", {{"Accept-Encoding", ""}}, false,
       {{"User-Agent", kAgent}, {"Accept-Encoding", ""}}, true},
      {"HEAD asks no gzip", "HEAD", "http://127.0.0.1/", {}, false, {{"User-Agent", kAgent}}, false},
      {"credentials from the URL", "GET", "http://bob:s%20cret@127.0.0.1/", {}, false,
       {{"User-Agent", kAgent}, {"Authorization", "Basic Ym9iOnMgY3JldA=="}}, true},
      {"the page's Authorization wins", "GET", "http://bob:x@127.0.0.1/", {{"Authorization", "Bearer t"}}, false,
       {{"User-Agent", kAgent}, {"Authorization", "Bearer t"}}, true},
      {"after a redirect to another host", "GET", "http://second.test/",
       {{"Authorization", "Bearer t"}, {"Cookie", "a=1"}, {"Content-Type", "text/plain"}, {"X-A", "1"}}, true,
       {{"User-Agent", kAgent}, {"X-A", "1"}, {"Referer", "http://first.test/"}}, true},
      {"the page's Referer wins", "GET", "http://second.test/", {{"Referer", "mine"}}, true,
       {{"User-Agent", kAgent}, {"Referer", "mine"}}, true},
  };
  qv::ExchangeRules rules;
  for (auto& c : cases) {
    const qv::HopPolicy policy = c.redirected ? afterRedirect : qv::HopPolicy{};
    auto request = qv::hopRequest(c.method, parsed(c.url), c.entries, nullptr, policy, rules, "");
    EXPECT_EQ(request.headers, c.sent) << c.note;
    EXPECT_EQ(request.askGzip, c.gzip) << c.note;
    EXPECT_EQ(request.method, c.method) << c.note;
  }
}

// Guards the one step in which the exchange's rules reach a hop, and the
// page's address matched again for each hop's host (any case) and port (the
// scheme's own when none is written).
TEST(HopRequest, CarriesTheRulesAndThePagesAddressForTheHost) {
  qv::ExchangeRules rules;
  rules.deadline = std::chrono::steady_clock::time_point(std::chrono::seconds(42));
  rules.bodyBound = 7;
  rules.httpVersion = qv::HttpVersionChoice::http1;
  rules.wantDetails = true;
  rules.idleLimit = std::chrono::milliseconds(5);
  rules.tls = std::make_shared<const qv::TlsSettings>();
  rules.resolve = {{"made.up", 443, "127.0.0.2"}, {"made.up", 8080, "::1"}, {"::1", 80, "127.0.0.3"}};
  auto body = std::make_shared<const std::string>("b");
  auto request = qv::hopRequest("PUT", parsed("https://Made.Up/p?q"), {}, body, {}, rules, "socks5://127.0.0.1:1");
  EXPECT_EQ(request.deadline, rules.deadline);
  EXPECT_EQ(request.bodyBound, 7u);
  EXPECT_EQ(request.httpVersion, qv::HttpVersionChoice::http1);
  EXPECT_TRUE(request.wantDetails);
  EXPECT_EQ(request.idleLimit, std::chrono::milliseconds(5));
  EXPECT_EQ(request.tls, rules.tls);
  EXPECT_EQ(request.body, body);
  EXPECT_EQ(request.url, "https://Made.Up/p?q");
  EXPECT_EQ(request.proxy, "socks5://127.0.0.1:1");

  const std::vector<std::pair<std::string, std::string>> addresses = {
      {"https://made.up/", "127.0.0.2"},   {"https://made.up:443/", "127.0.0.2"}, {"http://made.up/", ""},
      {"http://MADE.UP:8080/", "::1"},     {"http://[::1]/", "127.0.0.3"},       {"http://made.up:99999/", ""},
      {"https://other.made.up/", ""},
  };
  for (auto& [url, address] : addresses)
    EXPECT_EQ(qv::hopRequest("GET", parsed(url), {}, nullptr, {}, rules, "").connectAddress, address) << url;
}

}  // namespace
