// An allocation made to fail on demand, for the failure that no input can
// bring about: the test binary's own operator new fails, on the thread that
// asked, the next allocation of at least the given size, once.
#pragma once

#include <cstddef>

namespace qvtest {

void failNextAllocationOfAtLeast(std::size_t size);

}  // namespace qvtest
