// Reading the listener's port text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qv {

// The port text as a number (0 to 65535) or a service name; on failure, the
// error text of the listen step.
std::optional<std::uint16_t> resolvePort(const std::string& host, const std::string& portText, std::string& error);

}  // namespace qv
