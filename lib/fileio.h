// Buffered files on plain descriptors: the log files and the message of the
// day. Line reading turns CR LF and a lone CR into LF.
// Uses support.
#pragma once

#include <cstdint>
#include <sys/stat.h>

enum : uint8_t { FB_EOF = 1, FB_ERROR = 2 };
enum : int { FB_READBUF = 1, FB_WRITEBUF = 2 };

struct Stream {
  int32_t fb_fd;
  char *fb_rbuf;
  int32_t fb_rsize;
  char *fb_rend;  // end of the data in the read buffer
  char *fb_rcur;  // next unread byte
  char *fb_wbuf;
  int32_t fb_wsize; // 0: writes go straight to the descriptor
  int32_t fb_wfill; // bytes waiting in the write buffer
  int32_t fb_pid;   // child of fbopenp, else 0
  uint8_t fb_flags; // FB_EOF, FB_ERROR
};

// Open path with a mode of 'r', 'w' (create, truncate), 'a' (create, append),
// '+' for read-write, 'n' to never block (the descriptor is non-blocking from
// the open on: a FIFO without a reader fails to open for writing instead of
// waiting for one, and a write that would wait fails); created files get mode
// 0600, the descriptor is close-on-exec. Null on bad arguments, failed open or
// no memory.
Stream *fbopen(const char *path, const char *mode);
// Run program (found on PATH) with arguments a and b; the stream reads its
// standard output and standard error. Null on failure.
Stream *fbopenp(const char *program, const char *a, const char *b);
// Replace a buffer (FB_READBUF: at least 1024 bytes, only while it is empty;
// FB_WRITEBUF: 0 makes writes unbuffered; buffered bytes are written out
// first). 0, or -1.
int fbsetbuf(Stream *s, int which, int size);
// Write out what is buffered, close, reap the fbopenp child, free; null ok.
void fbclose(Stream *s);
// Next byte, or -1 at end of file or on error.
int fbgetc(Stream *s);
// Next line with its LF (none on a last line without one) into buf; null at
// end of file, on error, for n < 2, or when n-1 bytes pass without a line
// end (those bytes are consumed).
char *fbgets(char *buf, int n, Stream *s);
// Write out the buffered bytes; the buffer is emptied either way. 0 or -1.
int fbflush(Stream *s);
// Buffer or write n bytes; n, or -1 (a direct write may report fewer).
int fbwrite(Stream *s, const void *data, int n);
// fbwrite of text without its terminator; -1 for null arguments.
int fbputs(const char *text, Stream *s);
// fstat of the descriptor; -1 for null arguments.
int fbstat(struct stat *st, Stream *s);
// The fbopenp child's pid, 0 otherwise (and for null).
int fbpid(Stream *s);
