// The unit-test world every fixture builds on: the process tables set up as
// the first start sets them up (this server, irc.test, in the name table and
// on Servers; the variables, numerics, name tables and history), builders
// for local users, operators, links, remote servers and remote users that
// count through the server's own counters, what the clients were sent as
// lines, and a handler run as the parser runs it. At the end every client
// still connected leaves through the exit code (a link takes everything
// behind it with it), so no channel or record may outlive the test.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <crypt.h>
#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "channel/channel.h"
#include "conf/classes.h"
#include "conf/conf.h"
#include "conf/variables.h"
#include "counters.h"
#include "fdlist.h"
#include "hash.h"
#include "log.h"
#include "misc/client.h"
#include "misc/exit.h"
#include "misc/parse.h"
#include "numeric.h"
#include "queue.h"
#include "send.h"
#include "struct.h"
#include "support.h"
#include "umode.h"
#include "vars.h"
#include "whowas.h"
#include "output.h"
#include "tables.h"

namespace fixture {

using Handler = int32_t (*)(Client *, Client *, const char *, char *);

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

// A dotted IPv4 address in host order (0 when it does not parse).
inline uint32_t ip(const char *text) {
  in_addr in{};
  if (inet_pton(AF_INET, text, &in) != 1) return 0;
  return ntohl(in.s_addr);
}

// crypt(3) hash of a password with a fresh salt of the default method.
inline std::string make_hash(const char *password) {
  const char *salt = crypt_gensalt(nullptr, 0, nullptr, 0);
  EXPECT_NE(salt, nullptr);
  const char *h = salt ? crypt(password, salt) : nullptr;
  EXPECT_TRUE(h && h[0] != '*');
  return h ? h : "";
}

class World : public ::testing::Test {
protected:
  void SetUp() override {
    Now = 1700000000;
    ircd_pagesize = 2048;
    ASSERT_EQ(vars_init(), 0);
    numeric_init();
    ASSERT_EQ(hash_init(), 0);
    whowas_init();
    tables_open(kPrio);
    Globalinfo->servers = 1;
    support_strncpy(meptr->c_info, "Test server", sizeof meptr->c_info);
    meptr->c_servptr = meptr;
    meptr->c_ipaddr = 0xffffffffu;
    Clients = &clients_cell_;
    Opers = &opers_cell_;
    Servers = &servers_cell_;
    Flooders = &flooders_cell_;
    Locals = nullptr;
    Channels = nullptr;
    hash_add_client(meptr);
    add_client_to_oslist(Servers, meptr);
  }

  void TearDown() override {
    everyone_leaves();
    EXPECT_EQ(Channels, nullptr) << "a channel outlived its members";
    // What the tests put in the configuration: classes, operator entries.
    class_clear(&_ircd_conf.conf_classes);
    support_free(_ircd_conf.conf_classes.classes);
    _ircd_conf.conf_classes = {};
    oline_clear(&_ircd_conf.conf_opers);
    logs_close();
    if (!dir.empty()) {
      if (chdir(oldcwd_.c_str()) != 0) ADD_FAILURE() << "cannot go back to " << oldcwd_;
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      dir.clear();
    }
    hash_del_client(meptr);
    whowas_release();
    tables_close(kPrio);
    Clients = Opers = Servers = Flooders = nullptr;
    clients_cell_ = opers_cell_ = servers_cell_ = flooders_cell_ = nullptr;
    vars_free();
    for (auto &e : ends_) close(e.fd);
    ends_.clear();
  }

  // Every local client still connected leaves through the exit code (links
  // with everything behind them). A fixture that frees configuration the
  // clients use (classes) calls this first; TearDown calls it again.
  void everyone_leaves() {
    for (int i = 0; Locals && i < 100000; i++) client_del(meptr, Locals, "End of test");
  }

  // ---- configuration and files ----

  // The test runs in a temporary working directory of its own (with a logs
  // directory), removed at the end; `dir` is its path.
  void in_temp_dir() {
    char cwd[4096];
    oldcwd_ = getcwd(cwd, sizeof cwd) ? cwd : ".";
    char tmpl[] = "/tmp/kelvox-unit-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ASSERT_EQ(chdir(dir.c_str()), 0);
    mkdir("logs", 0700);
  }
  // The content of a file below dir ("" when it cannot be read).
  std::string file(const std::string &rel) const {
    std::string s;
    FILE *f = fopen((dir + "/" + rel).c_str(), "r");
    if (!f) return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
  }

