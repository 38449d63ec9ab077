/*
 * Keeps pointers in a doubly linked list whose nodes come from WAllocator. Because last is null
 * below two elements, code that needs the tail asks LastNode, which falls back to first;
 * insertions set last when a second element arrives, and Unlink clears it again. Removals all end
 * in Unlink, which frees the node but leaves the item to the caller. Items are matched by pointer,
 * not by content. Insertions and removals set changed, and only LinkedList_Initialize resets it,
 * so that call must come before any other use.
 */
#include "core/util/LinkedList.h"

#include "core/WAllocator.h"

namespace {
LinkedListNode* LastNode(const LinkedList* list) { return list->last ? list->last : list->first; }

// Restores the invariant that `last` is NULL with fewer than two elements.
void FixLast(LinkedList* list) {
    // Removing B from A, B first makes last point to A; with count down to 1 this turns it back to
    // null.
    if (list->count < 2) list->last = nullptr;
}

void Unlink(LinkedList* list, LinkedListNode* node) {
    // The tail is looked up before any link changes, because with one element LastNode relies on
    // first, which is rewritten below. The node is freed at the end, so callers read its item
    // beforehand.
    LinkedListNode* lastNode = LastNode(list);
    if (node->prev) node->prev->next = node->next;
    else list->first = node->next;
    if (node->next) node->next->prev = node->prev;
    if (node == lastNode) list->last = node->prev;
    list->count--;
    list->changed = 1;
    FixLast(list);
    if (list->first) list->first->prev = nullptr;
    WAllocator_Free(node);
}
}  // namespace

int LinkedList_Initialize(LinkedList* list) {
    list->first = nullptr;
    list->last = nullptr;
    list->count = 0;
    list->changed = 0;
    return 0;
}

LinkedListNode* LinkedList_Create(void* item) {
    auto* node = static_cast<LinkedListNode*>(WAllocator_Alloc(sizeof(LinkedListNode)));
    if (!node) return nullptr;
    node->item = item;
    node->prev = nullptr;
    node->next = nullptr;
    return node;
}

int LinkedList_AddFirst(LinkedList* list, void* item) {
    LinkedListNode* node = LinkedList_Create(item);
    if (!node) return -1;
    LinkedListNode* oldFirst = list->first;
    node->next = oldFirst;
    if (oldFirst) {
        oldFirst->prev = node;
        // The old first node becomes the tail only when it was the sole element. In an empty list
        // there is no old first and last stays null.
        if (!list->last) list->last = oldFirst;
    }
    list->first = node;
    list->count++;
    list->changed = 1;
    return 0;
}

int LinkedList_AddLast(LinkedList* list, void* item) {
    LinkedListNode* node = LinkedList_Create(item);
    if (!node) return -1;
    LinkedListNode* tail = LastNode(list);
    if (!tail) {
        // The first element sets only first. Adding B to a list holding A then finds A as tail
        // through LastNode and sets last to B.
        list->first = node;
    } else {
        tail->next = node;
        node->prev = tail;
        list->last = node;
    }
    list->count++;
    list->changed = 1;
    return 0;
}

int LinkedList_Add(LinkedList* list, void* item, uint32_t index) {
    // An index equal to count is allowed and appends; a larger one leaves the list unchanged.
    if (index > list->count) return -2;
    if (index == 0) {
        (void)LinkedList_AddFirst(list, item);
        return 0;
    }
    if (index == list->count) {
        (void)LinkedList_AddLast(list, item);
        return 0;
    }
    // Walks to the node now at index, whose place the new one takes: X at index 1 of A, B, C gives
    // A, X, B, C.
    LinkedListNode* at = list->first;
    for (uint32_t i = 0; i < index; i++) at = at->next;
    return LinkedList_InsertBefore(list, at, item);
}

