// How the system's proxy settings read (Windows' notation, portable so that
// every build tests it): the proxy list and the bypass list.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// The proxy that a list such as "host:port" or
// "http=host:port;https=host:port;socks=host:port" names for a scheme, as a
// URL for libcurl: the scheme's own entry, else one for every scheme, else
// the SOCKS entry. Empty when the list names none.
std::string systemProxyForScheme(std::string_view list, std::string_view scheme);

// Whether a bypass list names the target: "<local>" (a host name without a
// dot), host names and addresses with "*" for any letters, each perhaps with
// a scheme ("https://") before it or a port after it.
bool systemBypassNames(std::string_view bypass, std::string_view scheme, std::string_view host,
                       std::string_view port);

}  // namespace qv
