// The process-wide tables of the unit-test world: the descriptor table, the
// fan-out markers, the main poll list (with priority lists when asked), the
// counters and this server's record, and local clients on socketpairs.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fdlist.h"
#include "queue.h"
#include "struct.h"
#include "support.h"

namespace fixture {

// The tables, empty, with `prio` priority lists; this server's record named
// irc.test.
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
  fdlist_sets_release();
  support_free(Fdlist_main->fl_items);
  support_free(Fdlist_main);
  Fdlist_main = nullptr;
  if (prio > 0) {
    for (int i = 0; i < prio; i++) support_free(Fdlist_prio[i].fl_items);
    support_free(Fdlist_prio);
    Fdlist_prio = nullptr;
    Fdlist_num = 0;
  }
  support_free(Fds);
  support_free(Sentalong);
  Fds = nullptr;
  Sentalong = nullptr;
  Fds_size = Sentalong_size = 0;
}

// A local client on one end of a non-blocking socketpair, registered in
// the descriptor table and on Locals; *peer is the test's end. Queues use
// blocks of `block` bytes; no send queue limit. The descriptor goes on
// `list` (null: the main poll list).
inline Client *socket_client(const char *name, int32_t status, int block, int *peer,
                             Fdlist *list = nullptr) {
  int sv[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  fcntl(sv[0], F_SETFL, O_NONBLOCK);
  fcntl(sv[1], F_SETFL, O_NONBLOCK);
  Client *c = support_new<Client>();
  support_strncpy(c->c_name, name, sizeof c->c_name);
  c->c_status = status;
  c->c_flags = FLAGS_LOCAL;
  c->c_from = c;
  c->c_maxsendq = -1;
  queue_init(&c->c_sendq, block, 0);
  queue_init(&c->c_recvq, block, 0);
  c->c_connptr = support_new<Connection>();
  c->c_connptr->conn_type = CONN_CLIENT;
  c->c_connptr->conn_owner = c;
  EXPECT_GE(ircd_open_fd(sv[0], FDEV_READ, c->c_connptr, list), 0);
  add_client_to_lolist(&Locals, c);
  *peer = sv[1];
  return c;
}

} // namespace fixture
