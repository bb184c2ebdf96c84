// Reading the listener's port text, and system error texts as the listener's
// messages show them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/http_message.hpp"

namespace qv {

// The port text as a number (0 to 65535) or a service name; on failure, the
// error text of the listen step.
std::optional<std::uint16_t> resolvePort(const std::string& host, const std::string& portText, std::string& error);

// The system's text for an error, starting in lower case.
std::string systemErrorText(const error_code& ec);

}  // namespace qv
