// Preloaded into the agent to stand for a machine without libcurl: opening
// it fails, every other library opens as usual.
#include <dlfcn.h>

#include <cstring>

extern "C" void* dlopen(const char* file, int flags) {
  if (file && std::strstr(file, "libcurl")) return nullptr;
  static auto real = reinterpret_cast<void* (*)(const char*, int)>(dlsym(RTLD_NEXT, "dlopen"));
  return real(file, flags);
}
