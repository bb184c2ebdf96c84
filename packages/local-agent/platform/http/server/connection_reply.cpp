// Framing a handler's reply on the connection.
#include "platform/http/server/connection_reply.hpp"

#include <array>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/base/ascii.hpp"
#include "platform/http/http_tokens.hpp"
#include "platform/http/server/http_date.hpp"
#include "platform/http/status_phrase.hpp"

namespace qv {

namespace {

using namespace std::literals;

// Turns a handler's status, headers and writes into one HTTP/1.x reply. Body bytes gather in
// pending_ until the next write would pass this limit; the first flush then commits the reply. It
// decides whether the connection stays open, drains the unread request body, chooses the framing
// and builds the head in out_, in that order, because each step can still force a close that the
// head has to announce. Later flushes send body bytes only, and finish() ends the reply. Once a
// write fails, failed_ turns further writes and flushes into no-ops.
constexpr std::size_t kBufferBeforeChunking = 2048;
constexpr std::size_t kMaxPostHandlerRead = 256 << 10;

// The peer takes such a reply as ended at the blank line after the head, so body bytes would be
// read as the start of the next reply.
bool bodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

void appendHeaderLine(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": "sv);
  // Marks where the value begins, so that only the value is scrubbed: "a\r\nb" goes out as "a  b".
  std::size_t start = out.size();
  out.append(value);
  // A line break inside a value would end the header early.
  if (std::memchr(value.data(), '\r', value.size()) || std::memchr(value.data(), '\n', value.size()))
    for (std::size_t i = start; i < out.size(); ++i)
      if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  out.append("\r\n"sv);
}

// The fields in name order, so that the head does not depend on the order of
// setting; on the stack for the usual few.
template <class Visit>
void inNameOrder(std::span<const HeaderMap::Field> fields, Visit visit) {
  std::array<const HeaderMap::Field*, 64> few;
  std::vector<const HeaderMap::Field*> many;
  const HeaderMap::Field** sorted = few.data();
  if (fields.size() > few.size()) {
    many.resize(fields.size());
    sorted = many.data();
  }
  // Pointers, not copies: the fields must stay in place until the last visit.
  for (std::size_t i = 0; i < fields.size(); ++i) sorted[i] = &fields[i];
  // Insertion sort: stable, and without the scratch buffer of std::stable_sort.
  for (std::size_t i = 1; i < fields.size(); ++i)
    for (std::size_t j = i; j > 0 && sorted[j]->first < sorted[j - 1]->first; --j) std::swap(sorted[j], sorted[j - 1]);
  for (std::size_t i = 0; i < fields.size(); ++i) visit(*sorted[i]);
}

}  // namespace

ConnectionReply::ConnectionReply(ReplyChannel& channel, Request& req, ConnectionBody* body,
                                 Clock::time_point writeLimit)
    : channel_(channel), req_(req), body_(body), writeLimit_(writeLimit), header_(channel.replyStorage().headers),
      pending_(channel.replyStorage().pending), out_(channel.replyStorage().out) {
  // The headers and both buffers are the channel's storage, which outlives this reply, so an
  // earlier one's content must go first.
  header_.clear();
  pending_.clear();
  isHead_ = req.method == "HEAD";
  std::string_view connection = req.header("Connection");
  wants10KeepAlive_ = !req.atLeast11() && hasToken(connection, "keep-alive");
  wantsClose_ = hasToken(connection, "close");
}

void ConnectionReply::writeHeader(int status) {
  // The first valid status wins; one outside 100 to 999 is ignored and leaves the choice open.
  if (status_ != 0 || status < 100 || status > 999) return;
  status_ = status;
}

asio::awaitable<void> ConnectionReply::write(std::string_view bytes) {
  if (status_ == 0) writeHeader(200);
  if (failed_ || !bodyAllowedForStatus(status_) || bytes.empty()) co_return;
  // With 2000 bytes held, 48 more still fit; 49 more send all 2049 at once.
  if (pending_.size() + bytes.size() <= kBufferBeforeChunking) {
    pending_.append(bytes);
    co_return;
  }
  co_await flush(bytes, false);
}

asio::awaitable<void> ConnectionReply::finish() {
  // A handler that wrote nothing still gets a 200 reply.
  if (status_ == 0) writeHeader(200);
  return flush({}, true);
}

asio::awaitable<void> ConnectionReply::flush(std::string_view extra, bool final) {
  if (failed_) co_return;
  out_.clear();
  if (!committed_) {
    committed_ = true;
    decideKeepAlive(final);
    // Before the head, which may have to announce the close.
    if (body_ && !body_->complete()) co_await discardUnreadBody();
    if (body_) body_->headersSent();
    appendHead(chooseFraming(final));
  }
  std::array<asio::const_buffer, 3> pieces{};
  std::size_t count = 0;
  std::size_t bodySize = pending_.size() + extra.size();
  // An empty flush must not write a chunk, since a chunk of size zero ends the body.
  if (sendsBody_ && bodySize > 0) {
    if (chunked_) {
      std::array<char, 20> size{};
      // The size covers held and new bytes together: 2048 and 1 give "801" in hex. Sixteen digits,
      // the line break and the terminator still fit in 20 chars.
      int n = std::snprintf(size.data(), size.size(), "%zx\r\n", bodySize);
      out_.append(size.data(), static_cast<std::size_t>(n));
    }
    // Joins the head, chunk size and held bytes in one buffer; extra is sent from the caller's
    // memory, which must last until the write ends.
    out_.append(pending_);
    pieces[count++] = asio::buffer(out_);
    if (!extra.empty()) pieces[count++] = asio::buffer(extra);
    if (chunked_) pieces[count++] = asio::buffer(std::string_view(final ? "\r\n0\r\n\r\n" : "\r\n"));
  } else {
    if (final && chunked_) out_.append("0\r\n\r\n");
    if (!out_.empty()) pieces[count++] = asio::buffer(out_);
  }
  pending_.clear();
  if (count == 0) co_return;
  // Set before the write, as even a failed one may have sent part of the head.
  headSent_ = true;
  if (!co_await channel_.writeAll(pieces, writeLimit_)) failed_ = true;
}

