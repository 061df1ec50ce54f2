// Loading and freeing the message of the day.
#include "conf/motd.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/stat.h>

#include "fileio.h"
#include "support.h"

MotdFile *Motd = nullptr;

namespace {

void motd_free(MotdFile *m) {
  if (!m) return;
  if (m->mf_lines)
    for (int i = 0; i < m->mf_capacity && m->mf_lines[i]; i++) support_free(m->mf_lines[i]);
  support_free(m->mf_lines);
  support_free(m);
}

// Room for one more line and the closing null.
bool motd_room(MotdFile *m, int used) {
  if (used + 1 < m->mf_capacity) return true;
  int cap = m->mf_capacity + MOTD_GROW_LINES;
  auto *lines = static_cast<char **>(support_realloc(m->mf_lines, sizeof(char *) * cap));
  if (!lines) return false;
  memset(lines + m->mf_capacity, 0, sizeof(char *) * MOTD_GROW_LINES);
  m->mf_lines = lines;
  m->mf_capacity = cap;
  return true;
}

} // namespace

int motd_load(const char *path, MotdFile **motd) {
  if (!path || !*path || !motd) return -EINVAL;
  auto *m = support_new<MotdFile>();
  if (!m) return -ENOMEM;
  m->mf_lines = static_cast<char **>(support_malloc(sizeof(char *) * MOTD_INITIAL_LINES));
  if (!m->mf_lines) {
    support_free(m);
    return -ENOMEM;
  }
  m->mf_capacity = MOTD_INITIAL_LINES;

  // Only a plain file, checked by the open descriptor: a FIFO would block
  // the whole server until someone writes to it, so it is opened without
  // blocking and refused here (as is a directory or a device).
  errno = 0;
  Stream *s = fbopen(path, "rn");
  if (!s) {
    int err = errno ? errno : ENOMEM;
    motd_free(m);
    return -err;
  }
  struct stat st;
  errno = 0;
  if (fbstat(&st, s) < 0) {
    int err = errno ? errno : EIO;
    fbclose(s);
    motd_free(m);
    return -err;
  }
  if (!S_ISREG(st.st_mode)) {
    fbclose(s);
    motd_free(m);
    return -EINVAL;
  }
  time_t mtime = st.st_mtime;
  struct tm tm;
  if (localtime_r(&mtime, &tm)) {
    m->mf_sec = tm.tm_sec;
    m->mf_min = tm.tm_min;
    m->mf_hour = tm.tm_hour;
    m->mf_mday = tm.tm_mday;
    m->mf_mon = tm.tm_mon;
    m->mf_year = tm.tm_year;
    m->mf_wday = tm.tm_wday;
    m->mf_yday = tm.tm_yday;
    m->mf_isdst = tm.tm_isdst;
  }

  char buf[MOTD_LINEBUF];
  int used = 0;
  while (fbgets(buf, sizeof buf, s)) {
    char *end = strchr(buf, '\n');
    if (end) *end = '\0';
    char *copy = support_strdup(buf);
    if (!copy || !motd_room(m, used)) {
      support_free(copy);
      fbclose(s);
      motd_free(m);
      return -ENOMEM;
    }
    m->mf_lines[used++] = copy;
  }
  fbclose(s);
  m->mf_lines[used] = nullptr;
  motd_free(*motd);
  *motd = m;
  return 0;
}

int motd_unload(MotdFile **motd) {
  if (!motd || !*motd) return EINVAL;
  motd_free(*motd);
  *motd = nullptr;
  return 0;
}
