// Segmented callback lists: queuing, grace-period assignment and
// advancement, extraction and merging, checked against the segment
// invariants after every step.

#include "rcu_segcblist.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct cb_pool {
    std::vector<rcu_callback> cbs = std::vector<rcu_callback>(64);
    rcu_callback *at(int i) { return &cbs[static_cast<size_t>(i)]; }
};

// The callbacks of the list in order, and the segment each ends up in.
std::vector<int> segments_of(const rcu_segcblist &l, cb_pool &pool)
{
    std::vector<int> segs;
    int seg = 0;
    rcu_callback *const *link = &l.head;
    for (rcu_callback *c = l.head; c; c = c->next) {
        while (seg < SEG_COUNT && l.seg_tail[seg] == link)
            seg++;
        segs.push_back(static_cast<int>(c - pool.at(0)) * 10 + seg);
        link = &c->next;
    }
    return segs;
}

void check_invariants(const rcu_segcblist &l)
{
    long n = 0;
    rcu_callback *const *link = &l.head;
    int seg = 0;
    long per_seg[SEG_COUNT] = {};
    for (;;) {
        while (seg < SEG_COUNT && l.seg_tail[seg] == link)
            seg++;
        if (!*link)
            break;
        ASSERT_LT(seg, SEG_COUNT) << "callback beyond SEG_NEXT";
        per_seg[seg]++;
        n++;
        link = &(*link)->next;
    }
    ASSERT_EQ(seg, SEG_COUNT) << "a segment tail points past the end";
    for (int i = 0; i < SEG_COUNT; i++)
        EXPECT_EQ(per_seg[i], l.seg_count[i]) << "segment " << i;
    EXPECT_EQ(rcu_segcblist_n_segment_cbs(&l), n);
}

class SegCbList : public ::testing::Test {
protected:
    void SetUp() override { rcu_segcblist_init(&l); }
    void enqueue(int from, int to)
    {
        for (int i = from; i < to; i++)
            rcu_segcblist_enqueue(&l, pool.at(i));
    }
    rcu_segcblist l;
    cb_pool pool;
};

TEST_F(SegCbList, NewCallbacksWaitInNextWithoutAGracePeriod)
{
    enqueue(0, 3);
    check_invariants(l);
    EXPECT_EQ(rcu_segcblist_n_cbs(&l), 3);
    EXPECT_EQ(l.seg_count[SEG_NEXT], 3);
    EXPECT_FALSE(rcu_segcblist_ready_cbs(&l));
    EXPECT_TRUE(rcu_segcblist_pend_cbs(&l));
    EXPECT_EQ(rcu_segcblist_first_pend_cb(&l), pool.at(0));
}

// Only SEG_NEXT holds callbacks: they all move to SEG_WAIT, and the empty
// SEG_NEXT_READY carries the same number.
TEST_F(SegCbList, AccelerateAssignsTheGracePeriodToNewCallbacks)
{
    enqueue(0, 2);
    EXPECT_TRUE(rcu_segcblist_accelerate(&l, 8));
    check_invariants(l);
    EXPECT_EQ(l.seg_count[SEG_WAIT], 2);
    EXPECT_EQ(l.gp_seq[SEG_WAIT], 8UL);
    EXPECT_EQ(l.gp_seq[SEG_NEXT_READY], 8UL);
    EXPECT_TRUE(rcu_segcblist_segempty(&l, SEG_NEXT_READY));
    unsigned long seq = 0;
    EXPECT_TRUE(rcu_segcblist_nextgp(&l, &seq));
    EXPECT_EQ(seq, 8UL);
}

TEST_F(SegCbList, AccelerateJoinsCallbacksWaitingForTheSameGracePeriod)
{
    enqueue(0, 1);
    ASSERT_TRUE(rcu_segcblist_accelerate(&l, 8));
    enqueue(1, 2);
    // The same grace period again: the newcomer joins SEG_WAIT.
    EXPECT_TRUE(rcu_segcblist_accelerate(&l, 8));
    check_invariants(l);
    EXPECT_EQ(l.seg_count[SEG_WAIT], 2);
    // A later one: the next newcomer gets SEG_NEXT_READY.
    enqueue(2, 3);
    EXPECT_TRUE(rcu_segcblist_accelerate(&l, 12));
    check_invariants(l);
    EXPECT_EQ(l.seg_count[SEG_NEXT_READY], 1);
    EXPECT_EQ(l.gp_seq[SEG_NEXT_READY], 12UL);
}

