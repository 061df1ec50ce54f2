// The message-of-the-day loader and the ISUPPORT lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "conf/classes.h"
#include "conf/isupport.h"
#include "conf/motd.h"
#include "world/world.h"

namespace {

using namespace fixture;

// Tests the message-of-the-day loader against real files in /tmp, and the ISUPPORT lines against a
// fixture world. The loader tests write a file with temp_file, load it through motd_load into a
// MotdFile pointer, compare the text by way of motd_lines, then unload and unlink. The ISUPPORT
// tests fill the global list Kelvox_ISupport, through build_isupport or by hand, read it back with
// list_lines and check what send_isupport_to_one leaves in a client's output. That list outlives a
// single test, so the fixture frees it in TearDown.
std::string temp_file(const std::string &content) {
  char path[] = "/tmp/kelvox-motd-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);
  return path;
}

// The array ends at a null pointer, not at a stored count. An empty line is a non-null empty
// string, so it is kept and does not stop the walk.
std::vector<std::string> motd_lines(const MotdFile *m) {
  std::vector<std::string> v;
  for (int i = 0; m->mf_lines[i]; i++) v.push_back(m->mf_lines[i]);
  return v;
}

TEST(Motd, LoadsLinesAndFileTime) {
  // Three endings in one file: the \r of "first" is dropped, the bare \n\n gives an empty line,
  // and the last line counts although no newline closes it.
  std::string path = temp_file("first\r\nsecond\n\nlast without end");
  struct tm when {};
  when.tm_year = 126;
  when.tm_mon = 11;
  when.tm_mday = 21;
  when.tm_hour = 3;
  when.tm_min = 5;
  // With -1, mktime works out itself whether daylight saving applies, so hour 3 stays hour 3 in
  // local time. tm_year counts from 1900 and tm_mon from 0: the date is 21 December 2026.
  when.tm_isdst = -1;
  time_t t = mktime(&when);
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);

