// String denies.
#include "conf/stringdeny.h"

#include <cerrno>

#include "list.h"
#include "match.h"
#include "support.h"

// Mask and reason are copied, so the caller keeps its own strings and the entry owns the copies
// until stringdeny_del frees them. The entry is linked last, so a failed allocation leaves the
// list as it was.
int stringdeny_add(StringDeny **list, const char *mask, const char *reason, int32_t expire,
                   int32_t flags) {
  if (!list || !mask || !reason) return -EINVAL;
  auto *sd = support_new<StringDeny>();
  if (!sd) return -ENOMEM;
  sd->sd_mask = support_strdup(mask);
  sd->sd_reason = support_strdup(reason);
  if (!sd->sd_mask || !sd->sd_reason) {
    support_free(sd->sd_mask);
    support_free(sd->sd_reason);
    support_free(sd);
    return -ENOMEM;
  }
  sd->sd_expire = expire;
  sd->sd_flags = flags;
  ilist_add<StringDeny, &StringDeny::sd_prev, &StringDeny::sd_next>(list, sd);
  return 0;
}

void stringdeny_del(StringDeny **list, StringDeny *entry) {
  if (!list || !entry) return;
  ilist_del<StringDeny, &StringDeny::sd_prev, &StringDeny::sd_next>(list, entry);
  support_free(entry->sd_mask);
  support_free(entry->sd_reason);
  support_free(entry);
}

// Each stringdeny_del moves the head on, so the loop ends with *list null and the list can be
// filled again.
void stringdeny_free(StringDeny **list) {
  if (!list) return;
  while (*list) stringdeny_del(list, *list);
}

namespace {

template <typename Fits>
StringDeny *stringdeny_walk(StringDeny **list, int64_t now, Fits fits) {
  if (!list) return nullptr;
  StringDeny *next;
  for (StringDeny *sd = *list; sd; sd = next) {
    // Read before the entry may be freed below.
    next = sd->sd_next;
    // With now 1000 an expiry of 999 is dropped and one of 1000 stays; 0 and -1 do not lapse. The
    // walk ends at the first fit, so expired entries behind it remain.
    if (now > 0 && sd->sd_expire > 0 && sd->sd_expire < now) {
      stringdeny_del(list, sd);
      continue;
    }
    if (fits(sd)) return sd;
  }
  return nullptr;
}

} // namespace

StringDeny *stringdeny_find(StringDeny **list, const char *name, int64_t now) {
  if (!name) return nullptr;
  return stringdeny_walk(list, now, [&](StringDeny *sd) { return mycmp(sd->sd_mask, name) == 0; });
}

StringDeny *stringdeny_match(StringDeny **list, const char *text, int64_t now) {
  if (!text) return nullptr;
  return stringdeny_walk(list, now, [&](StringDeny *sd) { return match(sd->sd_mask, text) == 0; });
}
