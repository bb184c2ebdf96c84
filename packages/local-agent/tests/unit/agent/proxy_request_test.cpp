// Decoding the posted request: member matching, types, null, duplicates, and
// reading the body no further than the first value.
#include <gtest/gtest.h>

#include <functional>

#include "agent/proxy_request.hpp"
#include "recording_reply.hpp"

namespace {

struct Case {
  std::string json;
  std::string error;
  std::string url, method, body;
  std::map<std::string, std::string> headers;
};

// Guards the decoding rules: exact names first, then any letter case; later
// members win and "headers" objects merge; null leaves a field alone (and
// clears the headers); any other type is a described mismatch. Text that is
// not one JSON value (blanks may follow) gives its syntax fault alone, in the
// scanner's words, without a read past its end: decoded without the scanner
// first, a cut string once read on past the end.
TEST(ProxyRequest, DecodesTheFourFields) {
  const std::vector<Case> cases = {
      {"null", "", "", "", "", {}},
      {"{}", "", "", "", "", {}},
      {R"({"url":"http://x/","method":"post","headers":{"A":"1"},"body":"b"})", "", "http://x/", "post", "b",
       {{"A", "1"}}},
      {R"({"URL":"u","Method":"m","HEADERS":{"x":"y"},"Body":"b"})", "", "u", "m", "b", {{"x", "y"}}},
      {R"({"Url":"first","url":"second"})", "", "second", "", "", {}},
      {R"({"url":"kept","url":null})", "", "kept", "", "", {}},
      {R"({"headers":{"A":"1","B":"2"},"headers":{"A":"3"}})", "", "", "", "", {{"A", "3"}, {"B", "2"}}},
      {R"({"headers":{"A":"1"},"headers":null})", "", "", "", "", {}},
      {R"({"headers":{"a":"1","A":"2","a":"3"}})", "", "", "", "", {{"A", "2"}, {"a", "3"}}},
      {R"({"headers":{"Empty":null}})", "", "", "", "", {{"Empty", ""}}},
      {R"({"timeout":30,"extra":{"deep":[1,{"x":"}"}]},"url":"u"})", "", "u", "", "", {}},
      {R"({"url":5})", "json: cannot unmarshal number into struct field ProxyRequest.url of type string", "", "", "",
       {}},
      {R"({"method":true,"url":"still read"})",
       "json: cannot unmarshal bool into struct field ProxyRequest.method of type string", "still read", "", "", {}},
      {R"({"body":["x"]})", "json: cannot unmarshal array into struct field ProxyRequest.body of type string", "", "",
       "", {}},
      {R"({"headers":{"A":1}})", "json: cannot unmarshal number into struct field ProxyRequest.headers of type string",
       "", "", "", {}},
      {R"({"headers":"A: 1"})",
       "json: cannot unmarshal string into struct field ProxyRequest.headers of type map[string]string", "", "", "",
       {}},
      {R"([1])", "json: cannot unmarshal array into value of type ProxyRequest", "", "", "", {}},
      {R"("s")", "json: cannot unmarshal string into value of type ProxyRequest", "", "", "", {}},
      {R"({"url":"a\u00e9\ud800"})", "", "a\xc3\xa9\xef\xbf\xbd", "", "", {}},
      {"{\"url\":\"u\"} \r\n\t", "", "u", "", "", {}},
      {R"({"url":"http://x)", "unexpected EOF", "", "", "", {}},
      {"", "EOF", "", "", "", {}},
      {"{", "unexpected EOF", "", "", "", {}},
      {R"({"a)", "unexpected EOF", "", "", "", {}},
      {R"({"url":"a\)", "unexpected EOF", "", "", "", {}},
      {R"({"url":"\u00)", "unexpected EOF", "", "", "", {}},
      {R"({"headers":{"A":"1")", "unexpected EOF", "", "", "", {}},
      {R"({"url":"u","method")", "unexpected EOF", "", "", "", {}},
      {R"({"url":"u",})", "invalid character '}' looking for beginning of object key string", "", "", "", {}},
      {R"({"url":"u" "method":"m"})", "invalid character '\"' after object key:value pair", "", "", "", {}},
      {R"({"url" "u"})", "invalid character '\"' after object key", "", "", "", {}},
      {R"({"url":"\u12"})", "invalid character '\"' in \\u hexadecimal character escape", "", "", "", {}},
      {R"({"url":"\x"})", "invalid character 'x' in string escape code", "", "", "", {}},
      {"{\"url\":\"a\tb\"}", "invalid character '\\t' in string literal", "", "", "", {}},
      {R"({"url":nul})", "invalid character '}' in literal null (expecting 'l')", "", "", "", {}},
      {R"({"url":5,"method":x})", "invalid character 'x' looking for beginning of value", "", "", "", {}},
      {R"({"extra":[1,2}})", "invalid character '}' after array element", "", "", "", {}},
      {R"({"url":"u"} x)", "invalid character 'x' after top-level value", "", "", "", {}},
      {"null null", "invalid character 'n' after top-level value", "", "", "", {}},
      {"[1,", "unexpected EOF", "", "", "", {}},
      {"x", "invalid character 'x' looking for beginning of value", "", "", "", {}},
  };
  for (auto& c : cases) {
    auto decoded = qv::decodeProxyRequest(c.json);
    const qv::ProxyRequest& r = decoded.request;
    EXPECT_EQ(decoded.error, c.error) << c.json;
    EXPECT_EQ(r.URL, c.url) << c.json;
    EXPECT_EQ(r.Method, c.method) << c.json;
    EXPECT_EQ(r.Body, c.body) << c.json;
    EXPECT_EQ(r.Headers, c.headers) << c.json;
  }
}

// A posted text, the error its decoding gives, and what the decoding holds.
struct OptionCase {
  std::string json;
  std::string error;
  std::function<bool(const qv::ProxyOptions&, const qv::ProxyRequest&)> holds;
};

// Guards the opt-in members: matched like the plain four (any letter case,
// the later wins, null leaves them unset), typed like them, and their values
// checked once every member is read, so that a later member may mend an
// earlier one. Without them the options are the plain protocol's.
TEST(ProxyRequest, DecodesAndChecksTheOptions) {
  using qv::ProxyOptions;
  using qv::ProxyRequest;
  const std::vector<OptionCase> cases = {
      {R"({"url":"u","body":"x"})", "",
       [](const ProxyOptions& o, const ProxyRequest& r) {
         return o.bodyEncoding == qv::BodyEncoding::text && o.responseEncoding == qv::ResponseEncoding::text &&
                !o.headerList && o.redirect == qv::RedirectMode::follow && !o.maxRedirects && !o.timeout &&
                !o.maxBodyBytes && r.Body == "x";
       }},
      {R"({"body":"AAEC/w==","bodyEncoding":"base64"})", "",
       [](const ProxyOptions& o, const ProxyRequest& r) {
         return o.bodyEncoding == qv::BodyEncoding::base64 && r.Body == std::string("\0\1\2\xff", 4);
       }},
      {R"({"BODYENCODING":"base64","body":"","bodyEncoding":null})", "",
       [](const ProxyOptions& o, const ProxyRequest& r) { return o.bodyEncoding == qv::BodyEncoding::base64 && r.Body.empty(); }},
      {R"({"responseEncoding":"auto","headerlist":true,"redirect":"manual"})", "",
       [](const ProxyOptions& o, const ProxyRequest&) {
         return o.responseEncoding == qv::ResponseEncoding::automatic && o.headerList &&
                o.redirect == qv::RedirectMode::manual;
       }},
      {R"({"redirect":"sometimes","redirect":"error","responseEncoding":"base64"})", "",
       [](const ProxyOptions& o, const ProxyRequest&) {
         return o.redirect == qv::RedirectMode::error && o.responseEncoding == qv::ResponseEncoding::base64;
       }},
      {R"({"maxRedirects":0,"timeoutMs":600000,"maxBodyBytes":1})", "",
       [](const ProxyOptions& o, const ProxyRequest&) {
         return o.maxRedirects == 0 && o.timeout == std::chrono::milliseconds(600000) && o.maxBodyBytes == 1u;
       }},
      {R"({"maxRedirects":20,"timeoutMs":1,"maxBodyBytes":123456789012345678901234567890})", "",
       [](const ProxyOptions& o, const ProxyRequest&) {
         return o.maxRedirects == 20 && o.timeout == std::chrono::milliseconds(1) && o.maxBodyBytes == UINT64_MAX;
       }},
      {R"({"bodyEncoding":"hex"})", "\"bodyEncoding\" must be \"text\" or \"base64\"", nullptr},
      {R"({"bodyEncoding":""})", "\"bodyEncoding\" must be \"text\" or \"base64\"", nullptr},
      {R"({"responseEncoding":"Base64"})", "\"responseEncoding\" must be \"text\", \"base64\" or \"auto\"", nullptr},
      {R"({"redirect":"sometimes"})", "\"redirect\" must be \"follow\", \"manual\" or \"error\"", nullptr},
      {R"({"maxRedirects":21})", "\"maxRedirects\" must be an integer from 0 to 20", nullptr},
      {R"({"maxRedirects":-1})", "\"maxRedirects\" must be an integer from 0 to 20", nullptr},
      {R"({"timeoutMs":0})", "\"timeoutMs\" must be an integer from 1 to 600000", nullptr},
      {R"({"timeoutMs":1.5})", "\"timeoutMs\" must be an integer from 1 to 600000", nullptr},
      {R"({"timeoutMs":1e3})", "\"timeoutMs\" must be an integer from 1 to 600000", nullptr},
      {R"({"timeoutMs":600001})", "\"timeoutMs\" must be an integer from 1 to 600000", nullptr},
      {R"({"maxBodyBytes":0})", "\"maxBodyBytes\" must be a positive integer", nullptr},
      {R"({"maxBodyBytes":-5})", "\"maxBodyBytes\" must be a positive integer", nullptr},
      {R"({"body":"AAEC/w=","bodyEncoding":"base64"})",
       "\"body\" is not valid base64: illegal base64 data: its length, 7, is not a multiple of 4", nullptr},
      {R"({"body":"AA ECA==","bodyEncoding":"base64"})", "\"body\" is not valid base64: illegal base64 data at input byte 2",
       nullptr},
      {R"({"bodyEncoding":1})", "json: cannot unmarshal number into struct field ProxyRequest.bodyEncoding of type string",
       nullptr},
      {R"({"headerList":"yes"})", "json: cannot unmarshal string into struct field ProxyRequest.headerList of type bool",
       nullptr},
      {R"({"timeoutMs":"5"})", "json: cannot unmarshal string into struct field ProxyRequest.timeoutMs of type int",
       nullptr},
      {R"({"maxBodyBytes":true,"redirect":"sometimes"})",
       "json: cannot unmarshal bool into struct field ProxyRequest.maxBodyBytes of type int", nullptr},
      {R"({"timeoutMs":5,"url":"u")", "unexpected EOF", nullptr},
      // The connection's controls.
      {R"({"tls":{"verify":false},"extra":1,"proxy":"direct","httpVersion":"2","details":true})", "",
       [](const ProxyOptions& o, const ProxyRequest&) {
         return o.tls && !o.tls->verify && o.tls->caPem.empty() &&
                o.tls->certificateType == qv::ClientCertificateType::none && o.proxy && o.proxy->url.empty() &&
                o.httpVersion == qv::HttpVersionChoice::http2 && o.details;
       }},
      // Inside "tls" a member no row names is a fault (the top level passes it over), told
      // after a type mismatch and in the place of "tls" among the rows; a null "tls" drops it.
      {R"({"tls":{"verify":false,"extra":1,"Ca\u0007":2},"resolve":{"bad":"x"}})",
       "\"tls.extra\" is not a member of \"tls\": it takes \"verify\", \"ca\", \"cert\", \"key\", \"pfx\" and "
       "\"passphrase\"",
       nullptr},
      {R"({"tls":{"\u0007x":1},"maxBodyBytes":true})",
       "json: cannot unmarshal bool into struct field ProxyRequest.maxBodyBytes of type int", nullptr},
      {R"({"tls":{"\u0007x":1}})",
       "\"tls.\\ax\" is not a member of \"tls\": it takes \"verify\", \"ca\", \"cert\", \"key\", \"pfx\" and "
       "\"passphrase\"",
       nullptr},
      {R"({"tls":{"extra":1},"tls":null,"tls":{"verify":false}})", "",
       [](const ProxyOptions& o, const ProxyRequest&) { return o.tls && !o.tls->verify; }},
      {R"({"TLS":{"Verify":false},"tls":{"ca":"","cert":null}})", "",
       [](const ProxyOptions& o, const ProxyRequest&) { return o.tls && !o.tls->verify && o.tls->caPem.empty(); }},
      {R"({"tls":{"verify":false},"tls":null,"httpVersion":"1.1","proxy":"socks5h://u:p@h:1"})", "",
       [](const ProxyOptions& o, const ProxyRequest&) {
         return !o.tls && o.httpVersion == qv::HttpVersionChoice::http1 && o.proxy &&
                o.proxy->url == "socks5h://u:p@h:1" && o.proxy->shown == "socks5h://u:***@h:1" && !o.details;
       }},
      {R"({"stream":true,"IdleTimeoutMs":3600000})", "",
       [](const ProxyOptions& o, const ProxyRequest&) {
         return o.stream && o.idleTimeout == std::chrono::milliseconds(3600000);
       }},
      {R"({"idleTimeoutMs":0})", "\"idleTimeoutMs\" must be an integer from 1 to 3600000", nullptr},
      {R"({"stream":"yes"})", "json: cannot unmarshal string into struct field ProxyRequest.stream of type bool", nullptr},
      {R"({"httpVersion":"3"})", "\"httpVersion\" must be \"auto\", \"1.1\" or \"2\"", nullptr},
      {R"({"httpVersion":2})",
       "json: cannot unmarshal number into struct field ProxyRequest.httpVersion of type string", nullptr},
      {R"({"details":"yes"})", "json: cannot unmarshal string into struct field ProxyRequest.details of type bool",
       nullptr},
      {R"({"tls":"insecure"})", "json: cannot unmarshal string into struct field ProxyRequest.tls of type TLSOptions",
       nullptr},
      {R"({"tls":{"verify":1}})",
       "json: cannot unmarshal number into struct field ProxyRequest.tls.verify of type bool", nullptr},
      {R"({"tls":{"ca":["x"]}})", "json: cannot unmarshal array into struct field ProxyRequest.tls.ca of type string",
       nullptr},
      {R"({"proxy":"ftp://h:21"})",
       "\"proxy\" must be \"direct\" or a proxy URL: its scheme must be http, https, socks5 or socks5h", nullptr},
      {R"({"tls":{"ca":"nope"}})", "\"tls.ca\" holds no PEM certificate (-----BEGIN CERTIFICATE-----)", nullptr},
      {R"({"tls":{"cert":"x"}})", "\"tls.cert\" needs its \"tls.key\"", nullptr},
      {R"({"tls":{"key":"x"}})", "\"tls.key\" needs its \"tls.cert\"", nullptr},
      {R"({"tls":{"pfx":"AAAA","cert":"x","key":"y"}})", "\"tls.pfx\" cannot come with \"tls.cert\" or \"tls.key\"",
       nullptr},
      {R"({"tls":{"passphrase":"x"}})", "\"tls.passphrase\" is for \"tls.key\" or \"tls.pfx\"", nullptr},
      {R"({"tls":{"pfx":"AA="}})",
       "\"tls.pfx\" is not valid base64: illegal base64 data: its length, 3, is not a multiple of 4", nullptr},
      {R"({"tls":{"pfx":"AAAA"}})", "\"tls.pfx\" is not a PKCS#12 file", nullptr},
      // The page's own name lookups: hosts in any case (IPv6 in brackets),
      // addresses in their usual form; later objects add up, a later key
      // replaces an earlier one, null clears them all.
      {R"({"resolve":{"Made.Up:8080":"127.0.0.1","[::1]:443":"[0:0::2]"}})", "",
       [](const ProxyOptions& o, const ProxyRequest&) {
         return o.resolve == std::vector<qv::AddressOverride>{{"made.up", 8080, "127.0.0.1"}, {"::1", 443, "::2"}};
       }},
      {R"({"resolve":{"a:1":"127.0.0.1"},"Resolve":{"A:1":"127.0.0.2","b:2":"::1"}})", "",
       [](const ProxyOptions& o, const ProxyRequest&) {
         return o.resolve == std::vector<qv::AddressOverride>{{"a", 1, "127.0.0.2"}, {"b", 2, "::1"}};
       }},
      {R"({"resolve":{"a:1":"127.0.0.1"},"resolve":null})", "",
       [](const ProxyOptions& o, const ProxyRequest&) { return o.resolve.empty(); }},
      {R"({"resolve":{"made.up":"127.0.0.1"}})",
       "\"resolve\" must be an object from \"host:port\" to an IP address: \"made.up\" is not \"host:port\" with a "
       "port from 1 to 65535",
       nullptr},
      {R"({"resolve":{"a:0":"127.0.0.1"}})",
       "\"resolve\" must be an object from \"host:port\" to an IP address: \"a:0\" is not \"host:port\" with a port "
       "from 1 to 65535",
       nullptr},
      {R"({"resolve":{"a:65536":"127.0.0.1"}})",
       "\"resolve\" must be an object from \"host:port\" to an IP address: \"a:65536\" is not \"host:port\" with a "
       "port from 1 to 65535",
       nullptr},
      {R"({"resolve":{":80":"127.0.0.1"}})",
       "\"resolve\" must be an object from \"host:port\" to an IP address: \":80\" is not \"host:port\" with a port "
       "from 1 to 65535",
       nullptr},
      {R"({"resolve":{"a b:80":"127.0.0.1"}})",
       "\"resolve\" must be an object from \"host:port\" to an IP address: \"a b:80\" is not \"host:port\" with a "
       "port from 1 to 65535",
       nullptr},
      {R"({"resolve":{"[nope]:80":"127.0.0.1"}})",
       "\"resolve\" must be an object from \"host:port\" to an IP address: \"[nope]:80\" is not \"host:port\" with "
       "a port from 1 to 65535",
       nullptr},
      {R"({"resolve":{"a:80":"localhost"}})",
       "\"resolve\" must be an object from \"host:port\" to an IP address: \"localhost\" is not an IPv4 or IPv6 "
       "address",
       nullptr},
      {R"({"resolve":{"a:80":"127.0.0.1:80"}})",
       "\"resolve\" must be an object from \"host:port\" to an IP address: \"127.0.0.1:80\" is not an IPv4 or IPv6 "
       "address",
       nullptr},
      {R"({"resolve":{"a:80":null}})",
       "\"resolve\" must be an object from \"host:port\" to an IP address: \"\" is not an IPv4 or IPv6 address",
       nullptr},
      // A later object adds to an earlier bad one and so does not mend it.
      {R"({"resolve":{"bad":"127.0.0.1"},"resolve":{"a:1":"127.0.0.1"}})",
       "\"resolve\" must be an object from \"host:port\" to an IP address: \"bad\" is not \"host:port\" with a port "
       "from 1 to 65535",
       nullptr},
      {R"({"resolve":["a:1"]})",
       "json: cannot unmarshal array into struct field ProxyRequest.resolve of type map[string]string", nullptr},
      {R"({"resolve":{"a:1":1}})", "json: cannot unmarshal number into struct field ProxyRequest.resolve of type string",
       nullptr},
      // A type mismatch is told before a bad value, and bad values in the
      // rows' order, whatever their order in the text.
      {R"({"timeoutMs":0,"url":5})", "json: cannot unmarshal number into struct field ProxyRequest.url of type string",
       nullptr},
      {R"({"timeoutMs":0,"bodyEncoding":"hex"})", "\"bodyEncoding\" must be \"text\" or \"base64\"", nullptr},
      {R"({"timeoutMs":0,"timeoutMs":5})", "",
       [](const ProxyOptions& o, const ProxyRequest&) { return o.timeout == std::chrono::milliseconds(5); }},
      {R"({"timeoutMs":5,"timeoutMs":null})", "",
       [](const ProxyOptions& o, const ProxyRequest&) { return o.timeout == std::chrono::milliseconds(5); }},
  };
  for (auto& c : cases) {
    auto decoded = qv::decodeProxyRequest(c.json);
    EXPECT_EQ(decoded.error, c.error) << c.json;
    if (c.holds) {
      EXPECT_TRUE(c.holds(decoded.options, decoded.request)) << c.json;
    }
  }
}

// A WebSocket's open reads the proxy's members and two of its own, which the
// proxy passes over as any member it has no use for.
TEST(ProxyRequest, AWebSocketsOpenReadsItsOwnMembers) {
  using qv::ProxyOptions;
  using qv::ProxyRequest;
  const std::vector<OptionCase> cases = {
      // A later list of subprotocols replaces an earlier one, a later good
      // one mends a bad one, null clears it.
      {R"({"protocols":["chat","v2.chat"],"maxMessageBytes":268435456})", "",
       [](const ProxyOptions& o, const ProxyRequest&) {
         return o.protocols == std::vector<std::string>{"chat", "v2.chat"} && o.maxMessageBytes == 268435456u;
       }},
      {R"({"protocols":["a"],"PROTOCOLS":["b","c"]})", "",
       [](const ProxyOptions& o, const ProxyRequest&) { return o.protocols == std::vector<std::string>{"b", "c"}; }},
      {R"({"protocols":["a b"],"protocols":[]})", "",
       [](const ProxyOptions& o, const ProxyRequest&) { return o.protocols.empty(); }},
      {R"({"protocols":["a"],"protocols":null})", "",
       [](const ProxyOptions& o, const ProxyRequest&) { return o.protocols.empty() && !o.maxMessageBytes; }},
      {R"({"protocols":["a","b"],"protocols":["a b"]})", "\"protocols\" must be a list of tokens: \"a b\" is not one",
       nullptr},
      {R"({"protocols":["x",{"y":1}]})",
       "json: cannot unmarshal object into struct field ProxyRequest.protocols of type string", nullptr},
      {R"({"maxMessageBytes":1.5})", "\"maxMessageBytes\" must be an integer from 1 to 268435456", nullptr},
  };
  for (auto& c : cases) {
    auto decoded = qv::decodeProxyRequest(c.json, qv::PostedMembers::webSocketOpen);
    EXPECT_EQ(decoded.error, c.error) << c.json;
    if (c.holds) {
      EXPECT_TRUE(c.holds(decoded.options, decoded.request)) << c.json;
    }
    auto proxied = qv::decodeProxyRequest(c.json);
    EXPECT_EQ(proxied.error, "") << c.json;
    EXPECT_TRUE(proxied.options.protocols.empty() && !proxied.options.maxMessageBytes) << c.json;
  }
}

// Guards the decoding over the text itself, which a large upload takes: it
// gives exactly what the copying decoding gives, escapes, surrogates, bytes
// that are not UTF-8 (which do not fit over themselves), a later body and a
// base64 body included.
TEST(ProxyRequest, DecodingInPlaceGivesWhatCopyingGives) {
  const std::vector<std::string> texts = {
      R"({"url":"u","body":"plain text"})",
      R"({"body":"a\"b\\c\/d\n\t\u00e9\ud83d\ude00\ud800x","method":"POST"})",
      "{\"body\":\"caf\xc3\xa9 \xff\xfe end\",\"url\":\"u\"}",
      R"({"body":"first","Body":"second, longer than the first"})",
      R"({"body":"AAEC/w==","bodyEncoding":"base64","url":"u"})",
      R"({"body":"AAEC/w=","bodyEncoding":"base64"})",
      R"({"body":"","url":"x"})",
      R"({"body":5})",
      R"({"url":5,"body":"read though the url is wrong"})",
      R"({"url":"no body"})",
  };
  for (auto& text : texts) {
    auto copied = qv::decodeProxyRequest(text);
    auto inPlace = qv::decodeScannedProxyRequest(text);
    EXPECT_EQ(inPlace.error, copied.error) << text;
    EXPECT_EQ(inPlace.request.Body, copied.request.Body) << text;
    EXPECT_EQ(inPlace.request.URL, copied.request.URL) << text;
    EXPECT_EQ(inPlace.request.Method, copied.request.Method) << text;
    EXPECT_TRUE(inPlace.options == copied.options) << text;
  }
}

