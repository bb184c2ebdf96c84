// What a running process holds, read from /proc.
#include "process_usage.hpp"

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace qvtest {

namespace {

int entriesIn(const std::string& dir) {
  int count = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++count;
    ::closedir(d);
  }
  return count;
}

long statusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

}  // namespace

Usage usageOf(pid_t pid) {
  Usage u;
  const std::string base = "/proc/" + std::to_string(pid);
  u.rssAnonKiB = statusField(pid, "RssAnon");
  u.descriptors = entriesIn(base + "/fd");
  u.threads = entriesIn(base + "/task");
  // Children of any of its threads.
  if (DIR* d = ::opendir((base + "/task").c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(base + "/task/" + e->d_name + "/children");
      std::string pidText;
      while (in >> pidText) ++u.children;
    }
    ::closedir(d);
  }
  return u;
}

long processorMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  long user = 0, system = 0;
  fields >> user >> system;
  return (user + system) * 1000 / ::sysconf(_SC_CLK_TCK);
}

std::string socketStates(pid_t pid) {
  // The socket inodes it holds, then their states from the kernel's table.
  std::set<std::string> inodes;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = ::opendir(fds.c_str())) {
    while (dirent* e = ::readdir(d)) {
      char target[256];
      ssize_t n = ::readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      std::string link(target, static_cast<std::size_t>(n));
      if (link.rfind("socket:[", 0) == 0) inodes.insert(link.substr(8, link.size() - 9));
    }
    ::closedir(d);
  }
  static const char* names[] = {"?", "ESTABLISHED", "SYN_SENT", "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2", "TIME_WAIT",
                                "CLOSE", "CLOSE_WAIT", "LAST_ACK", "LISTEN", "CLOSING"};
  std::map<std::string, int> states;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (!inodes.count(inode)) continue;
      int code = std::stoi(state, nullptr, 16);
      ++states[code >= 1 && code <= 11 ? names[code] : names[0]];
      inodes.erase(inode);
    }
  }
  std::string text = "sockets:";
  for (auto& [name, count] : states) text += " " + name + "=" + std::to_string(count);
  if (!inodes.empty()) text += " other=" + std::to_string(inodes.size());
  return text;
}

std::string anonMappings(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::multimap<long, std::string, std::greater<>> found;
  std::string line, mapping;
  while (std::getline(in, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find(' ') > line.find('-')) {
      mapping = line;
    } else if (line.rfind("Anonymous:", 0) == 0) {
      long kib = std::stol(line.substr(10));
      if (kib >= 64) found.emplace(kib, mapping);
    }
  }
  std::string text;
  for (auto& [kib, where] : found) text += std::to_string(kib) + " KiB  " + where + "\n";
  return text;
}

long peakRssAnonKiB(pid_t pid, const std::function<void()>& work) {
  std::atomic<bool> done{false};
  std::atomic<long> peak{statusField(pid, "RssAnon")};
  std::thread sampler([&] {
    while (!done) {
      long now = statusField(pid, "RssAnon");
      if (now > peak) peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  work();
  done = true;
  sampler.join();
  return peak;
}

}  // namespace qvtest