  // An operator entry with the hash of password.
  void entry(const char *name, const char *host, const char *user, const char *password,
             uint32_t flags = 0, const char *cls = "", uint32_t userflags = 0) {
    std::string h = password ? make_hash(password) : "";
    ASSERT_EQ(oline_add(&_ircd_conf.conf_opers, host, user, name, h.c_str(), flags, cls,
                        userflags),
              0);
  }
  // An operator entry with the stored text as given.
  void raw_entry(const char *name, const char *stored) {
    ASSERT_EQ(oline_add(&_ircd_conf.conf_opers, "*", nullptr, name, stored, 0, "", 0), 0);
  }
  // A connection class of the configuration.
  ConnClass *add_class(const char *name) {
    ConnClass *k = class_new(name);
    EXPECT_EQ(class_add(&_ircd_conf.conf_classes, k), 0);
    ConnClass *found = nullptr;
    EXPECT_EQ(class_find(&_ircd_conf.conf_classes, name, &found), 0);
    return found;
  }

  // ---- builders ----

  // A local connection of the given status (not registered, not counted):
  // no user or host name yet, address 127.0.0.1. *peer (when given) is the
  // test's end of its socket; the descriptor goes on `list` (null: main).
  Client *local(const char *name, int32_t status = STAT_UNKNOWN, int *peer = nullptr,
                Fdlist *list = nullptr) {
    int end;
    Client *c = socket_client(name, status, kBlock, &end, list);
    support_strncpy(c->c_ipstr, "127.0.0.1", sizeof c->c_ipstr);
    c->c_ipaddr = 0x7f000001;
    c->c_servptr = meptr;
    c->c_firsttime = c->c_lastmsg = static_cast<int32_t>(Now);
    for (auto &e : ends_)
      if (e.c == c) e.c = nullptr; // an earlier record at the same address is gone
    ends_.push_back({c, end});
    if (peer) *peer = end;
    return c;
  }

  // A registered local user nick!username@host from the address ip (host
  // order), on this server, in the name table and on Clients, counted. Real
  // name "Real Name", connected 100 s ago, last message 50 s ago.
  Client *user(const char *nick, const char *username = "u", const char *host = "h.example",
               uint32_t ip = 0x0a010203) {
    Client *c = local(nick, STAT_USER);
    c->c_flags |= FLAGS_REGISTERED | FLAGS_GOTUSER;
    support_strncpy(c->c_username, username, sizeof c->c_username);
    support_strncpy(c->c_hostname, host, sizeof c->c_hostname);
    support_strncpy(c->c_realhost, host, sizeof c->c_realhost);
    support_strncpy(c->c_server, meptr->c_name, sizeof c->c_server);
    support_strncpy(c->c_info, "Real Name", sizeof c->c_info);
    c->c_ipaddr = ip;
    snprintf(c->c_ipstr, sizeof c->c_ipstr, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 255,
             (ip >> 8) & 255, ip & 255);
    c->c_firsttime = static_cast<int32_t>(Now - 100);
    c->c_lastmsg = static_cast<int32_t>(Now - 50);
    c->c_ts = c->c_firsttime;
    hash_add_client(c);
    add_client_to_ulist(&meptr->c_users, c);
    add_client_to_oslist(Clients, c);
    counters_user_add(c);
    return c;
  }

  // A registered user (local or remote) gains the operator mode `mode` (o
  // or O): counted, moved to Opers. A local one also gets the privileges
  // (a remote record has no field for them).
  static Client *oper(Client *c, uint32_t privileges = 0, uint32_t mode = UMODE_o) {
    umode_set(c, c->c_umodes | mode);
    if (privileges) {
      EXPECT_TRUE(IsLocal(c)) << c->c_name << ": privileges are local";
      if (IsLocal(c)) c->c_operflags |= privileges;
    }
    return c;
  }
  // A local user with o and the privileges.
  Client *oper(const char *nick, uint32_t privileges = 0) {
    return oper(user(nick), privileges);
  }

  // A registered direct server link, up for `up` seconds, with the link
  // capabilities capab: in the name table, on Servers and this server's
  // links, counted.
  Client *link(const char *name, int64_t up = 60, uint32_t capab = 0) {
    Client *s = local(name, STAT_SERVER);
    s->c_flags |= FLAGS_REGISTERED;
    s->c_firsttime = static_cast<int32_t>(Now - up);
    s->c_capab = capab;
    s->c_hopcount = 1;
    support_strncpy(s->c_info, "Linked server", sizeof s->c_info);
    hash_add_client(s);
    add_client_to_ulist(&meptr->c_servers, s);
    add_client_to_oslist(Servers, s);
    counters_server_add(s);
    return s;
  }

  // Server s (a link or one behind it) is still bursting, as the handshake
  // marks it until its End-of-Burst.
  static void bursting(Client *s) {
    s->c_flags |= FLAGS_BURST;
    Globalinfo->bursting++;
  }

