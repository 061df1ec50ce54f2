// Configuration file reader: text -> ConfFile chain of ConfNode trees.
#include "conf/reader.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "support.h"

// Reads a configuration file whole and parses it in one pass into a tree of nodes. config_load
// starts an empty include stack and calls load, which reads the text and passes it to parse; there
// Parser::run turns characters into calls that build, nest and link nodes. An include statement
// re-enters load with the same stack, and the resulting files are appended to the chain of
// ConfFile records. Nodes own copies of their words, so the text is freed after parsing. A syntax
// error discards the file being parsed together with whatever it had included.
static bool Conf_to_stderr = false;

void ircdconf_set_stderr(bool on) { Conf_to_stderr = on; }
bool ircdconf_get_stderr() { return Conf_to_stderr; }

void ircdconf_report(int level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  if (Conf_to_stderr) {
    char buf[1024];
    va_list cp;
    // vsnprintf uses up the argument list it is given, so it works on a copy and leaves ap fresh
    // for vsyslog.
    va_copy(cp, ap);
    vsnprintf(buf, sizeof buf, fmt, cp);
    va_end(cp);
    size_t n = strlen(buf);
    // Callers differ in whether they end the message with a newline, so one is added only where it
    // is lacking.
    fprintf(stderr, "%s%s", buf, n && buf[n - 1] == '\n' ? "" : "\n");
  }
  vsyslog(level, fmt, ap);
  va_end(ap);
}

namespace {

// Files being read right now, outermost first: an include of one of them
// would never end.
struct IncludeStack {
  // Device and inode identify a file whatever path names it. The main file takes the first slot,
  // and include() refuses once depth reaches CONF_MAX_INCLUDE_DEPTH, so load() stays within the
  // arrays.
  dev_t dev[CONF_MAX_INCLUDE_DEPTH + 1];
  ino_t ino[CONF_MAX_INCLUDE_DEPTH + 1];
  int depth;
};

// Frees n, its children and its later siblings without recursing: the
// children of each node are spliced in before its next sibling, so the
// whole tree becomes one list. Each node is walked over once as a child.
void node_free(ConfNode *n) {
  while (n) {
    if (ConfNode *c = n->cn_children) {
      ConfNode *last = c;
      while (last->cn_next) last = last->cn_next;
      // For A with children B and C and sibling D, C is linked to D and A to B, giving A, B, C, D.
      // Since siblings are freed too, a caller that wants one subtree freed must clear cn_next
      // first.
      last->cn_next = n->cn_next;
      n->cn_next = c;
    }
    ConfNode *next = n->cn_next;
    support_free(n->cn_name);
    support_free(n->cn_value);
    support_free(n);
    n = next;
  }
}

} // namespace

// Base 0 lets the prefix decide: "10" is 10, "0x10" is 16 and "010" is 8. "10k" gives 0 because of
// the trailing text, so callers cannot tell a bad number from a real zero.
int64_t conf_number64(const char *value) {
  if (!value) return 0;
  char *end = nullptr;
  errno = 0;
  long long v = strtoll(value, &end, 0);
  if (!end || end == value || *end) return 0;
  return v;
}

