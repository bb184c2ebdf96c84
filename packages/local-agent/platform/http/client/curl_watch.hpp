// The sockets a curl multi handle uses and its one timeout, watched through
// the reactor of one io_context: what comes due is handed to curl, and its
// owner is told.
#pragma once

#include <curl/curl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/base/asio.hpp"

namespace qv {

class CurlWatch {
 public:
  // What the watch tells the engine that owns it.
  class Owner {
   public:
    // curl acted on a socket or its timeout: what it finished can be read.
    // In a turn of the reactor, unless a transfer is starting (runTimeout).
    virtual void acted(bool inATurnOfTheReactor) = 0;
    // The TCP connection of a socket opened for a handshake stands.
    virtual void connectionStands(void* handshaking) = 0;

   protected:
    ~Owner() = default;
  };

  CurlWatch(asio::io_context& io, Owner& owner);

  // Watches the multi handle's sockets and timeout, until stop().
  void attach(CURLM* multi);
  // curl's handles are gone (curl_multi_cleanup): what is left is let go.
  void stop();

  // A socket for curl to connect, on the reactor. `handshaking`, when set,
  // is told once its connection stands (connectionStands), unless forgotten.
  curl_socket_t open(curlsocktype purpose, const curl_sockaddr& address, void* handshaking);
  void forgetHandshake(const void* handshaking);
  // The socket object of a socket curl uses, for a caller that waits on it
  // itself; null when the watch did not open it. Once curl closes it, it
  // stays closed.
  std::shared_ptr<asio::ip::tcp::socket> socketOf(curl_socket_t fd);
  // CURLOPT_CLOSESOCKETFUNCTION, with the watch as its data.
  static int onCloseSocket(void* watch, curl_socket_t fd);

  // Runs curl's timeout now, for a transfer just added (not a turn of the
  // reactor).
  void runTimeout() { act(CURL_SOCKET_TIMEOUT, 0, false); }
  // curl asks for its timeout "now" from within its calls; it runs in a turn
  // of its own, posted once curl has returned: after each call into curl
  // that may ask, this posts it (once, however often it was asked).
  void postTimeoutIfDue();

 private:
  using Clock = std::chrono::steady_clock;
  struct Socket;

  static int onSocket(CURL*, curl_socket_t fd, int what, void* watch, void*);
  static int onTimer(CURLM*, long timeoutMs, void* watch);
  void arm(const std::shared_ptr<Socket>& socket);
  void onReady(const std::shared_ptr<Socket>& socket, boost::system::error_code ec, int event, int interest);
  void act(curl_socket_t fd, int event, bool inATurnOfTheReactor);
  void armTimer(Clock::time_point at);
  void forget(std::shared_ptr<Socket> socket);

  asio::io_context& io_;
  Owner& owner_;
  CURLM* multi_ = nullptr;
  asio::steady_timer timer_;
  // The time curl wants its timeout at (the earliest there is for "now"),
  // and the time the reactor's timer is armed for.
  std::optional<Clock::time_point> armedAt_, wantedAt_;
  static constexpr Clock::time_point kNow = Clock::time_point::min();
  bool timeoutPosted_ = false;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
  std::vector<std::shared_ptr<Socket>> unreleased_;
};

}  // namespace qv