// Both waiting segments wait for earlier grace periods: nothing can be
// merged, SEG_NEXT keeps its callbacks.
TEST_F(SegCbList, AccelerateWithBothWaitingSegmentsEarlierChangesNothing)
{
    enqueue(0, 1);
    ASSERT_TRUE(rcu_segcblist_accelerate(&l, 4));
    enqueue(1, 2);
    ASSERT_TRUE(rcu_segcblist_accelerate(&l, 8));
    enqueue(2, 4);
    const rcu_segcblist before = l;
    EXPECT_FALSE(rcu_segcblist_accelerate(&l, 12));
    check_invariants(l);
    for (int i = 0; i < SEG_COUNT; i++) {
        EXPECT_EQ(l.seg_tail[i], before.seg_tail[i]);
        EXPECT_EQ(l.seg_count[i], before.seg_count[i]);
    }
    EXPECT_EQ(l.seg_count[SEG_NEXT], 2);
}

// SEG_WAIT's grace period is over, SEG_NEXT_READY's is not: SEG_WAIT joins
// SEG_DONE and SEG_NEXT_READY slides down with its number.
TEST_F(SegCbList, AdvanceMovesFinishedSegmentsAndCompacts)
{
    enqueue(0, 1);
    ASSERT_TRUE(rcu_segcblist_accelerate(&l, 4));
    enqueue(1, 3);
    ASSERT_TRUE(rcu_segcblist_accelerate(&l, 8));
    enqueue(3, 4);
    rcu_segcblist_advance(&l, 4);
    check_invariants(l);
    EXPECT_EQ(segments_of(l, pool), (std::vector<int>{0, 11, 21, 33}));
    EXPECT_EQ(l.gp_seq[SEG_WAIT], 8UL);
    EXPECT_TRUE(rcu_segcblist_ready_cbs(&l));
    EXPECT_EQ(rcu_segcblist_first_cb(&l), pool.at(0));
    EXPECT_EQ(rcu_segcblist_first_pend_cb(&l), pool.at(1));

    // Not yet the next one; then past both.
    rcu_segcblist_advance(&l, 5);
    EXPECT_EQ(l.seg_count[SEG_DONE], 1);
    rcu_segcblist_advance(&l, 8);
    check_invariants(l);
    EXPECT_EQ(segments_of(l, pool), (std::vector<int>{0, 10, 20, 33}));
}

TEST_F(SegCbList, AdvanceComparesAcrossTheWrap)
{
    enqueue(0, 1);
    ASSERT_TRUE(rcu_segcblist_accelerate(&l, 0)); // the grace period after ~0UL - 3
    rcu_segcblist_advance(&l, ~0UL - 3);
    EXPECT_FALSE(rcu_segcblist_ready_cbs(&l));
    rcu_segcblist_advance(&l, 0);
    EXPECT_TRUE(rcu_segcblist_ready_cbs(&l));
    check_invariants(l);
}

TEST_F(SegCbList, EntrainFollowsEverythingQueued)
{
    rcu_callback barrier;
    EXPECT_FALSE(rcu_segcblist_entrain(&l, &barrier)); // nothing to follow
    EXPECT_EQ(rcu_segcblist_n_cbs(&l), 0);

    // Only ready callbacks: the new one joins SEG_DONE.
    enqueue(0, 1);
    ASSERT_TRUE(rcu_segcblist_accelerate(&l, 4));
    rcu_segcblist_advance(&l, 4);
    EXPECT_TRUE(rcu_segcblist_entrain(&l, &barrier));
    check_invariants(l);
    EXPECT_EQ(l.seg_count[SEG_DONE], 2);
    EXPECT_FALSE(rcu_segcblist_pend_cbs(&l));

    // Behind pending callbacks it takes their segment.
    rcu_segcblist_init(&l);
    enqueue(0, 1);
    ASSERT_TRUE(rcu_segcblist_accelerate(&l, 4));
    EXPECT_TRUE(rcu_segcblist_entrain(&l, &barrier));
    check_invariants(l);
    EXPECT_EQ(l.seg_count[SEG_WAIT], 2);
    EXPECT_EQ(*l.seg_tail[SEG_NEXT], nullptr);
    EXPECT_EQ(l.seg_tail[SEG_NEXT], &barrier.next);
}

