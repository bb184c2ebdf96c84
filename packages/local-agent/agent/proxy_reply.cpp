// The forwarding proxy's JSON replies.
#include "agent/proxy_reply.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/base/offload.hpp"
#include "platform/base/utf8.hpp"
#include "platform/http/http_tokens.hpp"
#include "platform/http/server/reply_shapes.hpp"

namespace qv {

namespace {

using Clock = std::chrono::steady_clock;

// From this many fields on, a head is folded on a worker: a target's head of
// thousands of lines took milliseconds of an io thread.
constexpr std::size_t kFieldsFoldedOnAWorker = 1000;

// Whether the body is UTF-8 throughout. Its pieces never split a character,
// so each is checked alone, and other requests run between them.
asio::awaitable<bool> isText(const PieceText& body) {
  for (auto& piece : body.pieces()) {
    if (!isValidUtf8(piece)) co_return false;
    if (body.pieces().size() > 1) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  co_return true;
}

FixedPoint milliseconds(std::chrono::microseconds span) { return FixedPoint{span.count(), 3}; }

std::string certificateJson(const CertificateSummary& c) {
  std::string altNames;
  appendJsonStrings(altNames, c.altNames);
  JsonObject object;
  object.add("altNames", RawJson{altNames})
      .add("issuer", c.issuer)
      .add("notAfter", c.notAfter)
      .add("notBefore", c.notBefore)
      .add("sha256", c.sha256)
      .add("subject", c.subject);
  return object.text();
}

std::string tlsJson(const TlsSessionDetails& tls, bool verified) {
  std::string certificates = "[";
  for (std::size_t i = 0; i < tls.certificates.size(); ++i) {
    if (i > 0) certificates.push_back(',');
    certificates += certificateJson(tls.certificates[i]);
  }
  certificates.push_back(']');
  JsonObject object;
  object.add("certificates", RawJson{certificates})
      .add("cipher", tls.cipher)
      .add("protocol", tls.protocol)
      .addBool("verified", verified);
  return object.text();
}

}  // namespace

std::int64_t millisecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

ReplyFields replyFields(const std::vector<std::pair<std::string, std::string>>& fields, bool withLines) {
  ReplyFields out;
  for (auto& [name, value] : fields) {
    std::string canonical = canonicalHeaderName(name);
    if (canonical == "Transfer-Encoding") continue;
    if (withLines) out.lines.emplace_back(canonical, value);
    auto [it, fresh] = out.headers.try_emplace(std::move(canonical), value);
    if (!fresh) it->second += ", " + value;
  }
  return out;
}

std::string exchangeDetailsJson(const ExchangeOutcome& outcome) {
  std::string hops = "[";
  for (std::size_t i = 0; i < outcome.hops.size(); ++i) {
    if (i > 0) hops.push_back(',');
    JsonObject hop;
    hop.add("statusCode", static_cast<std::int64_t>(outcome.hops[i].status)).add("url", outcome.hops[i].url);
    hop.appendTo(hops);
  }
  hops.push_back(']');
  JsonObject details;
  details.add("hops", RawJson{hops});
  // What the last hop's client knew; nothing of it when no hop was tried.
  const std::optional<HopDetails>& hop = outcome.response.details;
  if (hop) {
    JsonObject phases;
    phases.add("connectMs", milliseconds(hop->timings.connect))
        .add("dnsMs", milliseconds(hop->timings.dns))
        .add("downloadMs", milliseconds(hop->timings.download))
        .add("firstByteMs", milliseconds(hop->timings.firstByte))
        .add("tlsMs", milliseconds(hop->timings.tls))
        .add("totalMs", milliseconds(hop->timings.total));
    details.addOwnedRaw("timings", phases.text()).addBool("reusedConnection", hop->reusedConnection);
    if (!hop->httpVersion.empty()) details.add("httpVersion", hop->httpVersion);
    if (!hop->remoteAddress.empty()) details.add("remoteAddress", hop->remoteAddress);
    if (hop->tls) details.addOwnedRaw("tls", tlsJson(*hop->tls, hop->verified));
  }
  return details.text();
}

asio::awaitable<void> writeExchangeFailure(ReplyWriter& reply, const ExchangeOutcome& outcome,
                                           std::string_view targetUrl, const ProxyOptions& options,
                                           Clock::time_point start) {
  JsonObject failure;
  failure.add("durationMs", millisecondsBetween(start, Clock::now()))
      .add("error", outcome.error)
      .add("targetURL", targetUrl);
  if (options.details) failure.addOwnedRaw("details", exchangeDetailsJson(outcome));
  co_await writeJsonReply(reply, 502, failure);
}

asio::awaitable<void> writeExchangeResponse(ReplyWriter& reply, const ExchangeOutcome& outcome,
                                            const ProxyOptions& options, Clock::time_point start) {
  const ClientResponse& response = outcome.response;
  ReplyFields fields;
  if (response.headers.size() < kFieldsFoldedOnAWorker)
    fields = replyFields(response.headers, options.headerList);
  else
    fields = co_await offload([&] { return replyFields(response.headers, options.headerList); });
  JsonObject object;
  bool asBase64 = options.responseEncoding == ResponseEncoding::base64 ||
                  (options.responseEncoding == ResponseEncoding::automatic && !co_await isText(response.body));
  if (asBase64)
    object.add("body", AsBase64{&response.body}).add("bodyEncoding", "base64");
  else
    object.add("body", response.body);
  if (options.headerList) object.add("headerList", fields.lines);
  if (options.details) object.addOwnedRaw("details", exchangeDetailsJson(outcome));
  object.add("durationMs", millisecondsBetween(start, response.headersAt))
      .add("headers", fields.headers)
      .add("sizeBytes", static_cast<std::int64_t>(response.body.size()))
      .add("statusCode", static_cast<std::int64_t>(response.status))
      .add("statusText", response.statusText);
  // A cut body says so, so that a page can tell it from a whole one.
  if (!response.bodyError.empty()) object.add("bodyError", response.bodyError);
  co_await writeJsonReply(reply, 200, object);
}

}  // namespace qv
