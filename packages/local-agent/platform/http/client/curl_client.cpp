// The general client: a libcurl multi handle for each io_context, driven by
// that context's reactor.
#include "platform/http/client/curl_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/ascii.hpp"
#include "platform/base/hand_back.hpp"
#include "platform/base/io_context_of.hpp"
#include "platform/base/offload.hpp"
#include "platform/http/body_pipe.hpp"
#include "platform/http/body_sink.hpp"
#include "platform/http/client/client_rules.hpp"
#include "platform/http/client/curl_connection.hpp"
#include "platform/http/client/curl_library.hpp"
#include "platform/http/client/curl_options.hpp"
#include "platform/http/client/curl_outcome.hpp"
#include "platform/http/client/curl_platform.hpp"
#include "platform/http/client/curl_stream.hpp"
#include "platform/http/client/curl_watch.hpp"
#include "platform/http/client/target_url.hpp"
#include "platform/http/gzip_decoder.hpp"
#include "platform/http/status_phrase.hpp"
#include "platform/tls/tls_session.hpp"
#include "platform/tls/trust_store.hpp"

namespace qv {

namespace {

using Clock = std::chrono::steady_clock;

class Engine;

// The URL comes encoded for the wire, its scheme in lower case.
bool isHttps(const std::string& url) { return url.starts_with("https:"); }

// One transfer on the engine: the request, what has arrived, and how to hand
// the outcome back.
struct Transfer {
  Engine* engine = nullptr;
  ClientRequest request;
  ClientResponse response;
  std::function<void(ClientResponse, bool inPlace)> done;
  CURL* easy = nullptr;
  std::vector<curl_slist*> lists;  // the options curl holds by pointer
  char errorText[CURL_ERROR_SIZE] = {};
  std::string refusal;  // why our own check stopped it, over curl's words
  bool headersComplete = false;
  std::optional<BodySink> sink;  // from the final head on
  std::optional<TlsSessionDetails> tlsSession;  // read at the final head, when asked for
  bool inflating() const { return sink && sink->inflating(); }
  std::unique_ptr<asio::steady_timer> handshakeTimer;
  // A streamed response: its body goes on through the request's pipe, a
  // timer of ours ends the wait for its head, another its silence after.
  bool streaming = false;
  bool pausedForRoom = false;
  std::unique_ptr<asio::steady_timer> headTimer, idleTimer;
  Clock::time_point lastByteAt;
  std::uint64_t number = 0;    // under which the engine finds it, while it runs
  bool markedSockets = false;  // some socket waits for its handshake to start
  // Of the bytes curl delivers again after a pause, how many were taken
  // before it: of the body, and of the head.
  std::size_t takenBeforePause = 0;
  std::size_t headTakenBeforePause = 0;
  std::size_t headLinesInATurn = 0;  // since the last pause
  // A connection only (request.connectOnly): where it goes once it stands,
  // and then who holds it.
  std::shared_ptr<std::shared_ptr<CurlConnection>> handover;
  std::weak_ptr<CurlConnection> heldBy;

