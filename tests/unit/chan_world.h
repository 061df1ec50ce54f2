// Test world for the channel code: this server's record, the global lists,
// registered local users on socketpairs (everything the server sends them is
// read back as lines), server links and remote users behind them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "misc/parse.h"
#include "channel/channel.h"
#include "counters.h"
#include "fdlist.h"
#include "hash.h"
#include "numeric.h"
#include "world/world.h"
#include "queue.h"
#include "send.h"
#include "struct.h"
#include "support.h"
#include "conf/variables.h"
#include "vars.h"

using Handler = int32_t (*)(Client *, Client *, const char *, char *);

class ChanWorld : public ::testing::Test {
protected:
  std::vector<Client *> clients;
  std::vector<int> peers; // parallel to clients; -1 for remote records
  std::vector<int> spare_peers; // peers of local records the code freed
  Client *clients_cell = nullptr, *opers_cell = nullptr, *servers_cell = nullptr;

  void SetUp() override {
    Now = 1700000000;
    ircd_pagesize = 4096;
    ASSERT_EQ(hash_init(), 0);
    numeric_init();
    ASSERT_EQ(vars_init(), 0);
    fixture::tables_open();
    Globalinfo->servers = 1;
    Clients = &clients_cell;
    Opers = &opers_cell;
    Servers = &servers_cell;
    Locals = nullptr;
    Channels = nullptr;
    meptr->c_servptr = meptr;
    hash_add_client(meptr);
  }

  void TearDown() override {
    for (Client *c : clients) {
      channel_remove_user_all(c);
      invite_del_all(c);
    }
    EXPECT_EQ(Channels, nullptr) << "a channel outlived its members";
    EXPECT_EQ(Globalinfo->channels, 0);
    for (size_t i = 0; i < clients.size(); i++) {
      Client *c = clients[i];
      hash_del_client(c);
      if (c->c_oslist) del_client_from_oslist(c->c_oslist, c);
      if (c->c_connptr) {
        ircd_close_fd(c->c_connptr);
        support_free(c->c_connptr);
      }
      if (IsLocal(c)) {
        queue_delete(&c->c_sendq);
        queue_delete(&c->c_recvq);
      }
      support_free(c);
      if (peers[i] >= 0) close(peers[i]);
    }
    for (int fd : spare_peers) close(fd);
    spare_peers.clear();
    hash_del_client(meptr);
    fixture::tables_close();
    vars_free();
  }

  Client *make_conn(const char *name, int32_t status) {
    int peer;
    Client *c = fixture::socket_client(name, status, 4096, &peer);
    c->c_servptr = meptr;
    clients.push_back(c);
    peers.push_back(peer);
    return c;
  }

  // A registered local user nick!user@host from the given address.
  Client *user(const char *nick, const char *username = "u", const char *host = "h.example",
               uint32_t ip = 0x0a010203) {
    Client *c = make_conn(nick, STAT_USER);
    c->c_flags |= FLAGS_REGISTERED;
    support_strncpy(c->c_username, username, sizeof c->c_username);
    support_strncpy(c->c_hostname, host, sizeof c->c_hostname);
    c->c_ipaddr = ip;
    snprintf(c->c_ipstr, sizeof c->c_ipstr, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 255,
             (ip >> 8) & 255, ip & 255);
    hash_add_client(c);
    add_client_to_oslist(Clients, c);
    counters_user_add(c);
    return c;
  }

  // A directly linked server.
  Client *link(const char *name) {
    Client *c = make_conn(name, STAT_SERVER);
    c->c_flags |= FLAGS_REGISTERED;
    hash_add_client(c);
    add_client_to_ulist(&meptr->c_servers, c);
    Globalinfo->servers++;
    return c;
  }

