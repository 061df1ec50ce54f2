// Deny sections in the configuration files: appending a ban, selecting
// bans for an UNKLINE, cutting sections out of the files.
#include "conf/denyfile.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "conf/reader.h"
#include "match.h"
#include "support.h"

// Writes bans into configuration files as deny sections and takes them out again. Appending checks
// the masks, escapes the free text and builds the whole section in memory before it opens the
// file. Removal walks the nodes the reader loaded, tests their masks against the UNKLINE, and uses
// their recorded offsets to copy the text around the selected sections into a replacement file.
// Neither path updates the loaded nodes, so their offsets keep describing the text as it was read.
bool denyfile_mask_ok(const char *mask) {
  if (!mask || !*mask) return false;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(mask); *p; p++)
    if (*p <= ' ' || *p == 0x7f || *p == '"' || *p == '\\' || *p == '{' || *p == '}' ||
        *p == ';')
      return false;
  return true;
}

// Room is checked per source character, counting two for an escaped one, so the cut falls between
// whole units. With size 4, a"b becomes a\" and the b is dropped; with size 3 only the a remains,
// because the pair would need the place of the terminator. Null text gives an empty string, and a
// size of zero or less leaves dst untouched.
char *denyfile_escape(char *dst, int size, const char *text) {
  if (!dst || size <= 0) return dst;
  int n = 0;
  for (const char *p = text ? text : ""; *p; p++) {
    bool esc = *p == '"' || *p == '\\';
    if (n + (esc ? 2 : 1) > size - 1) break;
    if (esc) dst[n++] = '\\';
    dst[n++] = *p;
  }
  dst[n] = '\0';
  return dst;
}

namespace {

// Write all of buf to fd; false on failure or a short write.
bool write_all(int fd, const char *buf, size_t len) {
  // One write may take only part of the buffer, so the loop advances by what was accepted. An
  // interrupted call is repeated; a result of zero counts as failure, which keeps the loop from
  // spinning.
  while (len > 0) {
    ssize_t w = write(fd, buf, len);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    buf += w;
    len -= static_cast<size_t>(w);
  }
  return true;
}

// Texts of a section built into one buffer: comment and reason escaped.
constexpr int ENTRY_SIZE = 2048;

} // namespace

int denyfile_append(const char *path, const char *comment, const char *user, const char *host,
                    const char *addrtext, int64_t expire, const char *reason) {
  const char *where = addrtext ? addrtext : host;
  if (!denyfile_mask_ok(user) || !denyfile_mask_ok(where)) return DENYFILE_WRITE;
  // The reason buffer fits DENY_REASON_MAX characters even if each needs an escape: 2 * 200 plus
  // the terminator is 401 of 402 bytes. Longer texts are shortened by the escaping, not refused.
  char ecomment[600], ereason[2 * DENY_REASON_MAX + 2];
  denyfile_escape(ecomment, sizeof ecomment, comment);
  denyfile_escape(ereason, sizeof ereason, reason);
  char entry[ENTRY_SIZE];
  int n = snprintf(entry, sizeof entry, "deny { \n\tcomment \"%s\";\n\n\tusername \"%s\";\n",
                   ecomment, user);
  // snprintf returns the length it wanted to write, so n can pass ENTRY_SIZE. Each further piece
  // is added only while n is inside the buffer; otherwise entry + n would point past it and the
  // remaining size would wrap around.
  if (n > 0 && n < ENTRY_SIZE)
    n += snprintf(entry + n, sizeof entry - static_cast<size_t>(n), "\t%s \"%s\";\n",
                  addrtext ? "ipaddr" : "hostname", where);
  if (n > 0 && n < ENTRY_SIZE && expire > 0)
    n += snprintf(entry + n, sizeof entry - static_cast<size_t>(n), "\texpire %lld;\n",
                  static_cast<long long>(expire));
  if (n > 0 && n < ENTRY_SIZE)
    n += snprintf(entry + n, sizeof entry - static_cast<size_t>(n), "\treason \"%s\";\n};\n\n",
                  ereason);
  // A section that did not fit is refused before the file is opened, so no truncated block reaches
  // it.
  if (n <= 0 || n >= ENTRY_SIZE) return DENYFILE_WRITE;
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0660);
  if (fd < 0) return DENYFILE_OPEN;
  bool ok = write_all(fd, entry, static_cast<size_t>(n));
  // Some file systems report a write error only at close, so its result counts too.
  if (close(fd) < 0) ok = false;
  return ok ? 0 : DENYFILE_WRITE;
}

