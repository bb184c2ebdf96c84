// What a handler sees of an HTTP exchange.
#include "platform/http_message.hpp"

#include <algorithm>

namespace qv {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

void HeaderMap::set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const Field& f) { return equalsIgnoreCase(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(name, value);
    return;
  }
  it->second.assign(value);
  fields_.erase(std::remove_if(std::next(it), fields_.end(),
                               [&](const Field& f) { return equalsIgnoreCase(f.first, name); }),
                fields_.end());
}

void HeaderMap::add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void HeaderMap::del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return equalsIgnoreCase(f.first, name); }),
                fields_.end());
}

std::string_view HeaderMap::get(std::string_view name) const {
  for (auto& f : fields_)
    if (equalsIgnoreCase(f.first, name)) return f.second;
  return {};
}

bool HeaderMap::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return equalsIgnoreCase(f.first, name); });
}

std::string_view Request::header(std::string_view name) const {
  for (auto& [n, v] : headers)
    if (equalsIgnoreCase(n, name)) return v;
  return {};
}

asio::awaitable<std::size_t> Request::readBody(std::span<char> out, error_code& ec) {
  ec = {};
  if (!body) co_return 0;
  co_return co_await body->read(out, ec);
}

}  // namespace qv
