// The dispatcher that reads the main file into the configuration record,
// one top-level section at a time.
#include "conf/read.h"

#include <cerrno>
#include <cstring>
#include <strings.h>
#include <syslog.h>

#include "conf/allowdeny.h"
#include "conf/classes.h"
#include "conf/conf.h"
#include "conf/reader.h"
#include "res.h"
#include "conf/variables.h"
#include "support.h"
#include "send.h"
#include "tls.h"

namespace {

struct Section {
  const char *name;
  ConfSectionHandler handler;
};

const Section conf_sections[] = {
    {"ADMIN", ircdconf_admin_section},   {"ALLOW", ircdconf_allow_section},
    {"CLASS", ircdconf_class_section},   {"DENY", ircdconf_deny_section},
    {"LINK", ircdconf_link_section},     {"CONNECT", ircdconf_link_section},
    {"SERVER", ircdconf_link_section},   {"LISTEN", ircdconf_listen_section},
    {"GLOBAL", ircdconf_global_section}, {"OPERS", ircdconf_opers_section},
    {"SET", vars_conf_set},
};

ConfSectionHandler find_handler(const char *name) {
  for (const Section &s : conf_sections)
    if (strcasecmp(s.name, name) == 0) return s.handler;
  return nullptr;
}

} // namespace

const char *ircdconf_section_name(int index) {
  constexpr int n = sizeof conf_sections / sizeof conf_sections[0];
  return index >= 0 && index < n ? conf_sections[index].name : nullptr;
}

int ircdconf_init(IrcdConf *conf) {
  if (!conf) return -EINVAL;
  memset(static_cast<void *>(conf), 0, sizeof *conf);
  int r = access_init(&conf->conf_allow);
  if (r < 0) return r;
  return access_init(&conf->conf_deny);
}

int ircdconf_read(const char *path, IrcdConf *conf) {
  ConfFile *chain = config_load(path, nullptr);
  if (!chain) return -ENOENT;
  return ircdconf_apply(chain, conf);
}

int ircdconf_apply(ConfFile *chain, IrcdConf *conf) {
  if (!chain) return -ENOENT;
  for (ConfFile *f = chain; f; f = f->cf_next)
    for (ConfNode *n = f->cf_nodes; n; n = n->cn_next) {
      ConfSectionHandler h = find_handler(n->cn_name);
      if (h) h(conf, n, n->cn_name);
    }
  config_free(chain);
  // Listeners the file no longer names close now, unless clients hold them.
  listener_sweep(&conf->conf_listeners);
  if (conf->conf_nnameservers) {
    if (Ircd_res) ircdres_set_ns(Ircd_res, conf->conf_nameservers, conf->conf_nnameservers);
  } else {
    ircdconf_report(LOG_ERR, "warning: no nameservers listed in conf files");
  }
  servlink_lookups();
  // New TLS contexts from the files just named; a bad file keeps the ones
  // in force, and the operators (and the log) are told why.
  char err[300];
  if (tls_apply(err, sizeof err) < 0) {
    ircdconf_report(LOG_ERR, "TLS: %s", err);
    send_to_opers("TLS: %s; the certificate in use is kept", err);
  }
  return 0;
}