  MotdFile *m = nullptr;
  ASSERT_EQ(motd_load(path.c_str(), &m), 0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(motd_lines(m),
            (std::vector<std::string>{"first", "second", "", "last without end"}));
  EXPECT_EQ(m->mf_mday, 21);
  EXPECT_EQ(m->mf_mon, 11);
  EXPECT_EQ(m->mf_year, 126);
  EXPECT_EQ(m->mf_hour, 3);
  EXPECT_EQ(m->mf_min, 5);
  EXPECT_EQ(motd_unload(&m), 0);
  EXPECT_EQ(m, nullptr);
  // Unloading sets the pointer to null, and a second call reports that with a positive EINVAL,
  // while motd_load returns its error codes negated.
  EXPECT_EQ(motd_unload(&m), EINVAL);
  unlink(path.c_str());
}

TEST(Motd, LongLineEndsLoadingAndArrayGrows) {
  std::string text;
  for (int i = 0; i < 4; i++) text += "line " + std::to_string(i) + "\n";
  // The 200-character line is not an error: the load still returns 0 and keeps the four lines
  // before it.
  text += std::string(200, 'x') + "\n" + "never read\n";
  std::string path = temp_file(text);
  MotdFile *m = nullptr;
  ASSERT_EQ(motd_load(path.c_str(), &m), 0);
  EXPECT_EQ(motd_lines(m).size(), 4u);
  motd_unload(&m);
  unlink(path.c_str());

  // 125 characters is the longest line kept; 126 ends the loading.
  path = temp_file(std::string(125, 'a') + "\n" + std::string(126, 'b') + "\nz\n");
  ASSERT_EQ(motd_load(path.c_str(), &m), 0);
  EXPECT_EQ(motd_lines(m), std::vector<std::string>{std::string(125, 'a')});
  motd_unload(&m);
  unlink(path.c_str());

  text.clear();
  for (int i = 0; i < 130; i++) text += "l" + std::to_string(i) + "\n";
  path = temp_file(text);
  ASSERT_EQ(motd_load(path.c_str(), &m), 0);
  auto v = motd_lines(m);
  ASSERT_EQ(v.size(), 130u);
  EXPECT_EQ(v[129], "l129");
  // 130 lines need 131 slots, as the closing null pointer takes one too.
  EXPECT_GE(m->mf_capacity, 131);
  motd_unload(&m);
  unlink(path.c_str());
}

TEST(Motd, Errors) {
  MotdFile *m = nullptr;
  EXPECT_EQ(motd_load(nullptr, &m), -EINVAL);
  EXPECT_EQ(motd_load("", &m), -EINVAL);
  EXPECT_EQ(motd_load("x.motd", nullptr), -EINVAL);
  EXPECT_EQ(motd_load("/nonexistent/kelvox/ircd.motd", &m), -ENOENT);
  EXPECT_EQ(m, nullptr);
  // A FIFO nobody writes to is refused at once instead of blocking, and a
  // directory is no message either.
  char dir[] = "/tmp/kelvox-motd-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string fifo = std::string(dir) + "/ircd.motd";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(motd_load(fifo.c_str(), &m), -EINVAL);
  EXPECT_EQ(motd_load(dir, &m), -EINVAL);
  EXPECT_EQ(m, nullptr);
  unlink(fifo.c_str());
  rmdir(dir);
  // A failed load keeps what was there; a successful one replaces it.
  std::string path = temp_file("one\n");
  ASSERT_EQ(motd_load(path.c_str(), &m), 0);
  // Kept to compare addresses: after the failed load m must still point to the same object, not to
  // an equal one.
  MotdFile *old = m;
  EXPECT_EQ(motd_load("/nonexistent/kelvox/ircd.motd", &m), -ENOENT);
  EXPECT_EQ(m, old);
  ASSERT_EQ(motd_load(path.c_str(), &m), 0);
  EXPECT_EQ(motd_lines(m), std::vector<std::string>{"one"});
  motd_unload(&m);
  unlink(path.c_str());
}

class Isupport : public fixture::World {
protected:
  void TearDown() override {
    isupport_free();
    World::TearDown();
  }
};

// The global may point at any node, so this first goes back to the oldest and then forward. An
// empty list gives an empty vector.
std::vector<std::string> list_lines() {
  const Stringlist *s = Kelvox_ISupport;
  while (s && s->older) s = s->older;
  std::vector<std::string> v;
  for (; s; s = s->newer) v.push_back(s->text);
  return v;
}

TEST_F(Isupport, TokensInOrderFromVariables) {
  build_isupport();
  EXPECT_EQ(list_lines(),
            std::vector<std::string>{
                "NETWORK=KV STD=i-d STATUSMSG=@+ PREFIX=(ov)@+ CHANTYPES=#& NICKLEN=9 "
                "TOPICLEN=120 KICKLEN=120 CHANMODES=b,k,l,imnpst MODES=4 MAXBANS=40 "
                "CASEMAPPING=rfc1459 CHARSET=ascii MAXCHANNELS=50"});
  ASSERT_EQ(vars_value_set_byname(nullptr, "MAX_TOPIC_LENGTH", 300, nullptr), 0);
  build_isupport(); // also run by the variable's change hook
  // Still one line: a rebuild replaces the list instead of adding to it.
  ASSERT_EQ(list_lines().size(), 1u);
  EXPECT_NE(list_lines()[0].find(" TOPICLEN=300 "), std::string::npos);
}

TEST_F(Isupport, SentWithTheUsersChannelLimit) {
  build_isupport();
  Client *u = user("alice");
  ASSERT_EQ(vars_value_set_byname(nullptr, "MAXCHANNELS", 7, nullptr), 0);
  // The result is the number of lines sent, 0 for an unregistered client.
  EXPECT_EQ(send_isupport_to_one(u), 1);
  auto out = sent(u);
  ASSERT_EQ(out.size(), 1u);
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(out[0].rfind(":irc.test 005 alice NETWORK=KV ", 0), 0u) << out[0];
  EXPECT_NE(out[0].find(" MAXCHANNELS=7 :are supported by this server"), std::string::npos)
      << out[0];

  // A local user's class limit replaces the variable when the class sets one.
  ConnClass *cl = class_new("five");
  ASSERT_NE(cl, nullptr);
  cl->cl_maxchannels = 5;
  u->c_class = cl;
  EXPECT_EQ(send_isupport_to_one(u), 1);
  out = sent(u);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NE(out[0].find(" MAXCHANNELS=5 :"), std::string::npos) << out[0];
  // -1 stands for no limit in the class, so the variable's 7 applies again.
  cl->cl_maxchannels = -1;
  send_isupport_to_one(u);
  out = sent(u);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NE(out[0].find(" MAXCHANNELS=7 :"), std::string::npos) << out[0];
  // Detach the class before freeing it, or the user would keep a dangling pointer into teardown.
  u->c_class = nullptr;
  support_free(cl);

  // Not registered: nothing.
  Client *x = local("bob");
  EXPECT_EQ(send_isupport_to_one(x), 0);
  EXPECT_TRUE(sent(x).empty());
}

TEST_F(Isupport, LinesWithoutTheChannelToken) {
  // Several lines, only the last holding the token: the others go out as
  // they are, and the stored lines are never changed.
  stringlist_add(&Kelvox_ISupport, "A=1 B=2");
  // XMAXCHANNELS= contains the token's name but is another token, so a plain substring search
  // would wrongly rewrite its 4.
  stringlist_add(&Kelvox_ISupport, "C=3 XMAXCHANNELS=4");
  stringlist_add(&Kelvox_ISupport, "MAXCHANNELS=50 D=5");
  Client *u = user("carol");
  EXPECT_EQ(send_isupport_to_one(u), 3);
  auto out = sent(u);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], ":irc.test 005 carol A=1 B=2 :are supported by this server");
  EXPECT_EQ(out[1], ":irc.test 005 carol C=3 XMAXCHANNELS=4 :are supported by this server");
  // The token opens this line with no space before it and is still found: the stored 50 goes out
  // as 20, and D=5 after it is untouched.
  EXPECT_EQ(out[2], ":irc.test 005 carol MAXCHANNELS=20 D=5 :are supported by this server");
  EXPECT_EQ(list_lines()[2], "MAXCHANNELS=50 D=5");
}

} // namespace
