// The rules of running a program that hold on every system: the Windows
// command line, the exit texts and both platforms' lookups, as pure functions.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/process/program.hpp"
#include "platform/process/program_lookup.hpp"
#include "platform/process/windows_command_line.hpp"
#include "result_text.hpp"

namespace {

// Guards the Windows splitting rules: blanks, tabs and empty arguments are
// quoted; quotes are escaped and the backslashes before a quote, also before
// the closing one, are doubled; anything else passes as it is.
TEST(WindowsCommandLine, QuotesEachArgumentBackIntoOne) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1234", "1234"},
      {"", "\"\""},
      {"12 34", "\"12 34\""},
      {"a\tb", "\"a\tb\""},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\b"},
      {"a\\\\\"b", "a\\\\\\\\\\\"b"},
      {"trailing\\", "trailing\\"},
      {"with space\\", "\"with space\\\\\""},
      {"with space\\\\", "\"with space\\\\\\\\\""},
      {"\"", "\\\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\Program Files\\x", "\"C:\\Program Files\\x\""},
  };
  for (auto& [arg, want] : cases) EXPECT_EQ(qv::quoteWindowsArgument(arg), want) << arg;
  EXPECT_EQ(qv::windowsCommandLine("tasklist", {"/FO", "CSV", "/NH"}), "tasklist /FO CSV /NH");
  EXPECT_EQ(qv::windowsCommandLine("taskkill", {"/F", "/PID", "12 34"}), "taskkill /F /PID \"12 34\"");
}

// Guards what a batch file may be given: plain arguments go, any that
// cmd.exe would read as more than text (the injection "1&calc") is named and
// refused; only .bat and .cmd, in any case, are batch files.
TEST(WindowsCommandLine, BatchFilesTakePlainArgumentsOnly) {
  for (std::string path : {"C:\\w\\taskkill.cmd", "x.BAT", "y.Cmd"}) EXPECT_TRUE(qv::isBatchFile(path)) << path;
  for (std::string path : {"C:\\w\\taskkill.exe", "cmd", "a.bat.exe", ".ba"}) EXPECT_FALSE(qv::isBatchFile(path)) << path;
  EXPECT_TRUE(qv::checkBatchArguments({"/F", "/PID", "1234"}).ok());
  EXPECT_TRUE(qv::checkBatchArguments({"/FO", "CSV", "/NH", "a b", "x-y_z.1"}).ok());
  for (std::string bad : {"1&calc", "1|x", "<x", ">x", "^x", "%PATH%", "!x!", "\"x", "1\r\n2", "1\n2"}) {
    auto checked = qv::checkBatchArguments({"/F", "/PID", bad});
    ASSERT_FALSE(checked.ok()) << bad;
    EXPECT_EQ(checked.error().rfind("argument 3 holds a character that cmd.exe reads as more than text", 0), 0u) << bad;
  }
}

TEST(ExitStatus, DecimalBelow65536AndHexAbove) {
  EXPECT_EQ(qv::exitStatusText(1), "exit status 1");
  EXPECT_EQ(qv::exitStatusText(65535), "exit status 65535");
  EXPECT_EQ(qv::exitStatusText(65536), "exit status 0x10000");
  EXPECT_EQ(qv::exitStatusText(0xC0000005UL), "exit status 0xc0000005");
}

