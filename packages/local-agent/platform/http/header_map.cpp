// Reply header fields.
#include "platform/http/header_map.hpp"

#include <algorithm>

#include "platform/base/ascii.hpp"

namespace qv {

// The first count_ slots are live and those behind them are spares that keep their strings'
// storage, so searches stop at count_, not at the vector's end. A name already present is
// overwritten where it first stands and so keeps its place; an absent one goes to add.
void HeaderMap::set(std::string_view name, std::string_view value) {
  auto end = slots_.begin() + static_cast<std::ptrdiff_t>(count_);
  auto it = std::find_if(slots_.begin(), end, [&](const Field& f) { return equalsIgnoreCase(f.first, name); });
  if (it == end) {
    add(name, value);
    return;
  }
  it->second.assign(value);
  std::size_t index = static_cast<std::size_t>(it - slots_.begin());
  // Later duplicates go from the back, so each removal shifts only slots already checked; stopping
  // at index + 1 spares the value just written.
  for (std::size_t i = count_; i-- > index + 1;)
    if (equalsIgnoreCase(slots_[i].first, name)) removeAt(i);
}

void HeaderMap::add(std::string_view name, std::string_view value) {
  if (count_ == slots_.size()) {
    // Copied before growing: the texts may point into a slot that moves.
    Field fresh{std::string(name), std::string(value)};
    slots_.push_back(std::move(fresh));
    ++count_;
    return;
  }
  slots_[count_].first.assign(name);
  slots_[count_].second.assign(value);
  ++count_;
}

// With live fields A, B, C, removing index 0 gives B, C, A and count_ 2: A is now the spare that
// add fills next.
void HeaderMap::removeAt(std::size_t index) {
  // The removed slot moves past the live ones with its storage.
  std::rotate(slots_.begin() + static_cast<std::ptrdiff_t>(index),
              slots_.begin() + static_cast<std::ptrdiff_t>(index) + 1,
              slots_.begin() + static_cast<std::ptrdiff_t>(count_));
  --count_;
}

void HeaderMap::del(std::string_view name) {
  for (std::size_t i = count_; i-- > 0;)
    if (equalsIgnoreCase(slots_[i].first, name)) removeAt(i);
}

// The view points into a slot, so a later change to the map can alter it. An empty value looks
// like an absent name; has tells them apart.
std::string_view HeaderMap::get(std::string_view name) const {
  for (auto& f : fields())
    if (equalsIgnoreCase(f.first, name)) return f.second;
  return {};
}

bool HeaderMap::has(std::string_view name) const {
  auto live = fields();
  return std::any_of(live.begin(), live.end(), [&](const Field& f) { return equalsIgnoreCase(f.first, name); });
}

}  // namespace qv
