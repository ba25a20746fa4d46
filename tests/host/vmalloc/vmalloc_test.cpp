// vmalloc, vmap and vfree over stand-in page tables: sizes, guard pages,
// huge mappings, the free-path warnings and the vmallocinfo text.

#include "vmalloc_env.h"

#include <cstring>
#include <vector>

#include <algorithm>
#include <regex>
#include <string>

namespace {

constexpr unsigned long PG = 4096;

class VmallocTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        vmalloc_env_boot();
        kovra_take_log();
    }
    static bool mapped(unsigned long a) { return host_kernel_ptes().count(a) != 0; }
    static std::string info()
    {
        static char buf[1 << 16];
        seq_buf s;
        seq_buf_init(&s, buf, sizeof(buf));
        vmallocinfo_show(&s);
        return std::string(buf, seq_buf_used(&s));
    }
};

TEST_F(VmallocTest, SizesAcrossPageAndHugeBoundariesKeepAGuardPage)
{
    // Up to 2 MiB: a larger page array would itself live in vmalloc space,
    // which the host cannot dereference (the boot test covers it).
    for (unsigned long size : {1UL, PG, PG + 1, (2UL << 20) - 1, 2UL << 20}) {
        const unsigned long before = vmalloc_nr_pages();
        void *p = vmalloc(size);
        ASSERT_NE(p, nullptr) << size;
        const auto a = reinterpret_cast<unsigned long>(p);
        const unsigned long pages = (size + PG - 1) / PG;
        const vm_struct *vm = find_vm_area(p);
        ASSERT_NE(vm, nullptr);
        EXPECT_EQ(vm->size, (pages + 1) * PG) << size;
        EXPECT_EQ(vm->nr_pages, pages) << size;
        EXPECT_EQ(vm->flags, VM_ALLOC) << size;
        EXPECT_EQ(vmalloc_nr_pages(), before + pages);
        EXPECT_TRUE(mapped(a) && mapped(a + (pages - 1) * PG)) << size;
        EXPECT_FALSE(mapped(a + pages * PG)) << "guard page mapped for " << size;
        EXPECT_EQ(find_vm_area(reinterpret_cast<void *>(a + pages * PG)), vm) << size;

        vfree(p);
        EXPECT_EQ(find_vm_area(p), nullptr);
        EXPECT_FALSE(mapped(a));
        EXPECT_EQ(vmalloc_nr_pages(), before);
    }
    EXPECT_EQ(kovra_take_log(), "");
}

TEST_F(VmallocTest, HugeMappingsOnlyForWholeBlocks)
{
    struct Case { unsigned long size; bool allow; unsigned int shift; };
    for (const Case &c : std::initializer_list<Case>{
             {2UL << 20, true, 21}, {1UL << 20, true, 12}, {2UL << 20, false, 12}}) {
        vmap_allow_huge = c.allow;
        void *p = vmalloc_huge(c.size, GFP_KERNEL);
        ASSERT_NE(p, nullptr);
        const vm_struct *vm = find_vm_area(p);
        EXPECT_EQ(host_last_map_shift(), c.shift) << c.size;
        EXPECT_EQ(vm->page_order, c.shift - 12) << c.size;
        EXPECT_EQ(vm->nr_pages, c.size / PG);
        if (c.shift == 21)
            EXPECT_EQ(reinterpret_cast<unsigned long>(p) % (2UL << 20), 0u);
        vfree(p);
    }
    vmap_allow_huge = true;
}

TEST_F(VmallocTest, FreeOfNullBadAndUnknownAddresses)
{
    vfree(nullptr);
    EXPECT_EQ(kovra_take_log(), "");

    char *p = static_cast<char *>(vmalloc(2 * PG));
    ASSERT_NE(p, nullptr);
    struct Case { const void *addr; const char *message; };
    for (const Case &c : {Case{p + 100, "Trying to vfree() bad address"},
                          Case{reinterpret_cast<void *>(VMALLOC_END - 64 * PG),
                               "Trying to vfree() nonexistent vm area"}}) {
        vfree(c.addr);
        EXPECT_NE(kovra_take_log().find(c.message), std::string::npos) << c.message;
    }
    // Nothing was freed by the bad calls.
    ASSERT_NE(find_vm_area(p), nullptr);
    EXPECT_TRUE(mapped(reinterpret_cast<unsigned long>(p)));
    vfree(p);
}

