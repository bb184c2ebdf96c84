// Running programs: the lookup rules and the Windows command line as pure
// functions, and real children on this system.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "platform/process/program.hpp"
#include "platform/process/program_lookup.hpp"
#include "platform/process/windows_command_line.hpp"
#include "recording_reply.hpp"
#include "result_text.hpp"

namespace {

namespace fs = std::filesystem;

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
class Children : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv-program-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    const char* old = std::getenv("PATH");
    oldPath_ = old ? old : "";
    ::setenv("PATH", (dir_.string() + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    fs::remove_all(dir_);
  }
  void script(const std::string& name, const std::string& body) {
    auto path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
  }
  fs::path dir_;
  std::string oldPath_;
};

TEST_F(Children, CapturesOutputAndTellsHowTheyEnded) {
  script("t-ok", "printf 'a\\r\\n\\377'; printf 'hidden' >&2");
  script("t-merge", "printf 'one '; printf 'two ' >&2; printf 'three'; exit 7");
  script("t-killed", "printf 'before'; kill -9 $$");
  script("t-args", "for a in \"$@\"; do printf '[%s]' \"$a\"; done");
  auto run = [](std::string name, std::vector<std::string> args, qv::ErrorStream errors) {
    return qv::runProgramBlocking(name, args, errors);
  };
  auto ok = run("t-ok", {}, qv::ErrorStream::drop);
  EXPECT_EQ(ok.output, "a\r\n\xff");
  EXPECT_EQ(ok.error, "");
  auto merged = run("t-merge", {}, qv::ErrorStream::merge);
  EXPECT_EQ(merged.output, "one two three");
  EXPECT_EQ(merged.error, "exit status 7");
  auto killed = run("t-killed", {}, qv::ErrorStream::drop);
  EXPECT_EQ(killed.output, "before");
  EXPECT_EQ(killed.error, "signal: killed");
  auto args = run("t-args", {"a b", "", "$HOME", "*", "x;y"}, qv::ErrorStream::drop);
  EXPECT_EQ(args.output, "[a b][][$HOME][*][x;y]");  // no shell read them
  auto nul = run("t-args", {std::string("1\0" "2", 3)}, qv::ErrorStream::merge);
  EXPECT_EQ(nul.error, "fork/exec " + (dir_ / "t-args").string() + ": invalid argument");
  EXPECT_EQ(nul.output, "");
  auto missing = run("t-missing", {}, qv::ErrorStream::drop);
  EXPECT_EQ(missing.error, "exec: \"t-missing\": executable file not found in $PATH");
}

TEST_F(Children, RefusedStartNamesThePathAndTheReason) {
  std::ofstream(dir_ / "t-bad") << "\x7f" "ELF garbage";
  fs::permissions(dir_ / "t-bad", fs::perms::owner_all);
  auto r = qv::runProgramBlocking("t-bad", {}, qv::ErrorStream::drop);
  EXPECT_EQ(r.error, "fork/exec " + (dir_ / "t-bad").string() + ": exec format error");
}

TEST_F(Children, GetOnlyTheStandardDescriptorsAndAreReaped) {
  script("t-fds", "ls /proc/self/fd");
  auto r = qv::runProgramBlocking("t-fds", {}, qv::ErrorStream::drop);
  ASSERT_EQ(r.error, "");
  // ls itself opens one descriptor to read the directory.
  EXPECT_EQ(r.output, "0\n1\n2\n3\n");
  int status;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);  // no child left to reap
}

TEST_F(Children, RunsOffTheCallingThread) {
  script("t-slow", "sleep 1; printf done");
  boost::asio::io_context ioc;
  std::vector<std::string> order;
  boost::asio::co_spawn(ioc, [&]() -> boost::asio::awaitable<void> {
    auto r = co_await qv::runProgram("t-slow", {}, qv::ErrorStream::drop);
    order.push_back(r.output);
  }, boost::asio::detached);
  boost::asio::post(ioc, [&] { order.push_back("other work"); });
  ioc.run();
  EXPECT_EQ(order, (std::vector<std::string>{"other work", "done"}));
}

}  // namespace
