// Dynamic per-CPU allocation and free on the boot layout of four CPUs:
// request checks, zeroed and distinct copies, placement against a model,
// the block hints' edge cases and a full first chunk.

#include "percpu_check.h"
#include "percpu_env.h"

#include <kovra/gfp.h>
#include <kovra/percpu.h>

#include "kernel_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr unsigned int kCpus = 4;

class PercpuAlloc : public ::testing::Test {
protected:
    void SetUp() override
    {
        percpu_env_reset(kCpus);
        setup_per_cpu_areas();
        kovra_take_log();
        chunk = pcpu_first_chunk;
    }

    // Fill the first chunk with 4-byte areas; slot i holds bit i of the map.
    std::vector<void *> fill_with_words()
    {
        std::vector<void *> v;
        while (void *p = __alloc_percpu_gfp(4, 4, GFP_KERNEL | __GFP_NOWARN)) {
            EXPECT_EQ(chunk_off(chunk, p), static_cast<int>(v.size()) * 4);
            v.push_back(p);
        }
        return v;
    }

    pcpu_chunk *chunk = nullptr;
};

TEST_F(PercpuAlloc, IllegalRequestsAreRefused)
{
    struct Case {
        size_t size, align;
        const char *warning; // the rounded size and raised alignment
    };
    for (const Case &c : std::initializer_list<Case>{
             {0, 4, "illegal size (0) or align (4) for percpu allocation"},
             {0, 1, "illegal size (0) or align (4) for percpu allocation"},
             {32769, 4, "illegal size (32772) or align (4) for percpu allocation"},
             {4, 8192, "illegal size (4) or align (8192) for percpu allocation"},
             {4, 12, "illegal size (4) or align (12) for percpu allocation"},
             {~size_t{0} - 1, 4, "illegal size (0) or align (4) for percpu allocation"}}) {
        EXPECT_EQ(__alloc_percpu(c.size, c.align), nullptr) << c.warning;
        EXPECT_NE(kovra_take_log().find(c.warning), std::string::npos) << c.warning;
        EXPECT_EQ(__alloc_percpu_gfp(c.size, c.align, GFP_KERNEL | __GFP_NOWARN), nullptr);
        EXPECT_EQ(kovra_take_log(), "") << c.warning;
    }
    // The largest legal size is legal, though the boot chunk cannot hold it.
    EXPECT_EQ(__alloc_percpu(32768, 4), nullptr);
    const std::string log = kovra_take_log();
    EXPECT_EQ(log.find("illegal size"), std::string::npos) << log;
    EXPECT_NE(log.find("percpu: allocation failed, size=32768 align=4 atomic=0, failed to allocate new chunk"),
              std::string::npos)
        << log;
    check_chunk(chunk);
}

TEST_F(PercpuAlloc, CopiesAreZeroedAndDistinctPerCpu)
{
    auto *p = static_cast<unsigned char *>(__alloc_percpu(1, 1));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(chunk->free_bytes, 28672 - 4);
    EXPECT_EQ(reinterpret_cast<unsigned long>(p) % 4, 0u);
    for (unsigned int cpu = 0; cpu < kCpus; cpu++) {
        EXPECT_EQ(*per_cpu_ptr(p, cpu), 0) << cpu;
        *per_cpu_ptr(p, cpu) = static_cast<unsigned char>(0xA0 + cpu);
    }
    for (unsigned int cpu = 0; cpu < kCpus; cpu++)
        EXPECT_EQ(*per_cpu_ptr(p, cpu), 0xA0 + cpu);

    // A reused area is cleared again in every copy, the static section untouched.
    free_percpu(p);
    auto *q = static_cast<unsigned long *>(__alloc_percpu(64, 8));
    ASSERT_EQ(static_cast<void *>(q), static_cast<void *>(p));
    for (unsigned int cpu = 0; cpu < kCpus; cpu++)
        for (int i = 0; i < 8; i++)
            EXPECT_EQ(per_cpu_ptr(q, cpu)[i], 0u);
    for (unsigned int cpu = 0; cpu < kCpus; cpu++)
        EXPECT_EQ(static_cast<unsigned char>(__per_cpu_start[__per_cpu_offset[cpu] + 5]),
                  percpu_static_byte(5));
    free_percpu(q);
    free_percpu(nullptr);
    EXPECT_EQ(chunk->free_bytes, 28672);
}

class PercpuAllocRandom : public PercpuAlloc, public ::testing::WithParamInterface<unsigned> {};

