// Run-once sections: one run however many threads race to the site, and the
// flag path afterwards.

#include <kovra/once.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

void get_random_bytes(void *buf, size_t len)
{
    static unsigned char next = 1;
    auto *p = static_cast<unsigned char *>(buf);
    for (size_t i = 0; i < len; i++)
        p[i] = next++;
}

namespace {

std::atomic<int> runs;
int payload;

void body(int value)
{
    runs++;
    // Slow enough that the other threads arrive while it runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    payload = value;
}

bool atomic_site(int v) { return DO_ONCE(body, v); }
bool sleepable_site(int v) { return DO_ONCE_SLEEPABLE(body, v); }

template <bool (*Site)(int)>
void race_once()
{
    runs = 0;
    payload = 0;
    std::atomic<int> winners{0};
    std::atomic<int> saw_payload{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&, t] {
            if (Site(100 + t))
                winners++;
            // Whoever returns, returns after the body finished.
            if (payload >= 100)
                saw_payload++;
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(winners.load(), 1);
    EXPECT_EQ(saw_payload.load(), 8);
    EXPECT_FALSE(Site(1));
    EXPECT_EQ(runs.load(), 1);
}

TEST(Once, AtomicFormRunsOnce) { race_once<atomic_site>(); }
TEST(Once, SleepableFormRunsOnce) { race_once<sleepable_site>(); }

TEST(Once, EverySiteHasItsOwnFlag)
{
    int a = 0, b = 0;
    auto inc = [](int *x) { ++*x; };
    for (int i = 0; i < 3; i++) {
        (void)DO_ONCE(inc, &a);
        (void)DO_ONCE(inc, &b);
    }
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 1);
}

TEST(Once, RandomOnceFillsOnce)
{
    unsigned char key[8] = {};
    unsigned char first[8];
    for (int i = 0; i < 3; i++) {
        (void)get_random_once(key, sizeof(key));
        if (i == 0)
            memcpy(first, key, sizeof(key));
    }
    EXPECT_NE(key[0] | key[7], 0);
    EXPECT_EQ(memcmp(first, key, sizeof(key)), 0);
}

} // namespace