namespace {

// match returns 0 when the mask fits. Trying both directions lets ban *.example.net be found by
// a.example.net, and ban a.example.net be found by *.example.net.
bool overlap(const char *a, const char *b) { return !match(a, b) || !match(b, a); }

} // namespace

bool unkline_is_exact(const char *ban_user, const char *ban_host, const char *ban_addr,
                      const char *user, const char *host) {
  // A ban without a user mask equals only a request whose user is literally "*". The address is
  // compared as text, so another spelling of the same address is not exact.
  if (mycmp(ban_user ? ban_user : "*", user) != 0) return false;
  return (ban_host && mycmp(ban_host, host) == 0) || (ban_addr && mycmp(ban_addr, host) == 0);
}

bool unkline_selects(bool exact, const char *ban_user, const char *ban_host,
                     const char *ban_addr, const char *user, const char *host) {
  if (!user || !host) return false;
  if (exact) return unkline_is_exact(ban_user, ban_host, ban_addr, user, host);
  if (!overlap(ban_user ? ban_user : "*", user)) return false;
  return (ban_addr && overlap(ban_addr, host)) || (ban_host && overlap(ban_host, host));
}

namespace {

// The masks of a top-level deny section; false for anything else.
struct SectionMasks {
  const char *user = nullptr, *host = nullptr, *addr = nullptr;
};

bool deny_masks(const ConfNode *n, SectionMasks *out) {
  // The masks point into the node's own values and live only as long as the loaded chain. The
  // first value of each key counts, and a deny section with neither hostname nor ipaddr is not
  // treated as a ban.
  if (strcasecmp(n->cn_name, "deny") != 0 || !config_has_body(n)) return false;
  *out = {};
  for (const ConfNode *k = n->cn_children; k; k = k->cn_next) {
    if (!k->cn_value) continue;
    if (!out->user && strcasecmp(k->cn_name, "username") == 0) out->user = k->cn_value;
    if (!out->host && strcasecmp(k->cn_name, "hostname") == 0) out->host = k->cn_value;
    if (!out->addr && strcasecmp(k->cn_name, "ipaddr") == 0) out->addr = k->cn_value;
  }
  return out->host || out->addr;
}

// The whole file, NUL-terminated; null when it cannot be read.
char *read_whole(const char *path, size_t *len, mode_t *mode) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  // Only regular files are read, because the size from fstat decides how much to allocate and
  // expect. O_NONBLOCK above keeps the open from hanging on a FIFO before this test is reached.
  if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode) || st.st_size >= INT32_MAX) {
    close(fd);
    return nullptr;
  }
  size_t size = static_cast<size_t>(st.st_size);
  char *text = static_cast<char *>(support_malloc(size + 1));
  size_t got = 0;
  while (text && got < size) {
    ssize_t r = read(fd, text + got, size - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  close(fd);
  // Fewer bytes than fstat promised means the file changed or a read failed. Rewriting from such a
  // partial text would lose its tail, so the file is given up.
  if (!text || got != size) {
    support_free(text);
    return nullptr;
  }
  *len = size;
  *mode = st.st_mode & 07777;
  return text;
}

// Write text as a new copy beside path and rename it over path.
bool replace_file(const char *path, const char *text, size_t len, mode_t mode) {
  char real[PATH_MAX];
  // Symbolic links are resolved first, since rename would otherwise replace the link itself and
  // leave the real file unchanged.
  const char *target = realpath(path, real) ? real : path;
  size_t tl = strlen(target);
  char *tmp = static_cast<char *>(support_malloc(tl + 8));
  if (!tmp) return false;
  memcpy(tmp, target, tl);
  memcpy(tmp + tl, ".XXXXXX", 8);
  int fd = mkostemp(tmp, O_CLOEXEC);
  if (fd < 0) {
    support_free(tmp);
    return false;
  }
  // mkostemp creates the file with mode 0600, so the old mode is set explicitly. The data is
  // synced before the rename, so that a crash does not leave the new name on unwritten contents.
  // Being in the same directory keeps the rename within one file system.
  bool ok = fchmod(fd, mode) == 0 && write_all(fd, text, len) && fsync(fd) == 0;
  if (close(fd) < 0) ok = false;
  if (ok && rename(tmp, target) < 0) ok = false;
  if (!ok) unlink(tmp);
  support_free(tmp);
  return ok;
}

// Cut the selected sections out of one file; the number cut.
int remove_from_file(ConfFile *file, bool exact, const char *user, const char *host) {
  size_t len = 0;
  mode_t mode = 0;
  char *text = read_whole(file->cf_path, &len, &mode);
  if (!text) return 0;
  // Cutting only shortens the text, so a buffer of the original length is enough.
  char *out = static_cast<char *>(support_malloc(len + 1));
  if (!out) {
    support_free(text);
    return 0;
  }
  size_t kept = 0, from = 0;
  int cut = 0;
  for (const ConfNode *n = file->cf_nodes; n; n = n->cn_next) {
    SectionMasks m;
    if (!deny_masks(n, &m) || !unkline_selects(exact, m.user, m.host, m.addr, user, host))
      continue;
    // From here start is the first byte of the section's name and end its closing ';'. The check
    // below also demands that start is not before from, which keeps start - from from wrapping
    // when sections overlap or come out of order.
    size_t start = static_cast<size_t>(config_file_offset(file, n->cn_name_offset));
    size_t end = static_cast<size_t>(config_file_offset(file, n->cn_end_offset));
    // The text must still be the section the reader saw.
    if (start < from || end >= len || end < start + 4 || strncasecmp(text + start, "deny", 4) != 0 ||
        text[end] != ';')
      continue;
    // Example: in 100 bytes, a section at 20 to 59 followed by two line feeds moves end to 62.
    // Bytes 0 to 19 are copied, from becomes 62, and the tail adds 38 bytes, so 58 are kept.
    end++;
    while (end < len && (text[end] == '\n' || text[end] == '\r')) end++;
    memcpy(out + kept, text + from, start - from);
    kept += start - from;
    from = end;
    cut++;
  }
  if (cut) {
    memcpy(out + kept, text + from, len - from);
    kept += len - from;
    // Sections count as cut only once the new file is in place.
    if (!replace_file(file->cf_path, out, kept, mode)) cut = 0;
  }
  support_free(out);
  support_free(text);
  return cut;
}

} // namespace

bool denyfile_has_exact(ConfFile *chain, const char *user, const char *host) {
  for (ConfFile *f = chain; f; f = f->cf_next)
    for (const ConfNode *n = f->cf_nodes; n; n = n->cn_next) {
      SectionMasks m;
      // Works on the loaded nodes alone; the files are not read again.
      if (deny_masks(n, &m) && unkline_is_exact(m.user, m.host, m.addr, user, host)) return true;
    }
  return false;
}

int denyfile_remove(ConfFile *chain, bool exact, const char *user, const char *host) {
  int total = 0;
  // A file included twice is cut once: its second record describes the
  // text as it was before the first cut.
  std::vector<std::pair<dev_t, ino_t>> done;
  for (ConfFile *f = chain; f; f = f->cf_next) {
    struct stat st;
    if (stat(f->cf_path, &st) < 0) continue;
    auto id = std::make_pair(st.st_dev, st.st_ino);
    if (std::find(done.begin(), done.end(), id) != done.end()) continue;
    done.push_back(id);
    total += remove_from_file(f, exact, user, host);
  }
  return total;
}
