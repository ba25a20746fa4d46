// List integrity checks (fatal, with exact reports) and list merge sort.

#include <kovra/list.h>
#include <kovra/list_sort.h>

#include "kernel_env.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <random>
#include <unistd.h>
#include <vector>

namespace {

// A fatal report ends the process with a trap; the test's child writes the
// kernel log to stderr first so the death assertion can match the text.
void dump_log_and_exit(int)
{
    const std::string log = kovra_take_log();
    if (write(2, log.data(), log.size()) < 0)
        _exit(3);
    _exit(2);
}

void catch_fatal_report()
{
    std::signal(SIGILL, dump_log_and_exit);
    std::signal(SIGTRAP, dump_log_and_exit);
}

struct ListCheck : ::testing::Test {
    void SetUp() override
    {
        INIT_LIST_HEAD(&head);
        list_add_tail(&a, &head);
        list_add_tail(&b, &head);
    }
    list_head head, a, b, c;
};

std::string px(const void *p)
{
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%016lx", reinterpret_cast<unsigned long>(p));
    return buf;
}

TEST_F(ListCheck, DoubleAddStops)
{
    EXPECT_DEATH(
        {
            catch_fatal_report();
            list_add(&a, &head);
        },
        "list_add double add: new=" + px(&a) + ", prev=" + px(&head) + ", next=" + px(&a) +
            "\\.\n.*kernel BUG at .*list_debug.cpp:[0-9]+!");
}

TEST_F(ListCheck, DeletedNodeReportsPoison)
{
    list_del(&a);
    EXPECT_EQ(a.next, LIST_POISON1);
    EXPECT_DEATH(
        {
            catch_fatal_report();
            list_del(&a);
        },
        "list_del corruption, " + px(&a) + "->next is LIST_POISON1 \\(dead000000000100\\)");
}

TEST_F(ListCheck, CorruptNeighbourReportsAndLeavesListAlone)
{
    // b's back link points elsewhere: the deletion of a must not proceed.
    b.prev = &c;
    EXPECT_DEATH(
        {
            catch_fatal_report();
            list_del(&a);
        },
        "list_del corruption\\. next->prev should be " + px(&a) + ", but was " + px(&c) +
            "\\. \\(next=" + px(&b) + "\\)");
    a.next = nullptr;
    EXPECT_DEATH(
        {
            catch_fatal_report();
            list_del(&a);
        },
        "list_del corruption, " + px(&a) + "->next is NULL");
}

TEST_F(ListCheck, AddChecks)
{
    EXPECT_DEATH(
        {
            catch_fatal_report();
            __list_add(&c, nullptr, &a);
        },
        "list_add corruption\\. prev is NULL\\.");
    EXPECT_DEATH(
        {
            catch_fatal_report();
            __list_add(&c, &head, &b);
        },
        "list_add corruption\\. next->prev should be prev \\(" + px(&head) + "\\), but was " + px(&a) +
            "\\. \\(next=" + px(&b) + "\\)\\.");
}

struct item {
    int key;
    int seq;
    list_head link;
};

struct sort_stats {
    long calls = 0;
    long self_calls = 0;
};

int cmp_items(void *priv, const list_head *a, const list_head *b)
{
    auto *st = static_cast<sort_stats *>(priv);
    st->calls++;
    if (a == b)
        st->self_calls++;
    return container_of(const_cast<list_head *>(a), &item::link)->key -
           container_of(const_cast<list_head *>(b), &item::link)->key;
}

void check_sorted(list_head *head, const std::vector<item> &items)
{
    std::vector<const item *> fwd, back;
    for (list_head *p = head->next; p != head; p = p->next)
        fwd.push_back(list_entry(p, item, link));
    for (list_head *p = head->prev; p != head; p = p->prev)
        back.push_back(list_entry(p, item, link));
    ASSERT_EQ(fwd.size(), items.size());
    ASSERT_EQ(std::vector<const item *>(back.rbegin(), back.rend()), fwd);
    for (size_t i = 1; i < fwd.size(); i++) {
        ASSERT_LE(fwd[i - 1]->key, fwd[i]->key);
        if (fwd[i - 1]->key == fwd[i]->key)
            ASSERT_LT(fwd[i - 1]->seq, fwd[i]->seq) << "stability";
    }
}

TEST(ListSort, RandomSizesStableAndLinked)
{
    std::mt19937 rng(11);
    for (size_t n : {0, 1, 2, 3, 7, 64, 255, 256, 1000, 3001}) {
        std::vector<item> items(n);
        LIST_HEAD(head);
        for (size_t i = 0; i < n; i++) {
            items[i].key = static_cast<int>(rng() % 50);
            items[i].seq = static_cast<int>(i);
            list_add_tail(&items[i].link, &head);
        }
        sort_stats st;
        list_sort(&st, &head, cmp_items);
        check_sorted(&head, items);
        if (n < 2)
            EXPECT_EQ(st.calls, 0);
    }
}

TEST(ListSort, SortedInputYieldsDuringTail)
{
    std::vector<item> items(1000);
    LIST_HEAD(head);
    for (int i = 0; i < 1000; i++) {
        items[i] = {i, i, {}};
        list_add_tail(&items[i].link, &head);
    }
    sort_stats st;
    list_sort(&st, &head, cmp_items);
    check_sorted(&head, items);
    EXPECT_GE(st.self_calls, 1);
    // n log n bound, with room for the tail calls.
    EXPECT_LT(st.calls, 1000 * 10);
}

} // namespace