  ~Transfer() {
    for (curl_slist* list : lists) curl_slist_free_all(list);
    if (easy) curl_easy_cleanup(easy);
  }
};

// The TLS session libcurl made, when it is the library this build reads.
std::optional<TlsSessionDetails> readTlsSession(CURL* easy) {
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info) return std::nullopt;
  if (info->backend != kCurlTlsBackend) return std::nullopt;
  return describeTlsSession(info->internals);
}

void startStream(Transfer& t);

// One line of a head, its line end dropped; false when it is a field line
// past the most a response may have.
bool takeHeadLine(Transfer* t, std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim reply's fields do not count.
    t->response.headers.clear();
    t->headersComplete = false;
    std::size_t space = line.find(' ');
    std::string rest(space == std::string_view::npos ? "" : trimBlanks(line.substr(space + 1)));
    t->response.statusText = rest;
    t->response.status = std::atoi(rest.c_str());
    return true;
  }
  if (line.empty()) {
    if (t->response.status >= 200 || t->response.status < 100) {
      t->headersComplete = true;
      t->response.headersAt = Clock::now();
      // HTTP/2 carries no reason phrase: the registry's stands in, from the head on.
      long version = 0;
      curl_easy_getinfo(t->easy, CURLINFO_HTTP_VERSION, &version);
      if (version == CURL_HTTP_VERSION_2_0 && t->response.status > 0)
        t->response.statusText = std::to_string(t->response.status) + " " + std::string(statusPhrase(t->response.status));
      // The connection stands now, its handshake done; later it may be gone.
      if (t->request.wantDetails && isHttps(t->request.url)) t->tlsSession = readTlsSession(t->easy);
      t->streaming =
          openBodySink(t->request, t->response, t->sink, t->request.askGzip && saysGzip(t->response.headers));
      if (t->streaming) startStream(*t);
    }
    return true;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return true;
  if (t->response.headers.size() >= kMaxResponseFields) {
    std::snprintf(t->errorText, sizeof t->errorText, "%s", tooManyResponseFields().text.c_str());
    return false;
  }
  t->response.headers.emplace_back(line.substr(0, colon), trimBlanks(line.substr(colon + 1)));
  return true;
}

// Only within the fields of a final head: curl keeps what it holds over a
// pause apart by kind (an interim head's lines, a status line, the body,
// trailers) in few places, and hands those back in the order each began.
bool mayPauseTheHead(const Transfer& t) {
  long code = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
  return !t.headersComplete && code / 100 != 1;
}

std::size_t takeHeadInTurns(Transfer& t, char* data, std::size_t n);

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  return takeHeadInTurns(*static_cast<Transfer*>(user), data, size * count);
}

std::size_t inflateInTurns(Transfer& t, char* data, std::size_t n);
std::size_t pauseForRoom(Transfer& t);

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  // Bytes before the final head's end (a body of an interim reply) have no sink.
  if (!t->sink) return n;
  if (t->streaming) {
    // A pipe the page does not drain stops the reading: nothing is taken,
    // and curl delivers the same bytes again once there is room.
    if (t->request.stream->full()) return pauseForRoom(*t);
    t->lastByteAt = Clock::now();
  }
  if (t->sink->inflating()) return inflateInTurns(*t, data, n);
  bool taken = t->sink->take(std::string_view(data, n));
  if (t->streaming) t->request.stream->arrived();
  if (taken) return n;
  t->response.bodyError = t->sink->error();
  return CURL_WRITEFUNC_ERROR;
}

// The engine of one io_context: a curl multi handle driven by that context's
// own reactor, so an exchange costs no thread hand-over. Its connection cache
// is the pool of the thread that runs the context; the agent runs each
// context on one thread. Not for a context run by several threads at once.
class Engine : public asio::execution_context::service, private CurlWatch::Owner {
 public:
  using key_type = Engine;
  static inline asio::execution_context::id id;