namespace {

// Integer value of text in the base its form gives, 0 unless the whole text
// is a number; clamped to 32 bits.
int32_t conf_number(const char *text) {
  int64_t v = conf_number64(text);
  // Clamping keeps the sign and avoids wraparound: 4294967296 becomes INT32_MAX rather than 0.
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// Declared early because load, parse and Parser::include call one another in a circle.
ConfFile *load(const char *path, ConfReport report, IncludeStack *stack);

// parse() fills the first six fields by position, so their order matters. The rest is the state of
// the walk; run() stops as soon as failed is set.
struct Parser {
  const char *path;
  ConfReport report;
  IncludeStack *stack;
  char *text;
  ConfFile *file;      // this file's record, first of the chain
  ConfFile *last;      // last file of the chain
  unsigned line = 1;
  // Named node still waiting for its semicolon; it is not linked into the tree yet, so the parser
  // owns it.
  ConfNode *pending = nullptr;
  // Innermost open section. It too stays unlinked until its closing semicolon; outer ones are
  // reached through cn_parent.
  ConfNode *section = nullptr;
  // The link where the next finished node is stored, which keeps nodes in file order.
  ConfNode **append = nullptr;
  int depth = 0; // sections open around the current position
  bool failed = false;

  void fail_oom() {
    report(CONF_ERROR, "Out of memory trying to load \"%s\"\n", path);
    failed = true;
  }

  // Remember that the character at offset was taken out of the copy.
  bool note_cut(int32_t offset) {
    if (file->cf_ncuts == file->cf_cutsize) {
      int32_t size = file->cf_cutsize ? file->cf_cutsize * 2 : 16;
      auto *grown = static_cast<int32_t *>(
          support_realloc(file->cf_cuts, sizeof(int32_t) * static_cast<size_t>(size)));
      if (!grown) {
        fail_oom();
        return false;
      }
      // Stored only after the realloc succeeded, so on failure the old array is still there for
      // config_free.
      file->cf_cuts = grown;
      file->cf_cutsize = size;
    }
    // Parsing moves forward only, so the offsets are in ascending order, which the binary search
    // in config_file_offset relies on.
    file->cf_cuts[file->cf_ncuts++] = offset;
    return true;
  }

  // Append place at the end of the current level.
  void reset_append() {
    ConfNode **p = section ? &section->cn_children : &file->cf_nodes;
    while (*p) p = &(*p)->cn_next;
    append = p;
  }

  // The first word of a statement becomes the name and the second the value; further words are
  // reported and dropped.
  void token(const char *start, size_t len, int offset) {
    if (!pending) {
      ConfNode *n = support_new<ConfNode>();
      char *name = static_cast<char *>(support_malloc(len + 1));
      if (!n || !name) {
        support_free(n);
        support_free(name);
        fail_oom();
        return;
      }
      memcpy(name, start, len);
      n->cn_name = name;
      n->cn_line = line;
      // close_brace follows this link to get back to the enclosing section.
      n->cn_parent = section;
      n->cn_file = file;
      n->cn_name_offset = offset;
      pending = n;
    } else if (!pending->cn_value) {
      char *value = static_cast<char *>(support_malloc(len + 1));
      if (!value) {
        fail_oom();
        return;
      }
      memcpy(value, start, len);
      pending->cn_value = value;
      pending->cn_number = conf_number(value);
    } else {
      report(CONF_NOTICE, "%s:%i: Ignoring extra data\n", path, (int)line);
    }
  }

  // Loads the named file and appends it to the chain. Its nodes hang from its own ConfFile even
  // when the include stands inside a section.
  void include() {
    const char *value = pending->cn_value;
    if (!value) {
      report(CONF_NOTICE, "%s:%i Ignoring \"include\": No filename given\n", path,
             (int)line);
      return;
    }
    char name[256];
    support_strncpy(name, value, sizeof name);
    struct stat st;
    if (stat(name, &st) == 0) {
      // Compares only with files still being read, so including one file twice in a row is allowed
      // while a cycle is not.
      for (int i = 0; i < stack->depth; i++) {
        if (stack->dev[i] == st.st_dev && stack->ino[i] == st.st_ino) {
          report(CONF_NOTICE, "%s:%i Ignoring \"include\": \"%s\" includes itself\n",
                 path, (int)line, name);
          return;
        }
      }
    }
    if (stack->depth >= CONF_MAX_INCLUDE_DEPTH) {
      report(CONF_NOTICE,
             "%s:%i Ignoring \"include\": \"%s\" is nested too deeply\n", path,
             (int)line, name);
      return;
    }
    ConfFile *sub = load(name, report, stack);
    // A file that could not be loaded does not fail the one that includes it; parsing goes on
    // after the statement.
    if (!sub) return;
    // The new part may itself hold several files, so last moves to its end. If A includes B, which
    // includes C, and then D, the chain is A, B, C, D.
    last->cf_next = sub;
    while (last->cf_next) last = last->cf_next;
  }

  void semicolon(int offset) {
    if (!pending) {
      report(CONF_NOTICE, "%s:%i Ignoring extra semicolon\n", path, (int)line);
      return;
    }
    if (strcmp(pending->cn_name, "include") == 0) {
      include();
      pending->cn_next = nullptr;
      node_free(pending);
      pending = nullptr;
      return;
    }
    // For a section this replaces the offset of the closing brace with that of the semicolon.
    pending->cn_end_offset = offset;
    *append = pending;
    append = &pending->cn_next;
    pending = nullptr;
  }

  void open_brace() {
    if (!pending) {
      report(CONF_NOTICE, "%s:%i: No name for section start\n", path, (int)line);
      return;
    }
    // Children at this point mean that the node's section was already opened and closed.
    if (pending->cn_children) {
      report(CONF_NOTICE, "%s:%i: Ignoring extra section start\n", path, (int)line);
      return;
    }
    if (depth >= CONF_MAX_NESTING) {
      report(CONF_ERROR, "%s:%i: Sections nested more than %i deep\n", path, (int)line,
             CONF_MAX_NESTING);
      failed = true;
      return;
    }
    depth++;
    pending->cn_section_line = line;
    // The section is remembered but not linked; semicolon() does that after the closing brace.
    section = pending;
    pending = nullptr;
    append = &section->cn_children;
  }

  void close_brace(int offset) {
    if (pending) {
      report(CONF_ERROR, "%s:%i: Missing semicolon before close brace\n", path,
             (int)line);
      failed = true;
      return;
    }
    if (!section) {
      report(CONF_NOTICE, "%s:%i: Ignoring extra close brace\n", path, (int)line);
      return;
    }
    depth--;
    // The closed section becomes pending again. In "a { b 1; };" the brace makes a pending and the
    // last semicolon links it at the top level.
    pending = section;
    pending->cn_end_offset = offset;
    // Step outward first: reset_append looks at section to find the list to continue.
    section = section->cn_parent;
    reset_append();
  }

  // Unexpected end inside a word.
  void eof_in_word() {
    if (pending)
      report(CONF_ERROR, "%s: Unexpected EOF for variable starting at %i\n", path,
             (int)pending->cn_line);
    else if (section)
      report(CONF_ERROR, "%s: Unexpected EOF for section starting at %i\n", path,
             (int)section->cn_section_line);
    else
      report(CONF_ERROR, "%s: Unexpected EOF.\n", path);
    failed = true;
  }

  void run() {
    char *p = text;
    append = &file->cf_nodes;
    while (!failed && *p) {
      char c = *p;
      // A hash starts a comment only as the first character of a line; elsewhere it is ordinary
      // text.
      if (c == '#' && (p == text || p[-1] == '\n')) {
        while (*p && *p != '\n') p++;
        // The newline is left in place so that the main loop counts it.
        continue;
      }
      switch (c) {
      case ' ':
      case '\t':
      case '\r':
        p++;
        continue;
      case '\n':
        line++;
        p++;
        continue;
      case '"': {
        char *start = ++p;
        for (;;) {
          if (!*p || *p == '\n') {
            report(CONF_ERROR, "%s:%i: Unterminated quote found\n", path, (int)line);
            failed = true;
            break;
          }
          // \" is a quote and \\ a backslash inside the string.
          if (*p == '\\' && (p[1] == '"' || p[1] == '\\')) {
            // The offset is recorded before the text shifts. On failure this break leaves the
            // quote loop with failed set.
            if (!note_cut(static_cast<int32_t>(p - text))) break;
            memmove(p, p + 1, strlen(p + 1) + 1);
            // Steps over the character that was kept, so an escaped quote is not taken for the
            // closing one. The text a\"b becomes a"b.
            p++;
            continue;
          }
          if (*p == '"') break;
          p++;
        }
        if (failed) continue;
        token(start, p - start, static_cast<int>(start - text));
        p++;
        continue;
      }
      case '/':
        if (p[1] == '/') {
          while (*p && *p != '\n') p++;
          continue;
        }
        if (p[1] == '*') {
          // Kept for the error message, since line moves on while the comment is scanned.
          unsigned begun = line;
          p += 2;
          while (*p && !(p[0] == '*' && p[1] == '/')) {
            if (*p == '\n') line++;
            p++;
          }
          if (!*p) {
            report(CONF_ERROR, "%s:%i Comment on this line does not end\n", path,
                   (int)begun);
            failed = true;
            continue;
          }
          p += 2;
          continue;
        }
        p++;
        continue;
      case '*':
        if (p[1] == '/') {
          report(CONF_NOTICE, "%s:%i Ignoring extra end comment\n", path, (int)line);
          p += 2;
          continue;
        }
        // Any other asterisk begins a word, so a value such as * can be written without quotes.
        break;
      case ';':
        semicolon(static_cast<int>(p - text));
        p++;
        continue;
      case '{':
        open_brace();
        p++;
        continue;
      case '}':
        close_brace(static_cast<int>(p - text));
        p++;
        continue;
      default:
        break;
      }
      // A word.
      char *start = p;
      while (*p && *p != ' ' && *p != '\t' && *p != '\n' && *p != ';') p++;
      // A word running into the end of the text is an error even if complete, because a semicolon
      // must still follow.
      if (!*p) {
        eof_in_word();
        break;
      }
      // p stays on the delimiter, so the next round counts a newline or handles a semicolon.
      // Braces do not end a word and need white space before them.
      token(start, p - start, static_cast<int>(start - text));
    }
    if (failed) return;
    // Also catches a section whose brace was closed but whose semicolon never came, as it is
    // pending then.
    if (pending) {
      report(CONF_ERROR, "%s: Unexpected EOF for variable starting on line %i\n", path,
             (int)pending->cn_line);
      failed = true;
    } else if (section) {
      report(CONF_ERROR, "%s: Unexpected EOF for section starting on line %i\n", path,
             (int)section->cn_section_line);
      failed = true;
    }
  }

  // After a failure: free what is not linked into the chain yet.
  void drop_open() {
    if (pending) {
      pending->cn_next = nullptr;
      node_free(pending);
      pending = nullptr;
    }
    // Open sections are not yet in their parents' lists, so they are freed one by one going
    // outward. The parent is fetched before its child is freed.
    while (section) {
      ConfNode *up = section->cn_parent;
      section->cn_next = nullptr;
      node_free(section);
      section = up;
    }
  }
};

ConfFile *parse(const char *path, char *text, ConfReport report, IncludeStack *stack) {
  ConfFile *file = support_new<ConfFile>();
  if (file) file->cf_path = support_strdup(path);
  if (!file || !file->cf_path) {
    support_free(file);
    report(CONF_ERROR, "Out of memory trying to load \"%s\"\n", path);
    return nullptr;
  }
  // The file is both first and last of its chain until an include extends it.
  Parser ps{path, report, stack, text, file, file};
  ps.run();
  if (ps.failed) {
    ps.drop_open();
    // Frees the linked nodes and any included files already appended; drop_open has dealt with the
    // unlinked ones.
    config_free(file);
    return nullptr;
  }
  return file;
}

ConfFile *load(const char *path, ConfReport report, IncludeStack *stack) {
  // Non-blocking so that a FIFO named in the configuration cannot hang us.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    report(CONF_ERROR, "Couldn't open \"%s\": %s\n", path, strerror(e));
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) < 0) {
    int e = errno;
    report(CONF_ERROR, "Couldn't fstat \"%s\": %s\n", path, strerror(e));
    close(fd);
    return nullptr;
  }
  // An empty file yields null without a report, so ircdconf_read treats it like one that could not
  // be loaded.
  if (st.st_size == 0) {
    close(fd);
    return nullptr;
  }
  // Offsets into the text are 32-bit.
  char *text = st.st_size < INT32_MAX
                   ? static_cast<char *>(support_malloc(st.st_size + 1))
                   : nullptr;
  // Also taken for files of INT32_MAX bytes or more, for which no allocation is tried.
  if (!text) {
    report(CONF_ERROR, "Out of memory trying to load \"%s\"\n", path);
    close(fd);
    return nullptr;
  }
  ssize_t got = read(fd, text, st.st_size);
  // A short read counts as failure, for instance when the file shrank after fstat; errno has no
  // meaning then, so EFAULT is reported.
  if (got != st.st_size) {
    int e = got < 0 ? errno : EFAULT;
    report(CONF_ERROR, "Error reading \"%s\": %i\n", path, e);
    support_free(text);
    close(fd);
    return nullptr;
  }
  // The parser has no length to go by and stops at this terminator.
  text[st.st_size] = '\0';
  close(fd);
  // Identity comes from the open descriptor, so it describes the file actually read, even if the
  // path has since changed.
  stack->dev[stack->depth] = st.st_dev;
  stack->ino[stack->depth] = st.st_ino;
  stack->depth++;
  ConfFile *chain = parse(path, text, report, stack);
  // Popped whether or not parsing succeeded, so the file can be included again later.
  stack->depth--;
  support_free(text);
  return chain;
}

} // namespace