TEST_F(VmallocTest, RequestsLargerThanMemoryFailAtOnce)
{
    const unsigned long size = (totalram_pages() + 1) * PG;
    EXPECT_EQ(vmalloc(size), nullptr);
    EXPECT_NE(kovra_take_log().find("vmalloc error: size " + std::to_string(size) +
                                    ", exceeds total pages"),
              std::string::npos);
    EXPECT_EQ(__vmalloc(size, GFP_KERNEL | __GFP_NOWARN), nullptr);
    EXPECT_EQ(kovra_take_log(), "");
    EXPECT_EQ(vmalloc(0), nullptr);
}

TEST_F(VmallocTest, VzallocZeroesThePagesBehindIt)
{
    char *p = static_cast<char *>(vzalloc(3 * PG));
    ASSERT_NE(p, nullptr);
    const vm_struct *vm = find_vm_area(p);
    for (unsigned int i = 0; i < vm->nr_pages; i++) {
        const auto *b = static_cast<const unsigned char *>(page_address(vm->pages[i]));
        EXPECT_EQ(std::count(b, b + PG, 0), static_cast<long>(PG)) << i;
    }
    vfree(p);
}

TEST_F(VmallocTest, VmapPutPagesHandsPagesToTheArea)
{
    const unsigned long before = vmalloc_nr_pages();
    const unsigned long free_before = global_zone_page_state(NR_FREE_PAGES);
    auto **pages = static_cast<page **>(kmalloc(3 * sizeof(page *), GFP_KERNEL));
    for (int i = 0; i < 3; i++)
        pages[i] = alloc_page(GFP_KERNEL);
    void *p = vmap(pages, 3, VM_MAP | VM_MAP_PUT_PAGES, vmalloc_page_kernel_prot());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(host_kernel_ptes()[reinterpret_cast<unsigned long>(p) + 2 * PG], pages[2]);
    EXPECT_EQ(vmalloc_nr_pages(), before);
    vfree(p);
    EXPECT_EQ(vmalloc_nr_pages(), before);
    drain_all_pages(nullptr);
    EXPECT_EQ(global_zone_page_state(NR_FREE_PAGES), free_before);
}

// Addresses are hidden in the text, so areas are told apart by their sizes.
TEST_F(VmallocTest, VmallocinfoDescribesEachArea)
{
    void *p = vmalloc(8192);
    vm_struct *bare = get_vm_area(5 * PG, VM_IOREMAP);
    ASSERT_TRUE(p && bare);
    const std::string text = info();
    auto has_line = [&](const std::string &re) {
        return std::regex_search(text, std::regex(re, std::regex::multiline));
    };
    EXPECT_TRUE(has_line("^0x\\S+-0x\\S+   12288 \\S+ pages=2 vmalloc N0=2$")) << text;
    EXPECT_TRUE(has_line("^0x\\S+-0x\\S+   24576 \\S+ ioremap$")) << text;
    vfree(p);
    free_vm_area(bare);
}

// vread sees an area, its guard page and a device area: mapped bytes are
// copied, the guard page and device areas read as zeros, and a range
// touching no area reads nothing. (The stand-in page tables map nothing:
// the bytes are written through the pages.)
TEST_F(VmallocTest, VreadCopiesMappedBytesAndZeroesTheRest)
{
    auto *a = static_cast<char *>(vmalloc(2 * PAGE_SIZE));
    vm_struct *io = get_vm_area(PAGE_SIZE, VM_IOREMAP);
    ASSERT_TRUE(a && io);
    for (unsigned long i = 0; i < 2 * PAGE_SIZE; i += PAGE_SIZE)
        memset(page_address(vmalloc_to_page(a + i)), static_cast<int>('a' + i / PAGE_SIZE), PAGE_SIZE);

    // From 100 bytes before the end of a into its guard page.
    std::vector<char> buf(300, 'x');
    EXPECT_EQ(vread(buf.data(), a + 2 * PAGE_SIZE - 100, buf.size()), 300);
    for (size_t i = 0; i < buf.size(); i++)
        ASSERT_EQ(buf[i], i < 100 ? 'b' : 0) << i;
    // Across the page boundary inside the area.
    EXPECT_EQ(vread(buf.data(), a + PAGE_SIZE - 2, 4), 4);
    EXPECT_EQ(std::string(buf.data(), 4), "aabb");

    std::vector<char> io_buf(64, 'x');
    EXPECT_EQ(vread(io_buf.data(), static_cast<char *>(io->addr), io_buf.size()), 64);
    for (char c : io_buf)
        ASSERT_EQ(c, 0);

    // Above every area: nothing read, nothing written.
    io_buf.assign(64, 'x');
    EXPECT_EQ(vread(io_buf.data(), reinterpret_cast<char *>(~0UL - 63), 64), 0);
    EXPECT_EQ(io_buf[0], 'x');

    free_vm_area(io);
    vfree(a);
}

} // namespace