  explicit Engine(asio::io_context& io) : asio::execution_context::service(io), io_(io), watch_(io, *this) {
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)initialised;
    multi_ = curl_multi_init();
    watch_.attach(multi_);
    // curl's own bound follows the number of transfers in flight, so kept-alive
    // connections were closed whenever fewer were running; a fixed bound
    // keeps them for the next page requests.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kPooledConnections);
  }
  ~Engine() override { shutdown(); }

  // The running transfer of that number; none once it is gone, which may
  // happen in the same reactor pass as the event of a handler that asks.
  Transfer* find(std::uint64_t number) {
    auto it = running_.find(number);
    return multi_ && it != running_.end() ? it->second.get() : nullptr;
  }

  // Ends a transfer the page no longer waits for.
  void abandon(Transfer& t) {
    std::snprintf(t.errorText, sizeof t.errorText, "%s", std::string(kPageGone).c_str());
    finish(t, CURLE_ABORTED_BY_CALLBACK);
    handBackLater();
  }

  // Lets the thread's other work run, then goes on with a paused transfer.
  void resumeLater(Transfer& t) {
    asio::post(io_, [this, number = t.number] {
      Transfer* transfer = find(number);
      if (!transfer) return;
      // What curl kept is handed over before it returns. A callback that
      // refuses it there fails only the call: the transfer is ours to end.
      if (CURLcode resumed = curl_easy_pause(transfer->easy, CURLPAUSE_CONT); resumed != CURLE_OK)
        finish(*transfer, resumed);
      watch_.postTimeoutIfDue();
      acted(true);
    });
  }

  // Starts the transfer; what it is found by while it runs comes back.
  std::uint64_t start(std::unique_ptr<Transfer> transfer) {
    Transfer& t = *transfer;
    t.engine = this;
    const std::uint64_t number = t.number = ++started_;
    configure(t);
    running_.emplace(number, std::move(transfer));
    // Adding asks for curl's timeout now, which kicks the transfer off: it
    // is kicked off right here rather than in a turn of its own. It may end
    // meanwhile.
    curl_multi_add_handle(multi_, t.easy);
    watch_.runTimeout();
    return number;
  }

 private:
  void shutdown() override {
    if (!multi_) return;
    alive_.reset();  // a connection's release finds the engine gone
    for (auto& [number, t] : connected_) {
      curl_multi_remove_handle(multi_, t->easy);
      if (auto held = t->heldBy.lock()) held->forget();
    }
    connected_.clear();
    for (auto& [number, t] : running_) curl_multi_remove_handle(multi_, t->easy);
    running_.clear();  // their handlers go without being called
    finished_.clear();
    for (CURL* e : idle_) curl_easy_cleanup(e);
    idle_.clear();
    curl_multi_cleanup(multi_);  // closes the pooled connections
    multi_ = nullptr;
    watch_.stop();
  }

  static curl_socket_t onOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
    auto* t = static_cast<Transfer*>(user);
    // A new connection's handshake is timed once its TCP stands.
    const bool timesHandshake = isHttps(t->request.url) && !t->handshakeTimer;
    if (timesHandshake) t->markedSockets = true;
    return t->engine->watch_.open(purpose, *address, timesHandshake ? t : nullptr);
  }

  // curl has acted: what it finished joins the finished, which are handed
  // back at the end of a turn of the reactor. When a transfer was starting
  // (not a turn of the reactor) they wait for a turn of their own: the
  // coroutine that waits for it is still starting it.
  void acted(bool inATurnOfTheReactor) override {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &t);
      finish(*t, message->data.result);
    }
    if (inATurnOfTheReactor) handBack();
    else handBackLater();
  }

  void connectionStands(void* handshaking) override { startHandshakeTimer(*static_cast<Transfer*>(handshaking)); }

  // Takes the transfer off curl, keeps its handle for the next exchange
  // (which saves its buffers), and queues its outcome to be handed back.
  void finish(Transfer& transfer, CURLcode result) {
    if (transfer.request.connectOnly && result == CURLE_OK) return keepConnected(transfer);
    CURL* easy = transfer.easy;
    curl_multi_remove_handle(multi_, easy);
    watch_.postTimeoutIfDue();
    auto it = running_.find(transfer.number);
    if (it == running_.end()) return;
    std::unique_ptr<Transfer> t = std::move(it->second);
    running_.erase(it);
    if (t->markedSockets) watch_.forgetHandshake(t.get());
    recordOutcome(*t, result);
    // A failed transfer may leave state behind that no option clears.
    if (result != CURLE_OK) {
      curl_easy_reset(easy);
      prepare(easy);
    }
    t->easy = nullptr;
    if (idle_.size() < kIdleHandles) idle_.push_back(easy);
    else curl_easy_cleanup(easy);
    finished_.push_back({std::move(t->done), std::move(t->response)});
  }

  // A connection that stands stays in the multi handle, for its caller to
  // speak over until it lets go (release).
  void keepConnected(Transfer& transfer) {
    auto it = running_.find(transfer.number);
    if (it == running_.end()) return;
    std::unique_ptr<Transfer> t = std::move(it->second);
    running_.erase(it);
    if (t->markedSockets) watch_.forgetHandshake(t.get());
    recordOutcome(*t, CURLE_OK);
    curl_socket_t fd = CURL_SOCKET_BAD;
    curl_easy_getinfo(t->easy, CURLINFO_ACTIVESOCKET, &fd);
    auto socket = watch_.socketOf(fd);
    ClientResponse response = std::move(t->response);
    auto done = std::move(t->done);
    if (!socket) {
      // Not one of the watch's sockets: nothing could wait on it.
      response.error = "the connection's socket is not known";
      curl_multi_remove_handle(multi_, t->easy);
      watch_.postTimeoutIfDue();
    } else {
      const std::uint64_t number = t->number;
      Transfer& kept = *t;
      connected_.emplace(number, std::move(t));
      kept.heldBy = *kept.handover = std::make_shared<CurlConnection>(
          io_, kept.easy, std::move(socket),
          [this, alive = std::weak_ptr<bool>(alive_), number] {
            if (!alive.lock()) return;
            if (io_.get_executor().running_in_this_thread()) return release(number);
            asio::post(io_, [this, alive, number] {
              if (alive.lock()) release(number);
            });
          });
    }
    finished_.push_back({std::move(done), std::move(response)});
  }

  // Taking the transfer off the multi handle closes its connection.
  void release(std::uint64_t number) {
    auto it = connected_.find(number);
    if (it == connected_.end() || !multi_) return;
    std::unique_ptr<Transfer> t = std::move(it->second);
    connected_.erase(it);
    curl_multi_remove_handle(multi_, t->easy);
    watch_.postTimeoutIfDue();
  }

  // Hands back what finished, in the order it finished. A coroutine that
  // goes on in place may start a transfer, and what ends while it starts
  // waits for a turn of its own (handBackLater).
  void handBack() {
    if (finished_.empty()) return;
    std::vector<Finished> now;
    now.swap(finished_);
    for (Finished& f : now) {
      // Only a small answer goes on in place: the reply to a large one takes
      // long enough to make that it waits its turn behind the other peers'.
      bool small = f.response.headers.size() <= kSmallHeaderLines && f.response.body.size() <= kSmallBody;
      f.done(std::move(f.response), small);
    }
    now.clear();
    if (finished_.empty()) finished_.swap(now);  // keeps the room for the next ones
  }

  void handBackLater() {
    if (!finished_.empty()) asio::post(io_, [this] { handBack(); });
  }

  // Whether the system's trust alone decides (no CA file or blob), which is
  // where Schannel checks the certificate itself.
  static bool onTheSystemsTrust(const Transfer& t) {
    return isHttps(t.request.url) && CurlTrust::fromEnvironment().file.empty() &&
           (!t.request.tls || t.request.tls->caPem.empty()) && (!t.request.tls || t.request.tls->verify);
  }

  // Called once the connection stands, before the request goes. A
  // connection only keeps its TLS session for the details here: once it is
  // handed over, curl no longer tells it. Where the system asks for it
  // (kRechecksTheSystemsTrust: Windows) the certificate is checked again. A
  // reused connection was checked when it was made, for a transfer of the
  // same TLS settings (the reuse rule), so only a new one is checked.
  static int onConnected(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    if (t->request.connectOnly && t->request.wantDetails && isHttps(t->request.url))
      t->tlsSession = readTlsSession(t->easy);
    if (!kRechecksTheSystemsTrust || !onTheSystemsTrust(*t)) return CURL_PREREQFUNC_OK;
    long made = 0;
    if (curl_easy_getinfo(t->easy, CURLINFO_NUM_CONNECTS, &made) == CURLE_OK && made == 0) return CURL_PREREQFUNC_OK;
    curl_tlssessioninfo* info = nullptr;
    if (curl_easy_getinfo(t->easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info) return CURL_PREREQFUNC_OK;
    auto url = parseTargetUrl(t->request.url);
    auto checked = recheckServerCertificate(info->internals, url ? url->host : std::string());
    if (checked) return CURL_PREREQFUNC_OK;
    t->refusal = checked.error();  // curl puts its own words in the error buffer
    return CURL_PREREQFUNC_ABORT;
  }

  // In curl's words, as its own limit would have said it.
  static void timedOut(Transfer& t, std::string_view what) {
    std::snprintf(t.errorText, sizeof t.errorText, "%.*s", static_cast<int>(what.size()), what.data());
  }

  void startHeadTimer(Transfer& t) {
    t.headTimer = std::make_unique<asio::steady_timer>(io_, t.request.deadline);
    t.headTimer->async_wait([this, number = t.number, start = Clock::now()](boost::system::error_code ec) {
      Transfer* transfer = find(number);
      if (ec || !transfer || transfer->headersComplete) return;
      timedOut(*transfer, headWaitText(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)));
      finish(*transfer, CURLE_OPERATION_TIMEDOUT);
      handBackLater();
    });
  }

 public:
  // The head of a streamed response came: the handler may answer, and from
  // now on only the target's silence ends the body.
  void beginStream(Transfer& t) {
    StreamHead head{t.response.status, t.response.statusText, t.response.headers, t.response.headersAt};
    if (t.inflating()) dropEncodingFields(head.headers);
    t.request.stream->begin(std::move(head));
    t.lastByteAt = Clock::now();
    t.idleTimer = std::make_unique<asio::steady_timer>(io_);
    watchSilence(t);
  }

 private:
  void watchSilence(Transfer& t) {
    t.idleTimer->expires_at(t.lastByteAt + t.request.idleLimit);
    t.idleTimer->async_wait([this, number = t.number](boost::system::error_code ec) {
      Transfer* transfer = find(number);
      if (ec || !transfer) return;
      if (transfer->pausedForRoom || Clock::now() < transfer->lastByteAt + transfer->request.idleLimit) {
        if (transfer->pausedForRoom) transfer->lastByteAt = Clock::now();
        watchSilence(*transfer);
        return;
      }
      timedOut(*transfer, idleText(transfer->request.idleLimit));
      finish(*transfer, CURLE_OPERATION_TIMEDOUT);
      handBackLater();
    });
  }

  // curl has no limit of its own for the handshake alone.
  void startHandshakeTimer(Transfer& t) {
    if (t.handshakeTimer) return;
    t.handshakeTimer = std::make_unique<asio::steady_timer>(io_, t.request.handshakeLimit);
    // The timer goes with the transfer; a wait that had ended before finds
    // the transfer gone.
    t.handshakeTimer->async_wait([this, number = t.number](boost::system::error_code ec) {
      Transfer* transfer = find(number);
      if (ec || !transfer) return;
      curl_off_t done = 0;
      curl_easy_getinfo(transfer->easy, CURLINFO_APPCONNECT_TIME_T, &done);
      if (done > 0) return;
      timedOut(*transfer, kHandshakeTimeoutText);
      finish(*transfer, CURLE_SSL_CONNECT_ERROR);
      handBackLater();
    });
  }

  // Options that are the same for every transfer, set once for each handle.
  void prepare(CURL* e) {
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Engine::onOpenSocket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &CurlWatch::onCloseSocket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, &watch_);
    std::vector<curl_slist*> noLists;  // the kept options hold none
    EasyHandleOptions options(e, noLists);
    setHandleOptions(CurlTrust::fromEnvironment(), options);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Engine::onConnected);
    setSystemHandleOptions(e);
  }

  // A kept handle holds the options of its last transfer: the engine's
  // pointers to this one, then the hop's own options, are set each time.
  void configure(Transfer& t) {
    if (!idle_.empty()) {
      t.easy = idle_.back();
      idle_.pop_back();
    } else {
      t.easy = curl_easy_init();
      prepare(t.easy);
    }
    CURL* e = t.easy;
    const ClientRequest& r = t.request;
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorText);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
    if (r.stream) startHeadTimer(t);
    EasyHandleOptions options(e, t.lists);
    setHopOptions(r, Clock::now(), options);
  }

  void recordOutcome(Transfer& t, CURLcode result) {
    CurlEnd end{result, failureCause(t.refusal, t.errorText, curl_easy_strerror(result)), t.headersComplete,
                t.inflating(), t.inflating() && t.sink->gzipEnded(), Clock::now()};
    applyTransferEnd(t.response, t.request, end);
    const bool proxyMayHaveFailed = result != CURLE_OK && !t.headersComplete && !t.request.proxy.empty();
    if (!proxyMayHaveFailed && !t.request.wantDetails) return;
    CurlTransferFacts facts = readTransferFacts(t.easy);
    if (proxyMayHaveFailed) t.response.proxyFailed = failedAtTheProxy(result, facts);
    if (t.request.wantDetails)
      t.response.details = hopDetails(facts, std::move(t.tlsSession), !t.request.tls || t.request.tls->verify);
  }

  static constexpr std::size_t kIdleHandles = 64;
  static constexpr std::size_t kSmallHeaderLines = 100, kSmallBody = 64 * 1024;
  static constexpr long kPooledConnections = 100;
  // A finished transfer's outcome, waiting to be handed back.
  struct Finished {
    std::function<void(ClientResponse, bool inPlace)> done;
    ClientResponse response;
  };
  asio::io_context& io_;
  CurlWatch watch_;
  CURLM* multi_ = nullptr;
  std::uint64_t started_ = 0;
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> running_;
  // Connections handed to their callers, and the token they find the
  // engine alive by.
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> connected_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::vector<Finished> finished_;
  std::vector<CURL*> idle_;
};

