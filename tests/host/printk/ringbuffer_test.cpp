// The lock-free log ring: numbering, wraparound, recycling, extension and
// concurrent writers against readers.

#include <gtest/gtest.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../../../kernel/printk/printk_ringbuffer.h"
#include "printk_env.h"

namespace {

// A private ring of 2^desc_bits descriptors and 2^text_bits text bytes.
struct TestRing {
    std::vector<char> text;
    std::vector<prb_desc> descs;
    std::vector<printk_info> infos;
    printk_ringbuffer rb{};

    TestRing(unsigned text_bits, unsigned desc_bits)
        : text(1UL << text_bits), descs(1UL << desc_bits), infos(1UL << desc_bits)
    {
        prb_init(&rb, text.data(), text_bits, descs.data(), desc_bits, infos.data());
    }

    bool write(const std::string &s, u32 caller = 1, bool final = true)
    {
        prb_entry e;
        prb_record r;
        prb_rec_init_wr(&r, static_cast<unsigned>(s.size()));
        if (!prb_reserve(&e, &rb, &r))
            return false;
        memcpy(r.text_buf, s.data(), s.size());
        r.info->text_len = static_cast<u16>(s.size());
        r.info->caller_id = caller;
        if (final)
            prb_final_commit(&e);
        else
            prb_commit(&e);
        return true;
    }

    // Reads the first record at or after seq: its text and actual number.
    bool read(u64 seq, std::string *out, u64 *got)
    {
        printk_info info;
        char buf[1024];
        prb_record r;
        prb_rec_init_rd(&r, &info, buf, sizeof(buf));
        if (!prb_read_valid(&rb, seq, &r))
            return false;
        out->assign(buf, std::min<size_t>(info.text_len, sizeof(buf)));
        *got = info.seq;
        return true;
    }

