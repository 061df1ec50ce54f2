// The first-start sequence after the process-wide tables exist.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include "conf/conf.h"
#include "conf/read.h"
#include "conf/reader.h"
#include "conf/isupport.h"
#include "conf/motd.h"
#include "hash.h"
#include "iphash.h"
#include "ircd.h"
#include "ircd/internal.h"
#include "log.h"
#include "misc/parse.h"
#include "numeric.h"
#include "res.h"
#include "conf/variables.h"
#include "vars.h"
#include "whowas.h"


namespace {

// Writes the process number as one decimal line, such as 4711 and a newline. O_TRUNC keeps digits
// of a longer number from an earlier run from staying behind.
void write_pidfile() {
  int fd = open("kelvox.pid", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
  if (fd < 0) return;
  char buf[32];
  int n = snprintf(buf, sizeof buf, "%d\n", static_cast<int>(getpid()));
  if (write(fd, buf, static_cast<size_t>(n)) != n) {
    // A pid file that cannot be written is skipped like one that cannot be made.
  }
  close(fd);
}

// Standard input and output go to /dev/null, so no socket can take
// descriptor 0 or 1 later.
void quiet_stdio() {
  int nul = open("/dev/null", O_RDWR);
  if (nul < 0) return;
  dup2(nul, 0);
  dup2(nul, 1);
  // If descriptor 0 or 1 was closed on entry, open() may have returned that very number, and
  // closing it here would undo the redirection.
  if (nul > 1) close(nul);
}

} // namespace

void entry_common_init() {
  command_tree_init();
  hash_init();
}

// Undoes both steps of entry_common_init().
void entry_common_release() {
  command_tree_free();
  // Only a refused takeover gets here: the name tables are still this
  // build's own empty ones.
  Client **clients = nullptr;
  Channel **channels = nullptr;
  hash_deinit_reload(&clients, nullptr, &channels, nullptr);
  support_free(clients);
  support_free(channels);
}

// Each step that cannot go on calls ircd_fatal(), and the lines after such a call rely on it not
// returning: Ircd_resconn, for one, is used without another check.
void startup_modules() {
  int r = ircdres_init(&Ircd_res);
  if (r < 0) ircd_fatal(-1, "Couldn't do ircdres_init: %i\n", r);
  Ircd_resconn = conn_new(CONN_RESOLVER, Ircd_res, -1);
  if (!Ircd_resconn) ircd_fatal(-1, "Couldn't do ircdres_init: %i\n", -ENOMEM);

  ircd_pagesize = 2048;
  vars_init();
  numeric_init();
  // Prepares the same record that ircdconf_read() fills below, so it has to come first.
  ircdconf_init(&_ircd_conf);
  iphash_init();

  if (ircd_open_fd(Ircd_res->res_fd, FDEV_READ, Ircd_resconn, Fdlist_main) < 0)
    ircd_fatal(-1, "Error putting resfd into fdlist\n");

  ircd_update_now();
  ircdconf_set_stderr(true);
  r = ircdconf_read(Conffile, &_ircd_conf);
  // Lowered before the result is tested, so the setting is off again whether or not the read
  // succeeded.
  ircdconf_set_stderr(false);
  if (r < 0) ircd_fatal(r, "Couldn't read config file \"%s\": %i\n", Conffile, r);
  if (!_ircd_conf.conf_servername || !*_ircd_conf.conf_servername)
    ircd_fatal(-1, "No server name given in ircd.conf\n");

  const char *motd = vars_str(V_MOTD_FILE);
  if (motd && *motd) motd_load(motd, &Motd);
  build_isupport();
  whowas_init();

  support_strncpy(meptr->c_name, _ircd_conf.conf_servername, HOSTLEN + 1);
  const char *info = _ircd_conf.conf_info && *_ircd_conf.conf_info ? _ircd_conf.conf_info
                                                                   : "Unknown";
  support_strncpy(meptr->c_info, info, REALLEN + 1);
  meptr->c_status = STAT_SERVER;
  // Both links lead back to the record itself, so a walk along them has to stop at meptr, not at
  // null.
  meptr->c_from = meptr;
  meptr->c_servptr = meptr;
  meptr->c_firsttime = meptr->c_lastrecv = static_cast<int32_t>(Now);
  meptr->c_ipaddr = 0xffffffffu;
  // The record joins the hash and the server list only after its name, status and links are set.
  hash_add_client(meptr);
  add_client_to_oslist(Servers, meptr);

  if (!_ircd_conf.conf_listeners) ircd_fatal(-1, "No ports on which to listen\n");

  quiet_stdio();
  logs_init();
  syslog(LOG_NOTICE, "ircd has started.");
  // Comes last, so a start that fails one of the checks above leaves an existing pid file
  // untouched.
  write_pidfile();
}
