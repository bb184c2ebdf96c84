// The rules both clients keep alike, written once: which requests carry a
// body and a length, which fields go out, how a peer is written, where a
// body goes from its head on, how a gzip body and a long head are taken in
// turns, and the words of their faults.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/body_sink.hpp"
#include "platform/http/client/client.hpp"

namespace qv {

// A body, and so a length (0 without one), goes with every method but HEAD
// that has one, and always with POST, PUT and PATCH.
bool sendsBody(const ClientRequest& request);

// Every given field goes out, an empty one empty, but for an empty
// User-Agent, which means none.
bool sendsField(std::string_view name, std::string_view value);

// "ip:port", an IPv6 address in brackets.
std::string peerText(std::string_view address, unsigned port);

// From the final head on, the body goes into the sink: through the request's
// stream when it takes this response (then true), else into the response's
// own body; inflated when `inflate`.
bool openBodySink(const ClientRequest& request, ClientResponse& response, std::optional<BodySink>& sink,
                  bool inflate);

// A gzip piece may inflate a thousandfold: once a turn has made this much,
// the thread's other work runs. Several bombs on one thread take turns with
// its other peers, so a turn is kept to a few tens of microseconds.
inline constexpr std::uint64_t kInflatedInATurn = 32 * 1024;

// A head may have thousands of lines: this many are taken in one turn, and
// then the thread's other work runs before the next slice.
inline constexpr std::size_t kHeadLinesInATurn = 1000;

// The body's error when a gzip body ended before its stream did.
inline constexpr std::string_view kGzipCutShort = "gzip: unexpected EOF";

// The time limit's words, as libcurl has them.
std::string timedOutText(std::chrono::milliseconds took, std::uint64_t received);

}  // namespace qv
