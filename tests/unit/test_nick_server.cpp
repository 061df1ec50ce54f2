// NICK from server links: introductions, remote nick changes and the
// timestamp rules of nick collisions, against fake links.
#include "world/world.h"

#include "commands/commands.h"
#include "misc/exit.h"
#include "whowas.h"

namespace {

using namespace fixture;

class NickServer : public fixture::World {
protected:
  Client *ops_; // local operator holding the collision notices
  Client *east_, *west_;

  void SetUp() override {
    World::SetUp();
    ops_ = oper("ops");
    ops_->c_userflags |= UFLAG_SKILLS;
    east_ = link("east.test");
    west_ = link("west.test");
  }

  // NICK line from link `via` with the source `from` (the link itself when
  // null): the introduction form when the source is a server.
  int32_t nick(Client *via, const std::string &args, Client *from = nullptr) {
    return run(m_nick, via, from ? from : via, args);
  }
};

TEST_F(NickServer, IntroductionCreatesTheUserOnItsServerAndIsPassedOn) {
  Client *leaf = remote_server("leaf.test", east_);
  const int users = Globalinfo->users, invisible = Globalinfo->invisible,
            opers = Globalinfo->opers;
  EXPECT_EQ(nick(east_, "ann 2 1699990000 +oiwx an leaf.host leaf.test :Ann of Leaf"), 0);
  Client *ann = hash_find_client("ann");
  ASSERT_NE(ann, nullptr);
  EXPECT_EQ(sent(west_), (Lines{":east.test NICK ann 3 1699990000 +oiwx an leaf.host leaf.test "
                               ":Ann of Leaf"}));
  EXPECT_EQ(sent(east_), Lines{});
  EXPECT_TRUE(IsUser(ann));
  EXPECT_FALSE(IsLocal(ann));
  EXPECT_TRUE(ann->c_flags & FLAGS_REGISTERED);
  EXPECT_EQ(ann->c_hopcount, 2);
  EXPECT_EQ(ann->c_ts, 1699990000);
  EXPECT_EQ(ann->c_from, east_);
  EXPECT_EQ(ann->c_servptr, leaf);
  EXPECT_EQ(leaf->c_users, ann);
  EXPECT_EQ(ann->c_umodes, uint32_t{UMODE_o | UMODE_i | UMODE_w});
  EXPECT_STREQ(ann->c_username, "an");
  EXPECT_STREQ(ann->c_hostname, "leaf.host");
  EXPECT_STREQ(ann->c_info, "Ann of Leaf");
  EXPECT_EQ(ann->c_oslist, Clients);
  EXPECT_EQ(ann->c_ipaddr, 0xffffffffu);
  EXPECT_EQ(Globalinfo->users, users + 1);
  EXPECT_EQ(Globalinfo->invisible, invisible + 1);
  EXPECT_EQ(Globalinfo->opers, opers + 1);

  // Timestamp 0 takes the time of arrival; long fields are cut.
  nick(east_, "bo 1 0 + " + std::string(20, 'u') + " " + std::string(80, 'h') +
                  ".x east.test :" + std::string(80, 'r'));
  Client *bo = hash_find_client("bo");
  ASSERT_NE(bo, nullptr);
  EXPECT_EQ(bo->c_ts, Now);
  EXPECT_EQ(strlen(bo->c_username), size_t{USERLEN});
  EXPECT_EQ(strlen(bo->c_hostname), size_t{HOSTLEN});
  EXPECT_EQ(strlen(bo->c_info), size_t{REALLEN});
  EXPECT_EQ(bo->c_servptr, east_);
}

TEST_F(NickServer, MalformedIntroductionsCreateNobody) {
  // Without its real-name text the line goes nowhere.
  nick(east_, "ann 1 100 + u h east.test");
  EXPECT_EQ(hash_find_client("ann"), nullptr);
  EXPECT_EQ(sent(west_), Lines{});
  EXPECT_TRUE(has(sent(ops_), "No ircname for new nick \"ann\" from remote \"east.test\""));

  // An invalid nick was passed on already, but is not created here.
  const char *bad[] = {"abcdefghij", "1abc", "ab~c", "a.b"};
  for (const char *n : bad) {
    nick(east_, std::string(n) + " 1 100 + u h east.test :x");
    EXPECT_EQ(hash_find_client(n), nullptr) << n;
    EXPECT_EQ(sent(west_).size(), 1u) << n;
    EXPECT_TRUE(has(sent(ops_), std::string("Bad Nick: ") + n + " From: east.test east.test["))
        << n;
  }
}

TEST_F(NickServer, UserOfAServerNotBehindTheLinkIsRemovedAgain) {
  Client *far = remote_server("far.test", west_);
  // Unknown, behind the other link, and this server itself.
  const char *servers[] = {"nowhere.test", "far.test", "irc.test"};
  const int users = Globalinfo->users;
  for (const char *s : servers) {
    nick(east_, std::string("ann 1 100 + u h ") + s + " :x");
    EXPECT_EQ(hash_find_client("ann"), nullptr) << s;
    EXPECT_EQ(Globalinfo->users, users) << s;
    EXPECT_EQ(far->c_users, nullptr);
    Lines o = sent(ops_);
    EXPECT_TRUE(has(o, std::string("Ignoring new client ann from east.test -- unknown server: ") +
                           s))
        << s;
    EXPECT_EQ(sent(west_), (Lines{std::string(":east.test NICK ann 2 100 + u h ") + s + " :x",
                                 std::string(":ann QUIT :Unknown server: ") + s}));
  }
}

TEST_F(NickServer, UserOfAServerNotBehindTheLinkLeavesTheHolderStanding) {
  // A copy of a local user coming back over a link, the same person in the
  // same second, is no tie: the real user stays and nothing goes on.
  remote_server("far.test", west_);
  for (const char *s : {"irc.test", "far.test", "nowhere.test"}) {
    Client *ann = user("ann");
    support_strncpy(ann->c_username, "u", USERLEN + 1);
    support_strncpy(ann->c_hostname, "h", HOSTLEN + 1);
    ann->c_ts = 100;
    clear();
    nick(east_, std::string("ann 1 100 + u h ") + s + " :x");
    EXPECT_EQ(hash_find_client("ann"), ann) << s;
    EXPECT_EQ(sent(ann), Lines{}) << s;
    EXPECT_EQ(sent(west_), Lines{}) << s;
    EXPECT_TRUE(has(sent(ops_), std::string("Ignoring new client ann from east.test -- unknown server: ") + s)) << s;
    client_del(meptr, ann, "next");
    gone(ann);
    clear();
  }
}

// One collision case: the holder of the nick (local or behind west) and an
// introduction of the same nick from east. What each link is sent: 'Q' the
// holder's QUIT, 'K' this server's collision kill of the nick, 'N' the
// introduction passed on.
struct Collision {
  const char *name;
  bool holder_local;
  int32_t holder_ts;
  const char *holder_userhost; // "user@host"
  int32_t incoming_ts;
  const char *incoming_userhost;
  bool holder_stays, incoming_created;
  const char *notice; // null: none
  const char *to_west, *to_east;
};

const Collision collisions[] = {
    {"equal timestamps, both go", false, 100, "u@h", 100, "u@h", false, false, nullptr, "K", "QK"},
    {"no timestamp, both go", false, 100, "u@h", 0, "x@y", false, false, nullptr, "K", "QK"},
    {"same person, older session goes", false, 100, "u@h", 200, "U@H", false, true,
     "(older killed)", "KN", "Q"},
    {"same person, incoming older is dropped", false, 200, "u@h", 100, "u@h", true, false,
     nullptr, "", "K"},
    {"two people, newer claim dropped", false, 100, "x@y", 200, "u@h", true, false, nullptr, "",
     "K"},
    {"two people, newer holder goes", false, 200, "x@y", 100, "u@h", false, true,
     "(newer killed)", "KN", "Q"},
    {"local holder, equal timestamps", true, 100, "u@h", 100, "u@h", false, false, nullptr, "Q",
     "QK"},
    {"local newer holder goes", true, 200, "x@y", 100, "u@h", false, true, "(newer killed)", "QN",
     "Q"},
    {"local older holder stays", true, 100, "x@y", 200, "u@h", true, false, nullptr, "", "K"},
};

TEST_F(NickServer, CollisionsWithAnIntroductionFollowTheTimestampRules) {
  for (const Collision &k : collisions) {
    SCOPED_TRACE(k.name);
    std::string hu = k.holder_userhost, iu = k.incoming_userhost;
    Client *holder = k.holder_local ? user("dup") : remote("dup", west_);
    support_strncpy(holder->c_username, hu.substr(0, hu.find('@')).c_str(), USERLEN + 1);
    support_strncpy(holder->c_hostname, hu.substr(hu.find('@') + 1).c_str(), HOSTLEN + 1);
    holder->c_ts = k.holder_ts;
    clear();

    std::string tail = std::to_string(k.incoming_ts) + " + " + iu.substr(0, iu.find('@')) +
                       " " + iu.substr(iu.find('@') + 1) + " east.test :x";
    nick(east_, "dup 1 " + tail);
    // The claim is passed on only when it won here: a server behind this
    // one must not take up a claim this one refused. A loser's own side is
    // asked to remove it (it may have moved on to another nick there before
    // the rival claim arrived, and never see the collision); a local loser
    // quits toward every server, as they may not have seen it either.
    auto expect = [&](const char *codes) {
      Lines l;
      for (const char *c = codes; *c; c++)
        l.push_back(*c == 'Q'   ? ":dup QUIT :Nick collision"
                    : *c == 'K' ? ":irc.test KILL dup :irc.test!irc.test (Nick collision)"
                                : ":east.test NICK dup 2 " + tail);
      return l;
    };
    EXPECT_EQ(sent(west_), expect(k.to_west));
    EXPECT_EQ(sent(east_), expect(k.to_east));

    // The records are told apart by their links: a freed one's memory may
    // be reused by the next.
    Client *holder_link = k.holder_local ? holder : west_;
    Client *now = hash_find_client("dup");
    if (k.holder_stays) {
      ASSERT_NE(now, nullptr);
      EXPECT_EQ(now->c_from, holder_link);
    } else {
      Lines seen = gone(holder);
      if (k.holder_local) {
        EXPECT_EQ(seen, (Lines{":irc.test 436 dup dup :Nickname collision KILL"}));
      }
    }
    if (k.incoming_created) {
      ASSERT_NE(now, nullptr);
      EXPECT_EQ(now->c_from, east_);
      EXPECT_EQ(now->c_ts, k.incoming_ts);
      hash_find_client("dup");
    } else if (!k.holder_stays) {
      EXPECT_EQ(now, nullptr);
    }
    Lines notices = sent(ops_);
    if (k.notice) {
      std::string via = k.holder_local ? "dup" : "west.test";
      EXPECT_TRUE(has(notices, "Nick collision on dup(" + via + " <- east.test[") &&
                  has(notices, k.notice))
          << joined(notices);
    } else {
      EXPECT_FALSE(has(notices, "collision")) << joined(notices);
    }

    // Clean up for the next case.
    if (Client *left = hash_find_client("dup")) {
      client_del(meptr, left, "next");
      gone(left);
    }
    clear();
  }
}

TEST_F(NickServer, UnregisteredLocalHolderIsOverridden) {
  Client *newcomer = local("dup", STAT_UNKNOWN);
  hash_add_client(newcomer);
  nick(east_, "dup 1 100 + u h east.test :x");
  Lines seen = gone(newcomer);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].find(" irc.test (Overridden)"), std::string::npos) << seen[0];
  Client *dup = hash_find_client("dup");
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(dup->c_from, east_);
}