int LinkedList__Internal_InsertBefore(LinkedList* list, LinkedListNode* node, LinkedListNode* newNode) {
    // Takes a node that is already created, so nothing can fail here. Both of its links are set
    // before the neighbours are changed, because node->prev is still needed to find the left
    // neighbour.
    newNode->next = node;
    newNode->prev = node->prev;
    if (node->prev) {
        node->prev->next = newNode;
    } else {
        list->first = newNode;
        // A null last here means node was the only element, and it now becomes the tail.
        if (!list->last) list->last = node;
    }
    node->prev = newNode;
    list->count++;
    list->changed = 1;
    return 0;
}

int LinkedList_InsertBefore(LinkedList* list, LinkedListNode* node, void* item) {
    // A null node stands for the position after the end.
    if (!node) return LinkedList_AddLast(list, item);
    LinkedListNode* newNode = LinkedList_Create(item);
    if (!newNode) return -1;
    return LinkedList__Internal_InsertBefore(list, node, newNode);
}

int LinkedList_IndexOf(const LinkedList* list, const void* item) {
    // With duplicates the lowest index is returned.
    int i = 0;
    for (LinkedListNode* n = list->first; n; n = n->next, i++)
        if (n->item == item) return i;
    return -1;
}

void* LinkedList_GetFirst(const LinkedList* list) { return list->first ? list->first->item : nullptr; }
void* LinkedList_GetLast(const LinkedList* list) {
    LinkedListNode* n = LastNode(list);
    return n ? n->item : nullptr;
}
LinkedListNode* LinkedList_GetFirstNode(const LinkedList* list) { return list->first; }
LinkedListNode* LinkedList_GetLastNode(const LinkedList* list) { return LastNode(list); }

void* LinkedList_Get(const LinkedList* list, uint32_t index) {
    if (index >= list->count) return nullptr;
    LinkedListNode* n = list->first;
    for (uint32_t i = 0; i < index && n; i++) n = n->next;
    return n ? n->item : nullptr;
}

void* LinkedList_RemoveFirst(LinkedList* list) {
    LinkedListNode* n = list->first;
    if (!n) return nullptr;
    // The item is read first because Unlink frees the node.
    void* item = n->item;
    Unlink(list, n);
    return item;
}

void* LinkedList_RemoveLast(LinkedList* list) {
    LinkedListNode* n = LastNode(list);
    if (!n) return nullptr;
    void* item = n->item;
    Unlink(list, n);
    return item;
}

void* LinkedList_RemoveAt(LinkedList* list, uint32_t index) {
    if (index >= list->count) return nullptr;
    if (index == 0) return LinkedList_RemoveFirst(list);
    // The range check above guarantees a count of at least 1, so the subtraction cannot wrap. The
    // tail is reached without a walk.
    if (index == list->count - 1) return LinkedList_RemoveLast(list);
    LinkedListNode* n = list->first;
    for (uint32_t i = 0; i < index; i++) n = n->next;
    void* item = n->item;
    Unlink(list, n);
    return item;
}

void* LinkedList_Remove(LinkedList* list, const void* item) {
    for (LinkedListNode* n = list->first; n; n = n->next) {
        if (n->item == item) {
            // Only the first match is removed. The loop has to end here, since n is freed and its
            // next link can no longer be read.
            void* found = n->item;
            Unlink(list, n);
            return found;
        }
    }
    return nullptr;
}

int LinkedList_MoveToStart(LinkedList* list, void* item) {
    // The item gets a new node, so node pointers held for it become stale. Moving C in A, B, C
    // gives C, A, B; 1 means the item was not in the list.
    if (!LinkedList_Remove(list, item)) return 1;
    return LinkedList_AddFirst(list, item);
}

int LinkedList_MoveToEnd(LinkedList* list, void* item) {
    if (!LinkedList_Remove(list, item)) return 1;
    return LinkedList_AddLast(list, item);
}

int LinkedList_Clear(LinkedList* list) {
    while (list->first) (void)LinkedList_RemoveFirst(list);
    return 0;
}

int LinkedList_Dispose(LinkedList* list) {
    // Clear frees the nodes but leaves changed set if there were any; the initialisation then
    // resets it, and the list can be filled again.
    LinkedList_Clear(list);
    return LinkedList_Initialize(list);
}