void startStream(Transfer& t) { t.engine->beginStream(t); }

// curl hands over a head line by line, all it has read in one turn. So that
// a head of thousands of lines does not hold the thread, the transfer pauses
// after a slice of them and goes on in a later turn; curl then hands back
// what it kept as one piece of many lines, beginning with those taken.
std::size_t takeHeadInTurns(Transfer& t, char* data, std::size_t n) {
  std::size_t at = std::min(t.headTakenBeforePause, n);
  t.headTakenBeforePause -= at;
  while (at < n) {
    if (t.headLinesInATurn >= kHeadLinesInATurn && mayPauseTheHead(t)) {
      // A head this long may well reach the bound: room for all of it at
      // once, rather than a slice that copies every field taken before.
      t.response.headers.reserve(kMaxResponseFields);
      t.headLinesInATurn = 0;
      t.headTakenBeforePause = at;
      t.engine->resumeLater(t);
      return CURL_WRITEFUNC_PAUSE;
    }
    const void* lineEnd = std::memchr(data + at, '\n', n - at);
    std::size_t next = lineEnd ? static_cast<const char*>(lineEnd) - data + 1 : n;
    if (!takeHeadLine(&t, std::string_view(data + at, next - at))) return 0;  // ends the transfer
    ++t.headLinesInATurn;
    at = next;
  }
  return n;
}

