// Gives the allocator's free memory back to the system. A burst of large
// bodies leaves the heap holding what it freed; an agent that then sits
// idle for hours should not keep it.
#pragma once

namespace qv {

void returnFreeMemory();

// Once, before the first burst: keeps the allocator from holding large freed
// blocks where returnFreeMemory cannot reach them.
void keepFreeMemoryReturnable();

}  // namespace qv
