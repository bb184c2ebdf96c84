// Running a program on POSIX systems: PATH lookup, posix_spawn with only the
// three standard descriptors, pipes read to their end, the exit reaped.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/process/program.hpp"
#include "platform/process/program_lookup.hpp"
#include "platform/base/text_quote.hpp"

extern char** environ;

namespace qv {

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

std::string systemMessage(int error) { return systemErrorText(error_code(error, boost::system::system_category())); }

std::string signalText(int status) {
  int sig = WTERMSIG(status);
  const char* name = ::strsignal(sig);
  std::string text = name ? name : "signal " + std::to_string(sig);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  if (WCOREDUMP(status)) text += " (core dumped)";
  return "signal: " + text;
}

// Closes on scope exit; -1 means nothing to close.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool makePipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
#if defined(__linux__)
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
#else
  // No pipe2 on macOS: the flag is set a moment later, and the spawn's
  // descriptor rules keep what another thread starts in between.
  if (::pipe(fds) != 0) return false;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
  readEnd.fd = fds[0];
  writeEnd.fd = fds[1];
  return true;
}

// Reads both pipes until each reports its end; the second one's bytes are dropped.
void drain(int keep, int drop, std::string& out) {
  pollfd fds[2] = {{keep, POLLIN, 0}, {drop, POLLIN, 0}};
  int open = drop >= 0 ? 2 : 1;
  char buf[65536];
  while (open > 0) {
    if (::poll(fds, drop >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < (drop >= 0 ? 2 : 1); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        --open;
        continue;
      }
      if (i == 0) out.append(buf, static_cast<std::size_t>(n));
    }
  }
}

}  // namespace

ProgramOutcome runProgramBlocking(const std::string& name, const std::vector<std::string>& args,
                                  ErrorStream errors) {
  const char* pathVariable = std::getenv("PATH");
  auto found = lookupPosix(name, pathVariable ? pathVariable : "", isExecutableFile);
  if (!found) return {{}, found.error()};
  const std::string& path = *found;

  // A NUL cannot be passed in an argument; it would silently cut it short.
  bool hasNul = name.find('\0') != std::string::npos || path.find('\0') != std::string::npos;
  for (auto& a : args) hasNul = hasNul || a.find('\0') != std::string::npos;
  if (hasNul) return {{}, "fork/exec " + path + ": invalid argument"};

  Fd outRead, outWrite, errRead, errWrite;
  if (!makePipe(outRead, outWrite)) return {{}, "fork/exec " + path + ": " + systemMessage(errno)};
  if (errors == ErrorStream::drop && !makePipe(errRead, errWrite))
    return {{}, "fork/exec " + path + ": " + systemMessage(errno)};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outWrite.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, errors == ErrorStream::merge ? outWrite.fd : errWrite.fd, 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Every descriptor of the agent is close-on-exec already; this also covers
  // one opened by another thread a moment before it could be marked.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The child starts with the default signal dispositions, not the agent's.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
#if defined(__APPLE__)
  // macOS's way of the close-from rule above: only the actions' descriptors
  // reach the child.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  posix_spawnattr_setflags(&attributes, flags);

  std::vector<char*> argv;
  std::string argv0 = name;
  argv.push_back(argv0.data());
  std::vector<std::string> copies(args);
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return {{}, "fork/exec " + path + ": " + systemMessage(rc)};

  // Only the child may hold the write ends now, so the reads end with it.
  outWrite.reset();
  errWrite.reset();
  ProgramOutcome outcome;
  drain(outRead.fd, errRead.fd, outcome.output);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      outcome.error = "wait: " + systemMessage(errno);
      return outcome;
    }
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) != 0) outcome.error = exitStatusText(static_cast<unsigned long>(WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    outcome.error = signalText(status);
  }
  return outcome;
}

}  // namespace qv
