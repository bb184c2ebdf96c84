// The Windows agent and the console it shares, under Wine: the console's
// output code page is the user's again once Ctrl+C has ended the agent.
// Skipped unless the agent under test is the Windows build and the console
// probe is named (QV_CONSOLE_PROBE).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "agent_process.hpp"
#include "raw_http.hpp"

namespace {

TEST(WindowsConsole, PutsTheCodePageBackWhenCtrlCEndsTheAgent) {
  const char* probe = std::getenv("QV_CONSOLE_PROBE");
  const char* launcher = std::getenv("QV_AGENT_LAUNCHER");
  if (qvtest::expectedText("QV_EXPECT_OS", "linux") != "windows" || !probe || !launcher)
    GTEST_SKIP() << "for the Windows agent, with the console probe";
  // The probe sets its console to 850, runs the agent in it, and sends
  // Ctrl+C; `script` gives Wine a terminal, so that the probe has a console.
  const std::string out = ::testing::TempDir() + "console_probe.out";
  const std::string agentAsWindowsNames = qvtest::expectedText("QV_EXPECT_PROGRAM_NAME", "");
  const std::string command = std::string(launcher) + " '" + probe + "' '" + agentAsWindowsNames + "' " +
                              std::to_string(qvtest::freePort()) + " >'" + out + "' 2>&1";
  const std::string run = "script -qec \"" + command + "\" /dev/null >/dev/null";
  ASSERT_EQ(std::system(run.c_str()), 0) << run;

  std::ifstream file(out);
  std::stringstream text;
  text << file.rdbuf();
  // The agent's banner went to the same console, the probe's line is last;
  // "the agent did not end" would be there instead.
  std::smatch m;
  const std::string all = text.str();
  ASSERT_TRUE(std::regex_search(all, m, std::regex(R"(before (\d+) during (\d+) after (\d+) exit)"))) << all;
  EXPECT_EQ(m[1], "850");
  EXPECT_EQ(m[2], "65001") << "the agent shows its banner in UTF-8";
  EXPECT_EQ(m[3], "850") << "the console's code page is the user's again";
}

}  // namespace
