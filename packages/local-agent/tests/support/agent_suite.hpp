// The fixture of the suites that share one agent: started before the
// suite's first test, ended after its last.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "agent_process.hpp"
#include "raw_http.hpp"

namespace qvtest {

// Suite is the fixture itself, so that each suite has an agent of its own.
template <class Suite>
class AgentSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { agent_ = new RunningAgent(startAgent()); }
  static void TearDownTestSuite() {
    delete agent_;
    agent_ = nullptr;
  }
  static int port() { return agent_->port; }
  // A proxy request with the tests' token on a connection of its own, and
  // the reply that came within the wait.
  static std::optional<Reply> post(const std::string& json,
                                   std::chrono::milliseconds wait = std::chrono::seconds(10),
                                   const std::string& method = "POST") {
    Connection c(agent_->port);
    c.send(method + " /api/proxy HTTP/1.1\r\nHost: 127.0.0.1\r\nX-QV-Token: " + kToken +
           "\r\nContent-Length: " + std::to_string(json.size()) + "\r\n\r\n" + json);
    return c.readReply(false, wait);
  }

  static inline RunningAgent* agent_ = nullptr;
};

}  // namespace qvtest
