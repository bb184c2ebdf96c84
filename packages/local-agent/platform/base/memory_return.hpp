// Gives the allocator's free memory back to the system. A burst of large
// bodies leaves the heap holding what it freed; an agent that then sits
// idle for hours should not keep it.
#pragma once

namespace qv {

void returnFreeMemory();

// The same for the free top of the calling thread's own heap, which
// returnFreeMemory does not reach (glibc trims only the main heap's top);
// each thread that allocates calls it for itself, after returnFreeMemory.
void returnThreadFreeMemory();

// Once, before the first burst: keeps the allocator from holding large freed
// blocks where returnFreeMemory cannot reach them.
void keepFreeMemoryReturnable();

}  // namespace qv
