// Starts a server ROUNDS times and times each start: from just before fork
// to the first accepted connect() on 127.0.0.1:PORT, and to the first reply
// to a health request on it. The program's arguments name the port as
// {port}; a fresh free port is taken each round. The server's output goes to
// /dev/null, so a banner written to a terminal costs nothing here.
// Usage: startup_probe ROUNDS PROGRAM ARG...
// Prints one line: "listen-ms reply-ms" medians, then each round's figures.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static void fail(const char* what) {
  fprintf(stderr, "startup_probe: %s (%s)\n", what, strerror(errno));
  exit(1);
}

static int free_port(void) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  socklen_t n = sizeof a;
  if (s < 0 || bind(s, (struct sockaddr*)&a, sizeof a) || getsockname(s, (struct sockaddr*)&a, &n)) fail("no free port");
  close(s);
  return ntohs(a.sin_port);
}

static int compare(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

static double median(double* v, int n) {
  double sorted[n];
  memcpy(sorted, v, sizeof sorted);
  qsort(sorted, n, sizeof *sorted, compare);
  return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: startup_probe ROUNDS PROGRAM ARG...\n");
    return 2;
  }
  int rounds = atoi(argv[1]);
  if (rounds < 1 || rounds > 1000) {
    fprintf(stderr, "startup_probe: ROUNDS must be 1 to 1000\n");
    return 2;
  }
  double listen_ms[rounds], reply_ms[rounds];
  signal(SIGPIPE, SIG_IGN);

  for (int r = 0; r < rounds; ++r) {
    int port = free_port();
    char port_text[16];
    snprintf(port_text, sizeof port_text, "%d", port);
    char* args[argc];
    for (int i = 2; i < argc; ++i) args[i - 2] = strcmp(argv[i], "{port}") ? argv[i] : port_text;
    args[argc - 2] = NULL;

    double start = now_ms();
    pid_t pid = fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0), dup2(null, 1), dup2(null, 2);
      execvp(args[0], args);
      _exit(127);
    }

    // A refused connect() on loopback answers at once; retry every 50 µs so
    // that the figure is exact to a tenth of a millisecond without taking a
    // processor from the server that is starting.
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(port), .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    int s = -1;
    for (;;) {
      s = socket(AF_INET, SOCK_STREAM, 0);
      if (s < 0) fail("socket");
      if (connect(s, (struct sockaddr*)&a, sizeof a) == 0) break;
      if (errno != ECONNREFUSED) fail("connect");
      close(s);
      int status;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        fprintf(stderr, "startup_probe: %s exited before listening\n", args[0]);
        return 1;
      }
      if (now_ms() - start > 10000) {
        fprintf(stderr, "startup_probe: %s did not listen within 10 s\n", args[0]);
        kill(pid, SIGKILL);
        return 1;
      }
      struct timespec pause = {0, 50000};
      nanosleep(&pause, NULL);
    }
    listen_ms[r] = now_ms() - start;

    char request[128];
    int length = snprintf(request, sizeof request,
                          "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n", port);
    if (write(s, request, length) != length) fail("write");
    char reply[4096];
    size_t got = 0;
    for (;;) {
      ssize_t n = read(s, reply + got, sizeof reply - 1 - got);
      if (n <= 0) break;
      got += n;
      reply[got] = '\0';
      if (strstr(reply, "\r\n\r\n")) break;
    }
    reply_ms[r] = now_ms() - start;
    close(s);
    if (strncmp(reply, "HTTP/1.1 200", 12) != 0) {
      fprintf(stderr, "startup_probe: no 200 reply from %s: %.*s\n", args[0], (int)got, reply);
      kill(pid, SIGKILL);
      return 1;
    }
    kill(pid, SIGKILL);
    waitpid(pid, NULL, 0);
  }

  printf("%.2f %.2f", median(listen_ms, rounds), median(reply_ms, rounds));
  for (int r = 0; r < rounds; ++r) printf(" %.2f/%.2f", listen_ms[r], reply_ms[r]);
  printf("\n");
  return 0;
}
