// A clock for tests, preloaded into kelvoxd: time() returns the number of
// seconds written in the file named by KELVOX_CLOCK_FILE, so a test can
// hold the server's clock still and step it past timeouts without waiting.
// When the variable is unset or the file holds no number, the real time is
// returned.
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace {

bool fixed_time(time_t *out) {
  const char *path = getenv("KELVOX_CLOCK_FILE");
  if (!path) return false;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[32];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  char *end = nullptr;
  long long v = strtoll(buf, &end, 10);
  if (end == buf) return false;
  *out = static_cast<time_t>(v);
  return true;
}

} // namespace

extern "C" __attribute__((visibility("default"))) time_t time(time_t *t) {
  time_t now;
  if (!fixed_time(&now)) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    now = ts.tv_sec;
  }
  if (t) *t = now;
  return now;
}
