// Buffered files: line reading, write buffering and the piped reader.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

#include "fileio.h"

namespace {

// Gives each test a directory of its own. The file in it does not exist until a test writes it,
// and it is unlinked before rmdir, which takes only empty directories.
struct FileTest : ::testing::Test {
  std::string dir, path;
  void SetUp() override {
    char tmpl[] = "/tmp/kelvox-fileio-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/f.txt";
  }
  void TearDown() override {
    unlink(path.c_str());
    rmdir(dir.c_str());
  }
  void write_file(const std::string &data) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
  }
  // Reads through a separate handle and so sees only what has reached the file. Bytes still held
  // in a Stream's buffer are missing here, which is how the write tests tell buffered from
  // written.
  std::string read_file() {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return "<missing>";
    std::string out;
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof b, f)) > 0) out.append(b, n);
    fclose(f);
    return out;
  }
  // All lines fbgets gives with buffer size n; "<null>" marks a null result
  // that was not the end of the file.
  std::vector<std::string> lines(int n) {
    std::vector<std::string> out;
    Stream *s = fbopen(path.c_str(), "r");
    EXPECT_NE(s, nullptr);
    if (!s) return out;
    std::vector<char> buf(n);
    // A null result without FB_EOF does not end the loop, so the count bounds it in case the flag
    // never comes.
    for (int guard = 0; guard < 1000; guard++) {
      if (fbgets(buf.data(), n, s))
        out.push_back(buf.data());
      else if (s->fb_flags & FB_EOF)
        break;
      else
        out.push_back("<null>");
    }
    fbclose(s);
    return out;
  }
};

using Lines = std::vector<std::string>;

} // namespace

// A CR ends a line by itself, so two in a row enclose an empty line, and one at the very end of
// the file still becomes LF. A last line without an ending is returned as it is, and an empty file
// gives no line at all.
TEST_F(FileTest, LineEndingsBecomeLf) {
  write_file("one\r\ntwo\rthree\nlast");
  EXPECT_EQ(lines(100), (Lines{"one\n", "two\n", "three\n", "last"}));
  write_file("a\r\rb\r");
  EXPECT_EQ(lines(100), (Lines{"a\n", "\n", "b\n"}));
  write_file("");
  EXPECT_EQ(lines(100), Lines{});
}

TEST_F(FileTest, CrLfAcrossBufferRefill) {
  // The CR is the last byte of the first 1023-byte read.
  std::string first(1022, 'x');
  write_file(first + "\r\nnext\n");
  // The LF that belongs to the CR arrives only with the second read. Taken on its own it would
  // show up as an extra empty line between the two.
  EXPECT_EQ(lines(2000), (Lines{first + "\n", "next\n"}));
}

TEST_F(FileTest, LineLongerThanBufferGivesNull) {
  write_file("12345678\n123456789\nok\n");
  // n = 10: 8 characters fit with their LF; 9 do not. The 9 bytes read are
  // consumed and the rest of that line comes next.
  EXPECT_EQ(lines(10), (Lines{"12345678\n", "<null>", "\n", "ok\n"}));
  Stream *s = fbopen(path.c_str(), "r");
  ASSERT_NE(s, nullptr);
  char b[4];
  // A size of 1 leaves room for the terminating NUL only, so no line can be returned.
  EXPECT_EQ(fbgets(b, 1, s), nullptr);
  EXPECT_EQ(fbgets(nullptr, 4, s), nullptr);
  EXPECT_EQ(fbgets(b, 4, nullptr), nullptr);
  fbclose(s);
}

TEST_F(FileTest, GetcStopsAtEndOfFile) {
  write_file("ab");
  Stream *s = fbopen(path.c_str(), "r");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(fbgetc(s), 'a');
  EXPECT_EQ(fbgetc(s), 'b');
  EXPECT_EQ(fbgetc(s), -1);
  EXPECT_TRUE(s->fb_flags & FB_EOF);
  EXPECT_EQ(fbgetc(s), -1);
  fbclose(s);
}

