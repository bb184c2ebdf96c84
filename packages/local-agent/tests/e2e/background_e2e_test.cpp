// What a start that no console watches relies on: the log file (asked for
// only, its lines dated as the console's, the token never in it, turned over
// at its size) and a pairing code handed to notify-send.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "agent_process.hpp"
#include "state_folder.hpp"
#include "raw_http.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the real agent and compares what reaches its standard output, its standard error and its
// log file. A test builds the environment from a StateFolder, starts the agent, sends raw HTTP
// through call, and reads the process's streams and the files on disk. The agent's start and its
// refusals add dated lines to the log, while pairing codes are read from standard output with
// shownCode. Checks on a file come after a reply or a wait, because these show that the agent has
// got far enough for the file to be judged.
const std::string kOrigin = "https://quorvik.app";


// The unnamed stream is destroyed at the end of its statement, which flushes and closes the file,
// so an agent started next finds the whole text. Parent folders are made first, since a stream
// does not create them.
void writeText(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

using qvtest::StateFolder;
using qvtest::underWine;

std::map<std::string, std::string> logged(const StateFolder& state) {
  auto env = state.env();
  env["QV_LOG_FILE"] = "true";
  return env;
}

// An empty origin leaves the Origin header out altogether. No token is ever sent, so a protected
// route answers 401. When no reply comes, the failure is recorded and a default Reply is returned,
// so the caller's own checks still run.
qvtest::Reply call(const qvtest::RunningAgent& agent, const std::string& method, const std::string& path,
                   const std::string& origin, const std::string& body = "") {
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(agent.port) + "\r\n";
  if (!origin.empty()) request += "Origin: " + origin + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  auto reply = qvtest::exchange(agent.port, request);
  EXPECT_TRUE(reply) << path;
  return reply.value_or(qvtest::Reply{});
}

// The code the console shows for the last ask of that name.
std::string shownCode(const qvtest::RunningAgent& agent, const std::string& name) {
  std::string shown = "Pairing request from " + kOrigin + " (\"" + name + "\"): code ";
  EXPECT_TRUE(agent.process->waitForOut(shown)) << agent.process->out();
  std::string out = agent.process->out();
  // The last match counts, as an earlier ask of the same name would leave its own line further up.
  // The seven characters after it are three digits, a blank and three digits.
  std::size_t at = out.rfind(shown);
  return at == std::string::npos ? "" : out.substr(at + shown.size(), 7);
}

// A final line break adds no empty line: "a\nb\n" gives two lines, and an empty text gives none.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, because an empty one is found at every
// position.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

TEST(BackgroundLog, IsWrittenOnlyWhenTheVariableAsks) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    bool written;
  };
  const Case cases[] = {
      {"no QV_LOG_FILE", {}, false},
      {"QV_LOG_FILE=true", {{"QV_LOG_FILE", "true"}}, true},
      {"QV_LOG_FILE=1", {{"QV_LOG_FILE", "1"}}, false},
      {"QV_LOG_FILE=TRUE", {{"QV_LOG_FILE", "TRUE"}}, false},
      {"QV_LOG_FILE empty", {{"QV_LOG_FILE", ""}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each case, so a log written by the case before cannot pass for this one's.
    StateFolder state;
    auto env = state.env();
    env.insert(c.env.begin(), c.env.end());
    auto agent = qvtest::startAgent(env);
    // The reply shows that the agent is up, so a missing file below means that it was not asked
    // for, not that the start is still under way.
    EXPECT_EQ(call(agent, "GET", "/api/health", "").status, 200);
    EXPECT_EQ(fs::exists(state.log()), c.written);
    if (c.written) {
      std::string text = qvtest::fileText(state.log());
      EXPECT_NE(text.find("Quorvik agent starting: http://127.0.0.1:" + std::to_string(agent.port) + ", Production mode"),
                std::string::npos)
          << text;
      EXPECT_EQ(text.find(qvtest::kToken), std::string::npos) << text;
      EXPECT_NE(agent.process->out().find("Security Token (X-QV-Token): " + qvtest::kToken), std::string::npos)
          << "the console's banner is as it was";
    }
  }
}

// The file holds what standard error holds, but for the token; the
// console's own lines (the banner, the pairing code) stay on the console.
TEST(BackgroundLog, HoldsTheDatedLinesOfStandardErrorWithoutTheToken) {
  StateFolder state;
  auto agent = qvtest::startAgent(logged(state));
  // Leaves the second of the four lines expected below; the agent's start wrote the first.
  EXPECT_EQ(call(agent, "POST", "/api/proxy", "", "{}").status, 401);
  // A page's own text that carries the token (here its origin) is hidden too;
  // its "no token" is folded into the line before.
  std::string origin = "https://" + qvtest::kToken + ".example";
  EXPECT_EQ(call(agent, "POST", "/api/proxy", origin, "{}").status, 401);
  EXPECT_EQ(call(agent, "POST", "/api/pair", kOrigin, "{\"name\":\"log test\"}").status, 202);
  std::string code = shownCode(agent, "log test");
  // The pairing line is the last one expected, so once it is on standard error the lines before it
  // are there too, and both texts can be compared whole.
  ASSERT_TRUE(agent.process->waitForErr("Pairing request from")) << agent.process->err();

  std::string err = agent.process->err();
  std::string text = qvtest::fileText(state.log());
  EXPECT_NE(err.find(origin), std::string::npos) << "the console keeps the page's text: " << err;
  EXPECT_EQ(text, replaced(err, qvtest::kToken, "[hidden]"));
  EXPECT_EQ(text.find(qvtest::kToken), std::string::npos) << text;
  EXPECT_EQ(text.find(code), std::string::npos) << "the pairing code is the console's alone: " << text;
  std::vector<std::string> lines = linesOf(text);
  // Fatal, because the checks below index the lines from 0 to 3.
  ASSERT_EQ(lines.size(), 4u) << text;
  const std::regex dated("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d .+");
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, dated)) << line;
  EXPECT_NE(lines[0].find("Quorvik agent starting"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("Refused \"/api/proxy\" from origin \"\": no token"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("Refused \"/api/proxy\" from origin \"https://[hidden].example\""), std::string::npos)
      << lines[2];
  EXPECT_NE(lines[3].find("Pairing request from " + kOrigin + " (\"log test\"), valid for 2 minutes"), std::string::npos)
      << lines[3];
}

// A file within a line of its 1 MiB turns over at the first line: the old
// file becomes agent.log.1, replacing the one before it; a file far from it
// is appended to.
TEST(BackgroundLog, TurnsOverAtAMebibyteKeepingThePreviousFileOnce) {
  struct Case {
    const char* what;
    std::size_t before;
    bool turnsOver;
  };
  // The bound is 1048576 bytes. The second case starts at 1048566, and the ten bytes left cannot
  // take the dated start line.
  const Case cases[] = {
      {"a file far from the bound", 1000, false},
      {"a file a few bytes short of it", (std::size_t{1} << 20) - 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StateFolder state;
    std::string old;
    while (old.size() < c.before) old += "an earlier run's line, of the agent that ran before this one\n";
    // Whole lines overshoot the wanted size, so the text is cut to one byte less and closed with a
    // line break. For 1000, 17 lines of 61 bytes make 1037, which are cut to 999 and end as 1000.
    old.resize(c.before - 1);
    old += "\n";
    fs::path previous = state.log();
    // The += of a path appends to the file name itself; /= would have named an entry below
    // agent.log.
    previous += ".1";
    writeText(state.log(), old);
    writeText(previous, "the file before the earlier one\n");
    auto agent = qvtest::startAgent(logged(state));
    EXPECT_EQ(call(agent, "POST", "/api/proxy", "", "{}").status, 401);
    std::string text = qvtest::fileText(state.log());
    if (c.turnsOver) {
      EXPECT_EQ(qvtest::fileText(previous), old);
      // The start line and the refusal, both in the new file: the turnover came before the first
      // of them was written.
      ASSERT_EQ(linesOf(text).size(), 2u) << text.substr(0, 500);
      EXPECT_NE(linesOf(text)[0].find("Quorvik agent starting"), std::string::npos);
    } else {
      EXPECT_EQ(qvtest::fileText(previous), "the file before the earlier one\n");
      // Fatal, because the substr below throws when the text is shorter than the old one.
      ASSERT_EQ(text.substr(0, old.size()), old);
      EXPECT_EQ(linesOf(text.substr(old.size())).size(), 2u) << text.substr(old.size());
    }
    EXPECT_LE(fs::file_size(state.log()), std::uintmax_t{1} << 20);
  }
}

// A notify-send of the test's own, first in PATH, writes the words it was
// given and then takes its time: the agent's reply must not wait for it.
TEST(DesktopNotice, APairingCodeGoesToNotifySendAsItsOwnArguments) {
  if (underWine()) GTEST_SKIP() << "notify-send is the Linux desktop's";
  StateFolder state;
  fs::path bin = state.root / "bin";
  fs::create_directories(bin);
  // The words are written under another name and then renamed, so the test cannot see a
  // half-written list. The "ended" file appears some five seconds later and marks that the script
  // has run to its end.
  writeText(bin / "notify-send",
            "#!/bin/sh\n"
            "dir=$(dirname \"$0\")\n"
            "for word in \"$@\"; do printf '%s\\n' \"$word\"; done > \"$dir/words.part\"\n"
            "mv \"$dir/words.part\" \"$dir/words\"\n"
            "sleep 5\n"
            "touch \"$dir/ended\"\n");
  fs::permissions(bin / "notify-send", fs::perms::owner_all);
  auto env = state.env();
  const char* path = std::getenv("PATH");
  // The rest of PATH is kept behind the test's folder, as the script itself needs dirname, mv,
  // sleep and touch.
  env["PATH"] = bin.string() + ":" + (path ? path : "/usr/bin:/bin");

  auto agent = qvtest::startAgent(env);
  // Starts like an option and carries markup, so it shows both that the name cannot set the
  // urgency and that its special characters are escaped.
  const std::string name = "--urgency=critical <b>Tom & Jerry</b>";
  auto asked = call(agent, "POST", "/api/pair", kOrigin, "{\"name\":\"" + name + "\"}");
  EXPECT_EQ(asked.status, 202) << asked.body;
  EXPECT_FALSE(fs::exists(bin / "ended")) << "the reply waited for notify-send";
  std::string code = shownCode(agent, name);
  // Waits up to about ten seconds (1000 times 10 ms), since the reply may come before the script
  // has written its words.
  for (int i = 0; i < 1000 && !fs::exists(bin / "words"); ++i) std::this_thread::sleep_for(10ms);
  // One line per argument. The "--" ends the options, so what follows is read as title and text;
  // the name is escaped in the text, with & as &amp; and < as &lt;.
  std::vector<std::string> expected = {
      "--app-name=Quorvik Agent",
      "--",
      "Quorvik Agent: pairing code " + code,
      kOrigin + " (\"--urgency=critical &lt;b&gt;Tom &amp; Jerry&lt;/b&gt;\") asks to pair; the code is valid for 2 minutes.",
  };
  EXPECT_EQ(linesOf(qvtest::fileText(bin / "words")), expected);
  EXPECT_EQ(call(agent, "GET", "/api/health", "").status, 200) << "served while notify-send runs";
}

}  // namespace
