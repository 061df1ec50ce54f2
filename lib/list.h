// Intrusive doubly linked lists: the links live in the records, a list is a
// head pointer, insertion is at the front and removal is constant time.
// Uses nothing of the server.
#pragma once

template <typename T, T *T::*Prev, T *T::*Next>
inline void ilist_add(T **head, T *rec) {
  rec->*Prev = nullptr;
  rec->*Next = *head;
  if (*head) (*head)->*Prev = rec;
  *head = rec;
}

// Unlinks rec; its own links are left as they were.
template <typename T, T *T::*Prev, T *T::*Next>
inline void ilist_del(T **head, T *rec) {
  if (rec->*Prev)
    (rec->*Prev)->*Next = rec->*Next;
  else
    *head = rec->*Next;
  if (rec->*Next) (rec->*Next)->*Prev = rec->*Prev;
}

// Frees every record of the list with release, front to back; the list is
// left empty.
template <typename T, T *T::*Next> inline void ilist_clear(T **head, void (*release)(T *)) {
  while (T *rec = *head) {
    *head = rec->*Next;
    release(rec);
  }
}
