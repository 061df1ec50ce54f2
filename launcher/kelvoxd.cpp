// kelvoxd: loads libkelvox.so, enters it, and loads it again whenever the
// running library hands its state over for a reload.
#include <cerrno>
#include <crypt.h>
#include <termios.h>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <string>
#include <unistd.h>

// Where the library of an installed launcher lives, relative to the
// launcher's own directory (set by the build; sbin -> lib/kelvox).
#ifndef KELVOX_LIB_FROM_LAUNCHER
#define KELVOX_LIB_FROM_LAUNCHER "../lib/kelvox"
#endif

namespace {

using EntryFn = int (*)(int, int, int *, void **, int *);

// Startup record handed to the first entry: argument vector, config path.
// Allocated with malloc, and so is the path in it: the library takes the
// record over at its first start and releases both with free().
struct StartRecord {
  char **argv;
  char *conffile;
};

void usage(FILE *to, const char *prog) {
  fprintf(to,
          "usage: %s [-f ircd.conf] [-l libkelvox.so]\n"
          "  -f FILE   configuration file (default: ircd.conf)\n"
          "  -l FILE   server library (default: libkelvox.so next to %s,\n"
          "            else " KELVOX_LIB_FROM_LAUNCHER "/libkelvox.so from there)\n"
          "  --mkpasswd  read a password on standard input, print its hash\n"
          "            for an OPERS entry, and exit\n"
          "  -h        this help\n"
          "The server stays in the foreground; its working directory holds\n"
          "the pid file and the logs. SIGHUP rereads the configuration,\n"
          "SIGUSR1 reloads the library file.\n",
          prog, prog);
}

// The library next to the launcher (a build tree), or else where an
// installed launcher's library goes. The first of the two that exists;
// the first when neither does, so the error names the build-tree path.
std::string default_library(const char *argv0) {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir;
  if (n > 0) {
    self[n] = '\0';
    dir = self;
  } else {
    dir = argv0;
  }
  size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
  std::string beside = dir + "/libkelvox.so";
  std::string installed = dir + "/" KELVOX_LIB_FROM_LAUNCHER "/libkelvox.so";
  if (access(beside.c_str(), F_OK) != 0 && access(installed.c_str(), F_OK) == 0)
    return installed;
  return beside;
}

// A descriptor held only so that it can be let go for a reload: when the
// clients have taken every other one, the library file could not be opened
// again and the server would have to exit with everybody on it. Never 0-2,
// which the library points at /dev/null itself.
int hold_spare() {
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0 && fd < 3) {
    int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    fd = high;
  }
  return fd;
}

void *load(const std::string &path, EntryFn *entry) {
  void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    fprintf(stderr, "kelvoxd: cannot load %s: %s\n", path.c_str(), dlerror());
    return nullptr;
  }
  *entry = reinterpret_cast<EntryFn>(dlsym(h, "_ircd_main_loop"));
  if (!*entry) {
    fprintf(stderr, "kelvoxd: %s has no entry _ircd_main_loop\n", path.c_str());
    dlclose(h);
    return nullptr;
  }
  return h;
}

// Prints the crypt(3) hash of a password read from standard input, for
// the password of an OPERS entry. Nothing is echoed on a terminal.
int make_password() {
  bool tty = isatty(0);
  termios old{};
  if (tty) {
    fprintf(stderr, "Password: ");
    tcgetattr(0, &old);
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(0, TCSANOW, &quiet);
  }
  char line[512];
  bool got = fgets(line, sizeof line, stdin) != nullptr;
  if (tty) {
    tcsetattr(0, TCSANOW, &old);
    fprintf(stderr, "\n");
  }
  if (!got) {
    fprintf(stderr, "kelvoxd: no password given\n");
    return 1;
  }
  line[strcspn(line, "\r\n")] = '\0';
  if (!*line) {
    fprintf(stderr, "kelvoxd: empty password\n");
    return 1;
  }
  const char *salt = crypt_gensalt(nullptr, 0, nullptr, 0);
  const char *hash = salt ? crypt(line, salt) : nullptr;
  explicit_bzero(line, sizeof line);
  if (!hash || hash[0] == '*') {
    fprintf(stderr, "kelvoxd: could not make a password hash\n");
    return 1;
  }
  printf("%s\n", hash);
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  if (argc == 2 && strcmp(argv[1], "--mkpasswd") == 0) return make_password();
  const char *conf = "ircd.conf";
  std::string lib;
  int opt;
  while ((opt = getopt(argc, argv, "f:l:h")) != -1) {
    switch (opt) {
    case 'f': conf = optarg; break;
    case 'l': lib = optarg; break;
    case 'h': usage(stdout, argv[0]); return 0;
    default: usage(stderr, argv[0]); return 2;
    }
  }
  if (optind < argc) {
    fprintf(stderr, "kelvoxd: unexpected argument '%s'\n", argv[optind]);
    usage(stderr, argv[0]);
    return 2;
  }
  if (lib.empty()) lib = default_library(argv[0]);
  signal(SIGPIPE, SIG_IGN);
  // OpenSSL is started here and stays loaded with the launcher: TLS
  // sessions outlive every library build that uses them.
  OPENSSL_init_ssl(0, nullptr);

  EntryFn entry = nullptr;
  void *handle = load(lib, &entry);
  if (!handle) return 1;

  // The three words live for the whole process.
  static int version = 4;
  static void *state = nullptr;
  static int size = 0;
  auto *rec = static_cast<StartRecord *>(calloc(1, sizeof(StartRecord)));
  if (!rec) return 1;
  rec->argv = argv;
  rec->conffile = strdup(conf);
  state = rec;
  size = sizeof(StartRecord);

  int spare = hold_spare();
  int first = 1;
  for (;;) {
    int r = entry(first, 1, &version, &state, &size);
    if (r != 0) {
      fprintf(stderr, "kelvoxd: server library returned %d\n", r);
      return r < 0 ? (-r) & 0xff : 1;
    }
    // Hand-off done: load the file again, a newer build may be in place.
    dlclose(handle);
    handle = nullptr;
    if (spare >= 0) close(spare);
    for (int tries = 0; tries < 10 && !handle; tries++) {
      handle = load(lib, &entry);
      if (!handle) sleep(1);
    }
    spare = hold_spare();
    if (!handle) {
      fprintf(stderr, "kelvoxd: giving up: the library cannot be loaded again\n");
      return 1;
    }
    first = 0;
  }
}
