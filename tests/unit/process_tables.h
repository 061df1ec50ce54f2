// The process-wide tables every unit fixture sets up the same way: the
// descriptor table, the fan-out markers, the main poll list (with `prio`
// priority lists when asked), the counters and this server's record,
// named irc.test. Fixtures add their own lists and details on top.
#pragma once

#include "fdlist.h"
#include "struct.h"
#include "support.h"

namespace fixture {

inline void tables_open(int prio = 0) {
  Fds_size = 256;
  Fds = static_cast<Connection **>(support_malloc(sizeof(Connection *) * Fds_size));
  Sentalong_size = 256;
  Sentalong = static_cast<uint32_t *>(support_malloc(sizeof(uint32_t) * Sentalong_size));
  Sentalong_end = Sentalong + Sentalong_size;
  Sentalong_marker = 0;
  Fdlist_main = support_new<Fdlist>();
  if (prio > 0) {
    Fdlist_num = prio;
    Fdlist_prio = static_cast<Fdlist *>(support_malloc(sizeof(Fdlist) * prio));
  }
  Globalinfo = support_new<GlobalInfo>();
  meptr = support_new<Client>();
  support_strncpy(meptr->c_name, "irc.test", sizeof meptr->c_name);
  meptr->c_status = STAT_SERVER;
  meptr->c_from = meptr;
}

// Frees what tables_open made (priority lists only when it made them).
inline void tables_close(int prio = 0) {
  support_free(meptr);
  meptr = nullptr;
  support_free(Globalinfo);
  Globalinfo = nullptr;
  support_free(Fdlist_main->fl_items);
  support_free(Fdlist_main);
  Fdlist_main = nullptr;
  if (prio > 0) {
    for (int i = 0; i < prio; i++) support_free(Fdlist_prio[i].fl_items);
    support_free(Fdlist_prio);
    Fdlist_prio = nullptr;
  }
  support_free(Fds);
  support_free(Sentalong);
  Fds = nullptr;
  Sentalong = nullptr;
  Fds_size = Sentalong_size = 0;
}

} // namespace fixture
