// The rules both clients keep alike.
#include "platform/http/client/client_rules.hpp"

#include "platform/base/ascii.hpp"

namespace qv {

bool sendsBody(const ClientRequest& r) {
  const std::string& m = r.method;
  return m != "HEAD" && (r.body != nullptr || m == "POST" || m == "PUT" || m == "PATCH");
}

bool sendsField(std::string_view name, std::string_view value) {
  return !value.empty() || !equalsIgnoreCase(name, "User-Agent");
}

std::string peerText(std::string_view address, unsigned port) {
  std::string text;
  text.reserve(address.size() + 8);
  const bool v6 = address.find(':') != std::string_view::npos;
  if (v6) text.push_back('[');
  text.append(address);
  if (v6) text.push_back(']');
  return text.append(":").append(std::to_string(port));
}

bool openBodySink(const ClientRequest& request, ClientResponse& response, std::optional<BodySink>& sink,
                  bool inflate) {
  BodyPipe* pipe = request.stream;
  const bool streaming = pipe && pipe->streamsResponse && pipe->streamsResponse(response.status, response.headers);
  sink.emplace(streaming ? pipe->text() : response.body, request.bodyBound);
  if (inflate) sink->inflate();
  return streaming;
}

std::string timedOutText(std::chrono::milliseconds took, std::uint64_t received) {
  return "Operation timed out after " + std::to_string(took.count()) + " milliseconds with " +
         std::to_string(received) + " bytes received";
}

}  // namespace qv
