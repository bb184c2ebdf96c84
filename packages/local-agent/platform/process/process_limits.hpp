// Limits of the agent's own process.
#pragma once

namespace qv {

// Raises the soft limit on open descriptors to the hard limit, so that many
// connections in and out at once do not run out of descriptors. Failures are
// ignored: the agent then runs with the limit it has.
void raiseOpenFileLimit();

}  // namespace qv
