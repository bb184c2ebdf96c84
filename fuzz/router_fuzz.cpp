// Path cleaning and routing: the router's answer to any target the request
// line lets through, with the agent's four routes. The first byte picks the
// method, the rest is the target.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/server/request_line.hpp"
#include "platform/http/server/router.hpp"

namespace {

class Reply final : public qv::ReplyWriter {
 public:
  qv::HeaderMap& header() override { return headers; }
  void writeHeader(int code) override {
    if (!status) status = code;
  }
  boost::asio::awaitable<void> write(std::string_view bytes) override {
    if (!status) status = 200;
    body.append(bytes);
    co_return;
  }
  qv::HeaderMap headers;
  int status = 0;
  std::string body;
};

constexpr std::string_view kRoutes[] = {"/api/health", "/api/proxy", "/api/process/list", "/api/process/kill"};
constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "OPTIONS", "CONNECT", "DELETE"};

const qv::Router& router() {
  static const qv::Router r = [] {
    qv::Router built;
    for (std::string_view route : kRoutes)
      built.add(std::string(route), [](qv::ReplyWriter& reply, qv::Request&) -> boost::asio::awaitable<void> {
        reply.writeHeader(299);  // a status no router reply has: the route was taken
        co_return;
      });
    return built;
  }();
  return r;
}

// The router's answer, or 0 when the request line would have been refused.
int route(std::string_view method, std::string_view target, Reply& reply) {
  static boost::asio::io_context ioc;
  qv::Request request;
  request.method = method;
  request.target = target;
  auto parts = qv::splitTarget(method, target);
  if (!parts) return 0;
  request.path = parts->path;
  request.query = parts->query;
  boost::asio::co_spawn(ioc, router().serve(reply, request), boost::asio::detached);
  ioc.restart();
  ioc.run();
  return reply.status;
}

bool clean(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  for (std::string_view bad : {"//", "/./", "/../"})
    if (path.find(bad) != std::string_view::npos) return false;
  return !path.ends_with("/.") && !path.ends_with("/..");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view method = kMethods[data[0] % std::size(kMethods)];
  std::string_view target(reinterpret_cast<const char*>(data + 1), size - 1);

  // Cleaning gives a clean rooted path, and cleaning that changes nothing.
  std::string cleaned = qv::cleanPath(target);
  if (!clean(cleaned) || qv::cleanPath(cleaned) != cleaned) __builtin_trap();

  Reply reply;
  int status = route(method, target, reply);
  switch (status) {
    case 0:
    case 200:  // OPTIONS *
    case 299:
    case 400:  // any other method on *
    case 404:
      break;
    case 307: {
      // The redirect names a clean path that is answered without another.
      std::string location(reply.headers.get("Location"));
      if (location.empty()) __builtin_trap();
      Reply again;
      int next = route(method, location, again);
      if (next == 0 || next == 307) __builtin_trap();
      break;
    }
    default:
      __builtin_trap();
  }
  return 0;
}
