// curl's memory through per-thread caches of freed blocks: a transfer makes
// some forty small allocations and one of curl's 16 KiB receive buffer, and
// the C library's allocator spent several per cent of an exchange on them.
#pragma once

namespace qv {

// Initialises libcurl, with the caches where they may be used; once, before
// any other curl call.
bool initialiseCurl();

}  // namespace qv
