// The option grammar: what each command line sets, and its exact messages.
#include <gtest/gtest.h>

#include "platform/base/flags.hpp"
#include "platform/base/text_quote.hpp"

namespace {

struct Case {
  std::vector<std::string> words;
  qv::FlagSet::Outcome outcome;
  std::string message;
  std::string port, token;
  bool dev;
};

// Guards the single-dash grammar: value forms, switch values, the words that
// end parsing, and the error texts.
TEST(Flags, ParsesTheGrammar) {
  using O = qv::FlagSet::Outcome;
  const std::vector<Case> cases = {
      {{}, O::parsed, "", "", "", false},
      {{"-port", "1234"}, O::parsed, "", "1234", "", false},
      {{"--port=1234"}, O::parsed, "", "1234", "", false},
      {{"-port="}, O::parsed, "", "", "", false},
      {{"-port", "-dev"}, O::parsed, "", "-dev", "", false},
      {{"-port=a=b"}, O::parsed, "", "a=b", "", false},
      {{"-port", "1", "-port", "2"}, O::parsed, "", "2", "", false},
      {{"-token=abc"}, O::parsed, "", "", "abc", false},
      {{"-dev"}, O::parsed, "", "", "", true},
      {{"-dev", "false"}, O::parsed, "", "", "", true},
      {{"-dev=false"}, O::parsed, "", "", "", false},
      {{"-dev=T", "-dev=0"}, O::parsed, "", "", "", false},
      {{"-dev=True"}, O::parsed, "", "", "", true},
      {{"--", "-x"}, O::parsed, "", "", "", false},
      {{"-", "-x"}, O::parsed, "", "", "", false},
      {{"run", "-x"}, O::parsed, "", "", "", false},
      {{"-x"}, O::error, "flag provided but not defined: -x", "", "", false},
      {{"-x=1"}, O::error, "flag provided but not defined: -x", "", "", false},
      {{"-Port=1"}, O::error, "flag provided but not defined: -Port", "", "", false},
      {{"-port"}, O::error, "flag needs an argument: -port", "", "", false},
      {{"-dev=yes"}, O::error, "invalid boolean value \"yes\" for -dev: parse error", "", "", false},
      {{"-dev=a\"b\x01\xff"}, O::error, "invalid boolean value \"a\\\"b\\x01\\xff\" for -dev: parse error", "", "", false},
      {{"---port=1"}, O::error, "bad flag syntax: ---port=1", "", "", false},
      {{"-=1"}, O::error, "bad flag syntax: -=1", "", "", false},
      {{"-h"}, O::help, "", "", "", false},
      {{"-help"}, O::help, "", "", "", false},
      {{"--help"}, O::help, "", "", "", false},
  };
  for (const auto& c : cases) {
    std::string port, token;
    bool dev = false;
    qv::FlagSet flags("agent");
    flags.addString("port", "p", &port);
    flags.addString("token", "t", &token);
    flags.addBool("dev", "d", &dev);
    auto result = flags.parse(c.words);
    std::string shown;
    for (auto& w : c.words) shown += "[" + w + "]";
    EXPECT_EQ(result.outcome, c.outcome) << shown;
    EXPECT_EQ(result.message, c.message) << shown;
    if (c.outcome == O::parsed) {
      EXPECT_EQ(port, c.port) << shown;
      EXPECT_EQ(token, c.token) << shown;
      EXPECT_EQ(dev, c.dev) << shown;
    }
  }
}

TEST(Flags, UsageListsOptionsInNameOrder) {
  std::string port, token;
  bool dev = false;
  qv::FlagSet flags("./agent");
  flags.addString("port", "Server port (default: 9921)", &port);
  flags.addString("token", "Custom security token (optional)", &token);
  flags.addBool("dev", "Enable development mode (allows preview subdomains)", &dev);
  EXPECT_EQ(flags.usage(),
            "Usage of ./agent:\n"
            "  -dev\n    \tEnable development mode (allows preview subdomains)\n"
            "  -port string\n    \tServer port (default: 9921)\n"
            "  -token string\n    \tCustom security token (optional)\n");
}

TEST(Flags, QuotesLikeTheErrorTextsNeed) {
  EXPECT_EQ(qv::quoteText("yes"), "\"yes\"");
  EXPECT_EQ(qv::quoteText("\t\n\\"), "\"\\t\\n\\\\\"");
  EXPECT_EQ(qv::quoteText("\xc3\xa9"), "\"\xc3\xa9\"");     // é prints as it is
  EXPECT_EQ(qv::quoteText("\xc2\x85"), "\"\\u0085\"");      // a C1 control does not
  EXPECT_EQ(qv::quoteText("\xed\xa0\x80"), "\"\\xed\\xa0\\x80\"");  // a surrogate is no character
  EXPECT_EQ(qv::quoteText("\x7f"), "\"\\x7f\"");
}

}  // namespace