// Guards the Windows lookup: the current directory first unless switched off,
// PATHEXT order, the refusal of a current-directory or relative match unless
// PATH names that very file, and the not-found text.
TEST(WindowsLookup, FindsThroughPathAndRefusesTheCurrentDirectory) {
  struct Case {
    const char* what;
    std::set<std::string> files;
    std::string path, pathext;
    bool skipCurrent;
    std::set<std::pair<std::string, std::string>> same;
    std::string wantPath, wantError;
  };
  const std::string notFound = "exec: \"tasklist\": executable file not found in %PATH%";
  const std::string refused = "exec: \"tasklist\": cannot run executable found relative to current directory";
  const std::vector<Case> cases = {
      {"found in PATH", {"C:\\Windows\\system32\\tasklist.exe"}, "C:\\bin;C:\\Windows\\system32", "", false, {},
       "C:\\Windows\\system32\\tasklist.exe", ""},
      {"default extensions in order", {"C:\\bin\\tasklist.bat", "C:\\bin\\tasklist.com"}, "C:\\bin", "", false, {},
       "C:\\bin\\tasklist.com", ""},
      {"PATHEXT order, lower-cased, dot added", {"C:\\bin\\tasklist.exe", "C:\\bin\\tasklist.cmd"}, "C:\\bin",
       "CMD;;.EXE", false, {}, "C:\\bin\\tasklist.cmd", ""},
      {"empty PATH entries skipped", {"C:\\bin\\tasklist.exe"}, ";;C:\\bin", "", false, {}, "C:\\bin\\tasklist.exe",
       ""},
      {"nowhere", {}, "C:\\bin", "", false, {}, "", notFound},
      {"current directory only", {".\\tasklist.exe"}, "C:\\bin", "", false, {}, "", refused},
      {"current directory and another PATH file", {".\\tasklist.exe", "C:\\bin\\tasklist.exe"}, "C:\\bin", "",
       false, {}, "", refused},
      {"current directory is the PATH file", {".\\tasklist.exe", "C:\\bin\\tasklist.exe"}, "C:\\bin", "", false,
       {{"C:\\bin\\tasklist.exe", ".\\tasklist.exe"}}, "C:\\bin\\tasklist.exe", ""},
      {"current directory not looked at", {".\\tasklist.exe", "C:\\bin\\tasklist.exe"}, "C:\\bin", "", true, {},
       "C:\\bin\\tasklist.exe", ""},
      {"relative PATH entry", {"tools\\tasklist.exe"}, "tools", "", false, {}, "", refused},
      {"relative entry, then an absolute one", {"tools\\tasklist.exe", "C:\\bin\\tasklist.exe"}, "tools;C:\\bin", "",
       true, {}, "", refused},
      {"UNC entry is absolute", {"\\\\srv\\share\\tasklist.exe"}, "\\\\srv\\share", "", false, {},
       "\\\\srv\\share\\tasklist.exe", ""},
  };
  for (auto& c : cases) {
    auto isFile = [&](const std::string& p) { return c.files.count(p) > 0; };
    auto sameFile = [&](const std::string& a, const std::string& b) { return c.same.count({a, b}) > 0; };
    auto r = qv::lookupWindows({"tasklist", c.path, c.pathext, c.skipCurrent}, isFile, sameFile);
    EXPECT_EQ(r ? *r : "", c.wantPath) << c.what;
    EXPECT_EQ(qvtest::failureText(r), c.wantError) << c.what;
  }
}

TEST(PosixLookup, FindsThroughPathAndRefusesRelativeEntries) {
  struct Case {
    std::set<std::string> files;
    std::string path, wantPath, wantError;
  };
  const std::string notFound = "exec: \"ps\": executable file not found in $PATH";
  const std::string refused = "exec: \"ps\": cannot run executable found relative to current directory";
  const std::vector<Case> cases = {
      {{"/bin/ps", "/usr/bin/ps"}, "/usr/bin:/bin", "/usr/bin/ps", ""},
      {{"/bin/ps"}, "/usr/bin/:/bin/", "/bin/ps", ""},
      {{}, "/usr/bin", "", notFound},
      {{"/bin/ps"}, "", "", notFound},
      {{"./ps", "/bin/ps"}, ":/bin", "", refused},
      {{"./ps", "/bin/ps"}, "/bin:", "/bin/ps", ""},
      {{"tools/ps"}, "tools:/bin", "", refused},
  };
  for (auto& c : cases) {
    auto r = qv::lookupPosix("ps", c.path, [&](const std::string& p) { return c.files.count(p) > 0; });
    EXPECT_EQ(r ? *r : "", c.wantPath) << c.path;
    EXPECT_EQ(qvtest::failureText(r), c.wantError) << c.path;
  }
}

// Real children, found through a PATH of the test's own.

}  // namespace