TEST_F(NickServer, RemoteNickChangeIsPassedOnAndShown) {
  Client *ann = user("ann");
  Client *rob = remote("rob", east_);
  rob->c_ts = 50;
  Channel *ch = create_channel("#x");
  add_member(ch, ann, 0);
  add_member(ch, rob, 0);
  clear();

  nick(east_, "robert :1699999000", rob);
  EXPECT_EQ(hash_find_client("rob"), nullptr);
  EXPECT_EQ(hash_find_client("robert"), rob);
  EXPECT_EQ(rob->c_ts, 1699999000);
  EXPECT_EQ(sent(ann), (Lines{":rob!r@remote.example NICK :robert"}));
  EXPECT_EQ(sent(west_), (Lines{":rob NICK robert 1699999000"}));
  EXPECT_EQ(sent(east_), Lines{});
  EXPECT_EQ(hash_find_chasing("rob"), rob) << "the old nick is in the history";

  // Without a timestamp: 0 is passed on and the time of arrival taken.
  Now += 5;
  nick(east_, "Robert", rob);
  EXPECT_STREQ(rob->c_name, "Robert");
  EXPECT_EQ(rob->c_ts, Now);
  EXPECT_EQ(sent(west_), (Lines{":robert NICK Robert 0"}));
  EXPECT_EQ(sent(ann), (Lines{":robert!r@remote.example NICK :Robert"}));

  // The same nick again changes nothing.
  nick(east_, "Robert 5", rob);
  EXPECT_EQ(rob->c_ts, Now);
  EXPECT_EQ(sent(ann), Lines{});
  remove_member(ch, ann, nullptr);
  remove_member(ch, rob, nullptr);
}

