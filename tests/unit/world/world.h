// The shared unit-test world, the base every fixture is moving onto: the
// process-wide tables every unit fixture sets up the same way (the
// descriptor table, the fan-out markers, the main poll list, with `prio`
// priority lists when asked, the counters and this server's record, named
// irc.test), local clients on socketpairs, what they were sent as lines,
// and a handler run as the parser runs it. Fixtures add their own lists and
// details on top.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "fdlist.h"
#include "misc/parse.h"
#include "queue.h"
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
  }
  support_free(Fds);
  support_free(Sentalong);
  Fds = nullptr;
  Sentalong = nullptr;
  Fds_size = Sentalong_size = 0;
}

// What arrived at the test's end of a socket so far (also after the server
// closed its end).
inline std::string read_peer(int peer) {
  std::string data;
  char buf[8192];
  ssize_t n;
  for (int i = 0; i < 10000 && (n = read(peer, buf, sizeof buf)) > 0; i++)
    data.append(buf, static_cast<size_t>(n));
  return data;
}

// Everything the server sent local client c (whose socket's other end is
// peer) since the last call: what reached the socket, then what still waits
// in its send queue, which is consumed (peer -1: the queue only).
inline std::string sent_bytes(Client *c, int peer) {
  std::string data = peer >= 0 ? read_peer(peer) : std::string();
  char *p;
  int len;
  for (int i = 0; i < 100000 && queue_data_get(&c->c_sendq, &p, &len) == 0 && len > 0; i++) {
    data.append(p, static_cast<size_t>(len));
    queue_data_del(&c->c_sendq, len);
  }
  return data;
}

// The complete lines of data, without their CR LF.
inline std::vector<std::string> split_lines(const std::string &data) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (size_t e; (e = data.find("\r\n", pos)) != std::string::npos; pos = e + 2)
    out.push_back(data.substr(pos, e - pos));
  return out;
}

// Run a handler for a line from link cptr with source sptr and the argument
// text args, as the parser does (the command's level first).
inline int32_t run(CommandHandler h, Client *cptr, Client *sptr, const std::string &args) {
  std::vector<char> buf(args.begin(), args.end());
  buf.push_back('\0');
  return command_run_handler(h, cptr, sptr, sptr->c_name, buf.data());
}
// The same for a line of local client c.
inline int32_t run(CommandHandler h, Client *c, const std::string &args) {
  return run(h, c, c, args);
}

} // namespace fixture
