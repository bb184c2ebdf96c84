// Rules for reading a request's line and head beyond what the grammar checks:
// the target's parts, the version named, and a few header values.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/base/result.hpp"

namespace qv {

// A request target's path and query, pieces of the target.
struct TargetParts {
  std::string_view path, query;
};

// The path and query of the target; fails for a target that cannot name a
// resource (no "/" first and no absolute form, or a malformed percent escape
// in the path).
Result<TargetParts> splitTarget(std::string_view method, std::string_view target);

enum class VersionKind { laterMinor, otherMajor, h2Preface, malformed };

// Looks at the first line of the bytes for the version it names, when the
// grammar refused it: a later 1.x (its minor digit at minorAt), another
// major version, the HTTP/2 connection preface, or no version at all.
VersionKind classifyVersion(std::string_view head, std::size_t& minorAt);

// The bytes a Host header may hold.
bool validHostHeader(std::string_view host);

}  // namespace qv
