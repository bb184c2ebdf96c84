// OpenSSL's libraries opened on first use, and the functions the agent calls.
#include "platform/tls/openssl_library.hpp"

#include <dlfcn.h>

namespace qv {

namespace {

// The sonames of OpenSSL 3 (Debian 12's libssl3), which libcurl4 links.
constexpr const char* kLibssl = "libssl.so.3";
constexpr const char* kLibcrypto = "libcrypto.so.3";

OpenSsl open() {
  OpenSsl ssl;
  auto refuse = [&](const char* library) {
    const char* why = dlerror();
    ssl = OpenSsl{};
    ssl.problem = std::string("cannot load ") + library + ": " + (why ? why : "unknown error");
    return ssl;
  };
  // libssl first: libcrypto comes with it, and either is the copy libcurl
  // uses when libcurl is loaded.
  void* libssl = dlopen(kLibssl, RTLD_LAZY | RTLD_LOCAL);
  if (!libssl) return refuse(kLibssl);
  void* libcrypto = dlopen(kLibcrypto, RTLD_LAZY | RTLD_LOCAL);
  if (!libcrypto) return refuse(kLibcrypto);
#define QV_OPENSSL_ENTRY(name)                                             \
  {                                                                        \
    void* found = dlsym(libcrypto, #name);                                 \
    if (!found) found = dlsym(libssl, #name);                              \
    if (!found) return refuse(kLibssl);                                    \
    ssl.name = reinterpret_cast<decltype(&::name)>(found);                 \
  }
  QV_OPENSSL_FUNCTIONS(QV_OPENSSL_ENTRY)
#undef QV_OPENSSL_ENTRY
  return ssl;
}

}  // namespace

const OpenSsl& openSsl() {
  static const OpenSsl once = open();
  return once;
}

std::string openSslError(const OpenSsl& ssl) {
  unsigned long code = ssl.ERR_peek_last_error();
  std::string text = "unknown error";
  if (code != 0) {
    char buffer[256];
    ssl.ERR_error_string_n(code, buffer, sizeof buffer);
    text = buffer;
  }
  ssl.ERR_clear_error();
  return text;
}

}  // namespace qv