  // A user introduced by the server link `via` (short record).
  Client *remote(const char *nick, Client *via) {
    Client *c = static_cast<Client *>(support_malloc(CLIENT_SHORT_SIZE));
    support_strncpy(c->c_name, nick, sizeof c->c_name);
    support_strncpy(c->c_username, "r", sizeof c->c_username);
    support_strncpy(c->c_hostname, "remote.example", sizeof c->c_hostname);
    support_strncpy(c->c_server, via->c_name, sizeof c->c_server);
    c->c_status = STAT_USER;
    c->c_from = via;
    c->c_servptr = via;
    c->c_ipaddr = 0xffffffff;
    hash_add_client(c);
    add_client_to_oslist(Clients, c);
    clients.push_back(c);
    peers.push_back(-1);
    return c;
  }

  // A direct link that has been up for `up` seconds.
  Client *server_link(const char *name, int64_t up = 60, uint32_t capab = 0) {
    Client *l = link(name);
    l->c_firsttime = static_cast<int32_t>(Now - up);
    l->c_capab = capab;
    add_client_to_oslist(Servers, l);
    Globalinfo->local_servers++;
    return l;
  }
  // A server behind `up`, reached through up's link.
  Client *remote_server(const char *name, Client *up) {
    Client *s = support_new<Client>();
    support_strncpy(s->c_name, name, sizeof s->c_name);
    s->c_status = STAT_SERVER;
    s->c_from = up->c_from;
    s->c_servptr = up;
    s->c_ipaddr = 0xffffffff;
    hash_add_client(s);
    add_client_to_oslist(Servers, s);
    add_client_to_ulist(&up->c_servers, s);
    Globalinfo->servers++;
    clients.push_back(s);
    peers.push_back(-1);
    return s;
  }
  // A user on server `on` (short record).
  Client *user_on(const char *nick, Client *on) {
    Client *u = remote(nick, on->c_from);
    u->c_servptr = on;
    support_strncpy(u->c_server, on->c_name, sizeof u->c_server);
    add_client_to_ulist(&on->c_users, u);
    counters_user_add(u);
    return u;
  }
  // c was freed by the exit: take it out of the world. For a local record,
  // the lines its socket received.
  std::vector<std::string> gone(Client *c) {
    auto it = std::find(clients.begin(), clients.end(), c);
    if (it == clients.end()) return {};
    size_t i = static_cast<size_t>(it - clients.begin());
    int peer = peers[i];
    clients.erase(it);
    peers.erase(peers.begin() + static_cast<long>(i));
    if (peer < 0) return {};
    spare_peers.push_back(peer);
    std::string all;
    char buf[8192];
    ssize_t n;
    while ((n = read(peer, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
    std::vector<std::string> lines;
    for (size_t pos = 0, e; (e = all.find("\r\n", pos)) != std::string::npos; pos = e + 2)
      lines.push_back(all.substr(pos, e - pos));
    return lines;
  }
  // Everything sent to local client c since the last call, as lines
  // without CR LF.
  std::vector<std::string> out(Client *c) {
    size_t i = 0;
    while (clients[i] != c) i++;
    return fixture::split_lines(fixture::sent_bytes(c, peers[i]));
  }

  // Output of c joined with '\n' (for EXPECT on substrings).
  std::string text(Client *c) {
    std::string s;
    for (auto &l : out(c)) s += l + "\n";
    return s;
  }

  // Drop whatever was sent so far to every local client.
  void clear() {
    for (Client *c : clients)
      if (IsLocal(c)) out(c);
  }

  // Run a handler for a line from link cptr with source sptr, as the parser
  // does (the command's level first).
  static int32_t run(Handler h, Client *cptr, Client *sptr, const std::string &args) {
    return fixture::run(h, cptr, sptr, args);
  }
  static int32_t run(Handler h, Client *c, const std::string &args) {
    return fixture::run(h, c, args);
  }

  static uint32_t flags_of(Channel *ch, Client *c) {
    ChannelLink *l = find_membership(ch, c);
    return l ? l->cl_member->cm_flags : 0xdead;
  }
};