TEST_F(NickServer, RemoteNickChangeIntoAnOlderNickRemovesTheChanger) {
  Client *old = remote("taken", west_);
  support_strncpy(old->c_username, "x", USERLEN + 1);
  old->c_ts = 100;
  Client *rob = remote("rob", east_);
  nick(east_, "taken 200", rob);
  gone(rob);
  EXPECT_EQ(hash_find_client("taken"), old);
  EXPECT_EQ(hash_find_client("rob"), nullptr);
  // The losing change goes no further; rob quits under the nick the other
  // servers still know.
  EXPECT_EQ(sent(west_), (Lines{":rob QUIT :Nick collision"}));
  EXPECT_TRUE(has(sent(ops_), "Nick collision on taken(west.test <- east.test["));
}

TEST_F(NickServer, RemoteNickChangeTyingWithTheHolderRemovesBoth) {
  // Two users on different servers took the nick in the same second: every
  // server sees both claims and keeps neither, so no ghost is left of
  // either under its old nick.
  Client *ann = remote("zed", west_);
  ann->c_ts = 300;
  Client *rob = remote("rob", east_);
  nick(east_, "zed 300", rob);
  gone(rob);
  gone(ann);
  EXPECT_EQ(hash_find_client("zed"), nullptr);
  EXPECT_EQ(hash_find_client("rob"), nullptr);
  // Neither claim travels on. zed's side is asked to remove zed by the
  // nick, and the other sides get its QUIT; rob quits toward the others
  // under its old nick, and its own side is asked to remove it by the nick
  // it claimed (either may have moved on to another nick there already).
  const std::string kill = ":irc.test KILL zed :irc.test!irc.test (Nick collision)";
  EXPECT_EQ(sent(west_), (Lines{kill, ":rob QUIT :Nick collision"}));
  EXPECT_EQ(sent(east_), (Lines{":zed QUIT :Nick collision", kill}));
}

} // namespace

