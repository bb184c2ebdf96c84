// Compressing a text with gzip, as targets in tests send bodies.
#pragma once

#include <string>

namespace qvtest {

std::string gzipped(const std::string& text);

}  // namespace qvtest