ConfFile *config_load(const char *path, ConfReport report) {
  if (!report) report = ircdconf_report;
  if (!path) return nullptr;
  // The arrays need no clearing because only entries below depth are read.
  IncludeStack stack;
  stack.depth = 0;
  return load(path, report, &stack);
}

// Pass the first record of a chain: the main file and its includes are freed together, and node
// pointers into them become invalid.
void config_free(ConfFile *chain) {
  while (chain) {
    ConfFile *next = chain->cf_next;
    node_free(chain->cf_nodes);
    support_free(chain->cf_cuts);
    support_free(chain->cf_path);
    support_free(chain);
    chain = next;
  }
}

int32_t config_file_offset(const ConfFile *file, int32_t offset) {
  if (!file) return offset;
  // Cut k sat at copy offset cuts[k]: every later character moved one
  // place to the left, so a copy offset at or after it lies one further on.
  int32_t lo = 0, hi = file->cf_ncuts;
  while (lo < hi) {
    int32_t mid = lo + (hi - lo) / 2;
    if (file->cf_cuts[mid] <= offset)
      lo = mid + 1;
    else
      hi = mid;
  }
  // lo is the number of cuts at or before offset. With cuts at 2 and 5, copy offset 1 stays 1, 4
  // becomes 5 and 5 becomes 7.
  return offset + lo;
}

// Searches first and its later siblings without descending into children. Case matters here,
// unlike in the section lookup of find_handler.
ConfNode *config_find(ConfNode *first, const char *name) {
  for (ConfNode *n = first; n; n = n->cn_next)
    if (name && strcmp(n->cn_name, name) == 0) return n;
  return nullptr;
}
