// Allocation, string and small utility helpers used by every module.
// Everything allocated here is zero-filled and released with support_free.
// Uses nothing of the server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

// Symbols visible to the launcher; everything else stays hidden.
#define KELVOX_EXPORT extern "C" __attribute__((visibility("default")))

// Internal inconsistency that no input can produce: report the module's
// source path and the failed expression on stderr and syslog, then abort.
[[noreturn]] void support_assert_fail(const char *module, const char *expr,
                                      const char *file, int line);
#define ircd_assert(module, expr)                                              \
  do {                                                                         \
    if (!(expr)) support_assert_fail(module, #expr, __FILE__, __LINE__);       \
  } while (0)

// Zero-filled allocation; null when memory runs out.
void *support_malloc(size_t size);
// Resize; bytes past the old size are not cleared. Null on failure (the old
// block stays valid).
void *support_realloc(void *block, size_t size);
// Free; null is ignored.
void support_free(void *block);
// Free and report the call site on stderr ("MyFree() on %s:%i\n").
void support_free_dbg(void *block, const char *file, int line);
// Heap copy of a text; null when text is null or memory runs out.
char *support_strdup(const char *text);
// Copy at most size-1 characters and always terminate; returns dst.
char *support_strncpy(char *dst, const char *src, size_t size);
// Local time as "%a %b %e %T %Y %Z" in one shared 64-byte buffer.
const char *support_ctime(time_t when);
// System text for an error number.
const char *support_strerror(int err);
// The system page size.
int ircd_getpagesize();

// Typed zero-filled allocation of one record.
template <typename T> inline T *support_new() {
  return static_cast<T *>(support_malloc(sizeof(T)));
}
