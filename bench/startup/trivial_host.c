/* The yardstick of the start-up benchmark: the least a native-messaging host
 * can do. It reads one length-prefixed request from standard input and writes
 * one fixed response, linked the ordinary way (dynamically, against the C
 * library only). */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

static const char kResponse[] = "{\"command\":\"\",\"hostVersion\":\"1.0.1\",\"errorCode\":0}";

int main(void) {
  unsigned char header[4];
  if (fread(header, 1, sizeof header, stdin) != sizeof header) return 0;
  uint32_t length = (uint32_t)header[0] | (uint32_t)header[1] << 8 | (uint32_t)header[2] << 16 |
                    (uint32_t)header[3] << 24;
  char buffer[4096];
  while (length > 0) {
    size_t want = length < sizeof buffer ? length : sizeof buffer;
    size_t got = fread(buffer, 1, want, stdin);
    if (got == 0) return 0;
    length -= (uint32_t)got;
  }
  uint32_t n = (uint32_t)(sizeof kResponse - 1);
  unsigned char out[4] = {(unsigned char)n, (unsigned char)(n >> 8), (unsigned char)(n >> 16),
                          (unsigned char)(n >> 24)};
  fwrite(out, 1, sizeof out, stdout);
  fwrite(kResponse, 1, n, stdout);
  return fflush(stdout) == 0 ? 0 : 1;
}