  // A server behind `up` (a link or another remote server), reached through
  // up's link, one hop further: in the name table and on Servers, counted.
  Client *remote_server(const char *name, Client *up) {
    Client *s = client_new_remote(true);
    support_strncpy(s->c_name, name, sizeof s->c_name);
    support_strncpy(s->c_info, "Leaf server", sizeof s->c_info);
    s->c_status = STAT_SERVER;
    s->c_flags |= FLAGS_REGISTERED;
    s->c_from = up->c_from;
    s->c_servptr = up;
    s->c_hopcount = up->c_hopcount + 1;
    hash_add_client(s);
    add_client_to_ulist(&up->c_servers, s);
    add_client_to_oslist(Servers, s);
    counters_server_add(s);
    return s;
  }

  // A registered user nick!r@remote.example on server `on` (a link or a
  // server behind one; short record, no real name): in the name table, on
  // Clients and on's users, counted.
  Client *remote(const char *nick, Client *on) {
    Client *c = client_new_remote(false);
    support_strncpy(c->c_name, nick, sizeof c->c_name);
    support_strncpy(c->c_username, "r", sizeof c->c_username);
    support_strncpy(c->c_hostname, "remote.example", sizeof c->c_hostname);
    support_strncpy(c->c_server, on->c_name, sizeof c->c_server);
    c->c_status = STAT_USER;
    c->c_flags |= FLAGS_REGISTERED | FLAGS_GOTUSER;
    c->c_from = on->c_from;
    c->c_servptr = on;
    c->c_hopcount = on->c_hopcount + 1;
    c->c_ts = static_cast<int32_t>(Now);
    hash_add_client(c);
    add_client_to_ulist(&on->c_users, c);
    add_client_to_oslist(Clients, c);
    counters_user_add(c);
    return c;
  }

  // c joins channel name (created when missing, with this moment as its
  // time) with the member flags given; the channel gets the modes `modes`.
  static Channel *join(const char *name, Client *c, uint32_t flags = 0, uint32_t modes = 0) {
    Channel *ch = hash_find_channel(name);
    if (!ch) {
      ch = create_channel(name);
      ch->ch_ts = static_cast<int32_t>(Now);
    }
    EXPECT_NE(add_member(ch, c, flags), nullptr);
    ch->ch_modes |= modes;
    return ch;
  }

  // c joins channel ch with the member flags given.
  static void join(Channel *ch, Client *c, uint32_t flags = 0) {
    EXPECT_NE(add_member(ch, c, flags), nullptr);
  }

  // The member flags of c on ch (0xdead when c is no member).
  static uint32_t flags_of(Channel *ch, Client *c) {
    ChannelLink *l = find_membership(ch, c);
    return l ? l->cl_member->cm_flags : 0xdead;
  }

  // ---- input and output ----

  // Bytes arrive in local client c's receive queue, as the read path puts
  // them there.
  static void feed(Client *c, const std::string &bytes) {
    ASSERT_EQ(queue_data_add(&c->c_recvq, bytes.data(), static_cast<int>(bytes.size())), 0);
  }

  // The test's end of local client c's socket (-1 for none).
  int peer_of(const Client *c) const {
    for (auto it = ends_.rbegin(); it != ends_.rend(); ++it)
      if (it->c == c) return it->fd;
    return -1;
  }

  // Everything sent to local client c since the last call, exactly: what
  // reached its socket, then what waits in its send queue (consumed).
  std::string bytes(Client *c) { return sent_bytes(c, peer_of(c)); }
  // The same as lines without CR LF.
  Lines sent(Client *c) { return split_lines(bytes(c)); }
  // The same joined with '\n' (for substring checks).
  std::string text(Client *c) { return joined(sent(c)); }

  // Local client c leaves now through the exit code (as at the end of the
  // test); the lines its socket received.
  Lines drop(Client *c) {
    client_del(meptr, c, "Dropped");
    return gone(c);
  }

  // Drop whatever was sent so far to every local client.
  void clear() {
    for (Client *c = Locals; c; c = c->c_lnext) bytes(c);
  }

  // Local client c was freed by the code under test: the lines its socket
  // received (the exit flushes and closes it). The record is forgotten.
  Lines gone(Client *c) {
    for (auto it = ends_.rbegin(); it != ends_.rend(); ++it)
      if (it->c == c) {
        it->c = nullptr;
        return split_lines(read_peer(it->fd));
      }
    return {};
  }

  static constexpr int kPrio = 2;    // priority poll lists
  static constexpr int kBlock = 2048; // queue block size of local clients
  std::string dir; // the temporary working directory, when in_temp_dir made one

private:
  struct End {
    Client *c; // null once the record is gone
    int fd;
  };
  std::vector<End> ends_;
  std::string oldcwd_;
  Client *clients_cell_ = nullptr, *opers_cell_ = nullptr, *servers_cell_ = nullptr,
         *flooders_cell_ = nullptr;
};

} // namespace fixture