// A body that hands out fixed pieces and fails the test when read past them.
class PiecewiseBody final : public qv::BodyReader {
 public:
  explicit PiecewiseBody(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  boost::asio::awaitable<std::size_t> read(std::span<char> out, qv::error_code& ec) override {
    ec = {};
    if (next_ == pieces_.size()) co_return 0;
    const std::string& piece = pieces_[next_++];
    EXPECT_LE(piece.size(), out.size());
    std::copy(piece.begin(), piece.end(), out.begin());
    co_return piece.size();
  }
  std::size_t readCount() const { return next_; }

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
};

std::string readWith(PiecewiseBody& body, qv::ProxyRequest& out, qv::Request request = {}) {
  request.body = &body;
  std::string error = "not run";
  boost::asio::io_context ioc;
  boost::asio::co_spawn(ioc, [&]() -> boost::asio::awaitable<void> {
    auto read = co_await qv::readProxyRequest(request, 1u << 20);
    out = std::move(read.request);
    error = std::move(read.error);
  }, boost::asio::detached);
  ioc.run();
  return error;
}

// Guards the bound on what a page posts: a stated length past it is refused
// before a byte is read, and a body without one as soon as it grows past it.
TEST(ProxyRequest, RefusesABodyPastTheBound) {
  qv::ProxyRequest r;
  PiecewiseBody stated({"{\"url\":\"u\"}"});
  qv::Request claims;
  const std::string pastTheBound = std::to_string((1u << 20) + 1);  // the request's fields are views
  claims.headers = {{"Content-Length", pastTheBound}};
  EXPECT_EQ(readWith(stated, r, claims), "the request body exceeds the bound of 1048576 bytes");
  EXPECT_EQ(stated.readCount(), 0u);

  PiecewiseBody huge({"{\"url\":\"u\"}"});
  qv::Request overflows;
  overflows.headers = {{"Content-Length", "99999999999999999999999"}};
  EXPECT_EQ(readWith(huge, r, overflows), "the request body exceeds the bound of 1048576 bytes");

  std::vector<std::string> pieces = {"{\"body\":\""};
  for (int i = 0; i < 65; ++i) pieces.push_back(std::string(16384, 'x'));
  pieces.push_back("\"}");
  PiecewiseBody growing(pieces);
  EXPECT_EQ(readWith(growing, r), "the request body exceeds the bound of 1048576 bytes");
  EXPECT_EQ(growing.readCount(), 65u) << "read on past the bound";

  // Exactly at the bound is taken.
  std::string whole = "{\"body\":\"" + std::string((1u << 20) - 12, 'y') + "\"}";
  std::vector<std::string> cut;
  for (std::size_t at = 0; at < whole.size(); at += 16384) cut.push_back(whole.substr(at, 16384));
  PiecewiseBody atTheBound(cut);
  EXPECT_EQ(readWith(atTheBound, r), "");
  EXPECT_EQ(r.Body.size(), (1u << 20) - 12);
}

TEST(ProxyRequest, ReadsTheBodyOnlyToTheEndOfTheFirstValue) {
  PiecewiseBody body({"{\"url\":", "\"http://x/\"}", " and then anything ", "at all"});
  qv::ProxyRequest r;
  EXPECT_EQ(readWith(body, r), "");
  EXPECT_EQ(r.URL, "http://x/");
  EXPECT_EQ(body.readCount(), 2u);

  PiecewiseBody empty({});
  EXPECT_EQ(readWith(empty, r), "EOF");
  PiecewiseBody cut({"{\"url\":", "\"http"});
  EXPECT_EQ(readWith(cut, r), "unexpected EOF");
  PiecewiseBody bad({"{\"url\" 1}"});
  EXPECT_EQ(readWith(bad, r), "invalid character '1' after object key");
}

}  // namespace
