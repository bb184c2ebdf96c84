// What this build is: the agent's version, and the system and processor it
// was built for.
#pragma once

#include <string_view>

#include "platform/base/build_target.hpp"

namespace qv {

inline constexpr std::string_view kAgentVersion = "1.0.0";

}  // namespace qv
