// KILL by local operators and from server links: refusals, the path and
// reason texts, what goes to the servers and what the victim sees.
#include "world/world.h"

#include "commands/commands.h"
#include "conf/conf.h"
#include "whowas.h"

namespace {

using namespace fixture;

class Kill : public fixture::World {
protected:
  Client *oper_, *east_, *west_;
  Channel *room_ = nullptr;

  void SetUp() override {
    World::SetUp();
    oper_ = oper(user("op", "o", "oper.host"), OPFLAG_CANLOCALKILL | OPFLAG_CANGLOBALKILL);
    oper_->c_userflags |= UFLAG_OKILLS | UFLAG_SKILLS | UFLAG_CLIDISCONNECTS;
    east_ = link("east.test");
    west_ = link("west.test");
    ASSERT_EQ(vars_value_set_byname(nullptr, "CLIENTCONNECT", 1, nullptr), 0);
  }
  // c and a local watcher share #room.
  Client *with_watcher(Client *c) {
    Client *w = user("watch");
    room_ = create_channel("#room");
    add_member(room_, w, 0);
    add_member(room_, c, 0);
    return w;
  }
};

TEST_F(Kill, RefusalsLeaveTheTargetAlone) {
  Client *plain = user("plain");
  Client *lop = user("lop");
  oper(lop, OPFLAG_CANLOCALKILL | OPFLAG_CANGLOBALKILL, UMODE_O);
  Client *weak = user("weak");
  oper(weak, 0, UMODE_o);
  Client *stranger = local("newbie", STAT_UNKNOWN);
  Client *far = remote("far", east_);
  (void)far;
  struct Case {
    Client *who;
    const char *args;
    std::string reply;
  } cases[] = {
      {stranger, "far :x", ":irc.test 451 newbie :You have not registered"},
      {oper_, "", ":irc.test 461 op KILL :Not enough parameters"},
      {plain, "far :x", ":irc.test 481 plain :Permission Denied- You're not an IRC operator"},
      {oper_, "nobody :x", ":irc.test 401 op nobody :No such nick/channel"},
      {lop, "far :x", ":irc.test 481 lop :Permission Denied- You're not an IRC operator"},
      {oper_, "east.test :x", ":irc.test 483 op :You cant kill a server!"},
      {oper_, "irc.test :x", ":irc.test 483 op :You cant kill a server!"},
      {weak, "far :x", ":irc.test NOTICE weak :You are not allowed to GLOBAL KILL"},
      {weak, "plain :x", ":irc.test NOTICE weak :You are not allowed to LOCAL KILL"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(run(m_kill, c.who, c.args), 3);
    Lines got = sent(c.who);
    ASSERT_EQ(got.size(), 1u);
    if (c.who != stranger) {
      EXPECT_EQ(got[0], c.reply);
    }
    EXPECT_NE(hash_find_client("far"), nullptr);
    EXPECT_NE(hash_find_client("plain"), nullptr);
    EXPECT_EQ(sent(east_), Lines{});
  }
}

TEST_F(Kill, LocalOperatorKillsALocalUserWhoQuitsNormally) {
  Client *vic = user("vic");
  Client *w = with_watcher(vic);
  clear();
  EXPECT_EQ(run(m_kill, oper_, "vic :go away"), 3);
  Lines seen = gone(vic);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], ":op!o@oper.host KILL vic :oper.host!op (go away)");
  EXPECT_EQ(seen[1], "ERROR :Closing Link: vic[u@h.example] op (Local kill by op (go away))");
  // No KILL crosses the links; the user's QUIT does.
  EXPECT_EQ(sent(east_), (Lines{":vic QUIT :Local kill by op (go away)"}));
  EXPECT_EQ(sent(west_), (Lines{":vic QUIT :Local kill by op (go away)"}));
  EXPECT_EQ(sent(w), (Lines{":vic!u@h.example QUIT :Local kill by op (go away)"}));
  Lines notices = sent(oper_);
  EXPECT_TRUE(has(notices, "Received KILL message for vic. From op Path: oper.host!op (go away)"));
  EXPECT_TRUE(has(notices, "Client exiting: vic (u@h.example) [Local kill by op (go away)]"));

  // A local-only operator's kill text carries (L).
  Client *lop = user("lop", "l", "l.host");
  oper(lop, OPFLAG_CANLOCALKILL, UMODE_O);
  Client *vic2 = user("vic2");
  run(m_kill, lop, "vic2 :again");
  seen = gone(vic2);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0], ":lop!l@l.host KILL vic2 :l.host!lop(L) (again)");
}

TEST_F(Kill, LocalOperatorKillsARemoteUser) {
  Client *far = remote("far", east_);
  Client *w = with_watcher(far);
  // The reason is cut for a local operator.
  ASSERT_EQ(vars_value_set_byname(nullptr, "MAX_KILL_REASON_LENGTH", 80, nullptr), 0);
  clear();
  std::string longer(100, 'r');
  run(m_kill, oper_, "far :" + longer);
  gone(far);
  std::string text = "oper.host!op (" + longer.substr(0, 80) + ")";
  EXPECT_EQ(sent(east_), (Lines{":op KILL far :" + text}));
  EXPECT_EQ(sent(west_), (Lines{":op KILL far :" + text}));
  EXPECT_EQ(sent(w), (Lines{":far!r@remote.example QUIT :Killed (op (" + longer.substr(0, 80) +
                           "))"}));
  EXPECT_EQ(hash_find_client("far"), nullptr);
}

