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
    ircd_close_fd(c->c_connptr);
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
    fixture::tables_open();
    meptr->c_servptr = meptr;
    hash_add_client(meptr);
    Flooders = flood_cell;
  }

  void TearDown() override {
    for (auto &[c, fd] : peers) close(fd);
    hash_del_client(meptr);
    fixture::tables_close();
    Flooders = nullptr;
    vars_free();
  }

  // A local client: a registered user, a server link, or (status unknown,
  // name null) a connection that has not registered.
  Client *make_local(const char *name, int status) {
    int peer;
    Client *c = fixture::socket_client(name ? name : "", status, 1024, &peer);
    peers[c] = peer;
    c->c_ipaddr = 0x7f000001;
    support_strncpy(c->c_username, "u", sizeof c->c_username);
    support_strncpy(c->c_hostname, "localhost", sizeof c->c_hostname);
    if (status == STAT_USER) c->c_flags |= FLAGS_REGISTERED;
    if (name) hash_add_client(c);
    c->c_servptr = meptr;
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
