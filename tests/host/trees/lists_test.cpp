// Reference-counted klists and lock-free llists.

#include <kovra/klist.h>
#include <kovra/llist.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

struct dev {
    klist_node kn;
    int id;
};

std::atomic<int> puts;
void count_put(klist_node *)
{
    puts++;
}

dev *dev_of(klist_node *n)
{
    return n ? container_of(n, &dev::kn) : nullptr;
}

TEST(Klist, DeleteUnderIteratorIsDeferred)
{
    klist k;
    klist_init(&k, nullptr, count_put);
    dev d[3] = {{{}, 0}, {{}, 1}, {{}, 2}};
    for (dev &x : d)
        klist_add_tail(&x.kn, &k);
    puts = 0;

    klist_iter it;
    klist_iter_init(&k, &it);
    ASSERT_EQ(dev_of(klist_next(&it)), &d[0]);
    klist_del(&d[0].kn);
    // Still linked (dead) while the iterator stands on it.
    EXPECT_TRUE(klist_node_attached(&d[0].kn));
    EXPECT_EQ(puts, 0);
    ASSERT_EQ(dev_of(klist_next(&it)), &d[1]);
    EXPECT_FALSE(klist_node_attached(&d[0].kn));
    EXPECT_EQ(puts, 1);

    // A dead node in the middle is skipped.
    klist_del(&d[2].kn);
    EXPECT_EQ(puts, 2);
    EXPECT_EQ(klist_next(&it), nullptr);
    klist_iter_exit(&it);

    klist_iter_init(&k, &it);
    EXPECT_EQ(dev_of(klist_prev(&it)), &d[1]);
    klist_iter_exit(&it);
}

TEST(Klist, IterInitNodeWithReleasedNodeStartsEmpty)
{
    klist k;
    klist_init(&k, nullptr, nullptr);
    dev a{{}, 0};
    klist_add_head(&a.kn, &k);
    klist_iter it;
    klist_iter_init_node(&k, &it, &a.kn);
    EXPECT_EQ(it.i_cur, &a.kn);
    klist_iter_exit(&it);

    dev gone{{}, 1};
    atomic_set(&gone.kn.n_ref, 0);
    klist_iter_init_node(&k, &it, &gone.kn);
    EXPECT_EQ(it.i_cur, nullptr);
    klist_del(&a.kn);
}

TEST(Klist, RemoveWaitsForWalkerToMoveOn)
{
    klist k;
    klist_init(&k, nullptr, count_put);
    dev d[2] = {{{}, 0}, {{}, 1}};
    klist_add_tail(&d[0].kn, &k);
    klist_add_behind(&d[1].kn, &d[0].kn);
    puts = 0;

    klist_iter it;
    klist_iter_init(&k, &it);
    ASSERT_EQ(dev_of(klist_next(&it)), &d[0]);

    std::atomic<bool> removed{false};
    std::thread t([&] {
        klist_remove(&d[0].kn);
        removed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(removed);
    ASSERT_EQ(dev_of(klist_next(&it)), &d[1]);
    t.join();
    EXPECT_TRUE(removed);
    EXPECT_EQ(puts, 1);
    klist_iter_exit(&it);
    klist_del(&d[1].kn);
}

struct job {
    llist_node node;
    int v;
};

TEST(Llist, BatchAddReportsEmptyAndPopsInOrder)
{
    LLIST_HEAD(head);
    EXPECT_EQ(llist_del_first(&head), nullptr);
    job a{{}, 1}, b{{}, 2}, c{{}, 3};
    b.node.next = &c.node;
    EXPECT_TRUE(llist_add_batch(&b.node, &c.node, &head));
    EXPECT_FALSE(llist_add(&a.node, &head));
    EXPECT_EQ(llist_del_first(&head), &a.node);
    llist_node *all = llist_reverse_order(llist_del_all(&head));
    std::vector<int> got;
    for (job &j : llist_entries(all, &job::node))
        got.push_back(j.v);
    EXPECT_EQ(got, (std::vector<int>{3, 2}));
    EXPECT_TRUE(llist_empty(&head));
}

TEST(Llist, ConcurrentPushesLoseNothing)
{
    LLIST_HEAD(head);
    constexpr int THREADS = 4, PER = 20000;
    std::vector<job> jobs(THREADS * PER);
    std::atomic<int> popped{0};
    std::atomic<bool> done{false};
    std::thread consumer([&] {
        while (!done || !llist_empty(&head)) {
            if (llist_del_first(&head))
                popped++;
        }
    });
    std::vector<std::thread> producers;
    for (int t = 0; t < THREADS; t++)
        producers.emplace_back([&, t] {
            for (int i = 0; i < PER; i++)
                llist_add(&jobs[t * PER + i].node, &head);
        });
    for (auto &p : producers)
        p.join();
    done = true;
    consumer.join();
    EXPECT_EQ(popped, THREADS * PER);
}

} // namespace
