// Managed mappings and region claims, the MMIO word copies, the ROM
// signature check and the software bit counts.
#include "kernel_env.h"
#include <kovra/device.h>
#include <kovra/device/devres.h>
#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/hweight.h>
#include <kovra/iomap.h>
#include <kovra/ioport.h>
#include <kovra/logic_pio.h>
#include <kovra/of_address.h>
#include <asm/io.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

unsigned long host_io_reads, host_io_writes;

namespace {

bool ioremap_fails;
std::vector<void *> unmapped;
alignas(8) unsigned char window[4096];

} // namespace

void *ioremap(phys_addr_t phys, size_t)
{
    return ioremap_fails ? nullptr : window + (phys & 0xfff);
}

void iounmap(volatile void *addr) { unmapped.push_back(const_cast<void *>(addr)); }

const char *dev_name(const device *dev) { return dev->initial_name; }
const char *dev_driver_string(const device *) { return "drv"; }

int of_address_to_resource(device_node *, int index, resource *r)
{
    if (index)
        return -EINVAL;
    *r = resource{.start = 0x9000000, .end = 0x9000fff, .name = nullptr, .flags = RES_TYPE_MEM};
    return 0;
}

namespace {

const resource *find_claim(u64 start)
{
    for (const resource *p = iomem_resource.child; p; p = p->sibling)
        if (p->start == start)
            return p;
    return nullptr;
}

struct DevresIo : ::testing::Test {
    device dev{};