// A gzip piece may inflate a thousandfold. What it makes in a turn is
// bounded; once a turn has made that much, the transfer pauses, the thread's
// other work runs, and curl then delivers the same bytes again, of which
// those taken are skipped.
std::size_t inflateInTurns(Transfer& t, char* data, std::size_t n) {
  std::size_t at = std::min(t.takenBeforePause, n);
  t.takenBeforePause -= at;
  auto took = t.sink->takeSome(std::string_view(data + at, n - at), kInflatedInATurn);
  if (!took) {
    t.response.bodyError = t.sink->error();
    return CURL_WRITEFUNC_ERROR;
  }
  at += *took;
  if (t.streaming) t.request.stream->arrived();
  if (at < n) {
    t.takenBeforePause = at;
    if (t.streaming && t.request.stream->full()) return pauseForRoom(t);
    t.engine->resumeLater(t);
    return CURL_WRITEFUNC_PAUSE;
  }
  return n;
}

// The transfer waits for the page: it goes on when the handler has taken
// what the pipe holds, and its silence does not count meanwhile.
std::size_t pauseForRoom(Transfer& t) {
  t.pausedForRoom = true;
  t.request.stream->whenRoom([engine = t.engine, number = t.number] {
    Transfer* transfer = engine->find(number);
    if (!transfer) return;
    transfer->pausedForRoom = false;
    transfer->lastByteAt = Clock::now();
    engine->resumeLater(*transfer);
  });
  return CURL_WRITEFUNC_PAUSE;
}

