/*
 * Exercises four containers: a linked list of pointers, a queue, a byte ring buffer and a registry
 * of event hooks. List tests build a list from the addresses of shared ints, change it, then read
 * it from both ends, so a wrong link in either direction shows as a difference. Ring buffer tests
 * follow byte counts and order across the wrap. Hook tests register small callbacks whose context
 * pointer carries both the answer to give and the state to record.
 */
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "core/WAllocator.h"
#include "core/util/CircularBuffer.h"
#include "core/util/EventHooks.h"
#include "core/util/LinkedList.h"
#include "core/util/wQueue.h"

namespace {
// Only the addresses matter. The containers hold void pointers and the tests compare those, so the
// values are not read.
int A = 1, B = 2, C = 3, D = 4;

std::vector<void*> Items(const LinkedList& l) {
    std::vector<void*> v;
    for (LinkedListNode* n = l.first; n; n = n->next) v.push_back(n->item);
    return v;
}

// Walks backwards from the tail so that broken prev links show up too.
std::vector<void*> ItemsBackwards(const LinkedList& l) {
    std::vector<void*> v;
    // Starts from LinkedList_GetLastNode and not from l.last, which is null while the list has a
    // single node. Inserting at the front puts the result back into forward order, so it can be
    // compared directly with Items.
    for (LinkedListNode* n = LinkedList_GetLastNode(&l); n; n = n->prev) v.insert(v.begin(), n->item);
    return v;
}
}  // namespace

TEST(LinkedList, OneElementKeepsLastFieldEmpty) {
    LinkedList l;
    LinkedList_Initialize(&l);
    ASSERT_EQ(0, LinkedList_AddLast(&l, &A));
    // With one element the tail field stays null and the element is reachable through first alone.
    // Code that wants the tail has to ask LinkedList_GetLast, which covers this case.
    EXPECT_EQ(nullptr, l.last);
    EXPECT_EQ(&A, LinkedList_GetLast(&l));
    ASSERT_EQ(0, LinkedList_AddLast(&l, &B));
    EXPECT_NE(nullptr, l.first);
    EXPECT_NE(nullptr, l.last);
    EXPECT_EQ(&B, LinkedList_GetLast(&l));
    LinkedList_Dispose(&l);
}

TEST(LinkedList, InsertBeforeFirstKeepsTail) {
    LinkedList l;
    LinkedList_Initialize(&l);
    ASSERT_EQ(0, LinkedList_AddLast(&l, &A));
    ASSERT_EQ(0, LinkedList_AddLast(&l, &B));
    ASSERT_EQ(0, LinkedList_AddLast(&l, &C));
    ASSERT_EQ(0, LinkedList_InsertBefore(&l, l.first, &D));
    EXPECT_EQ(&D, LinkedList_GetFirst(&l));
    EXPECT_EQ(&C, LinkedList_GetLast(&l));
    // Appending once more proves that the tail is still the node of C: with a wrong tail, the new
    // node would land elsewhere. The same pointer A is now in the list twice, which is allowed.
    ASSERT_EQ(0, LinkedList_AddLast(&l, &A));
    EXPECT_EQ((std::vector<void*>{&D, &A, &B, &C, &A}), Items(l));
    EXPECT_EQ(Items(l), ItemsBackwards(l));
    EXPECT_EQ(5u, l.count);
    LinkedList_Dispose(&l);
}

TEST(LinkedList, AddFirstOnOneElementMakesOldFirstTheLast) {
    LinkedList l;
    LinkedList_Initialize(&l);
    ASSERT_EQ(0, LinkedList_AddFirst(&l, &A));
    // The step from one node to two is where last gets its first value, the node that was first
    // until now.
    ASSERT_EQ(0, LinkedList_AddFirst(&l, &B));
    EXPECT_EQ((std::vector<void*>{&B, &A}), Items(l));
    EXPECT_EQ(&A, LinkedList_GetLast(&l));
    EXPECT_EQ(Items(l), ItemsBackwards(l));
    LinkedList_Dispose(&l);
}

