/*
 * Keeps byte streams in chains of fixed-capacity blocks: data is appended at the tail block and
 * consumed from the head by moving offsets, and a drained block moves to a shared free list
 * instead of being freed. Adding looks there first and makes a new block only when no match is
 * found; queue_cleanup alone gives memory back. The module-wide counters follow each of these
 * moves, so blocks have to travel through the local helpers.
 */
#include "queue.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/mman.h>

#include "support.h"

int ircd_pagesize = 2048;
int queue_fail_after;

namespace {

constexpr int kBuckets = 10;
constexpr int kSearchDepth = 5;
constexpr uint32_t kHeader = sizeof(QueueBlock);

// Released blocks by capacity modulo 10; each bucket is a stack. Every
// library build starts with it empty (static storage is zero-filled) and
// empties it before handing over; no first-use step, since the first queue
// operation of a new build may well be a release.
QueueBlock *freelist[kBuckets];
long _queue_fl_size; // data bytes held on the free list
long queue_inuse;    // bytes queued in all queues
long queue_alloced;  // capacity of every block that exists

// Rounds up so that header and data together fill whole pages. With 2048-byte pages, 1000 gives
// (1000 + 24) % 2048 = 1024 and then 1000 + 2048 - 1024 = 2024, and 2024 + 24 is one page.
int round_blocksize(int size) {
  int page = ircd_pagesize > 0 ? ircd_pagesize : 2048;
  int rem = (size + static_cast<int>(kHeader)) % page;
  return rem ? size + page - rem : size;
}

QueueBlock *block_get(Queue *q) {
  uint32_t cap = static_cast<uint32_t>(q->q_blocksize);
  QueueBlock *b = nullptr;
  QueueBlock **link = &freelist[cap % kBuckets];
  // link holds the address of the pointer to unhook, so the first entry needs no special case. A
  // match deeper than five entries is not found and a new block is made.
  for (int i = 0; *link && i < kSearchDepth; i++, link = &(*link)->qb_next) {
    // Buckets mix sizes, as 2024 and 12264 both land in bucket 4, so the capacity must match
    // exactly.
    if ((*link)->qb_capacity == cap) {
      b = *link;
      *link = b->qb_next;
      _queue_fl_size -= cap;
      break;
    }
  }
  if (!b) {
    if (queue_fail_after > 0 && --queue_fail_after == 0) {
      queue_fail_after = 1; // keep failing until the test resets it
      return nullptr;
    }
    size_t total = cap + kHeader;
    if (q->q_flags & QUEUE_FLAG_MMAP) {
      void *p = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p != MAP_FAILED) {
        b = static_cast<QueueBlock *>(p);
        // Recorded per block, because a failed mapping falls back to the heap and a reused block
        // may be of either kind whatever the queue's flag says.
        b->qb_mapped = 1;
      }
    }
    if (!b) {
      b = static_cast<QueueBlock *>(support_malloc(total));
      if (!b) return nullptr;
      b->qb_mapped = 0;
    }
    b->qb_capacity = cap;
    queue_alloced += cap;
  }
  b->qb_read = b->qb_write = 0;
  b->qb_next = nullptr;
  return b;
}

// queue_inuse is left to the callers, since a block handed back by a failed add never held counted
// bytes.
void block_release(QueueBlock *b) {
  QueueBlock **bucket = &freelist[b->qb_capacity % kBuckets];
  b->qb_next = *bucket;
  *bucket = b;
  _queue_fl_size += b->qb_capacity;
}

void block_free(QueueBlock *b) {
  if (b->qb_mapped)
    munmap(b, b->qb_capacity + kHeader);
  else
    support_free(b);
}

} // namespace

int queue_init(Queue *q, int size, uint32_t flags) {
  if (!q || size <= 0 || size > INT_MAX / 2) return -EINVAL;
  q->q_flags = flags;
  q->q_blocksize = round_blocksize(size);
  q->q_length = 0;
  q->q_head = q->q_tail = nullptr;
  return 0;
}