TEST_P(PercpuAllocRandom, RequestsAgainstModel)
{
    std::mt19937 rng(GetParam());
    std::map<int, std::pair<int, void *>> live; // offset -> (size, pointer)
    int live_bytes = 0;
    for (int step = 0; step < 6000; step++) {
        const bool do_alloc = live.empty() || rng() % 100 < 55;
        if (do_alloc) {
            const size_t size = rng() % 4 ? 1 + rng() % 64 : 1 + rng() % 3000;
            const size_t align = size_t{1} << (rng() % (rng() % 8 ? 4 : 13));
            void *p = __alloc_percpu_gfp(size, align, GFP_KERNEL | __GFP_NOWARN);
            const int rounded = static_cast<int>((size + 3) & ~size_t{3});
            if (!p) {
                // Refused only when no aligned free run of that size exists,
                // give or take what the chunk summary may not know yet.
                const run_facts f = scan_runs(chunk, 0, chunk->nr_pages * PCPU_BITMAP_BLOCK_BITS);
                EXPECT_LT(f.largest * 4, rounded + static_cast<int>(align) + 2 * 4096) << step;
                continue;
            }
            const int off = chunk_off(chunk, p);
            ASSERT_EQ(reinterpret_cast<unsigned long>(p) % std::max<size_t>(align, 4), 0u) << step;
            auto next = live.lower_bound(off);
            if (next != live.end())
                ASSERT_LE(off + rounded, next->first) << step;
            if (next != live.begin()) {
                auto prev = std::prev(next);
                ASSERT_LE(prev->first + prev->second.first, off) << step;
            }
            for (unsigned int cpu = 0; cpu < kCpus; cpu++) {
                auto *b = static_cast<unsigned char *>(per_cpu_ptr(p, cpu));
                for (int i = 0; i < rounded; i++)
                    ASSERT_EQ(b[i], 0) << step;
                std::memset(b, 0xEE, static_cast<size_t>(rounded));
            }
            live[off] = {rounded, p};
            live_bytes += rounded;
        } else {
            auto it = live.begin();
            std::advance(it, rng() % live.size());
            free_percpu(it->second.second);
            live_bytes -= it->second.first;
            live.erase(it);
        }
        ASSERT_EQ(chunk->free_bytes, 28672 - live_bytes) << step;
        if (step % 25 == 0) {
            check_chunk(chunk);
            if (::testing::Test::HasFailure())
                FAIL() << "at step " << step;
        }
    }
    for (auto &[off, a] : live)
        free_percpu(a.second);
    check_chunk(chunk);
    EXPECT_EQ(chunk->chunk_md.contig_hint, 28672 / 4);
}

INSTANTIATE_TEST_SUITE_P(Seeds, PercpuAllocRandom, ::testing::Range(1u, 9u));

TEST_F(PercpuAlloc, WordAllocAndFreeRestoresTheWholeChunk)
{
    const int empty = chunk->nr_empty_pop_pages;
    void *p = __alloc_percpu(4, 4);
    EXPECT_EQ(chunk->nr_empty_pop_pages, empty - 1);
    free_percpu(p);
    EXPECT_EQ(chunk->chunk_md.contig_hint, 7 * PCPU_BITMAP_BLOCK_BITS);
    EXPECT_EQ(chunk->chunk_md.contig_hint_start, 0);
    EXPECT_EQ(chunk->nr_empty_pop_pages, empty);
    EXPECT_EQ(pcpu_nr_empty_pop_pages, empty);
    EXPECT_TRUE(in_list(&pcpu_chunk_lists[pcpu_chunk_slot(chunk)], chunk));
}

TEST_F(PercpuAlloc, PageSizedAlignedAreaFillsOneBlock)
{
    void *first = __alloc_percpu(4, 4);
    const int empty = chunk->nr_empty_pop_pages;
    void *p = __alloc_percpu(4096, 4096);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(chunk_off(chunk, p), 4096);
    const pcpu_block_md &b = chunk->md_blocks[1];
    EXPECT_EQ(b.scan_hint, 0);
    EXPECT_EQ(b.contig_hint, 0);
    EXPECT_EQ(b.left_free, 0);
    EXPECT_EQ(b.right_free, 0);
    EXPECT_EQ(chunk->nr_empty_pop_pages, empty - 1);
    check_chunk(chunk);
    free_percpu(p);
    free_percpu(first);
    check_chunk(chunk);
}

TEST_F(PercpuAlloc, FreeAcrossBlocksJoinsRunsInBoth)
{
    // Words up to bit 1022, an 8-byte area over the block edge, words after.
    std::vector<void *> words;
    for (int bit = 0; bit < 1023; bit++)
        words.push_back(__alloc_percpu(4, 4));
    void *edge = __alloc_percpu(8, 4);
    ASSERT_EQ(chunk_off(chunk, edge), 1023 * 4);
    for (void *p; (p = __alloc_percpu_gfp(4, 4, GFP_KERNEL | __GFP_NOWARN));)
        words.push_back(p);
    EXPECT_EQ(chunk->chunk_md.contig_hint, 0);

    for (int bit : {1020, 1021, 1022, 1023, 1024})
        free_percpu(words[bit]); // words[1023] holds bit 1025
    free_percpu(edge);
    EXPECT_EQ(chunk->chunk_md.contig_hint, 7);
    EXPECT_EQ(chunk->chunk_md.contig_hint_start, 1020);
    check_chunk(chunk);

    void *big = __alloc_percpu(28, 4);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(chunk_off(chunk, big), 1020 * 4);
    EXPECT_EQ(chunk->chunk_md.contig_hint, 0);
    check_chunk(chunk);
}

