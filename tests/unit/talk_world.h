// Test world for the message and query commands: the channel test world
// with users that carry a server name and real name, channels joined with
// member flags, and operators.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "chan_world.h"

class TalkWorld : public ChanWorld {
protected:
  // A registered local user on this server.
  Client *luser(const char *nick, const char *username = "u", const char *host = "h.example") {
    Client *c = user(nick, username, host);
    support_strncpy(c->c_server, meptr->c_name, sizeof c->c_server);
    support_strncpy(c->c_info, "Real Name", sizeof c->c_info);
    c->c_firsttime = static_cast<int32_t>(Now - 100);
    c->c_lastmsg = static_cast<int32_t>(Now - 50);
    return c;
  }

  // c joins name (created when missing) with the member flags given.
  Channel *join(const char *name, Client *c, uint32_t flags = 0, uint32_t modes = 0) {
    Channel *ch = hash_find_channel(name);
    if (!ch) {
      ch = create_channel(name);
      ch->ch_ts = static_cast<int32_t>(Now);
    }
    EXPECT_NE(add_member(ch, c, flags), nullptr);
    ch->ch_modes |= modes;
    return ch;
  }

  // Give c operator status (o), moving it to Opers.
  static void oper(Client *c, uint32_t mode = UMODE_o) {
    c->c_umodes |= mode;
    if (c->c_oslist) del_client_from_oslist(c->c_oslist, c);
    add_client_to_oslist(Opers, c);
  }

  static int count_with(const std::vector<std::string> &lines, const std::string &part) {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string &l) {
      return l.find(part) != std::string::npos;
    }));
  }
};
