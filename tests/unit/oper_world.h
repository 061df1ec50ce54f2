// Fixture for the operator and server-control commands: the fake world of
// fake_world.h run inside a temporary working directory (for the log files),
// operator entries with real crypt(3) hashes, classes, server links, and a
// way to call a handler with a writable argument text.
#pragma once

#include <crypt.h>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "misc/parse.h"
#include "conf/classes.h"
#include "conf/conf.h"
#include "fake_world.h"
#include "log.h"

namespace fw {

// crypt(3) hash of a password with a fresh salt of the default method.
inline std::string make_hash(const char *password) {
  const char *salt = crypt_gensalt(nullptr, 0, nullptr, 0);
  EXPECT_NE(salt, nullptr);
  const char *h = salt ? crypt(password, salt) : nullptr;
  EXPECT_TRUE(h && h[0] != '*');
  return h ? h : "";
}

using Handler = int32_t (*)(Client *, Client *, const char *, char *);

class OperWorld : public World {
protected:
  std::string dir, oldcwd;

  void SetUp() override {
    World::SetUp();
    char cwd[4096];
    oldcwd = getcwd(cwd, sizeof cwd) ? cwd : ".";
    char tmpl[] = "/tmp/kelvox-oper-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ASSERT_EQ(chdir(dir.c_str()), 0);
    mkdir("logs", 0700);
  }

  void TearDown() override {
    for (Client *c : owned)
      if (c && c->c_class) class_leave(c);
    class_clear(&_ircd_conf.conf_classes);
    support_free(_ircd_conf.conf_classes.classes);
    _ircd_conf.conf_classes = {};
    oline_clear(&_ircd_conf.conf_opers);
    logs_close();
    World::TearDown();
    if (chdir(oldcwd.c_str()) != 0) ADD_FAILURE() << "cannot go back to " << oldcwd;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // A registered user, on Clients as every user is.
  Client *person(const char *nick, const char *username = "u") {
    Client *c = user(nick);
    support_strncpy(c->c_username, username, sizeof c->c_username);
    c->c_status = STAT_USER;
    add_client_to_oslist(Clients, c);
    return c;
  }

  // A user with operator status o and the given privileges.
  Client *oper(const char *nick, uint32_t privileges) {
    Client *c = person(nick);
    c->c_umodes |= UMODE_o;
    c->c_operflags = privileges;
    del_client_from_oslist(c->c_oslist, c);
    add_client_to_oslist(Opers, c);
    return c;
  }

  // A directly linked server; *peer is the test's end of its socket.
  Client *server(const char *name, int *peer) {
    Client *s = local(name, STAT_SERVER, peer);
    s->c_servptr = meptr;
    add_client_to_ulist(&meptr->c_servers, s);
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
  // An entry with the stored text as given.
  void raw_entry(const char *name, const char *stored) {
    ASSERT_EQ(oline_add(&_ircd_conf.conf_opers, "*", nullptr, name, stored, 0, "", 0), 0);
  }

  ConnClass *add_class(const char *name) {
    ConnClass *k = class_new(name);
    EXPECT_EQ(class_add(&_ircd_conf.conf_classes, k), 0);
    ConnClass *found = nullptr;
    EXPECT_EQ(class_find(&_ircd_conf.conf_classes, name, &found), 0);
    return found;
  }

  // Call a handler from a local client with the argument text, as the
  // parser does (the command's level first).
  static int32_t run(Handler h, Client *c, const std::string &args) {
    return fixture::run(h, c, args);
  }
  // Call a handler for a line that came over link from source.
  static int32_t run_from(Handler h, Client *link, Client *source, const std::string &args) {
    return fixture::run(h, link, source, args);
  }

  static bool has(const std::vector<std::string> &v, const std::string &text) {
    for (auto &l : v)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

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
};

} // namespace fw
