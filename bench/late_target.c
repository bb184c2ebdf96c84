// An HTTP target that answers every request one second after it arrived:
// the slow target of bench/proxy's burst, on epoll so that its own cost
// stays small against the agent's. Keeps connections alive.
// Usage: late_target PORT
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static const char kReply[] = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\nlate";

struct conn {
  int fd;
  char head[8192];
  size_t got;
};

// Every request waits the same second, so the answers are due in the order
// the requests came: a ring of file descriptors and their due times.
enum { kRing = 1 << 16 };
static struct {
  struct conn* c;
  double due;
} ring[kRing];
static unsigned first, last;

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static void drop(int ep, struct conn* c) {
  epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, NULL);
  close(c->fd);
  c->fd = -1;  // kept, since an answer in the ring may still refer to it
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: late_target PORT\n");
    return 2;
  }
  struct rlimit files;
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in at = {.sin_family = AF_INET, .sin_port = htons(atoi(argv[1]))};
  inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
  if (bind(listener, (struct sockaddr*)&at, sizeof at) < 0 || listen(listener, 4096) < 0) {
    perror("late_target");
    return 1;
  }
  int ep = epoll_create1(0);
  struct epoll_event ev = {.events = EPOLLIN, .data.ptr = NULL};
  epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
  struct epoll_event events[256];
  for (;;) {
    int wait = -1;
    if (first != last) {
      double left = ring[first % kRing].due - now_ms();
      wait = left > 0 ? (int)left + 1 : 0;
    }
    int n = epoll_wait(ep, events, 256, wait);
    for (int i = 0; i < n; ++i) {
      struct conn* c = events[i].data.ptr;
      if (!c) {
        int fd;
        while ((fd = accept4(listener, NULL, NULL, SOCK_NONBLOCK)) >= 0) {
          struct conn* fresh = calloc(1, sizeof *fresh);
          fresh->fd = fd;
          struct epoll_event add = {.events = EPOLLIN, .data.ptr = fresh};
          epoll_ctl(ep, EPOLL_CTL_ADD, fd, &add);
        }
        continue;
      }
      if (c->fd < 0) continue;
      ssize_t r = recv(c->fd, c->head + c->got, sizeof c->head - 1 - c->got, 0);
      if (r < 0 && errno == EAGAIN) continue;
      if (r <= 0 || (c->got += r) >= sizeof c->head - 1) {
        drop(ep, c);
        continue;
      }
      c->head[c->got] = '\0';
      if (!strstr(c->head, "\r\n\r\n")) continue;  // requests without a body only
      c->got = 0;
      ring[last % kRing].c = c;
      ring[last % kRing].due = now_ms() + 1000;
      ++last;
    }
    double t = now_ms();
    while (first != last && ring[first % kRing].due <= t) {
      struct conn* c = ring[first % kRing].c;
      ++first;
      if (c->fd < 0) continue;
      if (send(c->fd, kReply, sizeof kReply - 1, MSG_NOSIGNAL) < 0) drop(ep, c);
    }
  }
}
