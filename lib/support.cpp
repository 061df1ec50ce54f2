/*
 * Wraps the C library's heap, text, time and error calls; blocks come from calloc and realloc, and
 * the static buffer of support_ctime is the only state kept between calls.
 */
#include "support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>
#include <unistd.h>


void support_assert_fail(const char *module, const char *expr, const char *file,
                         int line) {
  fprintf(stderr, "%s: assertion \"%s\" failed (%s:%d)\n", module, expr, file, line);
  syslog(LOG_CRIT, "%s: assertion \"%s\" failed (%s:%d)", module, expr, file, line);
  abort();
}

void *support_malloc(size_t size) { return calloc(1, size ? size : 1); }

// Size 0 is raised to 1 because realloc(block, 0) may free the block and return null, which
// callers would take for a failure that left it valid.
void *support_realloc(void *block, size_t size) { return realloc(block, size ? size : 1); }

void support_free(void *block) {
  if (block) free(block);
}

void support_free_dbg(void *block, const char *file, int line) {
  fprintf(stderr, "MyFree() on %s:%i\n", file ? file : "?", line);
  free(block);
}

char *support_strdup(const char *text) {
  if (!text) return nullptr;
  size_t n = strlen(text) + 1;
  char *p = static_cast<char *>(support_malloc(n));
  if (p) memcpy(p, text, n);
  return p;
}

char *support_strncpy(char *dst, const char *src, size_t size) {
  if (!dst || size == 0) return dst;
  size_t i = 0;
  // With size 4, "abcdef" stops at i = 3: "abc", then the terminator in dst[3]. A null src gives
  // an empty string.
  if (src)
    for (; i + 1 < size && src[i]; i++) dst[i] = src[i];
  dst[i] = '\0';
  return dst;
}

const char *support_ctime(time_t when) {
  static char buf[64];
  struct tm tmv;
  localtime_r(&when, &tmv);
  // strftime returns 0 when the text does not fit and leaves the buffer undefined, so it is
  // emptied.
  if (strftime(buf, sizeof buf, "%a %b %e %T %Y %Z", &tmv) == 0) buf[0] = '\0';
  return buf;
}

const char *support_strerror(int err) { return strerror(err); }

int ircd_getpagesize() { return static_cast<int>(sysconf(_SC_PAGESIZE)); }
