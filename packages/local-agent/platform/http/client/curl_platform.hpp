// What the curl engine does differently on each system: one header, the
// definitions in curl_platform_posix.cpp and curl_platform_windows.cpp.
#pragma once

#include <curl/curl.h>

namespace qv {

// The TLS library this build's libcurl uses: the one whose sessions
// describeTlsSession reads.
extern const curl_sslbackend kCurlTlsBackend;

// Whether a failed connect shows in the socket's exception set rather than
// as writable (Windows).
extern const bool kFailedConnectsShowAsErrors;

// Closes a socket number that no socket object holds.
void closeSocketNumber(curl_socket_t fd);

// Whether the server's certificate is checked again once a connection
// stands, before the request goes (CURLOPT_PREREQFUNCTION): on Windows,
// where Schannel's own check cannot be counted on.
extern const bool kRechecksTheSystemsTrust;

// The options a kept handle holds on this system only.
void setSystemHandleOptions(CURL* easy);

}  // namespace qv