    long fails() { return atomic_long_read(&rb.fail); }
};

TEST(PrintkRingbuffer, EmptyRing)
{
    TestRing t(10, 4);
    EXPECT_EQ(prb_next_seq(&t.rb), 0u);
    EXPECT_EQ(prb_first_valid_seq(&t.rb), 0u);
    std::string s;
    u64 seq;
    EXPECT_FALSE(t.read(0, &s, &seq));
}

TEST(PrintkRingbuffer, NumbersRecordsAndReusesSlotsOnWrap)
{
    TestRing t(12, 4); // 16 descriptors
    for (int i = 0; i < 40; i++)
        ASSERT_TRUE(t.write("rec" + std::to_string(i))) << i;
    EXPECT_EQ(prb_next_seq(&t.rb), 40u);
    // The last 16 descriptors hold the newest records, the oldest went.
    const u64 first = prb_first_valid_seq(&t.rb);
    EXPECT_GE(first, 40u - 16);
    std::string s;
    u64 seq;
    ASSERT_TRUE(t.read(0, &s, &seq));
    EXPECT_EQ(seq, first); // a reader that fell behind resumes at the oldest
    for (u64 n = first; n < 40; n++) {
        ASSERT_TRUE(t.read(n, &s, &seq));
        EXPECT_EQ(seq, n);
        EXPECT_EQ(s, "rec" + std::to_string(n));
    }
    EXPECT_EQ(t.fails(), 0);
}

TEST(PrintkRingbuffer, EmptyTextIsARecordNotALoss)
{
    TestRing t(10, 4);
    ASSERT_TRUE(t.write(""));
    ASSERT_TRUE(t.write("x"));
    std::string s = "junk";
    u64 seq;
    ASSERT_TRUE(t.read(0, &s, &seq));
    EXPECT_EQ(seq, 0u);
    EXPECT_EQ(s, "");
    EXPECT_EQ(t.descs[0].text_blk_lpos.begin, LPOS_NONE);
}

TEST(PrintkRingbuffer, OversizedRequestFailsUntouched)
{
    TestRing t(10, 4); // 1024 bytes: at most 1008 bytes of text
    const long head = atomic_long_read(&t.rb.text_data_ring.head_lpos);
    EXPECT_FALSE(t.write(std::string(1009, 'a')));
    EXPECT_EQ(atomic_long_read(&t.rb.text_data_ring.head_lpos), head);
    EXPECT_EQ(prb_next_seq(&t.rb), 0u);
    EXPECT_TRUE(t.write(std::string(1008, 'b')));
}

TEST(PrintkRingbuffer, FullDataRingRecyclesOldestBlocks)
{
    TestRing t(10, 6); // text is the limit, not descriptors
    for (int i = 0; i < 30; i++)
        ASSERT_TRUE(t.write(std::string(100, static_cast<char>('a' + i % 26)))) << i;
    std::string s;
    u64 seq;
    ASSERT_TRUE(t.read(0, &s, &seq));
    EXPECT_GT(seq, 20u); // about 9 blocks of 112 bytes fit
    EXPECT_EQ(s, std::string(100, static_cast<char>('a' + seq % 26)));
    for (u64 n = seq; n < 30; n++) {
        ASSERT_TRUE(t.read(n, &s, &seq));
        EXPECT_EQ(s.size(), 100u);
        EXPECT_EQ(s[0], static_cast<char>('a' + n % 26));
    }
}

TEST(PrintkRingbuffer, UncommittedWriterBlocksOnlyAfterWrap)
{
    TestRing t(12, 3); // 8 descriptors
    prb_entry held;
    prb_record r;
    prb_rec_init_wr(&r, 4);
    ASSERT_TRUE(prb_reserve(&held, &t.rb, &r));
    memcpy(r.text_buf, "held", 4);
    r.info->text_len = 4;
    int ok = 0;
    for (int i = 0; i < 12; i++)
        ok += t.write("w");
    // Six fit; the seventh needs the tail pushed past the reserved record.
    EXPECT_EQ(ok, 6);
    EXPECT_EQ(t.fails(), 6);
    prb_final_commit(&held);
    EXPECT_TRUE(t.write("after"));
}

TEST(PrintkRingbuffer, ExtendOnlyNewestRecordOfSameCaller)
{
    TestRing t(12, 4);
    ASSERT_TRUE(t.write("abc", 7, false));
    prb_entry e;
    prb_record r;

    prb_rec_init_wr(&r, 3);
    EXPECT_FALSE(prb_reserve_in_last(&e, &t.rb, &r, 8, 992)); // another caller

    prb_rec_init_wr(&r, 3);
    ASSERT_TRUE(prb_reserve_in_last(&e, &t.rb, &r, 7, 992));
    EXPECT_EQ(r.text_buf_size, 6u);
    memcpy(&r.text_buf[r.info->text_len], "def", 3);
    r.info->text_len += 3;
    prb_commit(&e);

    prb_rec_init_wr(&r, 1000);
    EXPECT_FALSE(prb_reserve_in_last(&e, &t.rb, &r, 7, 992)); // beyond max_size

    ASSERT_TRUE(t.write("next", 9));
    prb_rec_init_wr(&r, 1);
    EXPECT_FALSE(prb_reserve_in_last(&e, &t.rb, &r, 9, 992)); // final already

    std::string s;
    u64 seq;
    ASSERT_TRUE(t.read(0, &s, &seq));
    EXPECT_EQ(s, "abcdef");
}

TEST(PrintkRingbuffer, ExtendMovesTextWhenGrowthWraps)
{
    TestRing t(9, 4); // 512 bytes
    ASSERT_TRUE(t.write(std::string(400, 'x')));
    ASSERT_TRUE(t.write("start", 3, false)); // sits near the end of the array
    prb_entry e;
    prb_record r;
    prb_rec_init_wr(&r, 60);
    ASSERT_TRUE(prb_reserve_in_last(&e, &t.rb, &r, 3, 992));
    memset(&r.text_buf[r.info->text_len], 'y', 60);
    r.info->text_len += 60;
    prb_final_commit(&e);
    std::string s;
    u64 seq;
    ASSERT_TRUE(t.read(1, &s, &seq));
    EXPECT_EQ(seq, 1u);
    EXPECT_EQ(s, "start" + std::string(60, 'y'));
}

// Writers on several threads while a reader follows: every record read is
// whole, and each writer's records appear in its own order.
TEST(PrintkRingbuffer, ConcurrentWritersAndReader)
{
    TestRing t(14, 8);
    constexpr int kThreads = 4, kPerThread = 3000;
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};

    auto check = [&](const std::string &s, std::map<int, int> *last) {
        int w, n;
        char pad[64];
        if (sscanf(s.c_str(), "w%d n%d %63s", &w, &n, pad) != 3 || s.size() != static_cast<size_t>(20 + n % 40)) {
            bad++;
            return;
        }
        if (last->count(w) && (*last)[w] >= n)
            bad++;
        (*last)[w] = n;
    };

    std::thread reader([&] {
        std::map<int, int> last;
        u64 seq = 0;
        while (!done.load()) {
            std::string s;
            u64 got;
            if (t.read(seq, &s, &got)) {
                check(s, &last);
                seq = got + 1;
            }
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kThreads; w++)
        writers.emplace_back([&, w] {
            test_set_task(100 + w, static_cast<unsigned>(w));
            for (int n = 0; n < kPerThread; n++) {
                char buf[128];
                int len = snprintf(buf, sizeof(buf), "w%d n%05d ", w, n);
                std::string s(buf, static_cast<size_t>(len));
                s.resize(20 + n % 40, 'p');
                while (!t.write(s, static_cast<u32>(w)))
                    std::this_thread::yield();
            }
        });
    for (auto &th : writers)
        th.join();
    done = true;
    reader.join();

    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(prb_next_seq(&t.rb), static_cast<u64>(kThreads * kPerThread));
    std::map<int, int> last;
    for (u64 n = prb_first_valid_seq(&t.rb); n < prb_next_seq(&t.rb); n++) {
        std::string s;
        u64 got;
        ASSERT_TRUE(t.read(n, &s, &got));
        ASSERT_EQ(got, n);
        check(s, &last);
    }
    EXPECT_EQ(bad.load(), 0);
}

} // namespace