    void SetUp() override
    {
        kovra_take_log();
        ioremap_fails = false;
        unmapped.clear();
        dev.initial_name = "uart0";
        spin_lock_init(&dev.devres_lock);
        INIT_LIST_HEAD(&dev.devres_head);
    }
    void TearDown() override { devres_release_all(&dev); }
};

TEST_F(DevresIo, IoremapResourceFailures)
{
    resource io = {.start = 0x100, .end = 0x1ff, .name = "ports", .flags = RES_TYPE_IO};
    resource busy = {.start = 0x10000000, .end = 0x10000fff, .name = "busy", .flags = RES_TYPE_MEM};
    resource mem = {.start = 0x20000000, .end = 0x20000fff, .name = "regs", .flags = RES_TYPE_MEM};
    ASSERT_NE(request_mem_region(busy.start, resource_size(&busy), "other"), nullptr);
    struct Case {
        const resource *res;
        bool map_fails;
        long err;
        const char *message;
    };
    for (const Case &c : std::initializer_list<Case>{
             {nullptr, false, -EINVAL, "drv uart0: invalid resource\n"},
             {&io, false, -EINVAL, "drv uart0: invalid resource\n"},
             {&busy, false, -EBUSY, "drv uart0: can't request region for resource "},
             {&mem, true, -ENOMEM, "drv uart0: ioremap failed for resource "},
         }) {
        ioremap_fails = c.map_fails;
        void *p = devm_ioremap_resource(&dev, c.res);
        ASSERT_TRUE(IS_ERR(p)) << c.message;
        EXPECT_EQ(PTR_ERR(p), c.err) << c.message;
        EXPECT_NE(kovra_take_log().find(c.message), std::string::npos) << c.message;
    }
    // The failed mapping gave its region back.
    EXPECT_EQ(find_claim(mem.start), nullptr);
    release_mem_region(busy.start, resource_size(&busy));
}

TEST_F(DevresIo, RegionsAreNamedAfterTheDeviceAndReleasedWithIt)
{
    resource named = {.start = 0x30000010, .end = 0x3000001f, .name = "regs", .flags = RES_TYPE_MEM};
    resource bare = {.start = 0x30001000, .end = 0x30001fff, .name = nullptr, .flags = RES_TYPE_MEM};
    void *a = devm_ioremap_resource(&dev, &named);
    void *b = devm_ioremap_resource(&dev, &bare);
    ASSERT_FALSE(IS_ERR(a));
    ASSERT_FALSE(IS_ERR(b));
    EXPECT_EQ(a, window + 0x10);
    ASSERT_NE(find_claim(named.start), nullptr);
    EXPECT_STREQ(find_claim(named.start)->name, "uart0 regs");
    ASSERT_NE(find_claim(bare.start), nullptr);
    EXPECT_STREQ(find_claim(bare.start)->name, "uart0");
    // A second claim of the same registers fails while the first holds them.
    EXPECT_TRUE(IS_ERR(devm_ioremap_resource(&dev, &named)));

    devres_release_all(&dev);
    EXPECT_EQ(unmapped, (std::vector<void *>{b, a}));
    EXPECT_EQ(find_claim(named.start), nullptr);
    EXPECT_EQ(find_claim(bare.start), nullptr);
}

TEST_F(DevresIo, OfIomapReportsTheSize)
{
    u64 size = 0;
    EXPECT_EQ(PTR_ERR(devm_of_iomap(&dev, nullptr, 1, &size)), -EINVAL);
    void *p = devm_of_iomap(&dev, nullptr, 0, &size);
    ASSERT_FALSE(IS_ERR(p));
    EXPECT_EQ(size, 0x1000u);
    devm_iounmap(&dev, p);
    EXPECT_EQ(unmapped, (std::vector<void *>{p}));
    EXPECT_EQ(devres_release_all(&dev), 2); // the name copy and the region
}

TEST_F(DevresIo, ManagedClaimsAndPortMappings)
{
    resource r = {.start = 0x40000000, .end = 0x40000fff, .name = "win", .flags = RES_TYPE_MEM};
    resource clash = r;
    EXPECT_EQ(devm_request_resource(&dev, &iomem_resource, &r), 0);
    EXPECT_EQ(devm_request_resource(&dev, &iomem_resource, &clash), -EBUSY);
    EXPECT_NE(kovra_take_log().find("drv uart0: resource collision: "), std::string::npos);
    EXPECT_NE(devm_request_region(&dev, 0x3f8, 8, "serial"), nullptr);
    devm_release_region(&dev, 0x3f8, 8);
    EXPECT_EQ(ioport_resource.child, nullptr);

    EXPECT_EQ(devm_ioport_map(&dev, MMIO_UPPER_LIMIT, 1), reinterpret_cast<void *>(PCI_IOBASE + MMIO_UPPER_LIMIT));
    EXPECT_EQ(devm_ioport_map(&dev, MMIO_UPPER_LIMIT + 1, 1), nullptr);
    devm_ioport_unmap(&dev, reinterpret_cast<void *>(PCI_IOBASE + MMIO_UPPER_LIMIT));
    EXPECT_EQ(kovra_take_log().find("WARNING"), std::string::npos);
    EXPECT_EQ(devres_release_all(&dev), 1);
    EXPECT_EQ(find_claim(r.start), nullptr);
}

TEST(IoCopy, OneAccessPerWordInOrder)
{
    alignas(8) u32 src[4] = {1, 2, 3, 4}, dst[4] = {};
    host_io_writes = host_io_reads = 0;
    __iowrite32_copy(dst, src, 3);
    EXPECT_EQ(host_io_writes, 3u);
    EXPECT_EQ(std::memcmp(dst, src, 12), 0);
    EXPECT_EQ(dst[3], 0u);
    alignas(8) u32 back[4] = {};
    __ioread32_copy(back, dst, 4);
    EXPECT_EQ(host_io_reads, 4u);
    EXPECT_EQ(std::memcmp(back, dst, sizeof(back)), 0);
    alignas(8) u64 wide_src[2] = {0x1122334455667788ull, 9}, wide_dst[2] = {};
    __iowrite64_copy(wide_dst, wide_src, 2);
    EXPECT_EQ(host_io_writes, 5u);
    EXPECT_EQ(wide_dst[0], wide_src[0]);
}

TEST(IoCopy, CheckSignature)
{
    const unsigned char rom[] = {0x55, 0xaa, 0x10};
    struct Case {
        const char *sig;
        int length, result;
        unsigned long reads;
    };
    for (const Case &c : std::initializer_list<Case>{
             {"", 0, 1, 0}, {"\x55\xaa", 2, 1, 2}, {"\x55\xaa\x10", 3, 1, 3}, {"\x54", 1, 0, 1}, {"\x55\xab\x10", 3, 0, 2}}) {
        host_io_reads = 0;
        EXPECT_EQ(check_signature(rom, reinterpret_cast<const unsigned char *>(c.sig), c.length), c.result)
            << c.length;
        EXPECT_EQ(host_io_reads, c.reads) << "stops at the first mismatch";
    }
}

TEST(SoftwareHweight, MatchesTheBitCount)
{
    for (u64 v : {0ull, 1ull, 0xa5ull, 0x8000ull, 0xffffull, 0x80000001ull, 0xffffffffull, 0x8000000000000000ull,
                  0xffffffffffffffffull, 0x0123456789abcdefull}) {
        EXPECT_EQ(__sw_hweight64(v), static_cast<unsigned long>(__builtin_popcountll(v))) << v;
        EXPECT_EQ(__sw_hweight32(static_cast<u32>(v)), static_cast<unsigned>(__builtin_popcount(static_cast<u32>(v))))
            << v;
        EXPECT_EQ(__sw_hweight16(v & 0xffff), static_cast<unsigned>(__builtin_popcount(v & 0xffff))) << v;
        EXPECT_EQ(__sw_hweight8(v & 0xff), static_cast<unsigned>(__builtin_popcount(v & 0xff))) << v;
    }
    EXPECT_EQ(__sw_hweight64(~0ull), 64u);
    EXPECT_EQ(__sw_hweight8(0xa5), 4u);
}

} // namespace
