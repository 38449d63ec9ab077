/*
 * Keeps pointers in arrival order in a chain of allocated nodes, added at the tail and taken from
 * the head. Queue_Init must come first, because the other calls trust both ends.
 */
#include "core/util/wQueue.h"

#include "core/WAllocator.h"

void Queue_Init(Queue* queue) {
    queue->head = nullptr;
    queue->tail = nullptr;
    queue->count = 0;
}

QueueNode* Queue_Enqueue(Queue* queue, void* item) {
    auto* node = static_cast<QueueNode*>(WAllocator_Alloc(sizeof(QueueNode)));
    if (!node) return nullptr;
    node->item = item;
    node->next = nullptr;
    if (queue->tail) queue->tail->next = node;
    else queue->head = node;
    queue->tail = node;
    queue->count++;
    return node;
}

void* Queue_Pop(Queue* queue) {
    QueueNode* node = queue->head;
    if (!node) return nullptr;
    queue->head = node->next;
    // Taking the last node must also reset the tail, or the next enqueue would write into freed
    // memory.
    if (!queue->head) queue->tail = nullptr;
    queue->count--;
    void* item = node->item;
    WAllocator_Free(node);
    return item;
}

void* Queue_Peek(const Queue* queue) { return queue->head ? queue->head->item : nullptr; }

void Queue_Clear(Queue* queue) {
    while (queue->head) (void)Queue_Pop(queue);
}

void Queue_Dispose(Queue*) {}
