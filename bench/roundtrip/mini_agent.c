/* The floor for the agent's CPU per command: one thread that opens the same
 * WebSocket session (HTTP upgrade, masked client frames) to the benchmark's
 * cloud and answers every COMMAND frame with a RESPONSE frame of the size the
 * agent's answers have, as fast as it can: read what is there, answer all of
 * it with one write. No JSON library, no disk, no log. Built and run only by
 * bench/roundtrip/roundtrip.py.
 *
 *   mini_agent PORT RESPONSE_BYTES
 */
#define _GNU_SOURCE /* memmem */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static unsigned char in[1 << 20];
static size_t have;
static unsigned char out[1 << 22];
static size_t out_len;
static const unsigned char kMask[4] = {0x37, 0xfa, 0x21, 0x3d};

static int write_all(int fd, const unsigned char *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return -1;
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

/* Appends one masked text frame. */
static void frame(const char *text, size_t n) {
  unsigned char *p = out + out_len;
  *p++ = 0x81;
  if (n < 126) {
    *p++ = (unsigned char)(0x80 | n);
  } else {
    *p++ = 0x80 | 126;
    *p++ = (unsigned char)(n >> 8);
    *p++ = (unsigned char)n;
  }
  memcpy(p, kMask, 4);
  p += 4;
  for (size_t i = 0; i < n; ++i) p[i] = (unsigned char)text[i] ^ kMask[i & 3];
  out_len = (size_t)(p + n - out);
}

/* The value of "id" in a COMMAND's JSON, or NULL. */
static const char *command_id(const char *json, size_t n, size_t *len) {
  const char *end = json + n;
  if (!memmem(json, n, "\"type\":\"COMMAND\"", 16)) return NULL;
  const char *at = memmem(json, n, "\"id\":\"", 6);
  if (!at) return NULL;
  at += 6;
  const char *q = memchr(at, '"', (size_t)(end - at));
  if (!q) return NULL;
  *len = (size_t)(q - at);
  return at;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: mini_agent PORT RESPONSE_BYTES\n");
    return 2;
  }
  const int port = atoi(argv[1]);
  const size_t want = (size_t)atoi(argv[2]);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, (struct sockaddr *)&a, sizeof a) != 0) {
    perror("connect");
    return 1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char req[512];
  int rn = snprintf(req, sizeof req,
                    "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
                    port);
  if (write_all(fd, (const unsigned char *)req, (size_t)rn) != 0) return 1;
  /* The 101 answer ends with an empty line. */
  for (;;) {
    ssize_t r = read(fd, in + have, sizeof in - have);
    if (r <= 0) return 1;
    have += (size_t)r;
    unsigned char *end = memmem(in, have, "\r\n\r\n", 4);
    if (end) {
      size_t used = (size_t)(end + 4 - in);
      memmove(in, in + used, have - used);
      have -= used;
      break;
    }
  }
  char resp[65536];
  for (;;) {
    size_t at = 0;
    out_len = 0;
    while (have - at >= 2) {
      const unsigned char b0 = in[at], b1 = in[at + 1];
      size_t hdr = 2, n = b1 & 0x7f;
      if (n == 126) {
        if (have - at < 4) break;
        n = ((size_t)in[at + 2] << 8) | in[at + 3];
        hdr = 4;
      } else if (n == 127) {
        if (have - at < 10) break;
        n = 0;
        for (int i = 0; i < 8; ++i) n = (n << 8) | in[at + 2 + i];
        hdr = 10;
      }
      if (have - at < hdr + n) break;
      const char *payload = (const char *)in + at + hdr; /* server frames are not masked */
      at += hdr + n;
      if ((b0 & 0x0f) == 0x8) return 0; /* close */
      if ((b0 & 0x0f) != 0x1) continue;
      size_t id_len = 0;
      const char *id = command_id(payload, n, &id_len);
      if (!id || id_len > 256) continue;
      int len = snprintf(resp, sizeof resp,
                         "{\"correlation_id\":\"%.*s\",\"data\":{\"pad\":\"", (int)id_len, id);
      const char *tail = "\"},\"status\":\"SUCCESS\",\"timestamp\":";
      char stamp[32];
      int sl = snprintf(stamp, sizeof stamp, "%lld,\"type\":\"RESPONSE\"}", (long long)time(NULL));
      size_t fixed = (size_t)len + strlen(tail) + (size_t)sl;
      size_t pad = want > fixed ? want - fixed : 0;
      if (pad > sizeof resp - fixed - 1) pad = sizeof resp - fixed - 1;
      memset(resp + len, 'x', pad);
      len += (int)pad;
      memcpy(resp + len, tail, strlen(tail));
      len += (int)strlen(tail);
      memcpy(resp + len, stamp, (size_t)sl);
      len += sl;
      if (out_len + (size_t)len + 16 > sizeof out) {
        if (write_all(fd, out, out_len) != 0) return 1;
        out_len = 0;
      }
      frame(resp, (size_t)len);
    }
    if (out_len > 0 && write_all(fd, out, out_len) != 0) return 1;
    memmove(in, in + at, have - at);
    have -= at;
    ssize_t r = read(fd, in + have, sizeof in - have);
    if (r <= 0) return 0;
    have += (size_t)r;
  }
}
