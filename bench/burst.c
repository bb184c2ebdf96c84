// Opens N connections at once, sends one request on each and waits for every
// answer: the burst client of bench/proxy. Written in C on epoll so that the
// client's own cost stays small against what it measures.
// Usage: burst PORT COUNT REQUEST-FILE; prints the milliseconds for all.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

struct conn {
  int fd;
  int sent;
  char reply[8192];
  size_t got;
};

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static void fail(const char* what, struct conn* c) {
  fprintf(stderr, "burst failed: %s (%s)\n", what, c ? (c->got ? c->reply : strerror(errno)) : strerror(errno));
  exit(1);
}

// True once the reply holds its head and the whole Content-Length body.
static int complete(struct conn* c) {
  c->reply[c->got] = '\0';
  char* end = strstr(c->reply, "\r\n\r\n");
  if (!end) return 0;
  char* length = strcasestr(c->reply, "\r\ncontent-length:");
  if (!length || length > end) fail("a reply without Content-Length", c);
  size_t body = strtoul(length + 17, NULL, 10);
  return c->got >= (size_t)(end + 4 - c->reply) + body;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: burst PORT COUNT REQUEST-FILE\n");
    return 2;
  }
  int port = atoi(argv[1]), count = atoi(argv[2]);
  static char request[65536];
  FILE* f = fopen(argv[3], "rb");
  if (!f) fail("cannot read the request file", NULL);
  size_t request_size = fread(request, 1, sizeof request, f);
  fclose(f);

  struct rlimit files;
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons(port)};
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  int ep = epoll_create1(0);
  struct conn* conns = calloc(count, sizeof *conns);
  double start = now_ms();
  for (int i = 0; i < count; ++i) {
    struct conn* c = &conns[i];
    c->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (c->fd < 0) fail("socket", NULL);
    if (connect(c->fd, (struct sockaddr*)&to, sizeof to) < 0 && errno != EINPROGRESS) fail("connect", NULL);
    struct epoll_event ev = {.events = EPOLLOUT | EPOLLIN, .data.ptr = c};
    epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev);
  }
  int left = count;
  struct epoll_event events[256];
  while (left > 0) {
    int n = epoll_wait(ep, events, 256, 10000);
    if (n <= 0) fail("no progress for 10 s", NULL);
    for (int i = 0; i < n; ++i) {
      struct conn* c = events[i].data.ptr;
      if (!c->sent && (events[i].events & EPOLLOUT)) {
        if (send(c->fd, request, request_size, MSG_NOSIGNAL) != (ssize_t)request_size) fail("send", c);
        c->sent = 1;
        struct epoll_event ev = {.events = EPOLLIN, .data.ptr = c};
        epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
      }
      if (!(events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) continue;
      ssize_t r = recv(c->fd, c->reply + c->got, sizeof c->reply - 1 - c->got, 0);
      if (r < 0 && errno == EAGAIN) continue;
      if (r <= 0) fail("the connection ended before the reply", c);
      c->got += r;
      if (c->got >= sizeof c->reply - 1) fail("a reply too long", c);
      if (!complete(c)) continue;
      if (strncmp(c->reply, "HTTP/1.1 200 ", 13) != 0) fail("a reply other than 200", c);
      close(c->fd);
      --left;
    }
  }
  printf("%.0f\n", now_ms() - start);
  return 0;
}
