// String lists: newest-first lists of heap copies, looked up by equal text
// or by matching mask.
#include "match.h"

#include "support.h"

// Keeps doubly linked lists of strings behind a caller's head pointer, where every node owns its
// own copy of the text. New nodes go in at the head and both lookups walk the older links, so the
// newest of several fitting entries is the one returned.
void stringlist_add(Stringlist **list, const char *text) {
  if (!list || !text) return;
  Stringlist *e = support_new<Stringlist>();
  if (!e) return;
  e->text = support_strdup(text);
  if (!e->text) {
    support_free(e);
    return;
  }
  e->older = *list;
  e->newer = nullptr;
  if (*list) (*list)->newer = e;
  *list = e;
}

void stringlist_del(Stringlist **head, Stringlist *entry) {
  if (!head || !entry) return;
  // An entry with no newer neighbour is taken to be the head, so it must belong to the list given.
  if (entry->newer)
    entry->newer->older = entry->older;
  else
    *head = entry->older;
  if (entry->older) entry->older->newer = entry->newer;
  support_free(entry->text);
  support_free(entry);
}

Stringlist *stringlist_find(Stringlist *entry, const char *text) {
  if (!text) return nullptr;
  for (; entry; entry = entry->older)
    if (entry->text && !mycmp(entry->text, text)) return entry;
  return nullptr;
}

Stringlist *stringlist_match(Stringlist *entry, const char *name) {
  if (!name) return nullptr;
  for (; entry; entry = entry->older)
    if (entry->text && !match(entry->text, name)) return entry;
  return nullptr;
}

void stringlist_free(Stringlist **list) {
  if (!list) return;
  Stringlist *e = *list;
  while (e) {
    // The link is read before the node holding it is freed.
    Stringlist *older = e->older;
    support_free(e->text);
    support_free(e);
    e = older;
  }
  *list = nullptr;
}
