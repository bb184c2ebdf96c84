// The header fields of a reply.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

// Reply headers: names match without regard to letter case; the order in
// which names were first set is kept. Cleared slots keep their storage, so a
// map reused from request to request stops allocating.
class HeaderMap {
 public:
  using Field = std::pair<std::string, std::string>;

  // Replaces every earlier value of the name.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);
  // The first value, or empty text when the name is absent.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;

  std::span<const Field> fields() const { return {slots_.data(), count_}; }
  void clear() { count_ = 0; }

 private:
  void removeAt(std::size_t index);

  std::vector<Field> slots_;
  std::size_t count_ = 0;
};

}  // namespace qv
