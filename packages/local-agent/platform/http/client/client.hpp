// One outgoing HTTP exchange, one hop: what is asked, what came back, and the
// one door that picks the client for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/asio.hpp"
#include "platform/base/piece_text.hpp"
#include "platform/base/result.hpp"
#include "platform/http/body_pipe.hpp"
#include "platform/tls/tls_session.hpp"
#include "platform/tls/tls_settings.hpp"

namespace qv {

enum class HttpVersionChoice {
  automatic,  // HTTP/2 when a TLS server picks it, else HTTP/1.1
  http1,      // HTTP/1.1 only
  http2,      // HTTP/2: through ALPN over TLS, with prior knowledge over plain TCP
};

// How long each phase of one hop took; zero for a phase that did not happen
// (no lookup, a reused connection, no TLS).
struct PhaseTimes {
  std::chrono::microseconds dns{}, connect{}, tls{}, firstByte{}, download{}, total{};
};

// What a page may ask to see of a hop: the protocol spoken, the peer, and
// where the time went.
struct HopDetails {
  std::string httpVersion;    // "1.0", "1.1" or "2"; empty before a response
  std::string remoteAddress;  // "ip:port" of the peer (a proxy, when one is used)
  bool reusedConnection = false;
  PhaseTimes timings;
  std::optional<TlsSessionDetails> tls;  // https, once the handshake is done
  bool verified = false;                 // the server's certificate and name were checked
};

// What holds for every hop of one exchange: its bounds in time and size, how
// it connects and what is asked of it.
struct HopRules {
  HttpVersionChoice httpVersion = HttpVersionChoice::automatic;
  std::shared_ptr<const TlsSettings> tls;  // null: the defaults
  bool wantDetails = false;                // fill ClientResponse::details
  // When set, a response it takes streams: its body goes on through the pipe
  // as it arrives (the bound still counts it), the time limit covers reaching
  // its head, and after the head only the target's silence for idleLimit
  // ends it.
  BodyPipe* stream = nullptr;
  std::chrono::milliseconds idleLimit{300000};
  std::chrono::steady_clock::time_point deadline;
  // Setting up a TCP connection, name lookup included, ends within this,
  // however far off the deadline is.
  std::chrono::milliseconds connectLimit{30000};
  // A TLS handshake on a new connection must end within this, counted from
  // the moment the TCP connection stands.
  std::chrono::milliseconds handshakeLimit{10000};
  // The body, after any decoding, stops at this many bytes: what fitted is
  // kept, bodyError says the bound was reached, and no more is read.
  std::uint64_t bodyBound = std::numeric_limits<std::uint64_t>::max();
};

// One hop: what it asks, and the exchange's rules.
struct ClientRequest : HopRules {
  std::string method;
  std::string url;  // absolute, encoded for the wire
  // Sent as given and in this order; an empty value is sent empty, except
  // that an empty User-Agent sends no such field.
  std::vector<std::pair<std::string, std::string>> headers;
  // Null: no body. Shared, never copied: every hop of an exchange sends the
  // same bytes, however large.
  std::shared_ptr<const std::string> body;
  // Ask for gzip, and decompress a gzip body, dropping Content-Encoding and
  // Content-Length from the response's fields.
  bool askGzip = false;
  std::string proxy;  // a proxy URL, or empty for a direct connection
  // An IP address to connect to instead of looking the URL's host up; the
  // URL, Host, SNI and the certificate check keep the name. Empty: look it up.
  std::string connectAddress;
  // Only the connection is made (through the proxy as a tunnel, TLS done,
  // HTTP/1.1 offered); the caller speaks its own protocol over it.
  bool connectOnly = false;
};

struct ClientResponse {
  std::string error;  // the cause when no response arrived; empty otherwise
  bool timedOut = false;
  int status = 0;
  std::string statusText;  // "404 Not Found", the code alone without a phrase
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  PieceText body;
  std::string bodyError;  // why the body ended early, when it did
  std::chrono::steady_clock::time_point headersAt;
  // The failure was the proxy's: it could not be reached, or it refused.
  bool proxyFailed = false;
  std::optional<HopDetails> details;  // when asked for, also with an error
};

// The most field lines a response head may have, in both clients. Each
// becomes a member of the reply (and a pair of "headerList"): a head of a
// hundred thousand tiny lines held its thread for a fifth of a second, and
// servers send a few dozen.
inline constexpr std::size_t kMaxResponseFields = 10000;
inline Failure tooManyResponseFields() {
  return Failure{"the response head has more than " + std::to_string(kMaxResponseFields) + " field lines"};
}

// The body's error when a streamed body stopped for the target's silence.
inline std::string idleText(std::chrono::milliseconds limit) {
  return "no byte came from the target for " + std::to_string(limit.count()) + " ms";
}

// The cause when the page's departure ended an exchange.
inline constexpr std::string_view kPageGone = "canceled: the page closed its connection";

// What both clients add to the cause when the time limit ends an exchange
// before the final response headers.
inline constexpr std::string_view kAwaitingHeadersNote = " (time limit exceeded while awaiting headers)";

// Performs the exchange; the awaiting thread never blocks on it. Plain http
// straight to a target that needs no name lookup goes to the direct client,
// everything else to libcurl. A terminal cancellation of the awaiting
// coroutine (the page's departure) ends the exchange at once with kPageGone,
// its connection closed (never pooled half read) and nothing more read; it
// must await this with throw_if_cancelled(false) to get that answer.
asio::awaitable<ClientResponse> performExchange(ClientRequest request);

}  // namespace qv
