// Ring buffer: set-up rounding, index wrap-around, record mode.

#include <kovra/errno.h>
#include <kovra/kfifo.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

TEST(Kfifo, SetUpRoundsCapacity)
{
    kfifo f;
    EXPECT_EQ(__kfifo_alloc(&f, 5, 1, GFP_KERNEL), 0);
    EXPECT_EQ(kfifo_size(&f), 8u);
    __kfifo_free(&f);
    EXPECT_EQ(f.data, nullptr);
    EXPECT_EQ(f.mask, 0u);

    for (unsigned int size : {0u, 1u}) {
        EXPECT_EQ(__kfifo_alloc(&f, size, 4, GFP_KERNEL), -EINVAL);
        EXPECT_EQ(f.mask, 0u);
    }
    EXPECT_EQ(__kfifo_alloc(&f, 0x80000001u, 1, GFP_KERNEL), -EINVAL);
    // A byte count that overflows is an allocation failure, not a tiny buffer.
    EXPECT_EQ(__kfifo_alloc(&f, 1u << 31, 1ul << 40, GFP_KERNEL), -ENOMEM);

    alignas(4) unsigned char buf[100];
    EXPECT_EQ(__kfifo_init(&f, buf, sizeof(buf), 4), 0);
    EXPECT_EQ(kfifo_size(&f), 16u);
    EXPECT_EQ(__kfifo_init(&f, buf, 3, 4), -EINVAL);
    EXPECT_EQ(__kfifo_init(&f, buf, 7, 4), -EINVAL); // one element
}

TEST(Kfifo, FreeRunningIndicesWrap)
{
    kfifo f;
    u32 buf[16];
    ASSERT_EQ(__kfifo_init(&f, buf, sizeof(buf), 4), 0);
    f.in = 0xFFFFFFFEu;
    f.out = 0xFFFFFFF0u;
    EXPECT_EQ(kfifo_len(&f), 14u);
    EXPECT_EQ(kfifo_unused(&f), 2u);
    const u32 src[3] = {7, 8, 9};
    EXPECT_EQ(__kfifo_in(&f, src, 3), 2u);
    EXPECT_EQ(f.in, 0u);
    EXPECT_EQ(__kfifo_in(&f, src, 1), 0u);
    u32 dst[16];
    EXPECT_EQ(__kfifo_out(&f, dst, 16), 16u);
    EXPECT_EQ(dst[14], 7u);
    EXPECT_EQ(dst[15], 8u);
    EXPECT_EQ(__kfifo_out(&f, dst, 1), 0u);
}

TEST(Kfifo, StraddlingCopiesKeepOrderAgainstModel)
{
    kfifo f;
    ASSERT_EQ(__kfifo_alloc(&f, 32, 2, GFP_KERNEL), 0);
    std::vector<u16> model;
    u16 next = 0;
    unsigned int seed = 1;
    for (int round = 0; round < 2000; round++) {
        seed = seed * 1103515245 + 12345;
        const unsigned int n = (seed >> 16) % 40;
        if ((seed >> 8) & 1) {
            std::vector<u16> src(n + 1);
            for (auto &v : src)
                v = next++;
            const unsigned int put = __kfifo_in(&f, src.data(), n);
            ASSERT_EQ(put, std::min<size_t>(n, 32 - model.size()));
            model.insert(model.end(), src.begin(), src.begin() + put);
            next = static_cast<u16>(next - (n - put));
        } else {
            std::vector<u16> dst(n + 1);
            const unsigned int peeked = __kfifo_out_peek(&f, dst.data(), n);
            const unsigned int got = __kfifo_out(&f, dst.data(), n);
            ASSERT_EQ(peeked, got);
            ASSERT_EQ(got, std::min<size_t>(n, model.size()));
            for (unsigned int i = 0; i < got; i++)
                ASSERT_EQ(dst[i], model[i]);
            model.erase(model.begin(), model.begin() + got);
        }
    }
    __kfifo_free(&f);
}

TEST(Kfifo, RecordMode)
{
    kfifo f;
    unsigned char buf[32];
    ASSERT_EQ(__kfifo_init(&f, buf, sizeof(buf), 1), 0);
    const char rec[] = "0123456789";
    EXPECT_EQ(__kfifo_in_r(&f, rec, 10, 1), 10u);
    EXPECT_EQ(kfifo_len(&f), 11u);
    EXPECT_EQ(__kfifo_len_r(&f, 1), 10u);
    char out[4];
    EXPECT_EQ(__kfifo_out_peek_r(&f, out, 4, 1), 4u);
    EXPECT_EQ(kfifo_len(&f), 11u);
    EXPECT_EQ(__kfifo_out_r(&f, out, 4, 1), 4u);
    EXPECT_EQ(std::memcmp(out, "0123", 4), 0);
    EXPECT_EQ(kfifo_len(&f), 0u); // the whole record was consumed
    EXPECT_EQ(__kfifo_out_r(&f, out, 4, 1), 0u);

    // A record that does not fit is not split.
    char big[32] = {};
    EXPECT_EQ(__kfifo_in_r(&f, big, 20, 2), 20u);
    EXPECT_EQ(__kfifo_in_r(&f, big, 11, 2), 0u);
    EXPECT_EQ(kfifo_len(&f), 22u);
    EXPECT_EQ(__kfifo_len_r(&f, 2), 20u);
    __kfifo_skip_r(&f, 2);
    EXPECT_EQ(kfifo_len(&f), 0u);

    // Prefix bytes straddle the end: least significant first.
    f.in = f.out = 31;
    char rec2[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(__kfifo_in_r(&f, rec2, 5, 2), 5u);
    EXPECT_EQ(buf[31], 5);
    EXPECT_EQ(buf[0], 0);
    char back[8];
    EXPECT_EQ(__kfifo_out_r(&f, back, 8, 2), 5u);
    EXPECT_EQ(std::memcmp(back, rec2, 5), 0);
}

TEST(Kfifo, RecordLengthsClampToPrefix)
{
    EXPECT_EQ(__kfifo_max_r(300, 1), 255u);
    EXPECT_EQ(__kfifo_max_r(70000, 2), 65535u);
    EXPECT_EQ(__kfifo_max_r(70000, 6), 65535u); // recsize taken modulo 4

    kfifo f;
    ASSERT_EQ(__kfifo_alloc(&f, 512, 1, GFP_KERNEL), 0);
    std::vector<char> src(300, 'x');
    // The prefix can only say 255: storing 300 bytes would corrupt the
    // stream, so the record is cut to what the prefix can describe.
    EXPECT_EQ(__kfifo_in_r(&f, src.data(), 300, 1), 255u);
    EXPECT_EQ(kfifo_len(&f), 256u);
    __kfifo_dma_in_finish_r(&f, 1000, 1);
    EXPECT_EQ(kfifo_len(&f), 512u);
    __kfifo_dma_out_finish_r(&f, 1);
    EXPECT_EQ(kfifo_len(&f), 256u);
    __kfifo_free(&f);
}
