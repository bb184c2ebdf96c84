// The HTTP/1.x server: listener, connections, deadlines and reply framing.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/http/http_message.hpp"

namespace qv {

struct ServerSettings {
  std::chrono::milliseconds readTimeout{15000};
  std::chrono::milliseconds writeTimeout{35000};
  std::size_t headerLimit = 1048576 + 4096;
  // What the heads still being read may hold between them, beyond a small
  // share each; a head that finds it spent gets 431, as one past the limit.
  std::size_t unfinishedHeadsBudget = 32u << 20;
  unsigned threads = 2;
  // How long a thread keeps polling for events after its last one before it
  // sleeps; zero sleeps at once. Ignored on a single processor, where polling
  // would keep the very peer being waited for off the processor.
  std::chrono::microseconds pollBeforeSleep{200};
  // Called once the port is bound and listening, before the first accept
  // (a shell shows the agent as running only from then on).
  std::function<void()> onListening;
};

// Listens on host:portText and serves every connection with the handler until
// listening or accepting fails; returns that failure's text. The port text is
// read as a number or a service name, nothing else.
std::string listenAndServe(const std::string& host, const std::string& portText, Handler handler,
                           const ServerSettings& settings = {});

}  // namespace qv
