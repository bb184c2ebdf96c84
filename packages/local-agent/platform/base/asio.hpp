// The names that the asynchronous code of every module shares.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace qv {

namespace asio = boost::asio;
using boost::system::error_code;

}  // namespace qv
