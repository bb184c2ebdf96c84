// The query rule: any query string, a name from the input (up to its first
// NUL, else "pid"). What it finds is a pair of the query; a pair put first,
// with every byte of its value escaped, is found as it was.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/percent.hpp"
#include "platform/http/server/query.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view name = "pid", query = input;
  if (std::size_t nul = input.find('\0'); nul != std::string_view::npos) {
    name = input.substr(0, nul);
    query = input.substr(nul + 1);
  }
  std::string found = qv::queryValue(query, name);

  // A value found is the decoded value of some well-formed pair with the name.
  if (!found.empty()) {
    bool seen = false;
    std::string key, value;
    for (std::size_t start = 0; start <= query.size() && !seen;) {
      std::size_t amp = query.find('&', start);
      if (amp == std::string_view::npos) amp = query.size();
      std::string_view pair = query.substr(start, amp - start);
      std::size_t eq = pair.find('=');
      if (eq != std::string_view::npos && qv::percentDecode(pair.substr(0, eq), key, true) &&
          qv::percentDecode(pair.substr(eq + 1), value, true))
        seen = key == name && value == found;
      start = amp + 1;
    }
    if (!seen) __builtin_trap();
  }

  // Any name and value, each byte escaped, are found whatever follows their
  // pair, unless the pairs are too many to read at all.
  std::string escapedName, first;
  for (unsigned char c : name) qv::appendPercentEscape(escapedName, c);
  first = escapedName + "=";
  for (unsigned char c : query) qv::appendPercentEscape(first, c);
  std::size_t pairs = 2;
  for (char c : query) pairs += c == '&';
  std::string combined = first + "&" + std::string(query);
  std::string got = qv::queryValue(combined, name);
  if (pairs <= 10000 && got != query) __builtin_trap();
  if (pairs > 10000 && !got.empty()) __builtin_trap();
  return 0;
}