namespace {

// A remote user rob (user r) changes to a nick held by a user behind the
// other link.
struct ChangeCollision {
  const char *name;
  int32_t holder_ts;
  const char *holder_user;
  const char *change_ts; // as sent; null: none
  bool holder_stays, rob_stays, renamed;
};

const ChangeCollision change_collisions[] = {
    {"equal timestamps: the holder and the changing user both go", 100, "x", "100", false,
     false, false},
    {"no timestamp: likewise", 100, "x", nullptr, false, false, false},
    {"older change wins over a newer holder", 200, "x", "100", false, true, true},
    {"newer change loses to an older holder", 100, "x", "200", true, false, false},
    {"same person: the older holder goes", 100, "r", "200", false, true, true},
};

TEST_F(NickServer, RemoteNickChangesCollideByTheSameRules) {
  for (const ChangeCollision &k : change_collisions) {
    SCOPED_TRACE(k.name);
    Client *holder = remote("taken", west_);
    support_strncpy(holder->c_username, k.holder_user, USERLEN + 1);
    support_strncpy(holder->c_hostname, "remote.example", HOSTLEN + 1);
    holder->c_ts = k.holder_ts;
    Client *rob = remote("rob", east_);
    clear();

    nick(east_, std::string("taken") + (k.change_ts ? std::string(" ") + k.change_ts : ""), rob);
    Client *now = hash_find_client("taken");
    if (!k.holder_stays) gone(holder);
    if (!k.rob_stays) gone(rob);
    if (k.renamed) {
      EXPECT_EQ(now, rob);
      EXPECT_EQ(hash_find_client("rob"), nullptr);
    } else if (k.holder_stays) {
      EXPECT_EQ(now, holder);
    } else {
      EXPECT_EQ(now, nullptr);
      EXPECT_EQ(hash_find_client("rob"), k.rob_stays ? rob : nullptr);
    }
    // The change is passed on only when it won; otherwise rob quits under
    // its old nick and east is asked to remove it. A holder that lost goes
    // with a QUIT toward east and a kill toward its own side.
    const std::string kill = ":irc.test KILL taken :irc.test!irc.test (Nick collision)";
    const std::string change = std::string(":rob NICK taken ") + (k.change_ts ? k.change_ts : "0");
    Lines to_west = sent(west_), to_east = sent(east_);
    if (k.holder_stays) {
      EXPECT_EQ(to_west, (Lines{":rob QUIT :Nick collision"}));
      EXPECT_EQ(to_east, (Lines{kill}));
    } else if (k.renamed) {
      EXPECT_EQ(to_west, (Lines{kill, change}));
      EXPECT_EQ(to_east, (Lines{":taken QUIT :Nick collision"}));
    } else {
      EXPECT_EQ(to_west, (Lines{kill, ":rob QUIT :Nick collision"}));
      EXPECT_EQ(to_east, (Lines{":taken QUIT :Nick collision", kill}));
    }

    for (const char *n : {"taken", "rob"})
      if (Client *left = hash_find_client(n)) {
        client_del(meptr, left, "next");
        gone(left);
      }
    clear();
  }
}

} // namespace
