// The systemd user units the Linux packages ship: clean to systemd-analyze,
// and their ExecStart run as the user manager runs it (no user manager runs
// where the tests do), serving, with its state in the one folder the unit
// lets it write.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "agent_process.hpp"
#include "state_folder.hpp"
#include "raw_http.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kUnits = QV_USER_UNIT_DIR;
const std::string kOrigin = "https://quorvik.app";

using qvtest::underWine;


// A program named without a folder, found as the user manager finds it.
std::string inPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(std::string(path ? path : "") + ":/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
  return name;
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> split;
  std::istringstream in(line);
  for (std::string word; in >> word;) split.push_back(word);
  return split;
}

// The [Service] settings of a unit file, each key's values in order.
std::map<std::string, std::vector<std::string>> serviceSettings(const std::string& text) {
  std::map<std::string, std::vector<std::string>> settings;
  std::istringstream in(text);
  bool inService = false;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      inService = line == "[Service]";
      continue;
    }
    std::size_t eq = line.find('=');
    if (inService && eq != std::string::npos) settings[line.substr(0, eq)].push_back(line.substr(eq + 1));
  }
  return settings;
}

// A user's home of the test's own, the agent copied where the tar.gz's guide
// puts it, and the runtime folder a user manager would have.
struct Home {
  fs::path root;
  Home() {
    std::string pattern = (fs::temp_directory_path() / "qv-home-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    fs::create_directories(root / ".local" / "bin");
    fs::create_symlink(qvtest::agentPath(), root / ".local" / "bin" / "quorvik-agent");
    fs::create_directory(runtime());
    fs::permissions(runtime(), fs::perms::owner_all);
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path runtime() const { return root / "run"; }
  // The unit's text with %h as this home; any other specifier fails the test,
  // as the runs below would not expand it.
  std::string expand(std::string text) const {
    for (std::size_t at = text.find("%h"); at != std::string::npos; at = text.find("%h"))
      text.replace(at, 2, root.string());
    EXPECT_EQ(text.find('%'), std::string::npos) << text;
    return text;
  }
};

struct Analysis {
  int status = -1;
  std::string said;
};
Analysis analyze(const Home& home, const fs::path& unit) {
  qvtest::SpawnOptions options;
  options.program = inPath("systemd-analyze");
  EXPECT_NE(options.program.find('/'), std::string::npos) << "no systemd-analyze: scripts/test installs systemd";
  qvtest::AgentProcess run({"--user", "verify", unit.string()},
                           {{"HOME", home.root.string()}, {"XDG_RUNTIME_DIR", home.runtime().string()}}, options);
  auto status = run.waitExit(60s);
  return {status.value_or(-1), run.out() + run.err()};
}

TEST(UserUnit, EachPackagesUnitIsCleanToSystemdAnalyze) {
  if (underWine()) GTEST_SKIP() << "the user units are Linux's";
  Home home;
  // The tar.gz's as it is: it names the copy in the home.
  auto tar = analyze(home, kUnits / "tar" / "quorvik-agent.service");
  EXPECT_EQ(tar.status, 0) << tar.said;
  EXPECT_EQ(tar.said, "");

  // The .deb's names /usr/bin/quorvik-agent, which systemd-analyze looks
  // for; where the package is not installed, a copy names the agent built.
  std::string deb = qvtest::fileText(kUnits / "deb" / "quorvik-agent.service");
  EXPECT_EQ(serviceSettings(deb)["ExecStart"], std::vector<std::string>{"/usr/bin/quorvik-agent"});
  if (!fs::exists("/usr/bin/quorvik-agent"))
    deb = std::regex_replace(deb, std::regex("ExecStart=/usr/bin/quorvik-agent"), "ExecStart=" + qvtest::agentPath());
  fs::create_directory(home.root / "deb");
  std::ofstream(home.root / "deb" / "quorvik-agent.service") << deb;
  auto debAnalysis = analyze(home, home.root / "deb" / "quorvik-agent.service");
  EXPECT_EQ(debAnalysis.status, 0) << debAnalysis.said;
  EXPECT_EQ(debAnalysis.said, "");

  // What it reports when a setting is wrong, so that the two above say something.
  std::ofstream(home.root / "deb" / "quorvik-agent.service")
      << std::regex_replace(deb, std::regex("Restart=on-failure"), "Restart=sometimes");
  EXPECT_NE(analyze(home, home.root / "deb" / "quorvik-agent.service").said.find("sometimes"), std::string::npos);
}

// Run as the user manager would run the tar.gz's unit: the ExecStartPre
// line, then ExecStart with the unit's Environment; PORT stands for a
// variable of the manager's own, so that the test takes a free port.
TEST(UserUnit, ExecStartServesAndKeepsPairingsInTheFolderTheUnitLetsItWrite) {
  if (underWine()) GTEST_SKIP() << "the user units are Linux's";
  Home home;
  auto settings = serviceSettings(qvtest::fileText(kUnits / "tar" / "quorvik-agent.service"));
  ASSERT_EQ(settings["ExecStartPre"].size(), 1u);
  ASSERT_EQ(settings["ExecStart"].size(), 1u);
  ASSERT_EQ(settings["ReadWritePaths"].size(), 1u);
  const fs::path writable = home.expand(settings["ReadWritePaths"][0]);

  std::string pre = home.expand(settings["ExecStartPre"][0]);
  ASSERT_EQ(pre[0], '+') << "made before the sandbox that keeps the home read-only";
  auto preWords = words(pre.substr(1));
  qvtest::SpawnOptions preOptions;
  preOptions.program = inPath(preWords[0]);
  qvtest::AgentProcess made({preWords.begin() + 1, preWords.end()}, {{"HOME", home.root.string()}}, preOptions);
  ASSERT_EQ(made.waitExit(), 0) << made.err();
  struct stat st {};
  ASSERT_EQ(::stat(writable.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::map<std::string, std::string> env = {{"HOME", home.root.string()}};
  for (const auto& assignment : settings["Environment"]) {
    std::string expanded = home.expand(assignment);
    env[expanded.substr(0, expanded.find('='))] = expanded.substr(expanded.find('=') + 1);
  }
  auto command = words(home.expand(settings["ExecStart"][0]));
  qvtest::SpawnOptions options;
  options.program = command[0];
  std::unique_ptr<qvtest::AgentProcess> agent;
  int port = 0;
  for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
    int chosen = qvtest::freePort();
    env["PORT"] = std::to_string(chosen);
    agent = std::make_unique<qvtest::AgentProcess>(std::vector<std::string>(command.begin() + 1, command.end()), env,
                                                   options);
    if (!agent->waitForOut("Ready.")) break;
    for (int i = 0; i < 500; ++i) {
      auto health = qvtest::exchange(chosen, "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      if (health && health->body.find("\"agent\":\"quorvik-agent\"") != std::string::npos) {
        port = chosen;
        break;
      }
      if (agent->waitExit(0ms)) break;  // another program took the port first
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_NE(port, 0) << (agent ? agent->err() : "");

  std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\nOrigin: " + kOrigin + "\r\n";
  std::string ask = "{\"name\":\"service\"}";
  auto asked = qvtest::exchange(port, "POST /api/pair HTTP/1.1\r\n" + host + "Content-Length: " +
                                          std::to_string(ask.size()) + "\r\n\r\n" + ask);
  ASSERT_TRUE(asked && asked->status == 202) << (asked ? asked->body : "");
  std::smatch id;
  ASSERT_TRUE(std::regex_search(asked->body, id, std::regex("\"pairing\":\"([0-9a-f]+)\"")));
  std::string shown = "(\"service\"): code ";
  ASSERT_TRUE(agent->waitForOut(shown));
  std::string out = agent->out();
  std::string confirm =
      "{\"pairing\":\"" + id[1].str() + "\",\"code\":\"" + out.substr(out.find(shown) + shown.size(), 7) + "\"}";
  auto confirmed = qvtest::exchange(port, "POST /api/pair/confirm HTTP/1.1\r\n" + host + "Content-Length: " +
                                              std::to_string(confirm.size()) + "\r\n\r\n" + confirm);
  ASSERT_TRUE(confirmed && confirmed->status == 200) << (confirmed ? confirmed->body : "");
  EXPECT_TRUE(fs::exists(writable / "pairings.json"));
  // Nothing else is written in the home: the unit's folder is the agent's.
  for (const auto& entry : fs::recursive_directory_iterator(home.root)) {
    if (!entry.is_regular_file() || entry.path().parent_path() == home.root / ".local" / "bin") continue;
    EXPECT_EQ(entry.path().parent_path(), writable) << entry.path();
  }
}

}  // namespace