// Starts the transfer on the engine of the handler's io context; `handover`,
// for a connection only, receives it once it stands.
template <class Handler>
void startOnTheEngine(Handler handler, ClientRequest request,
                      std::shared_ptr<std::shared_ptr<CurlConnection>> handover = nullptr) {
  auto executor = asio::get_associated_executor(handler);
  auto cancellation = asio::get_associated_cancellation_slot(handler);
  // Called by the engine outside curl: in place at the end of a turn
  // of the reactor, else in a turn of its own.
  auto done = handBackTo<ClientResponse>(std::move(handler));
  auto* io = ioContextOf(executor);
  std::string problem = io ? std::string(curlLibraryProblem()) : "the exchange must run on an io_context";
  if (!problem.empty()) {
    ClientResponse refused;
    refused.error = std::move(problem);
    done(std::move(refused), false);
    return;
  }
  auto transfer = std::make_unique<Transfer>();
  transfer->request = std::move(request);
  transfer->done = std::move(done);
  transfer->handover = std::move(handover);
  Engine& engine = asio::use_service<Engine>(*io);
  std::uint64_t number = engine.start(std::move(transfer));
  // A terminal cancellation (the page's departure) removes the
  // transfer; curl closes its connection, or on HTTP/2 resets its
  // stream. The slot holds its handler until the awaiting coroutine
  // has its answer, and a transfer that ended meanwhile is not found.
  if (cancellation.is_connected())
    cancellation.assign([&engine, number](asio::cancellation_type type) {
      if (!(type & asio::cancellation_type::terminal)) return;
      if (Transfer* t = engine.find(number)) engine.abandon(*t);
    });
}

