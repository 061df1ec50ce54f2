// NICK from a server link: the introduction of a user by a server, the nick
// change of a user on another server, and the timestamp rules that settle
// two users claiming one nick.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands/commands.h"
#include "umode.h"
#include "commands/register.h"
#include "hash.h"
#include "match.h"
#include "misc/client.h"
#include "misc/exit.h"
#include "misc/parse.h"
#include "send.h"
#include "struct.h"
#include "support.h"
#include "validity.h"

namespace {

// The words of an introduction after the nick: hop count, timestamp,
// modes, user name, host name, server, real name.
constexpr int INTRO_FIELDS = 7;

enum class Loser { Incoming, Holder, Both };

// Timestamp argument: 0 when missing or not a number.
int32_t ts_value(const char *arg) {
  if (!arg || !*arg) return 0;
  return static_cast<int32_t>(strtol(arg, nullptr, 10));
}

// The nick cut as the server cuts any nick; true when that is the nick as
// received (a server may only send valid nicks).
bool nick_is_valid(const char *nick) {
  char buf[NICKLEN + 1];
  support_strncpy(buf, nick, sizeof buf);
  if (char *tilde = strchr(buf, '~')) *tilde = '\0';
  return nick_clean(buf) > 0 && strcmp(buf, nick) == 0;
}

// A local collision loser's QUIT goes to every server: the others may not
// have seen the collision (its rival's claim can reach them after the loser
// moved on to another nick), so its own server says it is gone.
} // namespace

void nick_collision_remove(Client *loser) {
  if (IsLocal(loser)) {
    send_reply(loser, 436, loser->c_name);
    loser->c_flags |= FLAGS_KILLED | FLAGS_SHOWREASON;
    send_to_servers(nullptr, ":%s QUIT :Nick collision", loser->c_name);
  }
  client_del(meptr, loser, "Nick collision");
}

namespace {

// Ask the servers toward a collision loser's own server to remove it: the
// loser may have taken another nick there before its rival's claim
// arrived, so that they never see the collision themselves. The kill names
// the nick the collision was about; each server on the way finds the user
// who holds it or gave it up last on the far side of the kill's path.
// m_kill tells it from other kills by its text, so that text stays as is.
void kill_toward(Client *link, const char *nick) {
  send_to_client(link, ":%s KILL %s :%s!%s (Nick collision)", meptr->c_name, nick, meptr->c_name,
                 meptr->c_name);
}

// Settle a claim on x's nick that arrives with timestamp ts for user@host:
// which side has to go. *older is set when the same-person rule decided
// (the older one goes), cleared when the two-people rule did.
Loser collide(Client *x, int32_t ts, const char *user, const char *host, bool *older) {
  if (ts == 0 || ts == x->c_ts) return Loser::Both;
  bool same = mycmp(x->c_username, user) == 0 && mycmp(x->c_hostname, host) == 0;
  *older = same;
  bool incoming_older = ts < x->c_ts;
  // The same person reconnecting keeps the newer session; two people keep
  // the older claim.
  bool incoming_loses = same ? incoming_older : !incoming_older;
  return incoming_loses ? Loser::Incoming : Loser::Holder;
}

void collision_notice(const char *nick, Client *x, Client *cptr, bool older) {
  char via[CLIENTNAME_SIZE];
  ircd_clientname(cptr, 0, via);
  send_to_flag(UFLAG_SKILLS, nullptr, "Nick collision on %s(%s <- %s)(%s killed)", nick,
               x->c_from ? x->c_from->c_name : x->c_name, via, older ? "older" : "newer");
}

// Create the user a server introduced (it goes again at once when its
// server is not known behind cptr).
void create_user(Client *cptr, char *nick, char **a, int32_t ts) {
  Client *c = client_new_remote(false);
  if (!c) return;
  support_strncpy(c->c_name, nick, NICKLEN + 1);
  c->c_hopcount = atoi(a[0]);
  c->c_from = cptr;
  c->c_ts = ts ? ts : static_cast<int32_t>(Now);
  c->c_lastrecv = static_cast<int32_t>(Now);
  for (const char *m = a[2] + (a[2][0] ? 1 : 0); *m; m++) c->c_umodes |= umode_bit(*m);
  hash_add_client(c);
  set_user_info(cptr, c, a[3], a[4], a[5], a[6]);
}

} // namespace

