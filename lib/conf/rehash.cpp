// Rereading the configuration while the server runs.
#include "conf/rehash.h"

#include <cerrno>

#include "conf/acl.h"
#include "conf/classes.h"
#include "conf/conf.h"
#include "conf/read.h"
#include "conf/isupport.h"
#include "conf/motd.h"
#include "conf/reader.h"
#include "conf/stringdeny.h"
#include "process.h"
#include "log.h"
#include "res.h"
#include "send.h"
#include "struct.h"
#include "tls.h"
#include "vars.h"


int Rehashed;

int ircdconf_prepare_rehash(IrcdConf *conf) {
  listener_clear(&conf->conf_listeners);
  class_clear(&conf->conf_classes);
  servlink_clear(&conf->conf_links);
  // The file read next names the TLS files and pins again; the loaded
  // certificate stays in force until a new one loads.
  tls_set_files("", "", "");
  tls_pin_clear();
  oline_clear(&conf->conf_opers);
  access_clear(&conf->conf_allow, 0);
  access_clear(&conf->conf_deny, 0);
  stringdeny_free(&conf->conf_nickdeny);
  stringdeny_free(&conf->conf_ircnamedeny);
  stringdeny_free(&conf->conf_chandeny);
  acl_free(&conf->conf_gline_acl);
  acl_free(&conf->conf_kline_acl);
  acl_free(&conf->conf_unkline_acl);
  motd_unload(&Motd);
  for (Log *l : conf->conf_logs)
    if (l) log_flush(l);
  return 0;
}

int ircdconf_rehash() {
  // Load the file before touching anything: a file that cannot be read
  // leaves the configuration in force instead of emptying it. The tables
  // are then filled from that very load, not from a second read.
  ConfFile *chain = config_load(Conffile, nullptr);
  int r;
  if (!chain) {
    r = -ENOENT;
    send_to_opers("Error reading config file: %i\n", r);
  } else {
    ircdconf_prepare_rehash(&_ircd_conf);
    struct sockaddr_in *saved = _ircd_conf.conf_nameservers;
    int nsaved = _ircd_conf.conf_nnameservers;
    _ircd_conf.conf_nameservers = nullptr;
    _ircd_conf.conf_nnameservers = 0;
    r = ircdconf_apply(chain, &_ircd_conf);
    if (r < 0) {
      send_to_opers("Error reading config file: %i\n", r);
      support_free(_ircd_conf.conf_nameservers);
      _ircd_conf.conf_nameservers = saved;
      _ircd_conf.conf_nnameservers = nsaved;
    } else {
      if (_ircd_conf.conf_info && *_ircd_conf.conf_info)
        support_strncpy(meptr->c_info, _ircd_conf.conf_info, REALLEN + 1);
      const char *motd = vars_str(V_MOTD_FILE);
      if (motd && *motd) motd_load(motd, &Motd);
      logs_init();
      if (_ircd_conf.conf_nnameservers == 0) {
        _ircd_conf.conf_nameservers = saved;
        _ircd_conf.conf_nnameservers = nsaved;
      } else {
        support_free(saved);
      }
      build_isupport();
    }
  }
  if (RehashWho) {
    if (r >= 0) send_to_opers("Server config file has been rehashed by %s", RehashWho);
    ircd_clear_rehashwho();
  }
  Rehashed = 1;
  return r;
}
