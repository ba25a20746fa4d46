// Timer queues and priority lists.

#include <kovra/plist.h>
#include <kovra/timerqueue.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(Timerqueue, EarliestCachedAndEqualExpiriesInOrder)
{
    timerqueue_root head;
    timerqueue_init_head(&head);
    timerqueue_entry t[4];
    const s64 expiry[4] = {50, 50, 70, 10};
    const bool earliest[4] = {true, false, false, true};
    for (int i = 0; i < 4; i++) {
        timerqueue_init(&t[i]);
        t[i].expires = expiry[i];
        EXPECT_EQ(timerqueue_add(&head, &t[i]), earliest[i]) << i;
    }
    std::vector<timerqueue_entry *> order;
    for (timerqueue_entry *e = timerqueue_getnext(&head); e; e = timerqueue_iterate_next(e))
        order.push_back(e);
    EXPECT_EQ(order, (std::vector<timerqueue_entry *>{&t[3], &t[0], &t[1], &t[2]}));
    EXPECT_EQ(timerqueue_iterate_next(nullptr), nullptr);

    // Deleting the earliest moves the cache on; the last delete reports empty.
    EXPECT_TRUE(timerqueue_del(&head, &t[3]));
    EXPECT_FALSE(timerqueue_node_queued(&t[3]));
    EXPECT_EQ(timerqueue_getnext(&head), &t[0]);
    EXPECT_TRUE(timerqueue_del(&head, &t[0]));
    EXPECT_EQ(timerqueue_getnext(&head), &t[1]);
    EXPECT_TRUE(timerqueue_del(&head, &t[2]));
    EXPECT_FALSE(timerqueue_del(&head, &t[1]));
    EXPECT_EQ(timerqueue_getnext(&head), nullptr);
}

std::vector<plist_entry *> contents(plist_list *head)
{
    std::vector<plist_entry *> out;
    for (plist_entry &e : list_entries(&head->node_list, &plist_entry::node_list))
        out.push_back(&e);
    return out;
}

// Nodes on the priority list, in order: exactly the first of each priority.
std::vector<plist_entry *> prio_heads(plist_list *head)
{
    std::vector<plist_entry *> out;
    if (plist_head_empty(head))
        return out;
    plist_entry *first = plist_first(head), *p = first;
    do {
        out.push_back(p);
        p = container_of(p->prio_list.next, &plist_entry::prio_list);
    } while (p != first);
    return out;
}

TEST(Plist, SortedWithEqualsInInsertionOrder)
{
    plist_list head;
    plist_head_init(&head);
    plist_entry n[6];
    const int prios[6] = {5, 1, 5, 3, 1, 9};
    for (int i = 0; i < 6; i++) {
        plist_node_init(&n[i], prios[i]);
        plist_add(&n[i], &head);
    }
    EXPECT_EQ(contents(&head), (std::vector<plist_entry *>{&n[1], &n[4], &n[3], &n[0], &n[2], &n[5]}));
    EXPECT_EQ(prio_heads(&head), (std::vector<plist_entry *>{&n[1], &n[3], &n[0], &n[5]}));

    // Removing the first of a priority hands its place to the next equal.
    plist_del(&n[1], &head);
    EXPECT_TRUE(plist_node_empty(&n[1]));
    EXPECT_EQ(prio_heads(&head), (std::vector<plist_entry *>{&n[4], &n[3], &n[0], &n[5]}));
    plist_del(&n[3], &head);
    EXPECT_EQ(prio_heads(&head), (std::vector<plist_entry *>{&n[4], &n[0], &n[5]}));
    EXPECT_EQ(contents(&head), (std::vector<plist_entry *>{&n[4], &n[0], &n[2], &n[5]}));
}

TEST(Plist, RequeueTakesTurnsAmongEquals)
{
    plist_list head;
    plist_head_init(&head);
    plist_entry n[5];
    const int prios[5] = {2, 2, 2, 4, 7};
    for (int i = 0; i < 5; i++) {
        plist_node_init(&n[i], prios[i]);
        plist_add(&n[i], &head);
    }
    plist_requeue(&n[0], &head);
    EXPECT_EQ(contents(&head), (std::vector<plist_entry *>{&n[1], &n[2], &n[0], &n[3], &n[4]}));
    EXPECT_EQ(prio_heads(&head), (std::vector<plist_entry *>{&n[1], &n[3], &n[4]}));
    // Unique priority, and the last node: nothing moves.
    plist_requeue(&n[3], &head);
    plist_requeue(&n[4], &head);
    EXPECT_EQ(contents(&head), (std::vector<plist_entry *>{&n[1], &n[2], &n[0], &n[3], &n[4]}));
}

} // namespace