TEST_F(Kill, KillFromAServerGrowsThePathAndEndsALocalUser) {
  Client *vic = user("vic");
  Client *w = with_watcher(vic);
  Client *killer = remote("killer", east_);
  oper(killer);
  clear();
  EXPECT_EQ(run(m_kill, east_, killer, "vic :x.b!oper (flood)"), 3);
  Lines seen = gone(vic);
  // Killed: the victim sees the KILL and no ERROR; the other links get the
  // KILL, the kill's own link the user's QUIT.
  EXPECT_EQ(seen, (Lines{":killer!r@remote.example KILL vic :east.test[127.0.0.1]!x.b!oper "
                         "(flood)"}));
  EXPECT_EQ(sent(west_), (Lines{":killer KILL vic :east.test[127.0.0.1]!x.b!oper (flood)"}));
  EXPECT_EQ(sent(east_), (Lines{":vic QUIT :Killed (oper (flood))"}));
  EXPECT_EQ(sent(w), (Lines{":vic!u@h.example QUIT :Killed (oper (flood))"}));
  EXPECT_TRUE(has(sent(oper_), "Received KILL message for vic. From killer Path: "
                              "east.test[127.0.0.1]!x.b!oper (flood)"));

  // A server as killer, a remote victim: passed on, no reason cut.
  Client *far = remote("far", west_);
  std::string longer(300, 'r');
  run(m_kill, east_, east_, "far :" + longer);
  gone(far);
  EXPECT_EQ(hash_find_client("far"), nullptr);
  EXPECT_EQ(sent(west_), (Lines{":east.test KILL far :east.test[127.0.0.1]!" + longer}));
  EXPECT_EQ(sent(east_), (Lines{":far QUIT :Killed (" + longer + ")"}));
  EXPECT_TRUE(has(sent(oper_), "Received KILL message for far. From east.test"));

  // A server's kill of a nick nobody here holds stops here: it is not
  // passed on, and a server is sent no numeric reply.
  Client *stays = remote("stays", west_);
  run(m_kill, east_, east_, "nobody :x.b!oper (flood)");
  EXPECT_EQ(sent(east_), Lines{});
  EXPECT_EQ(sent(west_), Lines{});
  EXPECT_EQ(hash_find_client("stays"), stays);
}

// Only the text a server sends toward a collision loser, its own name
// after the path's last '!' and then " (Nick collision)", makes a server's
// kill a collision kill (toward the victim only, 436 for a local one);
// every other kill from a server goes everywhere but back, and back goes
// the user's QUIT.
TEST_F(Kill, ServerKillsAreCollisionKillsOnlyByTheirText) {
  Client *hub = remote_server("hub.test", east_);
  Client *w = user("watch");
  Channel *room = create_channel("#room");
  add_member(room, w, 0);
  struct Case {
    Client *source;
    bool local;         // the victim is a user here, else one behind west
    std::string reason; // as it arrives from east
    bool collision;
    const char *shown;  // the tail of the kill text in "Killed (...)"
  } cases[] = {
      {east_, true, "x.b!oper (flood)", false, "oper (flood)"},
      {east_, false, "x.b!oper (flood)", false, "oper (flood)"},
      // Collision texts of other servers, or not quite ours.
      {east_, true, "x.b!x.b (Nick collision)", false, "x.b (Nick collision)"},
      {hub, false, "east.test!east.test (Nick collision)", false, "east.test (Nick collision)"},
      {east_, false, "east.test (Nick collision)", false, "east.test (Nick collision)"},
      {east_, true, "east.test!east.test (Nick collision) now", false,
       "east.test (Nick collision) now"},
      {east_, false, "east.test!east.test (Nick Collision)", false, "east.test (Nick Collision)"},
      // Ours, straight from the link's server or grown on the way.
      {east_, false, "east.test!east.test (Nick collision)", true, nullptr},
      {east_, true, "east.test!east.test (Nick collision)", true, nullptr},
      {hub, false, "mid.test[10.0.0.1]!hub.test!HUB.test (Nick collision)", true, nullptr},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.source->c_name) + (c.local ? " local " : " remote ") + c.reason);
    Client *vic = c.local ? user("vic") : remote("vic", west_);
    add_member(room, vic, 0);
    std::string mask = c.local ? "vic!u@h.example" : "vic!r@remote.example";
    clear();
    run(m_kill, east_, c.source, "vic :" + c.reason);
    Lines seen = gone(vic);
    EXPECT_EQ(hash_find_client("vic"), nullptr);
    std::string kill = std::string(":") + c.source->c_name +
                       " KILL vic :east.test[127.0.0.1]!" + c.reason;
    Lines quit{":vic QUIT :Nick collision"};
    if (c.collision) {
      EXPECT_EQ(sent(west_), c.local ? quit : Lines{kill});
      EXPECT_EQ(sent(east_), quit);
      EXPECT_EQ(sent(w), (Lines{":" + mask + " QUIT :Nick collision"}));
      if (c.local) {
        EXPECT_EQ(seen, (Lines{":irc.test 436 vic vic :Nickname collision KILL"}));
      }
    } else {
      EXPECT_EQ(sent(west_), Lines{kill});
      EXPECT_EQ(sent(east_), (Lines{":vic QUIT :Killed (" + std::string(c.shown) + ")"}));
      EXPECT_EQ(sent(w), (Lines{":" + mask + " QUIT :Killed (" + c.shown + ")"}));
      if (c.local) {
        EXPECT_EQ(seen, Lines{kill});
      }
    }
    EXPECT_TRUE(has(sent(oper_), "Received KILL message for vic. From " +
                                     std::string(c.source->c_name) +
                                     " Path: east.test[127.0.0.1]!" + c.reason));
  }
}

