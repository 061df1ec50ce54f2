// Byte queues under random operation sequences, each queue checked against
// a plain string after every step, and the counts against the blocks that
// exist: adds (some failing for want of blocks), consuming, lines, gathered
// runs, resizing, deleting, the free-list cleanup, and reloads modelled as
// the hand-off and takeover do them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/uio.h>

#include "queue.h"

namespace {

constexpr int NQ = 3;
Queue Q[NQ];
std::string Model[NQ];

struct Reader {
  const uint8_t *p, *end;
  uint8_t byte() { return p < end ? *p++ : 0; }
  int num(int max) { return (byte() << 8 | byte()) % max; }
};

[[noreturn]] void fail(const char *what, int q) {
  fprintf(stderr, "queue %d: %s (model %zu bytes, queue %d)\n", q, what, Model[q].size(),
          Q[q].q_length);
  abort();
}

std::string contents(Queue *q, int which) {
  std::string s;
  for (QueueBlock *b = q->q_head; b; b = b->qb_next) {
    if (b->qb_read > b->qb_write || b->qb_write > b->qb_capacity) fail("block offsets", which);
    if (b->qb_capacity != static_cast<uint32_t>(q->q_blocksize)) fail("block size", which);
    if (!b->qb_next && b != q->q_tail) fail("tail", which);
    s.append(queue_block_data(b) + b->qb_read, b->qb_write - b->qb_read);
  }
  if (!q->q_head && q->q_tail) fail("tail without head", which);
  return s;
}

void check() {
  long held = 0, length = 0;
  for (int i = 0; i < NQ; i++) {
    if (contents(&Q[i], i) != Model[i]) fail("contents differ", i);
    if (Q[i].q_length != static_cast<int>(Model[i].size())) fail("length", i);
    for (QueueBlock *b = Q[i].q_head; b; b = b->qb_next) held += b->qb_capacity;
    length += Q[i].q_length;
  }
  long inuse, freelist, allocated;
  queue_get_stats(&inuse, &freelist, &allocated);
  if (inuse != length) fail("bytes in use", -1);
  if (allocated - freelist != held || freelist < 0) fail("free list and allocation counts", -1);
}

// The line reader as documented: first CR or LF ends a line; empty and
// overlong lines are dropped with their terminator.
int model_line(std::string &m, int size, std::string *line) {
  for (;;) {
    size_t t = m.find_first_of("\r\n");
    if (t == std::string::npos) return 0;
    if (t == 0 || static_cast<long>(t) >= size - 1) {
      m.erase(0, t + 1);
      continue;
    }
    *line = m.substr(0, t);
    m.erase(0, t + 1);
    return static_cast<int>(t);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ircd_pagesize = 2048;
  Reader in{data, data + size};
  for (int i = 0; i < NQ; i++) {
    queue_init(&Q[i], 1 + in.num(6000), in.byte() & 1 ? QUEUE_FLAG_MMAP : 0);
    Model[i].clear();
  }
  static char pattern[70000];
  static unsigned counter;
  for (int steps = 0; in.p < in.end && steps < 200; steps++) {
    int q = in.byte() % NQ;
    switch (in.byte() % 10) {
    case 0:
    case 1: { // add
      int len = in.num(9000);
      for (int k = 0; k < len; k++) pattern[k] = static_cast<char>('a' + (counter++ % 23));
      if (in.byte() % 8 == 0) { // a few line ends
        for (int k = 0; k < len; k += 1 + in.byte()) pattern[k] = in.byte() & 1 ? '\n' : '\r';
      }
      int fail_after = in.byte() % 16 == 0 ? 1 + in.byte() % 3 : 0;
      queue_fail_after = fail_after;
      int r = queue_data_add(&Q[q], pattern, len);
      queue_fail_after = 0;
      if (r == 0)
        Model[q].append(pattern, static_cast<size_t>(len));
      else if (r != -12 || !fail_after)
        fail("add failed", q);
      break;
    }
    case 2: { // consume
      int n = in.num(12000);
      int r = queue_data_del(&Q[q], n);
      if (Model[q].empty() && !Q[q].q_head) {
        if (r != -14 && !(n == 0 && r == 0)) fail("del on an empty queue", q);
        break;
      }
      if (static_cast<size_t>(n) > Model[q].size()) {
        if (r != -28) fail("del past the end", q);
        Model[q].clear();
      } else {
        if (r != 0) fail("del", q);
        Model[q].erase(0, static_cast<size_t>(n));
      }
      break;
    }
    case 3: { // a line
      int bufsize = 1 + in.num(1100);
      std::string buf(static_cast<size_t>(bufsize), 'Z'), want;
      int n = queue_data_get_nl(&Q[q], buf.data(), bufsize);
      int m = model_line(Model[q], bufsize, &want);
      if (n != m || std::string(buf.c_str()) != want)
        fail("line reader", q);
      break;
    }
    case 4: { // the first run and the gathered runs
      char *p;
      int len;
      int r = queue_data_get(&Q[q], &p, &len);
      if (Model[q].empty() ? r != -2 : (r != 0 || len <= 0 ||
                                        Model[q].compare(0, len, p, len) != 0))
        fail("first run", q);
      iovec iov[4];
      int nv = queue_data_getv(&Q[q], iov, 1 + in.byte() % 4);
      std::string seen;
      for (int k = 0; k < nv; k++) seen.append(static_cast<char *>(iov[k].iov_base), iov[k].iov_len);
      if (Model[q].compare(0, seen.size(), seen) != 0) fail("gathered runs", q);
      break;
    }
    case 5: { // resize
      int fail_after = in.byte() % 8 == 0 ? 1 : 0;
      queue_fail_after = fail_after;
      int r = queue_resize(&Q[q], 1 + in.num(40000));
      queue_fail_after = 0;
      if (r != 0 && !(r == -1 && fail_after)) fail("resize", q);
      break;
    }
    case 6: // delete
      queue_delete(&Q[q]);
      Model[q].clear();
      break;
    case 7: // periodic cleanup, QUEUE FLUSH
      queue_cleanup();
      break;
    case 8: { // a reload: hand-off by this build, takeover by a fresh one
      long inuse, allocated;
      queue_cleanup();
      queue_get_stats(&inuse, nullptr, &allocated);
      queue_model_reload();
      queue_set_stats(inuse, allocated);
      break;
    }
    default: // the page size never changes while queues exist
      break;
    }
    check();
  }
  for (int i = 0; i < NQ; i++) queue_delete(&Q[i]);
  queue_cleanup();
  long inuse, freelist, allocated;
  queue_get_stats(&inuse, &freelist, &allocated);
  if (inuse || freelist || allocated) fail("blocks left after every queue went", -1);
  return 0;
}
