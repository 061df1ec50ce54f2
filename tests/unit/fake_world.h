// Small fixture for command tests: the process-wide tables, this server
// (meptr), and local clients backed by socketpairs whose output the test
// reads back line by line.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "fdlist.h"
#include "numeric.h"
#include "world/world.h"
#include "queue.h"
#include "send.h"
#include "struct.h"
#include "support.h"
#include "conf/variables.h"
#include "vars.h"

namespace fw {

// A dotted IPv4 address in host order (0 when it does not parse).
inline uint32_t ip(const char *text) {
  in_addr in{};
  if (inet_pton(AF_INET, text, &in) != 1) return 0;
  return ntohl(in.s_addr);
}

class World : public ::testing::Test {
protected:
  std::vector<Client *> owned; // freed at the end unless released
  std::vector<int> peers;
  std::vector<std::pair<Client *, int>> peer_of; // local client -> test's end
  Client *clients_head = nullptr, *opers_head = nullptr, *servers_head = nullptr,
         *flooders_head = nullptr;

  void SetUp() override {
    ircd_pagesize = 2048;
    Now = 1700000000;
    vars_init();
    numeric_init();
    fixture::tables_open(2);
    Globalinfo->servers = 1;
    support_strncpy(meptr->c_info, "Test server", sizeof meptr->c_info);
    meptr->c_servptr = meptr;
    Clients = &clients_head;
    Opers = &opers_head;
    Servers = &servers_head;
    Flooders = &flooders_head;
    add_client_to_oslist(Servers, meptr);
    Locals = nullptr;
  }

  void TearDown() override {
    for (Client *c : owned) {
      if (!c) continue;
      if (c->c_connptr) {
        ircd_close_fd(c->c_connptr);
        support_free(c->c_connptr);
      }
      if (IsLocal(c)) {
        queue_delete(&c->c_sendq);
        queue_delete(&c->c_recvq);
      }
      support_free(c->c_passwd);
      support_free(c);
    }
    owned.clear();
    for (int fd : peers) close(fd);
    peers.clear();
    peer_of.clear();
    fixture::tables_close(2);
    vars_free();
  }

  // A local connection; *peer (when given) is the test's end of it.
  Client *local(const char *name, int32_t status = STAT_UNKNOWN, int *peer = nullptr) {
    int end;
    Client *c = fixture::socket_client(name, status, 2048, &end);
    support_strncpy(c->c_username, "unknown", sizeof c->c_username);
    support_strncpy(c->c_hostname, "h.example", sizeof c->c_hostname);
    support_strncpy(c->c_ipstr, "127.0.0.1", sizeof c->c_ipstr);
    c->c_ipaddr = 0x7f000001;
    owned.push_back(c);
    peers.push_back(end);
    peer_of.emplace_back(c, end);
    if (peer) *peer = end;
    return c;
  }

  // A registered local user on this server.
  Client *user(const char *nick, int *peer = nullptr) {
    Client *c = local(nick, STAT_USER, peer);
    c->c_flags |= FLAGS_REGISTERED;
    c->c_servptr = meptr;
    support_strncpy(c->c_username, "u", sizeof c->c_username);
    support_strncpy(c->c_server, meptr->c_name, sizeof c->c_server);
    return c;
  }

  // c was freed by the code under test: forget it, and return the lines
  // its socket received (the exit path flushes and closes it).
  std::vector<std::string> released(Client *c) {
    for (auto &o : owned)
      if (o == c) o = nullptr;
    std::string data;
    for (auto it = peer_of.begin(); it != peer_of.end(); ++it) {
      if (it->first != c) continue;
      data = read_peer(it->second);
      peer_of.erase(it);
      break;
    }
    return split(data);
  }

  static std::string read_peer(int fd) { return fixture::read_peer(fd); }

  // Every complete line sent to a local client so far: what was written to
  // its socket, then what waits in its send queue (consumed). Without CR LF.
  std::vector<std::string> lines(Client *c) {
    std::string data;
    for (auto &[who, fd] : peer_of)
      if (who == c) data += fixture::read_peer(fd);
    data += fixture::sent_bytes(c, -1);
    return split(data);
  }

  static std::vector<std::string> split(const std::string &data) {
    return fixture::split_lines(data);
  }

  static std::string joined(const std::vector<std::string> &v) {
    std::string s;
    for (auto &l : v) s += l + "\n";
    return s;
  }
};

} // namespace fw
