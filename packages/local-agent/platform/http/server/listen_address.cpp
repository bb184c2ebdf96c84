// Reading the listener's port text.
#include "platform/http/server/listen_address.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string_view>

#include "platform/base/ascii.hpp"

namespace qv {

// The port text as a number or a service name, as the listener reads it.
Result<std::uint16_t> resolvePort(const std::string& host, const std::string& portText) {
  std::string_view digits = portText;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  bool numeric = !digits.empty() && isDigits(digits);
  if (portText.find(':') != std::string::npos)
    return Failure{"listen tcp: address " + host + ":" + portText + ": too many colons in address"};
  if (portText.empty()) return std::uint16_t{0};
  if (numeric) {
    std::uint64_t value = 0;
    for (char c : digits) {
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 0xFFFF) break;
    }
    if (negative || value > 0xFFFF) return Failure{"listen tcp: address " + portText + ": invalid port"};
    return static_cast<std::uint16_t>(value);
  }
  // A service name, looked up in the system's services database (safe across
  // threads, unlike getservbyname, and on every system, unlike its _r form).
  boost::asio::io_context context;
  boost::asio::ip::tcp::resolver resolver(context);
  boost::system::error_code ec;
  auto flags = boost::asio::ip::tcp::resolver::numeric_host | boost::asio::ip::tcp::resolver::passive;
  auto found = resolver.resolve(boost::asio::ip::tcp::v4(), host, portText, flags, ec);
  if (!ec && !found.empty()) return found.begin()->endpoint().port();
  return Failure{"listen tcp: lookup tcp/" + portText + ": unknown port"};
}

}  // namespace qv
