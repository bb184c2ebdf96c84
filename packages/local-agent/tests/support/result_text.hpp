// The failure text of a result, empty when it holds a value: what the tables
// of error texts compare.
#pragma once

#include <string>

#include "platform/base/result.hpp"

namespace qvtest {

template <class T>
std::string failureText(const qv::Result<T>& result) {
  return result ? std::string() : result.error();
}

}  // namespace qvtest
