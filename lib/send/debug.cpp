// A debugging aid: the local clients with their record addresses, appended
// to a file in the working directory.
#include "send.h"

#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "struct.h"

void debug_locals() {
  int fd = open("locals.dbg", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
  if (fd < 0) return;
  char line[HOSTLEN + 64];
  for (Client *c = Locals; c; c = c->c_lnext) {
    int n = snprintf(line, sizeof line, "%lx: %s\n",
                     static_cast<unsigned long>(reinterpret_cast<uintptr_t>(c)), c->c_name);
    if (n > static_cast<int>(sizeof line) - 1) n = static_cast<int>(sizeof line) - 1;
    if (write(fd, line, static_cast<size_t>(n)) < 0) break;
    fsync(fd);
  }
  close(fd);
}
