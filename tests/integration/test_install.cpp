// `make install` into a scratch DESTDIR: the installed launcher finds its
// library by itself and serves a client; installing again replaces the
// library by rename (a running server keeps its mapped file) and never
// overwrites the administrator's configuration.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

#include "harness.h"

namespace {

// Runs the build's install step into a temporary tree made for each test, then inspects the tree
// or starts the launcher from it. The fixture creates the directory, install() fills it and
// TearDown deletes it, so paths under root_ mean something only after install() has succeeded.
// slurp gives an empty string for a file it cannot open.
std::string slurp(const std::string &path) {
  std::ifstream f(path);
  std::ostringstream o;
  o << f.rdbuf();
  return o.str();
}

ino_t inode(const std::string &path) {
  // A failed stat yields 0, which callers must rule out before comparing two results.
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class Install : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kelvox-install-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    destdir_ = tmpl;
    root_ = destdir_ + "/usr/local";
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + destdir_ + "'";
    (void)system(cmd.c_str());
  }
  // Runs the build's install rules; true when they succeeded.
  bool install() {
    // DESTDIR is put in front of the prefix, so files land in destdir_ + "/usr/local", which is
    // root_. The log sits inside the same tree and goes away with it.
    std::string cmd = "DESTDIR='" + destdir_ + "' '" KELVOX_CMAKE "' --install '" KELVOX_BUILD_DIR
                      "' --prefix /usr/local > '" + destdir_ + "/install.log' 2>&1";
    return system(cmd.c_str()) == 0;
  }
  std::string destdir_, root_;
};

TEST_F(Install, InstalledLauncherFindsItsLibraryAndServes) {
  ASSERT_TRUE(install()) << slurp(destdir_ + "/install.log");
  for (const char *f : {"sbin/kelvoxd", "bin/ipslice", "lib/kelvox/libkelvox.so",
                        "etc/kelvox/ircd.conf", "etc/kelvox/ircd.motd",
                        "share/man/man8/kelvoxd.8", "share/man/man5/kelvox.conf.5",
                        "share/man/man1/ipslice.1", "share/doc/kelvox/examples/ircd.conf",
                        "lib/systemd/system/kelvox.service"})
    EXPECT_EQ(access((root_ + "/" + f).c_str(), F_OK), 0) << f << " not installed";
  // The unit must name the final /usr/local paths; the scratch directory must not leak into it.
  EXPECT_NE(slurp(root_ + "/lib/systemd/system/kelvox.service")
                .find("ExecStart=/usr/local/sbin/kelvoxd -f /usr/local/etc/kelvox/ircd.conf"),
            std::string::npos);

  kt::Server s;
  s.set_launcher(root_ + "/sbin/kelvoxd");
  int port = kt::free_port();
  ASSERT_TRUE(s.start(kt::basic_conf(port), port)) << s.stderr_text();
  kt::Client c;
  ASSERT_TRUE(c.connect(port));
  ASSERT_TRUE(c.register_user("inst"));
  ASSERT_TRUE(c.send("VERSION"));
  EXPECT_TRUE(c.expect(" 351 inst "));
  // Its /proc maps show the installed library, not the build's.
  EXPECT_NE(kt::proc_file(s.pid(), "maps").find(root_ + "/lib/kelvox/libkelvox.so"),
            std::string::npos);
}

TEST_F(Install, ReinstallRenamesTheLibraryAndKeepsTheConfiguration) {
  ASSERT_TRUE(install()) << slurp(destdir_ + "/install.log");
  std::string conf = root_ + "/etc/kelvox/ircd.conf";
  std::string lib = root_ + "/lib/kelvox/libkelvox.so";
  {
    // The inner block closes the stream, so the edit is on disk before the second install runs.
    std::ofstream f(conf, std::ios::app);
    f << "# edited by the administrator\n";
  }
  ino_t before = inode(lib);
  // With 0 here, the later inequality would hold without showing any replacement.
  ASSERT_NE(before, 0u);
  ASSERT_TRUE(install()) << slurp(destdir_ + "/install.log");
  EXPECT_NE(slurp(conf).find("# edited by the administrator"), std::string::npos);
  // Writing into the existing file would keep its inode number; renaming a new file over it brings
  // a different one.
  EXPECT_NE(inode(lib), before) << "the library was written in place";
  EXPECT_EQ(access((root_ + "/lib/kelvox/.libkelvox.so.new").c_str(), F_OK), -1);
}

} // namespace
