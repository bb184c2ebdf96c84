// The lexical rules of HTTP: tokens, token lists, methods and the canonical
// form of header names.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// One or more ASCII letters, digits or the punctuation "!#$%&'*+-.^_`|~".
bool isHttpToken(std::string_view text);

// True when the comma-separated field value holds the token, in any letter case.
bool hasToken(std::string_view value, std::string_view token);

// The method upper-cased as Unicode does it; the two non-ASCII letters whose
// capitals are ASCII (dotless i, long s) become I and S, every other
// non-ASCII character stays and later fails the token check.
std::string upperMethod(std::string_view method);

// "x-api-key" and "X-API-KEY" both become "X-Api-Key"; a name that is not a
// token is returned unchanged.
std::string canonicalHeaderName(std::string_view name);

}  // namespace qv
