// The C runtime's heap keeps freed segments; _heapmin releases them and
// HeapCompact lets the process heap decommit what is free.
#include "platform/base/memory_return.hpp"

#include <malloc.h>
#include <windows.h>

namespace qv {

void returnFreeMemory() {
  _heapmin();
  HeapCompact(GetProcessHeap(), 0);
}

// One process heap for every thread: returnFreeMemory covers them all.
void returnThreadFreeMemory() {}

// The Windows heap gives large blocks their own mapping already.
void keepFreeMemoryReturnable() {}

}  // namespace qv
