// DMA pools on the host page allocator: block sizes and alignment, the
// boundary rule, reuse of freed blocks, bad frees, busy pages at
// destruction, and the per-device "pools" file.

#include "slab_env.h"

#include <kovra/device.h>
#include <kovra/device/devres.h>
#include <kovra/dmapool.h>

#include <cstdarg>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

// The device layer as far as pools use it: the attribute file is recorded,
// not created.
namespace {
const dev_attr *pools_file;
int pools_file_changes;
} // namespace

int device_create_file(device *, const dev_attr *attr)
{
    pools_file = attr;
    pools_file_changes++;
    return 0;
}
void device_remove_file(device *, const dev_attr *)
{
    pools_file = nullptr;
    pools_file_changes++;
}
const char *dev_driver_string(const device *) { return "drv"; }
const char *dev_name(const device *) { return "dev0"; }
int sysfs_emit_at(char *buf, int at, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(buf + at, 4096 - at, fmt, args);
    va_end(args);
    return n;
}
int sysfs_emit(char *buf, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(buf, 4096, fmt, args);
    va_end(args);
    return n;
}
void *__devres_alloc_node(dr_release_t, size_t size, gfp_t gfp, int, const char *) { return kzalloc(size, gfp); }
void devres_add(device *, void *) {}
void devres_free(void *res) { kfree(res); }
int devres_release(device *, dr_release_t, dr_match_t, void *) { return -2; }

namespace {

class DmaPool : public SlabTest {
protected:
    void SetUp() override
    {
        SlabTest::SetUp();
        kovra_take_log();
    }
};

TEST_F(DmaPool, CreationChecksItsArguments)
{
    struct Case {
        size_t size, align, boundary;
        size_t block; // 0: creation fails
    };
    for (const Case &c : {Case{1, 0, 0, 4}, Case{10, 8, 0, 16}, Case{64, 3, 0, 0}, Case{0, 0, 0, 0},
                          Case{64, 0, 32, 0}, Case{64, 0, 384, 0}, Case{64, 64, 256, 64},
                          Case{5000, 0, 0, 5000}}) {
        dma_pool *pool = dma_pool_create("test", nullptr, c.size, c.align, c.boundary);
        EXPECT_EQ(pool != nullptr, c.block != 0) << c.size << " " << c.align << " " << c.boundary;
        if (!pool)
            continue;
        EXPECT_EQ(pool->size, c.block);
        EXPECT_EQ(pool->allocation, c.block > PAGE_SIZE ? c.block : PAGE_SIZE);
        dma_pool_destroy(pool);
    }
    dma_pool_destroy(nullptr);
}

// Offsets handed out from one allocation, in order.
std::vector<size_t> offsets_of_one_page(size_t size, size_t boundary)
{
    dma_pool *pool = dma_pool_create("test", nullptr, size, 0, boundary);
    std::vector<size_t> offsets;
    std::vector<std::pair<void *, dma_addr_t>> blocks;
    char *base = nullptr;
    for (;;) {
        dma_addr_t dma;
        auto *p = static_cast<char *>(dma_pool_alloc(pool, GFP_KERNEL, &dma));
        if (!base)
            base = p;
        if (p < base || p >= base + pool->allocation)
            break;
        EXPECT_EQ(dma, virt_to_phys(p));
        offsets.push_back(static_cast<size_t>(p - base));
        blocks.push_back({p, dma});
    }
    dma_pool_destroy(pool); // the page that spilled over is busy: logged
    kovra_take_log();
    return offsets;
}

TEST_F(DmaPool, BlocksNeverReachABoundary)
{
    const std::vector<size_t> off = offsets_of_one_page(64, 256);
    ASSERT_GE(off.size(), 5u);
    EXPECT_EQ(std::vector<size_t>(off.begin(), off.begin() + 5), (std::vector<size_t>{0, 64, 128, 256, 320}));
    for (size_t o : off)
        EXPECT_LE(o % 256 + 64, 192u) << o;
    // A block size dividing the page leaves the last block unused.
    EXPECT_EQ(offsets_of_one_page(512, 0).size(), 7u);
}

TEST_F(DmaPool, FreedBlocksComeBackFirstAndBadFreesAreRefused)
{
    dma_pool *pool = dma_pool_create("ring", nullptr, 32, 0, 0);
    dma_pool *other = dma_pool_create("other", nullptr, 32, 0, 0);
    dma_addr_t a_dma, b_dma, o_dma;
    void *a = dma_pool_alloc(pool, GFP_KERNEL, &a_dma);
    void *b = dma_pool_alloc(pool, GFP_KERNEL, &b_dma);
    void *o = dma_pool_alloc(other, GFP_KERNEL, &o_dma);
    memset(a, 0xff, 32);
    dma_pool_free(pool, a, a_dma);
    dma_addr_t again;
    auto *a2 = static_cast<unsigned char *>(dma_pool_alloc(pool, GFP_KERNEL, &again));
    EXPECT_EQ(a2, a);
    EXPECT_EQ(again, a_dma);
    EXPECT_EQ(a2[31], 0); // cleared on allocation

    dma_pool_free(pool, o, o_dma);
    const std::string log = kovra_take_log();
    EXPECT_NE(log.find("dma_pool_free ring, "), std::string::npos) << log;
    EXPECT_NE(log.find(" (bad dma)"), std::string::npos) << log;

    dma_pool_destroy(pool);
    const std::string busy = kovra_take_log();
    EXPECT_NE(busy.find("dma_pool_destroy ring, "), std::string::npos) << busy;
    EXPECT_NE(busy.find(" busy"), std::string::npos) << busy;
    (void)b;
    dma_pool_free(other, o, o_dma);
    dma_pool_destroy(other);
    EXPECT_EQ(kovra_take_log(), "");
}

TEST_F(DmaPool, ThePoolsFileFollowsTheFirstAndLastPoolOfADevice)
{
    device dev{};
    pools_file_changes = 0;
    dma_pool *a = dma_pool_create("alpha", &dev, 100, 0, 0);
    dma_pool *b = dma_pool_create("beta", &dev, 16, 0, 0);
    EXPECT_EQ(pools_file_changes, 1);
    ASSERT_NE(pools_file, nullptr);
    dma_addr_t dma;
    void *blk = dma_pool_alloc(b, GFP_KERNEL, &dma);

    char buf[4096];
    const ssize_t n = pools_file->show(&dev, const_cast<dev_attr *>(pools_file), buf);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)),
              "poolinfo - 0.1\n"
              "beta                1  256   16  1\n"
              "alpha               0    0  100  0\n");
    dma_pool_free(b, blk, dma);
    dma_pool_destroy(a);
    EXPECT_EQ(pools_file_changes, 1);
    dma_pool_destroy(b);
    EXPECT_EQ(pools_file_changes, 2);
    EXPECT_EQ(pools_file, nullptr);
}

} // namespace
