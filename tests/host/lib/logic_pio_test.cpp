// Logical port I/O: port numbers for apertures and indirect hosts, and the
// accessors' dispatch by port number.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <kovra/errno.h>
#include <kovra/logic_pio.h>

#include "kernel_env.h"

namespace {

struct access {
    char kind;
    unsigned long port;
    size_t width;
    u32 value;
};
std::vector<access> accesses;

} // namespace

// The memory-mapped window, recorded instead of touched.
u32 pio_mmio_read(unsigned long port, size_t width)
{
    accesses.push_back({'r', port, width, 0});
    return 0x5a;
}
void pio_mmio_write(unsigned long port, u32 value, size_t width)
{
    accesses.push_back({'w', port, width, value});
}
void pio_mmio_reads(unsigned long port, void *, size_t width, unsigned int count)
{
    accesses.push_back({'R', port, width, count});
}
void pio_mmio_writes(unsigned long port, const void *, size_t width, unsigned int count)
{
    accesses.push_back({'W', port, width, count});
}

namespace {

u32 host_in(void *ctx, unsigned long addr, size_t width)
{
    accesses.push_back({'i', addr, width, 0});
    return *static_cast<u32 *>(ctx);
}
void host_out(void *, unsigned long addr, u32 value, size_t width)
{
    accesses.push_back({'o', addr, width, value});
}
u32 host_ins(void *, unsigned long addr, void *, size_t width, unsigned int count)
{
    accesses.push_back({'I', addr, width, count});
    return 0;
}
void host_outs(void *, unsigned long addr, const void *, size_t width, unsigned int count)
{
    accesses.push_back({'O', addr, width, count});
}
const logic_pio_host_ops host_ops = {host_in, host_out, host_ins, host_outs};

// Firmware nodes are only compared by address.
fwnode_handle *fw(int i)
{
    static char nodes[8];
    return reinterpret_cast<fwnode_handle *>(&nodes[i]);
}

logic_pio_hwaddr mmio(int node, u64 hw, u64 size)
{
    logic_pio_hwaddr r{};
    r.fwnode = fw(node);
    r.hw_start = hw;
    r.size = size;
    r.flags = PIO_KIND_MMIO;
    return r;
}

// Each test registers into the one global registry and removes what it added;
// the ranges live in the fixture so they outlast the test body.
struct LogicPio : ::testing::Test {
    logic_pio_hwaddr slots[6]{};
    std::vector<logic_pio_hwaddr *> added;
    logic_pio_hwaddr &slot(int i, const logic_pio_hwaddr &r) { return slots[i] = r; }
    int add(logic_pio_hwaddr *r)
    {
        const int err = logic_pio_register_range(r);
        if (!err)
            added.push_back(r);
        return err;
    }
    void TearDown() override
    {
        for (auto it = added.rbegin(); it != added.rend(); ++it)
            logic_pio_unregister_range(*it);
        accesses.clear();
    }
};

TEST_F(LogicPio, MmioHostsGetConsecutivePortsAndTranslate)
{
    logic_pio_hwaddr &a = slot(0, mmio(0, 0x3eff0000, 0x10000));
    logic_pio_hwaddr &b = slot(1, mmio(1, 0x7f000000, 0x10000));
    ASSERT_EQ(add(&a), 0);
    ASSERT_EQ(add(&b), 0);
    EXPECT_EQ(a.io_start, 0u);
    EXPECT_EQ(b.io_start, 0x10000u);
    logic_pio_hwaddr again = mmio(0, 0x10000000, 0x1000);
    EXPECT_EQ(add(&again), -EEXIST);
    logic_pio_hwaddr overlap = mmio(2, 0x3eff8000, 0x10000);
    EXPECT_EQ(add(&overlap), -EFAULT);

    EXPECT_EQ(logic_pio_trans_cpuaddr(0x7f000010), 0x10010u);
    EXPECT_EQ(logic_pio_to_hwaddr(0x10010), 0x7f000010u);
    kovra_take_log();
    EXPECT_EQ(logic_pio_trans_cpuaddr(0x1000), ~0UL);
    EXPECT_NE(kovra_take_log().find("LOGIC PIO: addr "), std::string::npos);
    // An aperture has no indirect translation.
    EXPECT_EQ(logic_pio_trans_hwaddr(fw(0), 0x3eff0000, 0x10), ~0UL);
    EXPECT_NE(kovra_take_log().find("LOGIC PIO: IO range not found or invalid\n"),
              std::string::npos);
}

TEST_F(LogicPio, OversizedMmioHostIsCutOrRefused)
{
    logic_pio_hwaddr &big = slot(0, mmio(0, 0x40000000, 32 << 20));
    kovra_take_log();
    ASSERT_EQ(add(&big), 0);
    EXPECT_EQ(big.size, 0x10000u);
    EXPECT_NE(kovra_take_log().find("Requested IO range too big, new size set to 64K"),
              std::string::npos);

    // Fill the aperture space up to less than 64 KiB from its end.
    logic_pio_hwaddr &fill = slot(1, mmio(1, 0x50000000, MMIO_UPPER_LIMIT - 0x10000 - 0x8000 + 1));
    ASSERT_EQ(add(&fill), 0);
    logic_pio_hwaddr late = mmio(2, 0x60000000, 32 << 20);
    EXPECT_EQ(add(&late), -E2BIG);
}

TEST_F(LogicPio, IndirectHostsTakeTheTopPorts)
{
    u32 value = 0xabcd1234;
    logic_pio_hwaddr &h = slot(0, {});
    h.fwnode = fw(3);
    h.hw_start = 0x100;
    h.size = 0x100;
    h.flags = PIO_KIND_INDIRECT;
    h.hostdata = &value;
    logic_pio_hwaddr no_ops = h;
    no_ops.fwnode = fw(4);
    no_ops.ops = nullptr;
    EXPECT_EQ(add(&no_ops), -EINVAL);
    h.ops = &host_ops;
    ASSERT_EQ(add(&h), 0);
    EXPECT_EQ(h.io_start, MMIO_UPPER_LIMIT);
    EXPECT_EQ(logic_pio_trans_hwaddr(fw(3), 0x110, 0x10), MMIO_UPPER_LIMIT + 0x10);
    EXPECT_EQ(logic_pio_trans_hwaddr(fw(3), 0x110, 0x200), ~0UL);

    EXPECT_EQ(logic_inb(MMIO_UPPER_LIMIT), 0x34);
    logic_outw(0x77, MMIO_UPPER_LIMIT + 2);
    char buf[8];
    logic_insl(MMIO_UPPER_LIMIT + 4, buf, 2);
    ASSERT_EQ(accesses.size(), 3u);
    EXPECT_EQ(accesses[0].kind, 'i');
    EXPECT_EQ(accesses[0].width, 1u);
    EXPECT_EQ(accesses[1].kind, 'o');
    EXPECT_EQ(accesses[1].value, 0x77u);
    EXPECT_EQ(accesses[2].kind, 'I');
    EXPECT_EQ(accesses[2].value, 2u);
}

TEST_F(LogicPio, AccessorsDispatchByPortNumber)
{
    struct {
        unsigned long port;
        u32 (*in)(unsigned long);
        u32 want;
        size_t accesses;
    } cases[] = {
        {0x1000, [](unsigned long p) -> u32 { return logic_inb(p); }, 0x5a, 1},
        {0x1000000, [](unsigned long p) -> u32 { return logic_inw(p); }, 0xffff, 0},
        {IO_SPACE_LIMIT, [](unsigned long p) -> u32 { return logic_inl(p); }, 0xffffffff, 0},
        // An indirect port nobody registered reads as all ones.
        {MMIO_UPPER_LIMIT + 1, [](unsigned long p) -> u32 { return logic_inb(p); }, 0xff, 0},
    };
    for (const auto &c : cases) {
        accesses.clear();
        EXPECT_EQ(c.in(c.port), c.want) << std::hex << c.port;
        EXPECT_EQ(accesses.size(), c.accesses) << std::hex << c.port;
    }
    accesses.clear();
    logic_outl(1, 0x2000000);
    logic_outsw(0x20, "abcd", 2);
    ASSERT_EQ(accesses.size(), 1u);
    EXPECT_EQ(accesses[0].kind, 'W');
    EXPECT_EQ(accesses[0].port, 0x20u);
}

} // namespace