int queue_data_add(Queue *q, const void *data, int len) {
  if (!q || !data || len < 0 || q->q_blocksize <= 0) return -EINVAL;
  if (len == 0) return 0;
  if (len > INT32_MAX - q->q_length) return -ENOMEM;
  const char *src = static_cast<const char *>(data);

  // Get every block the bytes need before touching the queue, so that a
  // failed add leaves the queue as it was.
  long room = q->q_tail ? q->q_tail->qb_capacity - q->q_tail->qb_write : 0;
  QueueBlock *fresh = nullptr, *fresh_tail = nullptr;
  // With 24 bytes left in the tail and 2024-byte blocks, 3000 bytes take two blocks: room grows
  // from 24 to 2048 to 4072. The copy then writes 24, 2024 and 952.
  while (room < len) {
    QueueBlock *b = block_get(q);
    if (!b) {
      while (fresh) {
        QueueBlock *next = fresh->qb_next;
        block_release(fresh);
        fresh = next;
      }
      return -ENOMEM;
    }
    if (fresh_tail)
      fresh_tail->qb_next = b;
    else
      fresh = b;
    fresh_tail = b;
    room += b->qb_capacity;
  }

  // An empty queue had room 0, so fresh holds at least one block here.
  if (!q->q_tail) {
    q->q_head = q->q_tail = fresh;
    fresh = fresh->qb_next;
  }
  int left = len;
  for (;;) {
    QueueBlock *t = q->q_tail;
    uint32_t n = t->qb_capacity - t->qb_write;
    if (n > static_cast<uint32_t>(left)) n = static_cast<uint32_t>(left);
    memcpy(queue_block_data(t) + t->qb_write, src, n);
    t->qb_write += n;
    src += n;
    left -= static_cast<int>(n);
    if (!left) break;
    ircd_assert("lib/queue", fresh != nullptr);
    t->qb_next = fresh;
    q->q_tail = fresh;
    fresh = fresh->qb_next;
    // Ends the queue at the new tail, which was still linked to the rest of fresh; fresh has to
    // advance first or that rest would be lost.
    q->q_tail->qb_next = nullptr;
  }
  ircd_assert("lib/queue", fresh == nullptr);
  q->q_length += len;
  queue_inuse += len;
  return 0;
}

int queue_data_get(Queue *q, char **data, int *len) {
  if (!q || !data || !len) return -EINVAL;
  QueueBlock *b = q->q_head;
  if (!b || q->q_length == 0) {
    *data = nullptr;
    *len = 0;
    return -ENOENT;
  }
  *data = queue_block_data(b) + b->qb_read;
  *len = static_cast<int>(b->qb_write - b->qb_read);
  return 0;
}

int queue_data_getv(Queue *q, struct iovec *iov, int max) {
  if (!q || !iov || max <= 0) return -EINVAL;
  int n = 0;
  for (QueueBlock *b = q->q_head; b && n < max; b = b->qb_next) {
    if (b->qb_write == b->qb_read) continue;
    iov[n].iov_base = queue_block_data(b) + b->qb_read;
    iov[n].iov_len = b->qb_write - b->qb_read;
    n++;
  }
  return n;
}

int queue_data_del(Queue *q, int n) {
  if (!q || n < 0) return -EINVAL;
  if (!q->q_head) return -EFAULT;
  while (n > 0) {
    QueueBlock *b = q->q_head;
    if (!b) return -ENOSPC;
    int avail = static_cast<int>(b->qb_write - b->qb_read);
    if (n < avail) {
      b->qb_read += static_cast<uint32_t>(n);
      q->q_length -= n;
      queue_inuse -= n;
      return 0;
    }
    n -= avail;
    q->q_length -= avail;
    queue_inuse -= avail;
    q->q_head = b->qb_next;
    if (!q->q_head) q->q_tail = nullptr;
    block_release(b);
  }
  return 0;
}

namespace {

// First CR or LF in [p, end), or null.
const char *find_terminator(const char *p, const char *end) {
  size_t n = static_cast<size_t>(end - p);
  const char *lf = static_cast<const char *>(memchr(p, '\n', n));
  // A CR is looked for only before the LF, so the earlier of the two wins.
  size_t upto = lf ? static_cast<size_t>(lf - p) : n;
  const char *cr = static_cast<const char *>(memchr(p, '\r', upto));
  return cr ? cr : lf;
}

} // namespace