TEST_F(PercpuAlloc, EqualRunsKeepTheBetterAlignedStart)
{
    std::vector<void *> words = fill_with_words();
    for (int bit : {3, 4, 5})
        free_percpu(words[bit]);
    EXPECT_EQ(chunk->chunk_md.contig_hint_start, 3);
    for (int bit : {8, 9, 10})
        free_percpu(words[bit]);
    EXPECT_EQ(chunk->chunk_md.contig_hint, 3);
    EXPECT_EQ(chunk->chunk_md.contig_hint_start, 8);
    check_chunk(chunk);
}

TEST_F(PercpuAlloc, NearlyFullChunkThatFailsDropsToSlotZero)
{
    std::vector<void *> words = fill_with_words();
    kovra_take_log();
    free_percpu(words[10]);
    free_percpu(words[20]);
    const int slot = pcpu_chunk_slot(chunk);
    ASSERT_EQ(slot, 1);
    ASSERT_TRUE(in_list(&pcpu_chunk_lists[slot], chunk));

    EXPECT_EQ(__alloc_percpu(8, 4), nullptr);
    EXPECT_TRUE(in_list(&pcpu_chunk_lists[0], chunk));
    // Scans pass it by until frees move it to a bigger slot again.
    EXPECT_EQ(__alloc_percpu_gfp(4, 4, GFP_KERNEL | __GFP_NOWARN), nullptr);
    for (int bit : {40, 41, 42, 43})
        free_percpu(words[bit]);
    EXPECT_TRUE(in_list(&pcpu_chunk_lists[2], chunk));
    void *p = __alloc_percpu(4, 4);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(chunk_off(chunk, p), 40);
    check_chunk(chunk);
}

TEST_F(PercpuAlloc, FullChunkFailsAndWarnsTenTimes)
{
    std::vector<void *> words = fill_with_words();
    EXPECT_EQ(chunk->free_bytes, 0);
    EXPECT_EQ(chunk->nr_empty_pop_pages, 0);
    check_chunk(chunk);
    kovra_take_log();

    const std::string warning =
        "percpu: allocation failed, size=4 align=4 atomic=0, failed to allocate new chunk\n";
    for (int i = 1; i <= 11; i++) {
        EXPECT_EQ(__alloc_percpu(4, 4), nullptr);
        const std::string log = kovra_take_log();
        EXPECT_EQ(log.find(warning) != std::string::npos, i <= 10) << i << log;
        EXPECT_EQ(log.find("percpu: limit reached, disable warning\n") != std::string::npos, i == 10)
            << i << log;
    }

    // Requests that may not sleep fail without a word.
    EXPECT_EQ(__alloc_percpu_gfp(4, 4, GFP_ATOMIC), nullptr);
    EXPECT_EQ(kovra_take_log(), "");

    // Freeing makes room for the next request in the same place.
    free_percpu(words[777]);
    void *p = __alloc_percpu_gfp(4, 4, GFP_ATOMIC);
    EXPECT_EQ(p, words[777]);
    for (void *w : words)
        free_percpu(w);
    EXPECT_EQ(chunk->free_bytes, 28672);
    check_chunk(chunk);
}

TEST_F(PercpuAlloc, ReservedRequestsUseTheReservedChunk)
{
    pcpu_chunk *r = pcpu_reserved_chunk;
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->free_bytes, 8192);
    EXPECT_FALSE(in_list(&pcpu_chunk_lists[pcpu_chunk_slot(r)], r));

    std::vector<void *> v;
    while (void *p = __alloc_reserved_percpu(64, 64)) {
        ASSERT_GE(chunk_off(r, p), 0);
        ASSERT_LT(chunk_off(r, p), 8192);
        v.push_back(p);
    }
    EXPECT_EQ(v.size(), 8192u / 64);
    EXPECT_NE(kovra_take_log().find("alloc from reserved chunk failed"), std::string::npos);
    EXPECT_EQ(chunk->free_bytes, 28672);
    check_chunk(r);
    for (void *p : v)
        free_percpu(p);
    EXPECT_EQ(r->free_bytes, 8192);
    check_chunk(r);
}

TEST_F(PercpuAlloc, ForeignAndRepeatedFreesAreIgnored)
{
    void *a = __alloc_percpu(16, 4);
    void *b = __alloc_percpu(16, 4);
    free_percpu(a);
    const int free_bytes = chunk->free_bytes;
    free_percpu(a);                                   // twice
    free_percpu(static_cast<char *>(b) + 4);          // inside an area
    free_percpu(__per_cpu_start + 64);                // a static variable
    EXPECT_EQ(chunk->free_bytes, free_bytes);
    check_chunk(chunk);
    free_percpu(b);
    EXPECT_EQ(chunk->free_bytes, 28672);
}

} // namespace