TEST(LinkedList, RemovalsKeepLinksAndCounts) {
    struct Case {
        const char* what;
        void* (*remove)(LinkedList*);
        std::vector<void*> left;
    };
    // Lambdas without captures convert to plain function pointers, so four removals with different
    // arguments fit one signature. Indexes count from zero, so RemoveAt with 2 takes out C.
    const Case cases[] = {
        {"first", [](LinkedList* l) { return LinkedList_RemoveFirst(l); }, {&B, &C, &D}},
        {"last", [](LinkedList* l) { return LinkedList_RemoveLast(l); }, {&A, &B, &C}},
        {"middle", [](LinkedList* l) { return LinkedList_RemoveAt(l, 2); }, {&A, &B, &D}},
        {"by pointer", [](LinkedList* l) { return LinkedList_Remove(l, &B); }, {&A, &C, &D}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LinkedList l;
        LinkedList_Initialize(&l);
        for (int* p : {&A, &B, &C, &D}) ASSERT_EQ(0, LinkedList_AddLast(&l, p));
        EXPECT_NE(nullptr, c.remove(&l));
        EXPECT_EQ(c.left, Items(l));
        EXPECT_EQ(c.left, ItemsBackwards(l));
        EXPECT_EQ(3u, l.count);
        LinkedList_Dispose(&l);
    }
}

TEST(LinkedList, DrainToEmptyAndAbsentLookups) {
    LinkedList l;
    LinkedList_Initialize(&l);
    ASSERT_EQ(0, LinkedList_AddLast(&l, &A));
    ASSERT_EQ(0, LinkedList_AddLast(&l, &B));
    EXPECT_EQ(&B, LinkedList_RemoveLast(&l));
    // Going from two nodes to one must clear last again, the reverse of what the second add does.
    EXPECT_EQ(nullptr, l.last);
    EXPECT_EQ(&A, LinkedList_GetLast(&l));
    EXPECT_EQ(&A, LinkedList_RemoveLast(&l));
    EXPECT_EQ(nullptr, l.first);
    EXPECT_EQ(0u, l.count);
    EXPECT_EQ(nullptr, LinkedList_RemoveFirst(&l));
    EXPECT_EQ(nullptr, LinkedList_RemoveAt(&l, 0));
    // Reset by hand, because the earlier adds and removals may have set it. A Remove that finds
    // nothing must leave it at 0.
    l.changed = 0;
    EXPECT_EQ(nullptr, LinkedList_Remove(&l, &C));
    EXPECT_EQ(0, l.changed);
    EXPECT_EQ(-1, LinkedList_IndexOf(&l, &C));
    EXPECT_EQ(nullptr, LinkedList_Get(&l, 0));
}

TEST(LinkedList, AddAtIndexAndMoves) {
    LinkedList l;
    LinkedList_Initialize(&l);
    // An index may equal the count but not exceed it. On the empty list 1 is refused with -2,
    // while below C at index 1 of a one-element list is an append and B at 1 then goes between A
    // and C.
    EXPECT_EQ(-2, LinkedList_Add(&l, &A, 1));
    EXPECT_EQ(0, LinkedList_Add(&l, &A, 0));
    EXPECT_EQ(0, LinkedList_Add(&l, &C, 1));
    EXPECT_EQ(0, LinkedList_Add(&l, &B, 1));
    EXPECT_EQ((std::vector<void*>{&A, &B, &C}), Items(l));
    EXPECT_EQ(0, LinkedList_MoveToEnd(&l, &A));
    EXPECT_EQ((std::vector<void*>{&B, &C, &A}), Items(l));
    EXPECT_EQ(0, LinkedList_MoveToStart(&l, &C));
    EXPECT_EQ((std::vector<void*>{&C, &B, &A}), Items(l));
    EXPECT_EQ(Items(l), ItemsBackwards(l));
    // D is not in the list, so the move reports 1. The two lookups after it show that the order C,
    // B, A was left alone.
    EXPECT_EQ(1, LinkedList_MoveToStart(&l, &D));
    EXPECT_EQ(2, LinkedList_IndexOf(&l, &A));
    EXPECT_EQ(&B, LinkedList_Get(&l, 1));
    LinkedList_Dispose(&l);
}

TEST(LinkedList, AllocationFailureLeavesListUnchanged) {
    LinkedList l;
    LinkedList_Initialize(&l);
    ASSERT_EQ(0, LinkedList_AddLast(&l, &A));
    // Makes the next allocation fail, which is the one AddLast needs for its node.
    WAllocator_FailAfter(1);
    EXPECT_EQ(-1, LinkedList_AddLast(&l, &B));
    EXPECT_EQ(1u, l.count);
    EXPECT_EQ((std::vector<void*>{&A}), Items(l));
    LinkedList_Dispose(&l);
}

TEST(LinkedList, ForeachSurvivesRemovingCurrent) {
    LinkedList l;
    LinkedList_Initialize(&l);
    for (int* p : {&A, &B, &C, &D}) ASSERT_EQ(0, LinkedList_AddLast(&l, p));
    int visited = 0;
    LinkedList_Foreach(&l, n) {
        visited++;
        // Removes the node the loop stands on, once in the middle and once at the tail. All four
        // visits are still expected, so the loop cannot depend on the current node after the body
        // has run.
        if (n->item == &B || n->item == &D) LinkedList_Remove(&l, n->item);
    }
    EXPECT_EQ(4, visited);
    EXPECT_EQ((std::vector<void*>{&A, &C}), Items(l));
    LinkedList_Dispose(&l);
}

TEST(Queue, FifoOrder) {
    Queue q;
    Queue_Init(&q);
    EXPECT_EQ(nullptr, Queue_Pop(&q));
    ASSERT_NE(nullptr, Queue_Enqueue(&q, &A));
    ASSERT_NE(nullptr, Queue_Enqueue(&q, &B));
    EXPECT_EQ(&A, Queue_Peek(&q));
    EXPECT_EQ(&A, Queue_Pop(&q));
    ASSERT_NE(nullptr, Queue_Enqueue(&q, &C));
    EXPECT_EQ(&B, Queue_Pop(&q));
    EXPECT_EQ(&C, Queue_Pop(&q));
    EXPECT_EQ(nullptr, Queue_Pop(&q));
    EXPECT_EQ(0u, q.count);
    ASSERT_NE(nullptr, Queue_Enqueue(&q, &D));
    // Clears while D is still queued, so count and tail have to be reset by Clear itself and not
    // by a last Pop.
    Queue_Clear(&q);
    EXPECT_EQ(0u, q.count);
    EXPECT_EQ(nullptr, q.tail);
}

TEST(CircularBuffer, CapacityIsCappedAndWrapsInOrder) {
    CircularBuffer r;
    CircularBuffer_Initialize(&r, 600);
    std::vector<uint8_t> in(520);
    for (size_t i = 0; i < in.size(); i++) in[i] = static_cast<uint8_t>(i);
    // The request for 600 is held to 512, and a write larger than the space is cut short: 512 of
    // 520 bytes are taken and nothing is overwritten.
    EXPECT_EQ(512u, CircularBuffer_Write(&r, in.data(), 520));
    EXPECT_EQ(0u, CircularBuffer_GetSpaceLeft(&r));

    CircularBuffer s;
    CircularBuffer_Initialize(&s, 8);
    const uint8_t a[] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(6u, CircularBuffer_Write(&s, a, 6));
    uint8_t out[8] = {};
    // Leaves 5 and 6 in the buffer with six places free. The next write must wrap around the end
    // and drops its seventh byte, 13.
    EXPECT_EQ(4u, CircularBuffer_Read(&s, out, 4));
    const uint8_t b[] = {7, 8, 9, 10, 11, 12, 13};
    EXPECT_EQ(6u, CircularBuffer_Write(&s, b, 7));  // 2 left + 6 = full
    uint8_t peek[8] = {};
    EXPECT_EQ(8u, CircularBuffer_Peek(&s, peek, 8));
    EXPECT_EQ(8u, s.count);
    // Skips 5 and 6 without copying them, so the read that follows asks for 8 and gets the
    // remaining 6. The Peek before it had left count at 8.
    EXPECT_EQ(2u, CircularBuffer_Forward(&s, 2));
    EXPECT_EQ(6u, CircularBuffer_Read(&s, out, 8));
    const uint8_t expectPeek[] = {5, 6, 7, 8, 9, 10, 11, 12};
    const uint8_t expectOut[] = {7, 8, 9, 10, 11, 12};
    EXPECT_EQ(0, memcmp(expectPeek, peek, 8));
    EXPECT_EQ(0, memcmp(expectOut, out, 6));
    EXPECT_EQ(0u, CircularBuffer_Read(&s, out, 1));
}

namespace {
int Answer(EventHooks*, int32_t, EventHook* hook, void*) { return *static_cast<int*>(hook->context); }

struct UnhookCtx {
    EventHook* victim;
    int calls;
};
// Removes a hook that is still waiting for its turn and then itself, all while NewEvent is walking
// the list.
int UnhookOther(EventHooks* hooks, int32_t, EventHook* hook, void*) {
    auto* c = static_cast<UnhookCtx*>(hook->context);
    c->calls++;
    EventHooks_Unhook(hooks, c->victim);
    EventHooks_Unhook(hooks, hook);
    return 7;
}
int Count(EventHooks*, int32_t, EventHook* hook, void*) {
    (*static_cast<int*>(hook->context))++;
    return 1;
}
}  // namespace

TEST(EventHooks, LargestResultAndEventFilter) {
    EventHooks h;
    EventHooks_Initialize(&h, nullptr);
    int r0 = 0, r3 = 3, rm1 = -1, r9 = 9;
    ASSERT_NE(nullptr, EventHooks_Hook(&h, &r0, Answer));
    ASSERT_NE(nullptr, EventHooks_HookEvent(&h, 5, &r3, Answer));
    ASSERT_NE(nullptr, EventHooks_Hook(&h, &rm1, Answer));
    ASSERT_NE(nullptr, EventHooks_HookEvent(&h, 6, &r9, Answer));
    // Event 5 reaches the hooks answering 0, 3 and -1, and the largest wins. As -1 is registered
    // after 3, returning the last answer would fail here.
    EXPECT_EQ(3, EventHooks_NewEvent(&h, 5, nullptr));
    EXPECT_EQ(9, EventHooks_NewEvent(&h, 6, nullptr));
    EXPECT_EQ(0, EventHooks_NewEvent(&h, 1, nullptr));
    EventHooks_Dispose(&h);
    // With no hook left to answer, the result is INT32_MIN, which differs from a real answer of 0
    // or -1.
    EXPECT_EQ(INT32_MIN, EventHooks_NewEvent(&h, 5, nullptr));
}

TEST(EventHooks, UnhookDuringDispatchIsSafe) {
    EventHooks h;
    EventHooks_Initialize(&h, nullptr);
    int counted = 0;
    UnhookCtx ctx{nullptr, 0};
    ASSERT_NE(nullptr, EventHooks_Hook(&h, &ctx, UnhookOther));
    // The second handle exists only after the first hook is registered. Filling it in late works
    // because the hook's context is the address of ctx.
    ctx.victim = EventHooks_Hook(&h, &counted, Count);
    ASSERT_NE(nullptr, ctx.victim);
    EXPECT_EQ(7, EventHooks_NewEvent(&h, 1, nullptr));
    EXPECT_EQ(0, counted);  // unhooked before its turn
    EXPECT_EQ(0u, h.hooks.count);
    EXPECT_EQ(INT32_MIN, EventHooks_NewEvent(&h, 1, nullptr));
    EXPECT_EQ(1, ctx.calls);
    EventHooks_Dispose(&h);
}