template <class Token>
auto asyncExchange(ClientRequest request, Token&& token) {
  return asio::async_initiate<Token, void(ClientResponse)>(
      [](auto handler, ClientRequest request) { startOnTheEngine(std::move(handler), std::move(request)); }, token,
      std::move(request));
}

template <class Token>
auto asyncConnect(ClientRequest request, Token&& token) {
  return asio::async_initiate<Token, void(CurlConnectOutcome)>(
      [](auto handler, ClientRequest request) {
        auto handover = std::make_shared<std::shared_ptr<CurlConnection>>();
        // The handler's executor and cancellation slot go with it.
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto executor = asio::get_associated_executor(handler);
        auto finish = [handler = std::move(handler), handover](ClientResponse response) mutable {
          CurlConnectOutcome outcome;
          outcome.response = std::move(response);
          if (*handover && outcome.response.error.empty()) outcome.stream.emplace(std::move(*handover));
          std::move(handler)(std::move(outcome));
        };
        auto bound = asio::bind_cancellation_slot(slot, asio::bind_executor(executor, std::move(finish)));
        request.connectOnly = true;
        startOnTheEngine(std::move(bound), std::move(request), std::move(handover));
      },
      token, std::move(request));
}

}  // namespace

asio::awaitable<ClientResponse> performCurlExchange(ClientRequest request) {
  // Before the first transfer, and never on the io thread: the agent's
  // trust made into a store, which every connection then takes.
  if (!agentTrustStoreMade()) co_await offload([] { makeAgentTrustStore(); });
  co_return co_await asyncExchange(std::move(request), asio::use_awaitable);
}

asio::awaitable<CurlConnectOutcome> connectThroughCurl(ClientRequest request) {
  co_return co_await asyncConnect(std::move(request), asio::use_awaitable);
}

}  // namespace qv
