// The option parser with the agent's three options: any words (the input's
// NUL-separated texts). An error or help stops with a message that says so;
// what it accepts, written back as "-name=value" words, parses to the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/flags.hpp"

namespace {

struct Options {
  std::string port, token;
  bool dev = false;
  bool operator==(const Options&) const = default;
};

qv::FlagSet::Result parse(const std::vector<std::string>& words, Options& o) {
  qv::FlagSet flags("quorvik-agent");
  flags.addString("port", "Server port (default: 9921)", &o.port);
  flags.addString("token", "Custom security token (optional)", &o.token);
  flags.addBool("dev", "Enable development mode (allows preview subdomains)", &o.dev);
  return flags.parse(words);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> words;
  for (std::size_t start = 0; start < input.size();) {
    std::size_t nul = input.find('\0', start);
    if (nul == std::string_view::npos) nul = input.size();
    words.emplace_back(input.substr(start, nul - start));
    start = nul + 1;
  }
  Options got;
  auto result = parse(words, got);
  using Outcome = qv::FlagSet::Outcome;
  if ((result.outcome == Outcome::error) == result.message.empty()) std::abort();
  if (result.outcome != Outcome::parsed) return 0;

  std::vector<std::string> canonical = {"-port=" + got.port, "--token=" + got.token,
                                        got.dev ? "-dev" : "-dev=false", "--", "-port"};
  Options again;
  if (parse(canonical, again).outcome != Outcome::parsed || !(again == got)) std::abort();
  return 0;
}
