// Byte queues: block sizes, the free list, the line reader and resizing.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "queue.h"

namespace {

struct QueueTest : ::testing::Test {
  Queue q{};
  void SetUp() override {
    ircd_pagesize = 2048;
    queue_fail_after = 0;
    ASSERT_EQ(queue_init(&q, 1024, 0), 0);
  }
  void TearDown() override {
    queue_fail_after = 0;
    queue_delete(&q);
    queue_cleanup();
  }
  void add(const std::string &s) { ASSERT_EQ(queue_data_add(&q, s.data(), (int)s.size()), 0); }
  std::string contents() {
    std::string out;
    for (QueueBlock *b = q.q_head; b; b = b->qb_next)
      out.append(queue_block_data(b) + b->qb_read, b->qb_write - b->qb_read);
    return out;
  }
  int blocks() {
    int n = 0;
    for (QueueBlock *b = q.q_head; b; b = b->qb_next) n++;
    return n;
  }
  std::string line(int size = 1023) {
    std::string buf(size, 'Z');
    int n = queue_data_get_nl(&q, buf.data(), size);
    EXPECT_GE(n, 0);
    EXPECT_EQ(strlen(buf.c_str()), (size_t)n);
    return buf.substr(0, n);
  }
};

} // namespace

TEST_F(QueueTest, BlockSizesFillWholePages) {
  Queue t{};
  struct {
    int req, size;
  } cases[] = {{1024, 2024}, {32768, 34792}, {2024, 2024}, {1, 2024}, {2025, 4072}};
  for (auto &c : cases) {
    ASSERT_EQ(queue_init(&t, c.req, 0), 0);
    EXPECT_EQ(t.q_blocksize, c.size) << c.req;
    EXPECT_EQ((t.q_blocksize + (int)sizeof(QueueBlock)) % 2048, 0);
  }
  EXPECT_EQ(queue_init(nullptr, 1024, 0), -22);
  EXPECT_EQ(queue_init(&t, 0, 0), -22);
  EXPECT_EQ(queue_init(&t, -5, 0), -22);
}

TEST_F(QueueTest, AddSpansBlocksAndDelReleasesThem) {
  std::string data(5000, '\0');
  for (int i = 0; i < 5000; i++) data[i] = (char)('a' + i % 26);
  long inuse0;
  queue_get_stats(&inuse0, nullptr, nullptr);
  add(data);
  EXPECT_EQ(q.q_length, 5000);
  ASSERT_EQ(blocks(), 3);
  EXPECT_EQ(q.q_head->qb_write, 2024u);
  EXPECT_EQ(q.q_head->qb_next->qb_write, 2024u);
  EXPECT_EQ(q.q_tail->qb_write, 952u);
  EXPECT_EQ(contents(), data);
  long inuse, fl, alloc;
  queue_get_stats(&inuse, &fl, &alloc);
  EXPECT_EQ(inuse - inuse0, 5000);

  char *p;
  int n;
  ASSERT_EQ(queue_data_get(&q, &p, &n), 0);
  EXPECT_EQ(n, 2024);
  EXPECT_EQ(std::string(p, n), data.substr(0, 2024));

  // Consuming exactly the head block's bytes releases it to the free list.
  ASSERT_EQ(queue_data_del(&q, 10), 0);
  ASSERT_EQ(queue_data_del(&q, 2014), 0);
  EXPECT_EQ(blocks(), 2);
  long fl2;
  queue_get_stats(nullptr, &fl2, nullptr);
  EXPECT_EQ(fl2 - fl, 2024);
  EXPECT_EQ(contents(), data.substr(2024));

  // A released block is reused by the next queue that needs one.
  Queue other{};
  queue_init(&other, 1024, 0);
  long alloc2;
  ASSERT_EQ(queue_data_add(&other, "x", 1), 0);
  queue_get_stats(nullptr, &fl2, &alloc2);
  EXPECT_EQ(alloc2, alloc);
  EXPECT_EQ(fl2, fl);
  queue_delete(&other);

  // Deleting more than is queued consumes everything and says so.
  EXPECT_EQ(queue_data_del(&q, 10000), -28);
  EXPECT_EQ(q.q_length, 0);
  EXPECT_EQ(q.q_head, nullptr);
  EXPECT_EQ(q.q_tail, nullptr);
  EXPECT_EQ(queue_data_get(&q, &p, &n), -2);
  EXPECT_EQ(queue_data_del(&q, 1), -14);
  EXPECT_EQ(queue_data_del(&q, -1), -22);
  EXPECT_EQ(queue_data_add(&q, nullptr, 3), -22);
  queue_get_stats(&inuse, nullptr, nullptr);
  EXPECT_EQ(inuse, inuse0);
}