// A server's kill settles a nick collision and travels toward the loser's
// own server: it means the user holding the nick, or the one who gave it
// up last, on the far side of its path, never one on the side it came from.
TEST_F(Kill, CollisionKillsMeanTheUserAwayFromTheirPath) {
  // The holder is on the kill's own side (its claim went that way): the
  // user who gave the nick up on the far side is meant.
  Client *moved = remote("dup", west_);
  moved->c_flags |= FLAGS_REGISTERED;
  whowas_add_history(moved, true);
  hash_del_client(moved);
  support_strncpy(moved->c_name, "other", sizeof moved->c_name);
  hash_add_client(moved);
  Client *near = remote("dup", east_);
  near->c_flags |= FLAGS_REGISTERED;
  clear();
  run(m_kill, east_, east_, "dup :east.test!east.test (Nick collision)");
  gone(moved);
  EXPECT_EQ(hash_find_client("dup"), near);
  EXPECT_EQ(sent(west_), (Lines{":east.test KILL other :east.test[127.0.0.1]!east.test!east.test "
                               "(Nick collision)"}));
  EXPECT_EQ(sent(east_), (Lines{":other QUIT :Nick collision"}));

  // Only users on its own side: nobody is meant, nothing happens.
  run(m_kill, east_, east_, "dup :east.test!east.test (Nick collision)");
  EXPECT_EQ(hash_find_client("dup"), near);
  EXPECT_EQ(sent(west_), Lines{});
  EXPECT_EQ(sent(east_), Lines{});

  // The loser is local: it goes as a loser found here does, with 436 and a
  // QUIT to every server.
  client_del(meptr, near, "next");
  gone(near);
  Client *mine = user("dup");
  clear();
  run(m_kill, east_, east_, "dup :east.test!east.test (Nick collision)");
  EXPECT_EQ(gone(mine), (Lines{":irc.test 436 dup dup :Nickname collision KILL"}));
  for (Client *link : {east_, west_}) EXPECT_EQ(sent(link), (Lines{":dup QUIT :Nick collision"}));
}

// A server's kill can cross the user coming back: its side removed the user
// (a split) and killed it again under that old view, while a burst read here
// sent it the user anew. The kill's link is told the user is gone, under
// the nick this side passed on last, so it does not keep the copy.
TEST_F(Kill, ServerKillEndsTheUserOnItsOwnSideToo) {
  Client *killer = remote("killer", east_);
  oper(killer);
  Client *back = remote("back", west_);
  Client *renamed = remote("old", west_);
  whowas_add_history(renamed, true);
  hash_del_client(renamed);
  support_strncpy(renamed->c_name, "new", sizeof renamed->c_name);
  hash_add_client(renamed);
  clear();
  run(m_kill, east_, killer, "back :x.b!oper (bye)");
  gone(back);
  EXPECT_EQ(sent(west_), (Lines{":killer KILL back :east.test[127.0.0.1]!x.b!oper (bye)"}));
  EXPECT_EQ(sent(east_), (Lines{":back QUIT :Killed (oper (bye))"}));
  run(m_kill, east_, killer, "old :x.b!oper (bye)");
  gone(renamed);
  EXPECT_EQ(sent(west_), (Lines{":killer KILL new :east.test[127.0.0.1]!x.b!oper (bye)"}));
  EXPECT_EQ(sent(east_), (Lines{":new QUIT :Killed (oper (bye))"}));
  EXPECT_EQ(hash_find_client("back"), nullptr);
  EXPECT_EQ(hash_find_client("new"), nullptr);
}

TEST_F(Kill, KillFollowsARecentNickChange) {
  Client *far = remote("far", east_);
  whowas_add_history(far, true);
  hash_del_client(far);
  support_strncpy(far->c_name, "farther", sizeof far->c_name);
  hash_add_client(far);
  run(m_kill, oper_, "far :bye");
  gone(far);
  EXPECT_EQ(sent(east_), (Lines{":op KILL farther :oper.host!op (bye)"}));
}

} // namespace
