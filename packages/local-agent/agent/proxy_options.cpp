// The opt-in members of a posted request: their values checked and turned
// into what the exchange and the reply use.
#include "agent/proxy_options.hpp"

#include <charconv>
#include <initializer_list>
#include <utility>

#include "agent/proxy_request.hpp"
#include "platform/base/base64.hpp"
#include "platform/tls/tls_material.hpp"

namespace qv {

namespace {

template <class Value>
using Choices = std::initializer_list<std::pair<std::string_view, Value>>;

// "text", "base64" or "auto" as the error lists them.
template <class Value>
std::string listed(Choices<Value> choices) {
  std::string text;
  std::size_t i = 0;
  for (auto& [name, value] : choices) {
    if (i > 0) text += i + 1 == choices.size() ? " or " : ", ";
    text.push_back('"');
    text.append(name);
    text.push_back('"');
    ++i;
  }
  return text;
}

template <class Value>
bool choose(const std::optional<std::string>& posted, Choices<Value> choices, Value& out) {
  if (!posted) return true;
  for (auto& [name, value] : choices)
    if (*posted == name) {
      out = value;
      return true;
    }
  return false;
}

// A JSON number that is a plain integer (no fraction, no exponent) within
// [low, high].
bool integerIn(std::string_view number, std::int64_t low, std::int64_t high, std::int64_t& out) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size() || value < low || value > high) return false;
  out = value;
  return true;
}

std::string mustBe(std::string_view member, std::string_view what) {
  std::string text = "\"";
  text.append(member).append("\" must be ").append(what);
  return text;
}

// A text member of "tls"; empty is as if absent, as a form's empty field.
const std::string* given(const std::optional<std::string>& text) { return text && !text->empty() ? &*text : nullptr; }

// The "tls" object: each piece checked as the TLS library will read it, so
// that a fault is the page's 400 rather than a failed handshake.
Result<TlsSettings> settleTls(const PostedTls& posted) {
  TlsSettings tls;
  tls.verify = posted.Verify.value_or(true);
  const std::string *ca = given(posted.Ca), *cert = given(posted.Cert), *key = given(posted.Key),
                    *pfx = given(posted.Pfx), *passphrase = given(posted.Passphrase);
  if (ca) {
    auto pem = checkedCertificatesPem(*ca, "tls.ca");
    if (!pem) return Failure{pem.error()};
    tls.caPem = std::move(*pem);
  }
  if (pfx && (cert || key)) return Failure{"\"tls.pfx\" cannot come with \"tls.cert\" or \"tls.key\""};
  if (cert && !key) return Failure{"\"tls.cert\" needs its \"tls.key\""};
  if (key && !cert) return Failure{"\"tls.key\" needs its \"tls.cert\""};
  if (passphrase && !key && !pfx) return Failure{"\"tls.passphrase\" is for \"tls.key\" or \"tls.pfx\""};
  if (cert) {
    tls.certificateType = ClientCertificateType::pem;
    tls.certificate = *cert;
    tls.keyPem = *key;
  } else if (pfx) {
    auto bytes = base64Decode(*pfx);
    if (!bytes) return Failure{"\"tls.pfx\" is not valid base64: " + bytes.error()};
    tls.certificateType = ClientCertificateType::pkcs12;
    tls.certificate = std::move(*bytes);
  }
  if (passphrase) tls.passphrase = *passphrase;
  if (auto fault = clientCertificateFault(tls)) return Failure{std::move(*fault)};
  return tls;
}

}  // namespace

Result<ProxyOptions> settleProxyOptions(ProxyRequest& request) {
  ProxyOptions options;
  static const Choices<BodyEncoding> bodyEncodings = {{"text", BodyEncoding::text},
                                                          {"base64", BodyEncoding::base64}};
  static const Choices<ResponseEncoding> responseEncodings = {
      {"text", ResponseEncoding::text}, {"base64", ResponseEncoding::base64}, {"auto", ResponseEncoding::automatic}};
  static const Choices<RedirectMode> redirects = {
      {"follow", RedirectMode::follow}, {"manual", RedirectMode::manual}, {"error", RedirectMode::error}};
  if (!choose(request.BodyEncoding, bodyEncodings, options.bodyEncoding))
    return Failure{mustBe("bodyEncoding", listed(bodyEncodings))};
  if (!choose(request.ResponseEncoding, responseEncodings, options.responseEncoding))
    return Failure{mustBe("responseEncoding", listed(responseEncodings))};
  static const Choices<HttpVersionChoice> versions = {
      {"auto", HttpVersionChoice::automatic}, {"1.1", HttpVersionChoice::http1}, {"2", HttpVersionChoice::http2}};
  if (!choose(request.Redirect, redirects, options.redirect)) return Failure{mustBe("redirect", listed(redirects))};
  if (!choose(request.HttpVersion, versions, options.httpVersion))
    return Failure{mustBe("httpVersion", listed(versions))};
  options.headerList = request.HeaderList.value_or(false);
  options.details = request.Details.value_or(false);
  options.stream = request.Stream.value_or(false);
  if (request.Proxy) {
    if (*request.Proxy == "direct") {
      options.proxy = ProxyUrl{};
    } else {
      auto proxy = parseProxyUrl(*request.Proxy);
      if (!proxy) return Failure{mustBe("proxy", "\"direct\" or a proxy URL: " + proxy.error())};
      options.proxy = std::move(*proxy);
    }
  }

  std::int64_t value = 0;
  if (request.MaxRedirects) {
    if (!integerIn(*request.MaxRedirects, 0, kMaxRedirectsAllowed, value))
      return Failure{mustBe("maxRedirects", "an integer from 0 to " + std::to_string(kMaxRedirectsAllowed))};
    options.maxRedirects = static_cast<int>(value);
  }
  if (request.TimeoutMs) {
    if (!integerIn(*request.TimeoutMs, 1, kLongestTimeoutMs, value))
      return Failure{mustBe("timeoutMs", "an integer from 1 to " + std::to_string(kLongestTimeoutMs))};
    options.timeout = std::chrono::milliseconds(value);
  }
  if (request.IdleTimeoutMs) {
    if (!integerIn(*request.IdleTimeoutMs, 1, kLongestIdleTimeoutMs, value))
      return Failure{mustBe("idleTimeoutMs", "an integer from 1 to " + std::to_string(kLongestIdleTimeoutMs))};
    options.idleTimeout = std::chrono::milliseconds(value);
  }
  if (request.MaxBodyBytes) {
    // Any positive integer; one past what 64 bits hold is as good as their
    // most, since the agent's own bound is lower still.
    const std::string& digits = *request.MaxBodyBytes;
    std::uint64_t bound = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bound);
    if (end != digits.data() + digits.size() || (ec != std::errc() && ec != std::errc::result_out_of_range) ||
        (ec == std::errc() && bound == 0))
      return Failure{mustBe("maxBodyBytes", "a positive integer")};
    options.maxBodyBytes = ec == std::errc() ? bound : UINT64_MAX;
  }

  if (request.Tls) {
    auto tls = settleTls(*request.Tls);
    if (!tls) return Failure{tls.error()};
    options.tls = std::move(*tls);
  }

  // Decoded over itself: a large upload is never held twice.
  if (options.bodyEncoding == BodyEncoding::base64) {
    auto made = base64DecodeInPlace(request.Body);
    if (!made) return Failure{"\"body\" is not valid base64: " + made.error()};
  }
  return options;
}

}  // namespace qv