int queue_data_get_nl(Queue *q, char *buf, int size) {
  if (!q || !buf || size <= 0) return -EINVAL;
  for (;;) {
    // Length of the first line: bytes before its terminator.
    long scanned = 0;
    bool found = false;
    for (QueueBlock *b = q->q_head; b && !found; b = b->qb_next) {
      const char *p = queue_block_data(b) + b->qb_read;
      const char *end = queue_block_data(b) + b->qb_write;
      const char *t = find_terminator(p, end);
      if (t) {
        scanned += t - p;
        found = true;
      } else {
        scanned += end - p;
      }
    }
    if (!found) break; // the partial line stays queued
    // With size 512 a line of 510 bytes is returned and one of 511 is dropped.
    if (scanned == 0 || scanned >= size - 1) {
      // Empty line, second half of CR LF, or an overlong line: drop it
      // with its terminator and look again.
      queue_data_del(q, static_cast<int>(scanned + 1));
      continue;
    }
    int stored = 0;
    // The terminator was found, so the chain holds at least scanned bytes and b cannot run out.
    for (QueueBlock *b = q->q_head; stored < scanned; b = b->qb_next) {
      int n = static_cast<int>(b->qb_write - b->qb_read);
      if (n > scanned - stored) n = static_cast<int>(scanned - stored);
      memcpy(buf + stored, queue_block_data(b) + b->qb_read, static_cast<size_t>(n));
      stored += n;
    }
    buf[stored] = '\0';
    // Removes the line and one terminator byte. Of CR LF only the CR goes; the LF left at the head
    // is an empty line to the next call, which drops it.
    queue_data_del(q, stored + 1);
    return stored;
  }
  buf[0] = '\0';
  return 0;
}

// Flags and block size stay, so the queue can be filled again without queue_init.
int queue_delete(Queue *q) {
  if (!q) return -EINVAL;
  QueueBlock *b = q->q_head;
  while (b) {
    QueueBlock *next = b->qb_next;
    queue_inuse -= b->qb_write - b->qb_read;
    block_release(b);
    b = next;
  }
  q->q_length = 0;
  q->q_head = q->q_tail = nullptr;
  return 0;
}

int queue_resize(Queue *q, int size) {
  if (!q || size <= 0 || size > INT_MAX / 2) return -EINVAL;
  // Compared after rounding: with 2048-byte pages, 1000 and 2000 both mean 2024-byte blocks.
  if (round_blocksize(size) == q->q_blocksize) return 0;
  Queue tmp;
  queue_init(&tmp, size, q->q_flags);
  // Copy without consuming: the old queue stays whole until the copy is done.
  for (QueueBlock *b = q->q_head; b; b = b->qb_next) {
    int n = static_cast<int>(b->qb_write - b->qb_read);
    if (n && queue_data_add(&tmp, queue_block_data(b) + b->qb_read, n) < 0) {
      queue_delete(&tmp);
      return -1;
    }
  }
  // The copied bytes were counted in queue_inuse a second time; deleting the old chain takes them
  // off again, so the total ends unchanged.
  queue_delete(q);
  *q = tmp;
  return 0;
}

int queue_cleanup() {
  for (auto &bucket : freelist) {
    while (bucket) {
      QueueBlock *b = bucket;
      bucket = b->qb_next;
      _queue_fl_size -= b->qb_capacity;
      queue_alloced -= b->qb_capacity;
      block_free(b);
    }
  }
  // With every bucket empty the byte count must be back at 0; anything else means a block bypassed
  // the helpers.
  ircd_assert("lib/queue", !_queue_fl_size);
  return 0;
}

int queue_get_stats(long *inuse, long *freelist_bytes, long *allocated) {
  if (inuse) *inuse = queue_inuse;
  if (freelist_bytes) *freelist_bytes = _queue_fl_size;
  if (allocated) *allocated = queue_alloced;
  return 0;
}

int queue_set_stats(long inuse, long allocated) {
  queue_inuse = inuse;
  queue_alloced = allocated;
  return 0;
}

void queue_model_reload() {
  for (auto &b : freelist) b = nullptr;
  _queue_fl_size = queue_inuse = queue_alloced = 0;
}
