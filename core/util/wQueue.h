#pragma once
// Singly linked FIFO of pointers; never owns its items.
#include <cstdint>

struct QueueNode {
    void* item;
    QueueNode* next;
};

struct Queue {
    QueueNode* head;
    QueueNode* tail;
    uint32_t count;
};

void Queue_Init(Queue* queue);
QueueNode* Queue_Enqueue(Queue* queue, void* item);
void* Queue_Pop(Queue* queue);
void* Queue_Peek(const Queue* queue);
void Queue_Clear(Queue* queue);
void Queue_Dispose(Queue* queue);
