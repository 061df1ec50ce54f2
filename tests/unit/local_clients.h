// Test world for code that reads and answers client input: this server's
// record, the global lists, and local clients whose socket is one end of a
// socketpair (what the server sends is read from the other end).
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <map>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "hash.h"
#include "world/world.h"
#include "queue.h"
#include "struct.h"
#include "support.h"
#include "conf/variables.h"
#include "vars.h"

// Frees a test client the way an exit does for the lists the parser walks.
inline void drop(Client *c) {
  hash_del_client(c);
  if (c->c_flist) {
    del_client_from_flist(c->c_flist, c);
    c->c_flist = nullptr;
    Flooders_did_delete = 1;
  }
  if (IsServer(c) && IsLocal(c)) del_client_from_ulist(&meptr->c_servers, c);
  if (IsLocal(c)) del_client_from_lolist(&Locals, c);
  if (c->c_connptr) {
    close(c->c_connptr->fdlistinfo.fd);
    support_free(c->c_connptr);
  }
  if (IsLocal(c)) {
    queue_delete(&c->c_recvq);
    queue_delete(&c->c_sendq);
  }
  support_free(c);
}

class LocalClients : public ::testing::Test {
protected:
  Client *flood_cell[1]{};
  std::map<Client *, int> peers; // client -> other end of its socket

  void SetUp() override {
    Now = 100000;
    hash_init();
    vars_init(); // the exit path reads the runtime variables
    Globalinfo = support_new<GlobalInfo>();
    meptr = support_new<Client>();
    support_strncpy(meptr->c_name, "irc.test", sizeof meptr->c_name);
    meptr->c_status = STAT_SERVER;
    meptr->c_from = meptr;
    meptr->c_servptr = meptr;
    hash_add_client(meptr);
    Flooders = flood_cell;
  }

  void TearDown() override {
    for (auto &[c, fd] : peers) close(fd);
    hash_del_client(meptr);
    support_free(meptr);
    support_free(Globalinfo);
    meptr = nullptr;
    Globalinfo = nullptr;
    Flooders = nullptr;
    vars_free();
  }

  // A local client: a registered user, a server link, or (status unknown,
  // name null) a connection that has not registered.
  Client *make_local(const char *name, int status) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fcntl(sv[1], F_SETFL, O_NONBLOCK);
    auto *conn = support_new<Connection>();
    conn->fdlistinfo.fd = sv[0];
    conn->fdlistinfo.index = -1;
    conn->conn_type = CONN_CLIENT;
    Client *c = support_new<Client>();
    peers[c] = sv[1];
    c->c_connptr = conn;
    conn->conn_owner = c;
    c->c_from = c;
    c->c_flags = FLAGS_LOCAL;
    c->c_status = status;
    c->c_maxsendq = -1;
    c->c_ipaddr = 0x7f000001;
    support_strncpy(c->c_username, "u", sizeof c->c_username);
    support_strncpy(c->c_hostname, "localhost", sizeof c->c_hostname);
    queue_init(&c->c_recvq, 1024, 0);
    queue_init(&c->c_sendq, 1024, 0);
    if (status == STAT_USER) c->c_flags |= FLAGS_REGISTERED;
    if (name) {
      support_strncpy(c->c_name, name, sizeof c->c_name);
      hash_add_client(c);
    }
    c->c_servptr = meptr;
    add_client_to_lolist(&Locals, c);
    if (status == STAT_SERVER) add_client_to_ulist(&meptr->c_servers, c);
    return c;
  }

  // A remote party introduced by link (its server is the link).
  Client *make_remote(const char *name, Client *link, int status) {
    Client *c = support_new<Client>();
    support_strncpy(c->c_name, name, sizeof c->c_name);
    support_strncpy(c->c_username, "r", sizeof c->c_username);
    support_strncpy(c->c_hostname, "remote.host", sizeof c->c_hostname);
    c->c_status = status;
    c->c_from = link;
    c->c_servptr = link;
    c->c_ipaddr = 0xffffffff;
    hash_add_client(c);
    return c;
  }

  static void feed(Client *c, const std::string &bytes) {
    ASSERT_EQ(queue_data_add(&c->c_recvq, bytes.data(), static_cast<int>(bytes.size())), 0);
  }

  // Everything sent to local client c since the last call.
  std::string output(Client *c) { return fixture::sent_bytes(c, peers[c]); }

  // What arrived at the far end of a socket (also after the server closed it).
  static std::string read_peer(int peer) { return fixture::read_peer(peer); }
};
