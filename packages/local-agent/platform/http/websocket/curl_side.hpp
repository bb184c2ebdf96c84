// The target's side of a relay: a WebSocket client over a connection libcurl
// made, so that its TLS, proxy and address are an exchange's.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/client/curl_stream.hpp"
#include "platform/http/websocket/beast_side.hpp"

namespace qv {

using CurlSide = BeastSide<CurlStream>;
extern template class BeastSide<CurlStream>;

// The client's handshake as it goes out.
struct TargetHandshake {
  std::string host;    // the Host field: the URL's host, its port when written
  std::string target;  // the request target: path and query, "/" at least
  // Set over Beast's own (User-Agent among them); never the handshake's own
  // fields, which the caller keeps out.
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<std::string> protocols;  // offered in Sec-WebSocket-Protocol
  std::chrono::steady_clock::time_point deadline;
};

// What the target answered.
struct TargetAnswer {
  int status = 0;  // 101 once it upgraded; 0 when no answer came
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;      // a refusal's body
  std::string protocol;  // the subprotocol it chose; empty: none
  // Why there is no side: the handshake failed (empty for a refusal, which
  // the status and body tell), or the deadline passed first.
  std::string error;
  bool timedOut = false;
};

// The most of a refusal's head and body read: Beast's handshake reads the
// answer whole, within its parser's default bound for a response body.
inline constexpr std::uint64_t kRefusalBodyBound = 8 * 1024 * 1024;

// The handshake over the stream. The side once the target upgraded, else
// null with the answer saying why.
asio::awaitable<std::unique_ptr<CurlSide>> handshakeWithTarget(CurlStream stream, TargetHandshake handshake,
                                                               TargetAnswer& answer);

}  // namespace qv
