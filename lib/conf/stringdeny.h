// String denies: masks of nick names, ircnames and channel names that are
// refused, each with its reason and expiry, in lists of the configuration
// record. Uses matching and support.
#pragma once

#include <cstdint>
#include <type_traits>

// One string deny (nick name, ircname or channel name mask).
struct StringDeny {
  char *sd_mask;
  char *sd_reason;
  int32_t sd_expire; // absolute time; -1 or 0 = never
  int32_t sd_flags;  // always 0
  StringDeny *sd_prev, *sd_next;
};

static_assert(std::is_trivially_copyable_v<StringDeny>,
              "configuration records are handed from one library build to the next");

// New entry at the head of list. Nothing is added without mask or reason.
// 0, -EINVAL, -ENOMEM.
int stringdeny_add(StringDeny **list, const char *mask, const char *reason, int32_t expire,
                   int32_t flags);
// The first entry whose mask equals name (mycmp) / matches text (match).
// Both walks drop entries that have expired before now (when now > 0).
StringDeny *stringdeny_find(StringDeny **list, const char *name, int64_t now);
StringDeny *stringdeny_match(StringDeny **list, const char *text, int64_t now);
// Unlink and free one entry / every entry.
void stringdeny_del(StringDeny **list, StringDeny *entry);
void stringdeny_free(StringDeny **list);