TEST_F(QueueTest, MappedBlocks) {
  Queue m{};
  ASSERT_EQ(queue_init(&m, 1024, QUEUE_FLAG_MMAP), 0);
  std::string data(3000, 'm');
  ASSERT_EQ(queue_data_add(&m, data.data(), 3000), 0);
  EXPECT_EQ(m.q_head->qb_mapped, 1u);
  queue_delete(&m);
  EXPECT_EQ(queue_cleanup(), 0); // unmaps them
}

TEST_F(QueueTest, LineReaderTerminators) {
  add("PING x\r\n");
  EXPECT_EQ(line(), "PING x");
  EXPECT_EQ(q.q_length, 1); // the LF waits
  EXPECT_EQ(line(), "");    // skipped as an empty line, nothing else queued
  EXPECT_EQ(q.q_length, 0);

  add("\r\n\r\nNICK a\n");
  EXPECT_EQ(line(), "NICK a");
  EXPECT_EQ(q.q_length, 0);

  add("one\rtwo\n\n\nthree");
  EXPECT_EQ(line(), "one");
  EXPECT_EQ(line(), "two");
  EXPECT_EQ(line(), ""); // partial line is kept
  EXPECT_EQ(contents(), "three");
  add("\r\n");
  EXPECT_EQ(line(), "three");
}

TEST_F(QueueTest, LineReaderPartialLineKept) {
  add("abc");
  EXPECT_EQ(line(), "");
  EXPECT_EQ(q.q_length, 3);
  EXPECT_EQ(contents(), "abc");
}

TEST_F(QueueTest, LineReaderOverlongLines) {
  // Buffer 1023: 1021 characters come back, 1022 are dropped whole.
  std::string ok(1021, 'a'), tooLong(1022, 'b'), huge(5000, 'c');
  add(ok + "\r\n" + tooLong + "\r\nNEXT\r\n" + huge + "\nLAST\n");
  EXPECT_EQ(line(), ok);
  EXPECT_EQ(line(), "NEXT");
  EXPECT_EQ(line(), "LAST"); // a line spanning blocks is dropped too
  EXPECT_EQ(q.q_length, 0);

  // A line spanning a block boundary is returned intact.
  std::string filler(2020, 'f');
  add(filler + "\n");
  EXPECT_EQ(line(3000), filler);
  add("xy");
  add("z\n");
  EXPECT_EQ(line(), "xyz");

  // A tiny buffer drops every line.
  add("a\nbc\n");
  EXPECT_EQ(line(2), "");
  EXPECT_EQ(q.q_length, 0);
  char b[1];
  EXPECT_EQ(queue_data_get_nl(&q, b, 0), -22);
}

TEST_F(QueueTest, ResizeMovesContents) {
  std::string data(5000, '\0');
  for (int i = 0; i < 5000; i++) data[i] = (char)(i * 7);
  add(data);
  ASSERT_EQ(queue_data_del(&q, 100), 0);
  ASSERT_EQ(queue_resize(&q, 32768), 0);
  EXPECT_EQ(q.q_blocksize, 34792);
  EXPECT_EQ(blocks(), 1);
  EXPECT_EQ(q.q_length, 4900);
  EXPECT_EQ(contents(), data.substr(100));
  QueueBlock *head = q.q_head;
  EXPECT_EQ(queue_resize(&q, 32768), 0); // already that size: nothing moves
  EXPECT_EQ(q.q_head, head);
}

TEST_F(QueueTest, FailedResizeLeavesQueueIntact) {
  std::string data(5000, 'r');
  add(data);
  queue_cleanup(); // no block of either size on the free list
  long inuse, alloc;
  queue_get_stats(&inuse, nullptr, &alloc);
  QueueBlock *head = q.q_head;

  // Blocks of 4072: the first two runs fit one new block, the third needs a
  // second block, which cannot be had.
  queue_fail_after = 2;
  EXPECT_EQ(queue_resize(&q, 2025), -1);
  EXPECT_EQ(q.q_blocksize, 2024);
  EXPECT_EQ(q.q_head, head);
  EXPECT_EQ(q.q_length, 5000);
  EXPECT_EQ(contents(), data);
  long inuse2, fl2, alloc2;
  queue_get_stats(&inuse2, &fl2, &alloc2);
  EXPECT_EQ(inuse2, inuse);
  EXPECT_EQ(fl2, 4072); // the one new block went to the free list
  EXPECT_EQ(alloc2, alloc + 4072);

  // A failed add spanning several blocks adds nothing at all.
  queue_fail_after = 2;
  std::string more(5000, 'x');
  EXPECT_EQ(queue_data_add(&q, more.data(), (int)more.size()), -12);
  EXPECT_EQ(q.q_length, 5000);
  EXPECT_EQ(contents(), data);
  queue_fail_after = 0;
  EXPECT_EQ(queue_data_add(&q, more.data(), (int)more.size()), 0);
  EXPECT_EQ(contents(), data + more);
}

