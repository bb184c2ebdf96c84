// Running a program on POSIX systems, on the launcher: PATH lookup,
// posix_spawn with only the three standard descriptors, then the pipes read
// through the reactor and the end awaited through a pidfd, so that no child
// has a thread of its own.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/base/result.hpp"
#include "platform/base/text_quote.hpp"
#include "platform/process/launcher.hpp"
#include "platform/process/pipe_reading.hpp"
#include "platform/process/program.hpp"
#include "platform/process/program_lookup.hpp"

extern char** environ;

namespace qv {

namespace {

using asio::posix::stream_descriptor;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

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
  Fd() = default;
  Fd(Fd&& other) noexcept : fd(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    reset();
    fd = other.release();
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() { return std::exchange(fd, -1); }
};

// A pipe's two ends.
struct Pipe {
  Fd readEnd, writeEnd;
};

// A pipe whose ends close on exec, or the system's reason there is none.
Result<Pipe> makePipe() {
  int fds[2];
#if defined(__linux__)
  if (::pipe2(fds, O_CLOEXEC) != 0) return Failure{systemMessage(errno)};
#else
  // No pipe2 on macOS: the flag is set a moment later, and the spawn's
  // descriptor rules keep what another thread starts in between.
  if (::pipe(fds) != 0) return Failure{systemMessage(errno)};
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
  Pipe pipe;
  pipe.readEnd.fd = fds[0];
  pipe.writeEnd.fd = fds[1];
  return pipe;
}

// A started child: its pid, the read ends of its pipes (the second one only
// when standard error is dropped) and its pidfd where the system has them.
struct Child {
  pid_t pid = -1;
  Fd out, err, ended;
};

// A descriptor that becomes readable when the child has ended, or -1 where
// the system has none (macOS, Linux before 5.3).
int openPidfd(pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // close-on-exec by itself
#else
  (void)pid;
  return -1;
#endif
}

// Starts the program.
Result<Child> spawnChild(const std::string& path, const std::string& name, const std::vector<std::string>& args,
                         ErrorStream errors) {
  auto out = makePipe();
  if (!out) return Failure{"fork/exec " + path + ": " + out.error()};
  Pipe err;  // neither end open when standard error goes with the output
  if (errors == ErrorStream::drop) {
    auto made = makePipe();
    if (!made) return Failure{"fork/exec " + path + ": " + made.error()};
    err = std::move(*made);
  }
  const Fd& outWrite = out->writeEnd;
  const Fd& errWrite = err.writeEnd;
  Child child;
  child.out = std::move(out->readEnd);
  child.err = std::move(err.readEnd);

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

  int rc = ::posix_spawn(&child.pid, path.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return Failure{"fork/exec " + path + ": " + systemMessage(rc)};
  child.ended.fd = openPidfd(child.pid);
  // Only the child holds the write ends now (they close with the spawn's
  // scope), so the reads end with it.
  return child;
}

// Looks the program up and starts it, blocking the launcher thread a moment.
Result<Child> startChild(const std::string& name, const std::vector<std::string>& args, ErrorStream errors) {
  try {
    const char* pathVariable = std::getenv("PATH");
    auto found = lookupPosix(name, pathVariable ? pathVariable : "", isExecutableFile);
    if (!found) return Failure{found.error()};
    const std::string& path = *found;
    // A NUL cannot be passed in an argument; it would silently cut it short.
    bool hasNul = name.find('\0') != std::string::npos || path.find('\0') != std::string::npos;
    for (auto& a : args) hasNul = hasNul || a.find('\0') != std::string::npos;
    if (hasNul) return Failure{"fork/exec " + path + ": invalid argument"};
    return spawnChild(path, name, args, errors);
  } catch (const std::exception& e) {
    // Only an allocation can fail here, and then before the spawn.
    return Failure{"exec: " + quoteText(name) + ": " + e.what()};
  }
}

// The descriptor handed to the reactor, or nothing when there is none; or
// the reactor's refusal, when it is closed at once (a pipe's writer gets
// EPIPE rather than waiting for a reader).
Result<std::optional<stream_descriptor>> onReactor(const asio::any_io_executor& executor, Fd& fd) {
  if (fd.fd < 0) return std::optional<stream_descriptor>();
  std::optional<stream_descriptor> watched(std::in_place, executor);
  error_code ec;
  watched->assign(fd.fd, ec);
  if (ec) {
    fd.reset();
    return Failure{systemErrorText(ec)};
  }
  fd.release();
  return watched;
}

// What the reactor took; nothing of a refused one.
std::optional<stream_descriptor> taken(Result<std::optional<stream_descriptor>>& watched) {
  return watched ? std::move(*watched) : std::nullopt;
}

// How a child ended: its wait status, or the error of the wait.
struct End {
  int status = 0;
  int error = 0;
};

// Waits for the child's end and reaps it. With a pidfd the reactor tells
// the end (it looks at the pidfd afresh when the wait starts, so an end
// that came before is seen too); without one the end is looked for after
// the pipes have closed, which is nearly always when it comes, and then
// again at growing intervals.
asio::awaitable<End> awaitEnd(pid_t pid, stream_descriptor* ended) {
  std::optional<asio::steady_timer> later;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int status = 0;
    pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == pid) co_return End{status, 0};
    if (reaped < 0) {
      if (errno == EINTR) continue;
      co_return End{0, errno};
    }
    if (ended) {
      co_await ended->async_wait(stream_descriptor::wait_read, tuple);
      // Once only: should the pidfd say so before the child can be
      // reaped, the intervals below take over rather than a busy loop.
      ended = nullptr;
      continue;
    }
    if (!later) later.emplace(co_await asio::this_coro::executor);
    later->expires_after(pause);
    co_await later->async_wait(tuple);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace

asio::awaitable<ProgramOutcome> runChild(std::string name, std::vector<std::string> args, ErrorStream errors) {
  auto started = startChild(name, args, errors);
  if (!started) co_return ProgramOutcome{{}, started.error()};
  Child& child = *started;

  // Whatever the reactor refuses, the child is still reaped, so that none is
  // left behind as a zombie.
  auto executor = co_await asio::this_coro::executor;
  auto endWatch = onReactor(executor, child.ended);  // refused: the end is looked for after the pipes' end
  auto ended = taken(endWatch);
  auto outWatch = onReactor(executor, child.out);
  auto errWatch = onReactor(executor, child.err);
  auto out = taken(outWatch);
  auto err = taken(errWatch);
  ProgramOutcome outcome;
  co_await readOutputs(out, err, outcome.output);

  End end = co_await awaitEnd(child.pid, ended ? &*ended : nullptr);
  int status = end.status;
  if (end.error != 0) {
    outcome.error = "wait: " + systemMessage(end.error);
  } else if (!outWatch || !errWatch) {
    outcome.error = "read: " + (!outWatch ? outWatch : errWatch).error();
  } else if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) != 0) outcome.error = exitStatusText(static_cast<unsigned long>(WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    outcome.error = signalText(status);
  }
  co_return outcome;
}

}  // namespace qv
