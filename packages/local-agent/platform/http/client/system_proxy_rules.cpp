// How the system's proxy settings read.
#include "platform/http/client/system_proxy_rules.hpp"

#include <vector>

#include "platform/base/ascii.hpp"

namespace qv {

namespace {

// The entries of a list separated by ";", "," or blanks.
std::vector<std::string> entriesOf(std::string_view list) {
  std::vector<std::string> entries;
  std::string current;
  for (char c : list) {
    if (c == ';' || c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (!current.empty()) entries.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) entries.push_back(std::move(current));
  return entries;
}

// "*" stands for any letters, none included; letters match in any case.
bool wildcardMatch(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && lowerAsciiChar(pattern[p]) == lowerAsciiChar(text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string asProxyUrl(std::string_view value, std::string_view scheme) {
  if (value.find("://") != std::string_view::npos) return std::string(value);
  return std::string(scheme) + "://" + std::string(value);
}

}  // namespace

std::string systemProxyForScheme(std::string_view list, std::string_view scheme) {
  std::string own, every, socks;
  for (const std::string& entry : entriesOf(list)) {
    std::size_t equals = entry.find('=');
    if (equals == std::string::npos || entry.find("://") < equals) {
      if (every.empty()) every = asProxyUrl(entry, "http");
      continue;
    }
    std::string key = lowerAscii(std::string_view(entry).substr(0, equals));
    std::string_view value = std::string_view(entry).substr(equals + 1);
    if (value.empty()) continue;
    // The system's SOCKS is version 4, the name looked up here.
    if (key == scheme && own.empty()) own = asProxyUrl(value, "http");
    if (key == "socks" && socks.empty()) socks = asProxyUrl(value, "socks4");
  }
  return !own.empty() ? own : !every.empty() ? every : socks;
}

bool systemBypassNames(std::string_view bypass, std::string_view scheme, std::string_view host,
                       std::string_view port) {
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  const bool ipv6 = host.find(':') != std::string_view::npos;
  for (const std::string& raw : entriesOf(bypass)) {
    std::string_view entry = raw;
    if (lowerAscii(entry) == "<local>") {
      if (host.find('.') == std::string_view::npos && !ipv6) return true;
      continue;
    }
    if (std::size_t s = entry.find("://"); s != std::string_view::npos) {
      if (lowerAscii(entry.substr(0, s)) != scheme) continue;
      entry.remove_prefix(s + 3);
    }
    std::string_view entryHost = entry;
    if (entry.starts_with('[')) {
      std::size_t close = entry.find(']');
      if (close == std::string_view::npos) continue;
      entryHost = entry.substr(1, close - 1);
      std::string_view rest = entry.substr(close + 1);
      if (rest.starts_with(':') && rest.substr(1) != port) continue;
    } else if (std::size_t colon = entry.rfind(':');
               colon != std::string_view::npos && entry.find(':') == colon) {
      entryHost = entry.substr(0, colon);
      if (entry.substr(colon + 1) != port) continue;
    }
    if (!entryHost.empty() && wildcardMatch(entryHost, host)) return true;
  }
  return false;
}

}  // namespace qv
