#pragma once
// Small helpers the configuration's key tables and lists share.
#include <cstddef>

// The field of a record at a table's offset.
template <typename T, typename Record>
T* wpa_field_at(Record* record, size_t offset) {
  return reinterpret_cast<T*>(reinterpret_cast<char*>(record) + offset);
}

// For a list linked through next and numbered by id: the highest id + 1 (0 for none).
template <typename Item>
int wpa_list_next_id(const Item* head) {
  int id = -1;
  for (const Item* p = head; p; p = p->next) id = p->id > id ? p->id : id;
  return id + 1;
}

// The link at the list's end.
template <typename Item>
Item** wpa_list_tail(Item** head) {
  while (*head) head = &(*head)->next;
  return head;
}