// Extraction leaves `count` alone so that rcu_barrier still sees the
// callbacks; putting unprocessed ones back restores the segments.
TEST_F(SegCbList, ExtractAndInsertDoneCallbacks)
{
    enqueue(0, 3);
    ASSERT_TRUE(rcu_segcblist_accelerate(&l, 4));
    rcu_segcblist_advance(&l, 4);
    enqueue(3, 4);

    rcu_cblist done;
    rcu_cblist_init(&done);
    rcu_segcblist_extract_done_cbs(&l, &done);
    EXPECT_EQ(done.count, 3);
    EXPECT_EQ(rcu_segcblist_n_cbs(&l), 4);
    EXPECT_FALSE(rcu_segcblist_ready_cbs(&l));
    check_invariants(l);

    rcu_callback *first = rcu_cblist_dequeue(&done);
    EXPECT_EQ(first, pool.at(0));
    rcu_segcblist_add_len(&l, -1);
    rcu_segcblist_insert_done_cbs(&l, &done);
    EXPECT_EQ(done.head, nullptr);
    check_invariants(l);
    EXPECT_EQ(segments_of(l, pool), (std::vector<int>{10, 20, 33}));
    EXPECT_EQ(rcu_segcblist_n_cbs(&l), 3);
}

TEST_F(SegCbList, ExtractAndInsertPendingCallbacks)
{
    enqueue(0, 1);
    ASSERT_TRUE(rcu_segcblist_accelerate(&l, 4));
    rcu_segcblist_advance(&l, 4);
    enqueue(1, 3);
    ASSERT_TRUE(rcu_segcblist_accelerate(&l, 8));
    enqueue(3, 4);

    rcu_cblist pend;
    rcu_cblist_init(&pend);
    rcu_segcblist_extract_pend_cbs(&l, &pend);
    EXPECT_EQ(pend.count, 3);
    check_invariants(l);
    EXPECT_EQ(segments_of(l, pool), (std::vector<int>{0}));

    // Back in, they have lost their grace period and wait in SEG_NEXT.
    rcu_segcblist_insert_pend_cbs(&l, &pend);
    check_invariants(l);
    EXPECT_EQ(segments_of(l, pool), (std::vector<int>{0, 13, 23, 33}));
}

TEST_F(SegCbList, MergeMovesEverythingInOrder)
{
    rcu_segcblist src;
    rcu_segcblist_init(&src);
    rcu_segcblist_enqueue(&src, pool.at(10));
    ASSERT_TRUE(rcu_segcblist_accelerate(&src, 4));
    rcu_segcblist_advance(&src, 4);
    rcu_segcblist_enqueue(&src, pool.at(11));

    enqueue(0, 1);
    ASSERT_TRUE(rcu_segcblist_accelerate(&l, 4));
    rcu_segcblist_advance(&l, 4);
    enqueue(1, 2);

    rcu_segcblist_merge(&l, &src);
    check_invariants(l);
    check_invariants(src);
    EXPECT_EQ(rcu_segcblist_n_cbs(&src), 0);
    EXPECT_TRUE(rcu_segcblist_is_enabled(&src));
    EXPECT_EQ(rcu_segcblist_n_cbs(&l), 4);
    // The source's ready callbacks run first, its pending ones come last.
    EXPECT_EQ(segments_of(l, pool), (std::vector<int>{100, 0, 13, 113}));
}

TEST_F(SegCbList, DisabledListAnswersEmpty)
{
    enqueue(0, 1);
    ASSERT_TRUE(rcu_segcblist_accelerate(&l, 4));
    rcu_segcblist_advance(&l, 4);
    l.flags = 0;
    EXPECT_FALSE(rcu_segcblist_ready_cbs(&l));
    EXPECT_EQ(rcu_segcblist_first_cb(&l), nullptr);
    EXPECT_EQ(rcu_segcblist_first_pend_cb(&l), nullptr);
    unsigned long seq;
    EXPECT_FALSE(rcu_segcblist_nextgp(&l, &seq));
}

TEST(RcuCbList, FlushEnqueueHandsOverAndRestarts)
{
    rcu_callback a, b, c;
    rcu_cblist src, dst;
    rcu_cblist_init(&src);
    rcu_cblist_init(&dst);
    rcu_cblist_enqueue(&src, &a);
    rcu_cblist_enqueue(&src, &b);
    rcu_cblist_flush_enqueue(&dst, &src, &c);
    EXPECT_EQ(dst.count, 2);
    EXPECT_EQ(dst.head, &a);
    EXPECT_EQ(dst.tail, &b.next);
    EXPECT_EQ(src.count, 1);
    EXPECT_EQ(src.head, &c);

    // An empty source gives an empty target whose tail is its own head.
    rcu_cblist empty, dst2;
    rcu_cblist_init(&empty);
    rcu_cblist_init(&dst2);
    rcu_cblist_flush_enqueue(&dst2, &empty, nullptr);
    EXPECT_EQ(dst2.head, nullptr);
    EXPECT_EQ(dst2.tail, &dst2.head);

    EXPECT_EQ(rcu_cblist_dequeue(&src), &c);
    EXPECT_EQ(src.tail, &src.head);
    EXPECT_EQ(rcu_cblist_dequeue(&src), nullptr);
}

} // namespace