// The size of the file after each call shows which bytes were written and which are still held;
// fb_wfill counts the held ones.
TEST_F(FileTest, WriteBuffering) {
  Stream *s = fbopen(path.c_str(), "w");
  ASSERT_NE(s, nullptr);
  struct stat st;
  ASSERT_EQ(fbstat(&st, s), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(fbstat(nullptr, s), -1);

  std::string big(5000, 'B'), small(100, 's');
  EXPECT_EQ(fbwrite(s, big.data(), 5000), 5000); // larger than the buffer: direct
  EXPECT_EQ(s->fb_wfill, 0);
  EXPECT_EQ(read_file().size(), 5000u);
  EXPECT_EQ(fbwrite(s, small.data(), 100), 100);
  EXPECT_EQ(fbwrite(s, small.data(), 100), 100);
  EXPECT_EQ(s->fb_wfill, 200);
  EXPECT_EQ(read_file().size(), 5000u);
  EXPECT_EQ(fbflush(s), 0);
  EXPECT_EQ(read_file(), big + small + small);

  // Filling past the buffer writes out the buffered bytes first.
  std::string chunk(3000, 'c');
  EXPECT_EQ(fbwrite(s, chunk.data(), 3000), 3000);
  EXPECT_EQ(fbwrite(s, chunk.data(), 3000), 3000);
  // The second 3000 bytes do not fit behind the first. The first chunk goes to the file and the
  // second takes its place, so fb_wfill is 3000 and not 6000.
  EXPECT_EQ(s->fb_wfill, 3000);
  EXPECT_EQ(read_file(), big + small + small + chunk);

  // Unbuffered from here on; switching writes out what was buffered.
  EXPECT_EQ(fbsetbuf(s, FB_WRITEBUF, 0), 0);
  EXPECT_EQ(read_file(), big + small + small + chunk + chunk);
  EXPECT_EQ(fbputs("x", s), 1);
  EXPECT_EQ(read_file().back(), 'x');
  EXPECT_EQ(fbputs(nullptr, s), -1);
  EXPECT_EQ(fbsetbuf(s, 3, 10), -1);
  EXPECT_EQ(fbsetbuf(s, FB_WRITEBUF, -1), -1);
  // 512 bytes are refused for the read buffer and 2048 accepted, whereas the write buffer takes 0,
  // meaning unbuffered, but no negative size.
  EXPECT_EQ(fbsetbuf(s, FB_READBUF, 512), -1);
  EXPECT_EQ(fbsetbuf(s, FB_READBUF, 2048), 0);
  fbclose(s);
}

// No flush is called here: fbclose itself must write out what is held, and it must accept null.
TEST_F(FileTest, CloseWritesPendingBytesAndAppendKeepsContents) {
  Stream *s = fbopen(path.c_str(), "w");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(fbputs("first line\n", s), 11);
  fbclose(s);
  EXPECT_EQ(read_file(), "first line\n");
  s = fbopen(path.c_str(), "a");
  ASSERT_NE(s, nullptr);
  fbputs("second line\n", s);
  fbclose(s);
  EXPECT_EQ(read_file(), "first line\nsecond line\n");
  fbclose(nullptr);
}

TEST_F(FileTest, OpenFailures) {
  EXPECT_EQ(fbopen(nullptr, "r"), nullptr);
  EXPECT_EQ(fbopen(path.c_str(), nullptr), nullptr);
  // Append mode creates a missing file but not a missing directory; read mode creates neither.
  EXPECT_EQ(fbopen((dir + "/missing/x").c_str(), "a"), nullptr);
  EXPECT_EQ(fbopen((dir + "/absent").c_str(), "r"), nullptr);
  Stream *s = fbopen(path.c_str(), "w+");
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(fcntl(s->fb_fd, F_GETFD) & FD_CLOEXEC);
  fbputs("rw", s);
  fbflush(s);
  // Reading and writing share one file offset, which stands behind "rw" after the flush. The flush
  // has to come before the seek, or the bytes would not yet be in the file to be read.
  lseek(s->fb_fd, 0, SEEK_SET);
  EXPECT_EQ(fbgetc(s), 'r');
  fbclose(s);
}

TEST(PipedReader, ReadsOutputAndErrorAndReapsChild) {
  Stream *s = fbopenp("sh", "-c", "echo out; echo err >&2");
  ASSERT_NE(s, nullptr);
  // The pid is taken now because the stream is gone after fbclose.
  int pid = fbpid(s);
  EXPECT_GT(pid, 0);
  EXPECT_TRUE(fcntl(s->fb_fd, F_GETFD) & FD_CLOEXEC);
  char buf[64];
  std::string got;
  for (int i = 0; i < 10 && fbgets(buf, sizeof buf, s); i++) got += buf;
  EXPECT_EQ(got, "out\nerr\n");
  fbclose(s);
  // errno is saved in the same declaration, before a test macro can change it. ECHILD means that
  // fbclose has already waited for the child.
  int r = waitpid(pid, nullptr, WNOHANG), err = errno;
  EXPECT_EQ(r, -1); // already reaped
  EXPECT_EQ(err, ECHILD);

  s = fbopenp("kelvox-no-such-program", nullptr, nullptr);
  // A program that does not exist still yields a stream; the failure shows only in that no line
  // can be read from it.
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(fbgets(buf, sizeof buf, s), nullptr);
  fbclose(s);
  EXPECT_EQ(fbpid(nullptr), 0);
}
