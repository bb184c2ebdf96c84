// The anchor of bench/startup: the least a server can do to start, a C
// program on libc alone that binds, listens and answers every request with a
// fixed 200 reply.
// Usage: bare_listener PORT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  int s = socket(AF_INET, SOCK_STREAM, 0), on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(atoi(argv[1])),
                          .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  if (bind(s, (struct sockaddr*)&a, sizeof a) || listen(s, 128)) return 1;
  static const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 16\r\nConnection: close\r\n\r\n{\"status\":\"ok\"}\n";
  for (;;) {
    int c = accept(s, NULL, NULL);
    if (c < 0) continue;
    char request[4096];
    if (read(c, request, sizeof request) > 0) write(c, reply, sizeof reply - 1);
    close(c);
  }
}
