// Reading the listener's port text.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/result.hpp"

namespace qv {

// The port text as a number (0 to 65535) or a service name; on failure, the
// error text of the listen step.
Result<std::uint16_t> resolvePort(const std::string& host, const std::string& portText);

}  // namespace qv
