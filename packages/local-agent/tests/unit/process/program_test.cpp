// Running real children on this system: their output, their ends, their
// descriptors and the thread they are waited on.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "platform/process/program.hpp"
#include "recording_reply.hpp"

namespace {

namespace fs = std::filesystem;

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

// Guards the waiting on the launcher's one reactor: many children at once
// keep their outputs apart and whole while their dropped standard error is
// read beside them, and an end that comes well after the pipes closed is
// still awaited and told.
TEST_F(Children, ManyAtOnce) {
  script("t-many", "/usr/bin/yes \"$1\" | /usr/bin/head -n 20000; /usr/bin/yes noise | /usr/bin/head -n 20000 >&2");
  script("t-late", "printf early; exec >&- 2>&-; sleep 0.3; exit 3");
  constexpr int kChildren = 40;
  boost::asio::io_context ioc;
  std::vector<qv::ProgramOutcome> many(kChildren);
  qv::ProgramOutcome late;
  for (int i = 0; i < kChildren; ++i)
    boost::asio::co_spawn(ioc, [&, i]() -> boost::asio::awaitable<void> {
      std::vector<std::string> args{std::to_string(i)};  // GCC 12 cannot take a braced list inside co_await
      many[i] = co_await qv::runProgram("t-many", std::move(args), qv::ErrorStream::drop);
    }, boost::asio::detached);
  boost::asio::co_spawn(ioc, [&]() -> boost::asio::awaitable<void> {
    late = co_await qv::runProgram("t-late", {}, qv::ErrorStream::merge);
  }, boost::asio::detached);
  ioc.run();
  for (int i = 0; i < kChildren; ++i) {
    std::string expected;
    for (int line = 0; line < 20000; ++line) expected.append(std::to_string(i)).append("\n");
    EXPECT_EQ(many[i].error, "") << i;
    EXPECT_TRUE(many[i].output == expected) << i << ": " << many[i].output.size() << " bytes, not " << expected.size();
  }
  EXPECT_EQ(late.output, "early");
  EXPECT_EQ(late.error, "exit status 3");
  int status;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);  // every child reaped
}

}  // namespace
