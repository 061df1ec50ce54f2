// Byte queues made of page-sized blocks: receive queues, send queues and the
// ident reply buffer. Released blocks go to a process-wide free list.
// Uses support.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/uio.h>

// Block header; the data area follows it directly (header + sizeof header).
struct QueueBlock {
  uint32_t qb_mapped;   // 1 when the block is an anonymous mapping
  uint32_t qb_read;     // offset of the first unread byte
  uint32_t qb_write;    // offset one past the last written byte
  uint32_t qb_capacity; // size of the data area
  QueueBlock *qb_next;  // next block in the queue or in a free-list bucket
};
static_assert(sizeof(QueueBlock) == 24, "queue block header must stay 24 bytes");

inline char *queue_block_data(QueueBlock *b) { return reinterpret_cast<char *>(b + 1); }

enum : uint32_t { QUEUE_FLAG_MMAP = 1 };

struct Queue {
  uint32_t q_flags;     // bit 0: new blocks from anonymous mappings
  int32_t q_blocksize;  // data bytes per block
  int32_t q_length;     // bytes queued
  QueueBlock *q_head;   // oldest block
  QueueBlock *q_tail;   // newest block
};

extern int ircd_pagesize;
// Testing aid, never set by the server: when n > 0, the n-th new block from
// now on and every later one cannot be made (free-list reuse still works).
extern int queue_fail_after;

// Set up an empty queue whose blocks fill whole pages; -22 for a null queue
// or size <= 0.
int queue_init(Queue *q, int size, uint32_t flags);
// Append bytes; 0, -22 (null args), -12 (no block: nothing was added).
int queue_data_add(Queue *q, const void *data, int len);
// First contiguous unread run, nothing consumed; 0 or -2 when empty.
int queue_data_get(Queue *q, char **data, int *len);
// Up to max unread runs from the head on, nothing consumed, for one
// gathered write; the number of runs filled (0 when empty), -22 for null
// args or max <= 0.
int queue_data_getv(Queue *q, struct iovec *iov, int max);
// Consume n bytes; 0, -22, -14 (no block), -28 (ran out; all consumed).
int queue_data_del(Queue *q, int n);
// Next complete line without terminator into buf; its length, or 0 when no
// complete line is queued (buf then empty; the partial line stays queued).
// Empty lines and lines of size-1 or more bytes are dropped whole; -22 for
// null args or size <= 0.
int queue_data_get_nl(Queue *q, char *buf, int size);
// Release all blocks to the free list; 0 or -22.
int queue_delete(Queue *q);
// Move the contents into blocks of a new size; 0 (also when the size is
// already right), -1 with q untouched when blocks run out, -22 bad args.
int queue_resize(Queue *q, int size);
// Free every block on the free list (periodically and before a reload
// hand-off, since the free list does not cross); 0.
int queue_cleanup();
// Statistics (each out optional); 0.
int queue_get_stats(long *inuse, long *freelist, long *allocated);
// Restore the counts after a reload; 0.
int queue_set_stats(long inuse, long allocated);
// Testing aid, never called by the server: put this module's own state back
// to what a freshly loaded library build starts with (empty free list, zero
// counts), as the new build after a reload sees it before queue_set_stats.
// Queues and their blocks are left alone, as a reload leaves them.
void queue_model_reload();