TEST_F(QueueTest, CleanupEmptiesFreeList) {
  add(std::string(7000, 'c'));
  queue_delete(&q);
  long fl, alloc;
  queue_get_stats(nullptr, &fl, &alloc);
  EXPECT_GE(fl, 4 * 2024);
  EXPECT_EQ(queue_cleanup(), 0);
  long fl2, alloc2;
  queue_get_stats(nullptr, &fl2, &alloc2);
  EXPECT_EQ(fl2, 0);
  EXPECT_EQ(alloc - alloc2, fl);
  EXPECT_EQ(queue_cleanup(), 0);
}

TEST_F(QueueTest, GatheredRunsCoverTheQueueInOrder) {
  struct iovec iov[8];
  EXPECT_EQ(queue_data_getv(&q, iov, 8), 0); // empty
  EXPECT_EQ(queue_data_getv(nullptr, iov, 8), -22);
  EXPECT_EQ(queue_data_getv(&q, iov, 0), -22);

  // Three blocks, the first partly consumed.
  std::string text;
  for (int i = 0; i < 5000; i++) text += static_cast<char>('a' + i % 26);
  add(text);
  ASSERT_EQ(queue_data_del(&q, 100), 0);
  ASSERT_EQ(blocks(), 3);
  int n = queue_data_getv(&q, iov, 8);
  ASSERT_EQ(n, 3);
  std::string seen;
  for (int i = 0; i < n; i++) seen.append(static_cast<char *>(iov[i].iov_base), iov[i].iov_len);
  EXPECT_EQ(seen, text.substr(100)); // nothing consumed, order kept
  EXPECT_EQ(q.q_length, 4900);

  // A limit below the block count hands out the head runs only.
  ASSERT_EQ(queue_data_getv(&q, iov, 2), 2);
  EXPECT_EQ(iov[0].iov_len + iov[1].iov_len, 2 * 2024u - 100);
}

// The free list does not cross a reload: the old build empties it and hands
// over the counts; the new build starts with an empty list of its own. Its
// first queue operations may release blocks (a send queue that drains, a
// client that leaves) before any block is taken.
TEST_F(QueueTest, FreeListStaysExactAcrossAReload) {
  Queue sendq{};
  ASSERT_EQ(queue_init(&sendq, 1024, 0), 0);
  std::string data(3 * 2024, 's');
  ASSERT_EQ(queue_data_add(&sendq, data.data(), (int)data.size()), 0);
  add("half a li");

  // Hand-off by the old build, takeover by the new one.
  long inuse, alloc;
  ASSERT_EQ(queue_cleanup(), 0);
  queue_get_stats(&inuse, nullptr, &alloc);
  queue_model_reload();
  queue_set_stats(inuse, alloc);
  auto held = [&] {
    long n = 0;
    for (Queue *x : {&q, &sendq})
      for (QueueBlock *b = x->q_head; b; b = b->qb_next) n += b->qb_capacity;
    return n;
  };
  // Whatever earlier tests of this process left in the counts.
  long base_alloc = alloc - held(), base_inuse = inuse - q.q_length - sendq.q_length;

  struct Step {
    const char *what;
    std::function<void()> run;
  } steps[] = {
      {"send queue drains first", [&] { ASSERT_EQ(queue_data_del(&sendq, 2024 + 100), 0); }},
      {"a block is taken", [&] { add(std::string(3000, 'r')); }},
      {"the rest drains", [&] { ASSERT_EQ(queue_data_del(&sendq, (int)data.size() - 2124), 0); }},
      {"the blocks are taken back", [&] {
         ASSERT_EQ(queue_data_add(&sendq, data.data(), (int)data.size()), 0);
       }},
      {"periodic cleanup", [&] { ASSERT_EQ(queue_cleanup(), 0); }},
      {"client leaves", [&] { queue_delete(&sendq); }},
  };
  for (auto &s : steps) {
    s.run();
    // The books agree with the blocks: in use plus free list is what exists.
    long in2, fl2, alloc2;
    queue_get_stats(&in2, &fl2, &alloc2);
    EXPECT_EQ(alloc2 - fl2 - base_alloc, held()) << s.what;
    EXPECT_EQ(in2 - base_inuse, q.q_length + sendq.q_length) << s.what;
  }
  // A second reload: the hand-off empties the list and the counts add up.
  ASSERT_EQ(queue_cleanup(), 0);
  long fl3, alloc3;
  queue_get_stats(nullptr, &fl3, &alloc3);
  EXPECT_EQ(fl3, 0);
  EXPECT_EQ(alloc3 - base_alloc, held());
}
