// The log file: lines whole and in order, the turn-over that keeps the file
// before once, texts that never reach it, and writes that fail without
// stopping anything.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/log_file.hpp"

namespace {

namespace fs = std::filesystem;

struct Folder {
  fs::path path;
  Folder() {
    std::random_device random;
    path = fs::temp_directory_path() / ("qv-log-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(path);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string textOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A line of exactly `size` bytes, line feed included, that names its number.
std::string line(int number, std::size_t size = 25) {
  std::string text = "line " + std::to_string(number) + " ";
  text.resize(size - 1, '.');
  return text + "\n";
}

TEST(LogFile, TurnsOverBeforeALineWouldPassTheBoundKeepingOneFileBefore) {
  Folder folder;
  qv::LogFile log(folder.path / "agent.log", 100);
  EXPECT_EQ(log.previousFile(), folder.path / "agent.log.1");
  for (int i = 1; i <= 4; ++i) log.write(line(i));  // 4 x 25 = 100: still within
  EXPECT_EQ(textOf(log.file()), line(1) + line(2) + line(3) + line(4));
  EXPECT_FALSE(fs::exists(log.previousFile()));
  log.write(line(5));
  EXPECT_EQ(textOf(log.previousFile()), line(1) + line(2) + line(3) + line(4));
  EXPECT_EQ(textOf(log.file()), line(5));
  for (int i = 6; i <= 9; ++i) log.write(line(i));
  EXPECT_EQ(textOf(log.previousFile()), line(5) + line(6) + line(7) + line(8)) << "only the one file before is kept";
  EXPECT_EQ(textOf(log.file()), line(9));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path), fs::directory_iterator()), 2);
}

TEST(LogFile, ALineLongerThanTheBoundIsWrittenWholeAndTurnedOverAfter) {
  Folder folder;
  qv::LogFile log(folder.path / "agent.log", 100);
  std::string longLine = line(1, 300);
  log.write(longLine);
  EXPECT_EQ(textOf(log.file()), longLine);
  log.write(line(2));
  EXPECT_EQ(textOf(log.previousFile()), longLine);
  EXPECT_EQ(textOf(log.file()), line(2));
}

TEST(LogFile, HiddenTextsNeverReachTheFile) {
  Folder folder;
  qv::LogFile log(folder.path / "agent.log", qv::kLogFileTurnOver);
  log.hide("0123456789abcdef");
  log.hide("idd");  // also in the mark that replaces a text, which is left as it is
  log.hide("cdef:");
  log.hide("");  // taken as nothing, not as everywhere
  log.write("token 0123456789abcdef0123456789abcdef, origin https://0123456789abcdef.example\n");
  log.write("a hidden word: hidden, 0123456789abcdef: overlapping\n");
  log.write("nothing to hide\n");
  EXPECT_EQ(textOf(log.file()),
            "token [hidden], origin https://[hidden].example\n"
            "a h[hidden]en word: h[hidden]en, [hidden] overlapping\n"
            "nothing to hide\n");
}

// Each line opens the file afresh: a folder that comes later, a file removed
// by hand, or another agent's lines in the same file change nothing.
TEST(LogFile, AFailedWriteLosesOnlyItsLineAndLaterLinesFindTheFile) {
  Folder folder;
  qv::LogFile log(folder.path / "later" / "agent.log", 100);
  log.write(line(1));
  EXPECT_FALSE(fs::exists(log.file()));
  fs::create_directory(folder.path / "later");
  log.write(line(2));
  EXPECT_EQ(textOf(log.file()), line(2));
  fs::remove(log.file());
  log.write(line(3));
  EXPECT_EQ(textOf(log.file()), line(3));
}

TEST(LogFile, LinesOfManyThreadsAndTwoWritersStayWhole) {
  Folder folder;
  qv::LogFile first(folder.path / "agent.log", qv::kLogFileTurnOver);
  qv::LogFile second(folder.path / "agent.log", qv::kLogFileTurnOver);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) (t % 2 ? first : second).write(line(t * 1000 + i, 200));
    });
  for (auto& thread : threads) thread.join();
  std::string text = textOf(folder.path / "agent.log");
  ASSERT_EQ(text.size(), 4u * 200 * 200);
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 200; ++i) EXPECT_NE(text.find(line(t * 1000 + i, 200)), std::string::npos) << t << " " << i;
}

#ifndef _WIN32
TEST(LogFile, TheFileIsForTheUserAlone) {
  Folder folder;
  qv::LogFile log(folder.path / "agent.log", 100);
  log.write(line(1));
  EXPECT_EQ(fs::status(log.file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}
#endif

}  // namespace
