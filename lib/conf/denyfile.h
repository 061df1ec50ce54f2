// Bans kept in the configuration files: the deny section a new K-line or a
// triggered G-line appends to a file, the rule that says which bans an
// UNKLINE selects, and the cutting of selected deny sections out of the
// configuration file and the files it includes.
// Uses the configuration reader, match and support.
#pragma once

#include <cstdint>

struct ConfFile;

// Longest reason a ban keeps.
constexpr int DENY_REASON_MAX = 200;

// True when a user or host mask can be written into a configuration file
// and read back as the same text: not empty, and no '"', '\\', '{', '}',
// ';', white space or control character.
bool denyfile_mask_ok(const char *mask);

// The text of a quoted value: every '"' and '\\' preceded by '\\'. Writes at
// most size-1 characters (never half an escape) into dst; returns dst.
char *denyfile_escape(char *dst, int size, const char *text);

// Results of denyfile_append.
enum : int { DENYFILE_OPEN = -1, DENYFILE_WRITE = -2 };

// One ban as a deny section, appended to path (opened for appending,
// created with mode 0660, never blocking):
//   deny { \n\tcomment "...";\n\n\tusername "...";\n\thostname "...";\n
//   \texpire N;\n\treason "...";\n};\n\n
// with ipaddr in place of hostname when addrtext is given (host is then
// ignored), the expire line only when expire > 0, and comment and reason
// escaped. The masks must pass denyfile_mask_ok (else DENYFILE_WRITE and
// nothing written). 0 when the whole section was written, DENYFILE_OPEN
// when the file could not be opened, DENYFILE_WRITE when the write failed
// or was cut short.
int denyfile_append(const char *path, const char *comment, const char *user, const char *host,
                    const char *addrtext, int64_t expire, const char *reason);

// The selection of an UNKLINE of user@host. Exact: a ban whose user mask
// and whose host mask or address text are both that very text (compared
// without case). Otherwise: a ban whose user mask and user overlap (either
// matches the other as a mask) and whose host mask or address text overlaps
// host the same way. A missing ban user mask is "*".
bool unkline_selects(bool exact, const char *ban_user, const char *ban_host,
                     const char *ban_addr, const char *user, const char *host);
// True when the ban is user@host itself (the test of the exact selection).
bool unkline_is_exact(const char *ban_user, const char *ban_host, const char *ban_addr,
                      const char *user, const char *host);

// True when some top-level deny section of the loaded chain is exactly
// user@host (by its username, hostname and ipaddr values).
bool denyfile_has_exact(ConfFile *chain, const char *user, const char *host);

// Cut every top-level deny section that the selection picks out of each
// file of the loaded chain, with the line feeds that follow it. A section
// is cut only when the file's text at its recorded place still starts with
// "deny" (any case) and ends with ';'. A changed file is written as a
// complete new copy beside it, with the same mode, and renamed over the
// old one, so a failure leaves the old file whole. The number of sections
// cut (from the files that were replaced).
int denyfile_remove(ConfFile *chain, bool exact, const char *user, const char *host);