// Reads and drops a small unread body so that the connection can serve the
// next request; gives up on a large one and closes the connection instead.
asio::awaitable<void> ConnectionReply::discardUnreadBody() {
  if (!body_ || body_->complete() || closeAfter_) co_return;
  // A peer waiting for "100 Continue" may not have sent its body, and reading here would ask for
  // it. After a failed read the start of the next request is unknown.
  if (body_->expectContinue() || body_->failed()) {
    closeAfter_ = true;
    co_return;
  }
  bool tooBig = false;
  if (auto left = body_->remaining(); left && *left >= kMaxPostHandlerRead) {
    tooBig = true;
  } else {
    std::size_t dropped = 0;
    // Shared by the thread's connections even across the await, which is harmless because the
    // bytes are never looked at.
    static thread_local char scratch[16384];
    while (!body_->complete()) {
      error_code ec;
      std::size_t n = co_await body_->read(scratch, ec);
      if (ec) {
        closeAfter_ = true;
        co_return;
      }
      // Counts what was read, for bodies whose length was not announced, such as chunked ones.
      dropped += n;
      if (dropped > kMaxPostHandlerRead) {
        tooBig = true;
        break;
      }
    }
  }
  if (tooBig) {
    closeAfter_ = true;
    header_.set("Connection", "close");
  }
}

void ConnectionReply::decideKeepAlive(bool final) {
  HeaderMap& h = header_;
  bool bodyAllowed = bodyAllowedForStatus(status_);
  // A HEAD reply with nothing written has no known length, as zero might be wrong for the same
  // GET.
  bool knownLength = h.has("Content-Length") || (final && bodyAllowed && (!isHead_ || !pending_.empty()));
  // HTTP/1.0 has no chunks, so the connection can stay open only if the body's end is known
  // without closing it.
  bool keptAlive10 = wants10KeepAlive_ && (isHead_ || knownLength || !bodyAllowed);
  if (!keptAlive10 && (!req_.atLeast11() || wantsClose_)) closeAfter_ = true;
  if (h.get("Connection") == "close") closeAfter_ = true;
}

ConnectionReply::Framing ConnectionReply::chooseFraming(bool final) {
  HeaderMap& h = header_;
  Framing framing;
  const bool bodyAllowed = bodyAllowedForStatus(status_);
  bool hasLength = h.has("Content-Length");
  // The whole body is known only when the handler has finished.
  if (final && bodyAllowed && !hasLength && (!isHead_ || !pending_.empty())) {
    // Nothing has been sent yet, so the held bytes are the whole body: 500 held give "500".
    framing.contentLength = std::to_string(pending_.size());
    hasLength = true;
  }
  if (wants10KeepAlive_ && (isHead_ || hasLength || !bodyAllowed) && !h.has("Connection"))
    framing.connection = "keep-alive";
  if (!bodyAllowed) {
    h.del("Content-Length");
    framing.contentLength.clear();
  }
  // The framing is decided here, so a handler's own field must not contradict it.
  h.del("Transfer-Encoding");
  const bool noBody = isHead_ || !bodyAllowed;
  if (noBody || hasLength) {
    chunked_ = false;
  } else if (req_.atLeast11()) {
    chunked_ = true;
    h.del("Content-Length");
  } else {
    // Without a length or chunks, only the close marks the end of the body.
    closeAfter_ = true;
  }
  sendsBody_ = !noBody;
  if (closeAfter_ && !hasToken(h.get("Connection"), "close")) {
    h.del("Connection");
    // Replaces any keep-alive chosen above; HTTP/1.0 closes by default and needs no field.
    framing.connection = req_.atLeast11() ? "close" : "";
  }
  return framing;
}

void ConnectionReply::appendHead(const Framing& framing) {
  out_.append(req_.atLeast11() ? "HTTP/1.1 "sv : "HTTP/1.0 "sv);
  out_.append(std::to_string(status_));
  out_.push_back(' ');
  std::string_view reason = statusPhrase(status_);
  if (reason.empty())
    out_.append("status code " + std::to_string(status_));
  else
    out_.append(reason);
  out_.append("\r\n"sv);
  bool hasDate = false;
  inNameOrder(header_.fields(), [&](const HeaderMap::Field& f) {
    appendHeaderLine(out_, f.first, f.second);
    if (equalsIgnoreCase(f.first, "Date")) hasDate = true;
  });
  if (!hasDate) appendHeaderLine(out_, "Date", httpDate());
  // Set only when the handler gave no length itself, so the field cannot appear twice.
  if (!framing.contentLength.empty()) appendHeaderLine(out_, "Content-Length", framing.contentLength);
  if (!framing.connection.empty()) appendHeaderLine(out_, "Connection", framing.connection);
  if (chunked_) appendHeaderLine(out_, "Transfer-Encoding", "chunked");
  out_.append("\r\n"sv);
}

}  // namespace qv
