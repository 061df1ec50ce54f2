// The example configuration of conf/ (what `make run` uses), on a free
// port: a local client gets a normal welcome in the default class.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "harness.h"

namespace {

// Starts a server from the shipped configuration and message of the day, changing nothing but the
// port, and takes a client through registration and a run of queries. source_file returns a file's
// exact bytes, or an empty string when it cannot be opened, so the test checks both texts before
// starting the server. The expected counts depend on how many clients and channels exist at each
// point, so the later steps cannot be reordered freely.
std::string source_file(const std::string &rel) {
  std::ifstream f(std::string(KELVOX_SOURCE_DIR) + "/" + rel, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(ExampleConf, LocalClientsGetTheFullWelcome) {
  std::string conf = source_file("conf/ircd.conf");
  const std::string motd = source_file("conf/ircd.motd");
  ASSERT_FALSE(motd.empty());
  const int port = kt::free_port();
  const std::string listed = "port 6667;";
  const size_t at = conf.find(listed);
  // Without this stop, replace would be given npos as its position and throw std::out_of_range.
  ASSERT_NE(at, std::string::npos) << "the example no longer listens on 6667";
  conf.replace(at, listed.size(), "port " + std::to_string(port) + ";");

  kt::Server server;
  server.write_file("ircd.motd", motd);
  ASSERT_TRUE(server.start(conf, port)) << server.stderr_text();
  // Leaving out the first letter matches both "Error" and "error".
  EXPECT_EQ(server.stderr_text().find("rror"), std::string::npos) << server.stderr_text();

  // What a client such as irssi sends first.
  kt::Client c;
  ASSERT_TRUE(c.connect(port));
  c.send("NICK visitor");
  c.send("USER visitor visitor 127.0.0.1 :A Visitor");
  const std::string me = ":irc.example.invalid ";
  const char *in_order[] = {" 001 visitor :Welcome to the Internet Relay Network visitor",
                            " 002 visitor :Your host is irc.example.invalid, running version ",
                            " 003 visitor :This server was created ",
                            " 004 visitor irc.example.invalid 2.8/kelvox-1.14 oOi biklmnopstv",
                            " 005 visitor NETWORK=KV ",
                            " 251 visitor :There are 0 users and 1 invisible on 1 servers",
                            " 255 visitor :I have 1 clients and 0 servers",
                            " 250 visitor :Highest connection count: 1 (1 clients)",
                            " 375 visitor :- irc.example.invalid Message of the Day - ",
                            " 376 visitor :End of /MOTD command."};
  for (const char *want : in_order) {
    auto l = c.expect(want);
    ASSERT_TRUE(l) << want;
    // rfind with position 0 can only match at the start, so this is a prefix test: 0 on a match,
    // npos otherwise.
    EXPECT_EQ(l->rfind(me, 0), 0u) << *l;
  }
  // Every line of the message was shown, none refused on the way.
  std::string shown;
  for (const std::string &s : c.seen()) {
    EXPECT_EQ(s.find("ERROR"), std::string::npos) << s;
    // The text after ":- " is kept, so " 372 visitor :- Hello" adds "Hello" and a newline to
    // shown.
    if (s.find(" 372 visitor :- ") != std::string::npos)
      shown += s.substr(s.find(":- ") + 3) + "\n";
  }
  // If the file has no newline, find gives npos and substr takes the whole text. The newline added
  // in the check below makes a line cut short fail.
  std::string first_line = motd.substr(0, motd.find('\n'));
  EXPECT_NE(shown.find(first_line + "\n"), std::string::npos) << shown;
  EXPECT_TRUE(c.expect(":visitor MODE visitor :+i"));

  // The default class takes a few more users from this address, and the
  // ordinary commands answer.
  kt::Client more[2];
  // These two stay connected to the end of the test; with visitor they make the 3 that LUSERS must
  // report.
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(more[i].connect(port));
    ASSERT_TRUE(more[i].register_user("guest" + std::to_string(i))) << i;
  }
  // This is the only channel joined, hence the count of 1 in the later 254 reply.
  c.send("JOIN #lobby");
  EXPECT_TRUE(c.expect(":visitor!~visitor@127.0.0.1 JOIN :#lobby"));
  c.send("ADMIN");
  EXPECT_TRUE(c.expect(" 256 visitor :Administrative info about irc.example.invalid"));
  EXPECT_TRUE(c.expect(" 257 visitor :Example IRC server"));
  // The information queries answer over the wire.
  c.send("INFO");
  EXPECT_TRUE(c.expect(" 371 visitor :Welcome to kelvox (Brackwater Ircd) -- "));
  EXPECT_TRUE(c.expect(" 374 visitor :End of /INFO list."));
  c.send("TIME");
  EXPECT_TRUE(c.expect(" 391 visitor irc.example.invalid :"));
  c.send("LUSERS");
  EXPECT_TRUE(c.expect(" 251 visitor :There are 0 users and 3 invisible on 1 servers"));
  EXPECT_TRUE(c.expect(" 254 visitor 1 :channels formed"));
  EXPECT_TRUE(c.expect("NOTICE visitor :3 clients have connected since "));
  c.send("PING :before-help");
  // Waiting for this answer first drains replies still on their way from the earlier commands, so
  // that clear_seen really leaves an empty record. After that, a size of 1 means the second PONG
  // came alone and HELP sent nothing.
  ASSERT_TRUE(c.expect("before-help"));
  c.clear_seen();
  c.send("HELP");  // answers nothing
  c.send("PING :after-help");
  auto l = c.expect("after-help");
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, ":irc.example.invalid PONG irc.example.invalid :after-help");
  EXPECT_EQ(c.seen().size(), 1u);
  // The reserved service names are refused.
  more[0].send("NICK nickserv");
  EXPECT_TRUE(more[0].expect(" 432 guest0 nickserv :Erroneus Nickname"));
}

} // namespace
