// Whether something already listens on a loopback port: the tray twin's
// second start finds the first one there (Windows only).
#pragma once

#include <cstdint>

namespace qv {

// Connects to 127.0.0.1:port within a second.
bool loopbackPortAnswers(std::uint16_t port);

}  // namespace qv