// NICK nick hop ts +modes user host server :real name (an introduction by
// the source server) or, from a user, NICK newnick [ts].
int32_t m_nick_server(Client *cptr, Client *sptr, const char *, char *args) {
  char *nick = ircd_nextarg(&args, 0);
  if (!nick || !*nick) {
    send_reply(sptr, 431);
    return 0;
  }
  bool intro = IsServer(sptr);
  char *a[INTRO_FIELDS] = {};
  int32_t ts;
  const char *user, *host;
  char *given = nullptr;
  // The claim goes on to the other servers once it is settled here: a claim
  // that loses here does not travel, so that no server behind this one can
  // take it up when it no longer sees the user it lost to (killed there
  // meanwhile, say).
  auto forward = [&] {
    if (intro)
      send_to_servers(cptr, ":%s NICK %s %d %s %s %s %s %s :%s", sptr->c_name, nick,
                      atoi(a[0]) + 1, a[1], a[2], a[3], a[4], a[5], a[6]);
    else
      send_to_servers(cptr, ":%s NICK %s %s", sptr->c_name, nick, given && *given ? given : "0");
  };
  if (intro) {
    int n = 0;
    while (n < INTRO_FIELDS && (a[n] = ircd_nextarg(&args, 0))) n++;
    if (n < INTRO_FIELDS) {
      send_to_opers("No ircname for new nick \"%s\" from remote \"%s\"", nick, sptr->c_name);
      return 0;
    }
    ts = ts_value(a[1]);
    user = a[3];
    host = a[4];
  } else {
    if (!IsUser(sptr)) return 0;
    given = ircd_nextarg(&args, 0);
    ts = ts_value(given);
    user = sptr->c_username;
    host = sptr->c_hostname;
  }

  if (!nick_is_valid(nick)) {
    forward();
    char via[CLIENTNAME_SIZE];
    send_to_opers("Bad Nick: %s From: %s %s", nick, sptr->c_name, ircd_clientname(cptr, 0, via));
    return 0;
  }

  Client *x = hash_find_client(nick);
  if (x == sptr) {
    if (strcmp(sptr->c_name, nick) == 0) {
      forward();
      return 0;
    }
    x = nullptr; // a change of case
  } else if (x && IsLocal(x) && !IsServer(x) && !(x->c_flags & FLAGS_REGISTERED)) {
    client_del(meptr, x, "Overridden");
    x = nullptr;
  }
  if (x && intro) {
    // A user of a server that is not behind the link (this one included: a
    // stale copy of one of its own users) settles no collision: it would
    // remove the real holder for a user that is refused anyway.
    Client *srv = hash_find_client_incl_hm(a[5]);
    if (!srv || !IsServer(srv) || srv->c_from != cptr) {
      send_to_opers("Ignoring new client %s from %s -- unknown server: %s", nick, cptr->c_name,
                    a[5]);
      return 0;
    }
  }
  if (x) {
    bool older = false;
    Loser loser = collide(x, ts, user, host, &older);
    // When the holder and the claim came over one link, the servers on
    // that side saw both claims before this one did and settled it there.
    bool one_side = x->c_from == cptr;
    if (loser == Loser::Holder || (loser == Loser::Incoming && !intro))
      collision_notice(nick, x, cptr, older);
    if (loser != Loser::Incoming) {
      if (!IsLocal(x) && !one_side) kill_toward(x->c_from, nick);
      nick_collision_remove(x);
    }
    if (loser != Loser::Holder) {
      // The claim stops here: a tie or a losing claim never travels on.
      // A changer goes with a QUIT under the nick the other servers know it
      // by; its own side is asked to remove it.
      if (!intro) client_del(meptr, sptr, "Nick collision");
      if (!one_side) kill_toward(cptr, nick);
      return 0;
    }
  }
  forward();

  if (intro)
    create_user(cptr, nick, a, ts);
  else
    nick_change(sptr, nick, ts);
  return 0;
}
