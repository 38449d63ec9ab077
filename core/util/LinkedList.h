#pragma once
// Doubly linked list of element pointers. The list never owns its elements.
// The last-node field stays NULL while the list holds fewer than two elements.
#include <cstdint>
#include <type_traits>

struct LinkedListNode {
    void* item;
    LinkedListNode* prev;
    LinkedListNode* next;
};

struct LinkedList {
    LinkedListNode* first;
    LinkedListNode* last;
    uint32_t count;
    uint8_t changed;
};
static_assert(std::is_trivially_copyable_v<LinkedList>);

int LinkedList_Initialize(LinkedList* list);
LinkedListNode* LinkedList_Create(void* item);
[[nodiscard]] int LinkedList_AddFirst(LinkedList* list, void* item);
[[nodiscard]] int LinkedList_AddLast(LinkedList* list, void* item);
[[nodiscard]] int LinkedList_Add(LinkedList* list, void* item, uint32_t index);
[[nodiscard]] int LinkedList_InsertBefore(LinkedList* list, LinkedListNode* node, void* item);
int LinkedList__Internal_InsertBefore(LinkedList* list, LinkedListNode* node, LinkedListNode* newNode);
int LinkedList_IndexOf(const LinkedList* list, const void* item);
void* LinkedList_GetFirst(const LinkedList* list);
void* LinkedList_GetLast(const LinkedList* list);
LinkedListNode* LinkedList_GetFirstNode(const LinkedList* list);
LinkedListNode* LinkedList_GetLastNode(const LinkedList* list);
void* LinkedList_Get(const LinkedList* list, uint32_t index);
void* LinkedList_RemoveFirst(LinkedList* list);
void* LinkedList_RemoveLast(LinkedList* list);
void* LinkedList_RemoveAt(LinkedList* list, uint32_t index);
void* LinkedList_Remove(LinkedList* list, const void* item);
int LinkedList_MoveToStart(LinkedList* list, void* item);
int LinkedList_MoveToEnd(LinkedList* list, void* item);
int LinkedList_Clear(LinkedList* list);
int LinkedList_Dispose(LinkedList* list);

// Walks the elements in order; safe when the body removes the current element
// (the next node is read before the body runs).
#define LinkedList_Foreach(list, node)                                                   \
    for (LinkedListNode* node = (list)->first, *node##_next = node ? node->next : nullptr; \
         node != nullptr; node = node##_next, node##_next = node ? node->next : nullptr)
