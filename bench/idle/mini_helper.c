/* The floor for the user-session helper's footprint: a minimal C program that
 * speaks the same protocol (discovery handshake, user-socket handshake and
 * ack, a ping every 30 s, answering pongs and commands), one thread, no
 * reconnection. Built and run only by bench/idle/idle.py.
 *
 *   mini_helper DISCOVERY_SOCKET
 */
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

static char buf[65536];
static size_t have;

static int dial(const char *path) {
  struct sockaddr_un a = {.sun_family = AF_UNIX};
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
  if (fd < 0 || connect(fd, (struct sockaddr *)&a, sizeof a) != 0) return -1;
  return fd;
}

static long long now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static int send_msg(int fd, const char *type, const char *payload) {
  char out[1024];
  int n = snprintf(out, sizeof out, "{\"type\":\"%s\",\"timestamp\":%lld%s%s}\n", type, now_ms(),
                   payload ? ",\"payload\":" : "", payload ? payload : "");
  return write(fd, out, (size_t)n) == n ? 0 : -1;
}

/* The next line into `line` (NUL-terminated); waits at most `ms` (-1: no
 * limit). 1: a line, 0: timeout, -1: closed or error. */
static int read_line(int fd, char *line, size_t cap, int ms) {
  for (;;) {
    char *nl = memchr(buf, '\n', have);
    if (nl) {
      size_t len = (size_t)(nl - buf);
      if (len >= cap) len = cap - 1;
      memcpy(line, buf, len);
      line[len] = 0;
      have -= (size_t)(nl - buf) + 1;
      memmove(buf, nl + 1, have);
      return 1;
    }
    struct pollfd p = {fd, POLLIN, 0};
    int rc = poll(&p, 1, ms);
    if (rc == 0) return 0;
    if (rc < 0 || have == sizeof buf) return -1;
    ssize_t n = read(fd, buf + have, sizeof buf - have);
    if (n <= 0) return -1;
    have += (size_t)n;
  }
}

static int handshake(int fd) {
  char p[512];
  snprintf(p, sizeof p,
           "{\"user_sid\":\"%u\",\"user_name\":\"%s\",\"session_id\":%d,\"process_id\":%d,"
           "\"version\":\"1.0.0\",\"machine_name\":\"bench\"}",
           getuid(), getenv("USER") ? getenv("USER") : "root", getpid(), getpid());
  return send_msg(fd, "handshake", p);
}

int main(int argc, char **argv) {
  char line[4096];
  if (argc != 2) return 2;
  int d = dial(argv[1]);
  if (d < 0 || handshake(d) != 0 || read_line(d, line, sizeof line, 10000) != 1) return 1;
  close(d);
  have = 0;
  char *pipe = strstr(line, "\"pipe_name\":\"");
  if (!pipe) return 1;
  pipe += 13;
  *strchr(pipe, '"') = 0;
  int fd = dial(pipe);
  if (fd < 0 || handshake(fd) != 0 || read_line(fd, line, sizeof line, 10000) != 1 ||
      !strstr(line, "\"accepted\":true"))
    return 1;
  long long next = now_ms() + 30000;
  for (;;) {
    long long wait = next - now_ms();
    int rc = read_line(fd, line, sizeof line, wait > 0 ? (int)wait : 0);
    if (rc < 0) return 0;
    if (rc == 0) {
      if (send_msg(fd, "ping", NULL) != 0) return 0;
      next = now_ms() + 30000;
    } else if (strstr(line, "\"type\":\"command\"")) {
      char *id = strstr(line, "\"id\":\""), p[256];
      if (!id) continue;
      id += 6;
      *strchr(id, '"') = 0;
      snprintf(p, sizeof p, "{\"status\":\"error\",\"error_code\":\"NOT_IMPLEMENTED\"}");
      char out[1024];
      int n = snprintf(out, sizeof out, "{\"type\":\"response\",\"id\":\"%s\",\"timestamp\":%lld,\"payload\":%s}\n",
                       id, now_ms(), p);
      if (write(fd, out, (size_t)n) != n) return 0;
    }
  }
}
