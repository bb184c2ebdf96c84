// libcurl opened on the first call into it instead of by the dynamic loader
// at start. libcurl brings about thirty shared libraries (TLS, Kerberos,
// LDAP, SSH, IDN...) whose loading and relocation were most of the agent's
// start-up time, while only https and proxied hops use it: the direct client
// takes plain http. The agent does not link libcurl; these definitions of
// the functions it calls forward to the library opened here. A function
// newly used from the client's files needs its line below (the link fails
// until it has one).
//
// Windows links its static libcurl (curl_library_windows.cpp).
#define CURL_DISABLE_TYPECHECK  // its macros would rename the definitions below
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

// libcurl declares these functions with an enum before the "..." and reads
// the argument the same way; clang warns of the enum's promotion there.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif
#include <cstdlib>
#include <string>

#include "platform/base/log.hpp"
#include "platform/http/client/curl_library.hpp"

namespace {

// The soname of libcurl's ABI since 2006 (Debian's libcurl4).
constexpr const char* kLibrary = "libcurl.so.4";

struct Curl {
#define QV_CURL_ENTRY(name) decltype(&::name) name;
#define QV_CURL_FUNCTIONS(X)                                                                             \
  X(curl_global_init) X(curl_easy_init) X(curl_easy_cleanup) X(curl_easy_reset) X(curl_easy_setopt)      \
  X(curl_easy_getinfo) X(curl_easy_pause) X(curl_easy_strerror) X(curl_easy_send) X(curl_easy_recv)      \
  X(curl_multi_init) X(curl_multi_cleanup) X(curl_multi_setopt) X(curl_multi_add_handle)                 \
  X(curl_multi_remove_handle) X(curl_multi_socket_action) X(curl_multi_info_read) X(curl_slist_append)   \
  X(curl_slist_free_all)
  QV_CURL_FUNCTIONS(QV_CURL_ENTRY)
#undef QV_CURL_ENTRY
};

// The library's functions, or why they could not be had.
struct Opened {
  Curl curl{};
  std::string problem;
};

Opened open() {
  Opened opened;
  auto refuse = [&](const char* what) {
    opened.problem = std::string("cannot load ") + kLibrary + ": " + (what ? what : "unknown error");
    qv::logLine(opened.problem);
    return opened;
  };
  void* handle = dlopen(kLibrary, RTLD_LAZY | RTLD_LOCAL);
  if (!handle) return refuse(dlerror());
#define QV_CURL_ENTRY(name)                                                     \
  opened.curl.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name)); \
  if (!opened.curl.name) return refuse(dlerror());
  QV_CURL_FUNCTIONS(QV_CURL_ENTRY)
#undef QV_CURL_ENTRY
  return opened;
}

// Opened once, by whichever thread calls first; never closed.
const Opened& opened() {
  static const Opened once = open();
  return once;
}

// The client asks curlLibraryProblem() before its first call, so that a
// library that is not there fails the hop, not the agent; a call that came
// anyway would have nothing to go to.
const Curl& curl() {
  const Opened& o = opened();
  if (!o.problem.empty()) std::abort();
  return o.curl;
}

// The option's number says the type of its one argument, as libcurl itself
// reads it (CURLOPTTYPE_*); multi options are numbered the same way.
template <typename Result, typename Handle, typename Option>
Result setOption(Result (*set)(Handle*, Option, ...), Handle* handle, Option option, va_list args) {
  if (option < CURLOPTTYPE_OBJECTPOINT) return set(handle, option, va_arg(args, long));
  if (option < CURLOPTTYPE_FUNCTIONPOINT) return set(handle, option, va_arg(args, void*));
  if (option < CURLOPTTYPE_OFF_T) return set(handle, option, va_arg(args, void (*)()));
  if (option < CURLOPTTYPE_BLOB) return set(handle, option, va_arg(args, curl_off_t));
  return set(handle, option, va_arg(args, void*));
}

}  // namespace

const std::string& qv::curlLibraryProblem() { return opened().problem; }

extern "C" {

CURLcode curl_global_init(long flags) { return curl().curl_global_init(flags); }
CURL* curl_easy_init() { return curl().curl_easy_init(); }
void curl_easy_cleanup(CURL* easy) { curl().curl_easy_cleanup(easy); }
void curl_easy_reset(CURL* easy) { curl().curl_easy_reset(easy); }
CURLcode curl_easy_pause(CURL* easy, int mask) { return curl().curl_easy_pause(easy, mask); }
const char* curl_easy_strerror(CURLcode code) { return curl().curl_easy_strerror(code); }
CURLcode curl_easy_send(CURL* easy, const void* data, size_t length, size_t* sent) {
  return curl().curl_easy_send(easy, data, length, sent);
}
CURLcode curl_easy_recv(CURL* easy, void* into, size_t length, size_t* received) {
  return curl().curl_easy_recv(easy, into, length, received);
}
CURLM* curl_multi_init() { return curl().curl_multi_init(); }
CURLMcode curl_multi_cleanup(CURLM* multi) { return curl().curl_multi_cleanup(multi); }
CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) { return curl().curl_multi_add_handle(multi, easy); }
CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) { return curl().curl_multi_remove_handle(multi, easy); }
CURLMcode curl_multi_socket_action(CURLM* multi, curl_socket_t fd, int mask, int* running) {
  return curl().curl_multi_socket_action(multi, fd, mask, running);
}
CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) { return curl().curl_multi_info_read(multi, queued); }
curl_slist* curl_slist_append(curl_slist* list, const char* text) { return curl().curl_slist_append(list, text); }
void curl_slist_free_all(curl_slist* list) { curl().curl_slist_free_all(list); }

CURLcode curl_easy_setopt(CURL* easy, CURLoption option, ...) {
  va_list args;
  va_start(args, option);
  CURLcode result = setOption(curl().curl_easy_setopt, easy, option, args);
  va_end(args);
  return result;
}

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
  va_list args;
  va_start(args, option);
  CURLMcode result = setOption(curl().curl_multi_setopt, multi, option, args);
  va_end(args);
  return result;
}

// Every CURLINFO_* answer is written through one pointer.
CURLcode curl_easy_getinfo(CURL* easy, CURLINFO info, ...) {
  va_list args;
  va_start(args, info);
  CURLcode result = curl().curl_easy_getinfo(easy, info, va_arg(args, void*));
  va_end(args);
  return result;
}

}  // extern "C"
