// "kovra_arm64_mm_test": page copy and clear, permission changes of a
// vmalloc allocation and of its linear-map alias as the tables show them,
// and code written at run time made executable and run.

#include <kovra/errno.h>
#include <kovra/gfp.h>
#include <kovra/init.h>
#include <kovra/mm.h>
#include <kovra/mm_types.h>
#include <kovra/printk.h>
#include <kovra/string.h>
#include <kovra/vmalloc.h>
#include <asm/cacheflush.h>
#include <asm/pgtable-hwdef.h>
#include <asm/ptdump.h>
#include <asm/set_memory.h>

namespace {

bool mm_test_wanted;

int __init mm_test_setup(char *)
{
    mm_test_wanted = true;
    return 1;
}

bool check_copy_clear()
{
    page *a = alloc_page(GFP_KERNEL), *b = alloc_page(GFP_KERNEL);
    bool ok = a && b;
    if (ok) {
        auto *src = static_cast<unsigned char *>(page_address(a));
        auto *dst = static_cast<unsigned char *>(page_address(b));
        for (unsigned i = 0; i < PAGE_SIZE; i++)
            src[i] = static_cast<unsigned char>(i * 7 + 3);
        memset(dst, 0x5a, PAGE_SIZE);
        copy_highpage(b, a);
        ok = !memcmp(src, dst, PAGE_SIZE);
        clear_page(dst);
        for (unsigned i = 0; i < PAGE_SIZE && ok; i++)
            ok = dst[i] == 0;
    }
    if (a)
        __free_page(a);
    if (b)
        __free_page(b);
    return ok;
}

// The last-level entry of one kernel address, as a walk of the tables sees
// it.
u64 seen_entry;
void record_entry(ptdump_state *, unsigned long, int level, u64 val)
{
    if (level == 4)
        seen_entry = val;
}

u64 kernel_entry(const void *addr)
{
    const auto a = reinterpret_cast<unsigned long>(addr);
    const ptdump_range ranges[] = {{a, a + PAGE_SIZE}, {0, 0}};
    ptdump_state st{};
    st.note_page = record_entry;
    st.range = ranges;
    seen_entry = 0;
    ptdump_walk_pgd(&st, &init_mm, nullptr);
    return seen_entry;
}

bool read_only(const void *addr)
{
    const u64 e = kernel_entry(addr);
    return (e & PTE_VALID) && (e & PTE_RDONLY) && !(e & PTE_DBM);
}

bool check_permissions()
{
    auto *mem = static_cast<u32 *>(vmalloc(3 * PAGE_SIZE));
    if (!mem)
        return false;
    const vm_struct *area = find_vm_area(mem);
    const void *alias = page_address(area->pages[2]);
    bool ok = set_memory_ro(reinterpret_cast<unsigned long>(alias), 1) == -EINVAL;
    ok = ok && set_memory_ro(reinterpret_cast<unsigned long>(mem), 3) == 0 && read_only(mem + 2048) &&
         read_only(alias) == rodata_full;
    ok = ok && set_memory_rw(reinterpret_cast<unsigned long>(mem), 3) == 0 && !read_only(mem + 2048) &&
         !read_only(alias);

    // Code written as data, then made read-only and executable.
    mem[0] = 0x52800540; // mov w0, #42
    mem[1] = 0xd65f03c0; // ret
    ok = ok && set_memory_ro(reinterpret_cast<unsigned long>(mem), 3) == 0 &&
         set_memory_x(reinterpret_cast<unsigned long>(mem), 3) == 0;
    if (ok) {
        flush_icache_range(reinterpret_cast<unsigned long>(mem), reinterpret_cast<unsigned long>(mem + 2));
        ok = reinterpret_cast<int (*)()>(mem)() == 42;
    }
    ok = set_memory_nx(reinterpret_cast<unsigned long>(mem), 3) == 0 && ok;
    ok = set_memory_rw(reinterpret_cast<unsigned long>(mem), 3) == 0 && ok;
    vfree(mem);
    return ok;
}

bool check_direct_map()
{
    page *p = alloc_page(GFP_KERNEL);
    if (!p)
        return false;
    bool ok = kernel_page_present(p);
    set_direct_map_invalid_noflush(p);
    ok = ok && kernel_page_present(p) == !can_set_direct_map();
    set_direct_map_default_noflush(p);
    const auto a = reinterpret_cast<unsigned long>(page_address(p));
    flush_tlb_kernel_range(a, a + PAGE_SIZE);
    ok = ok && kernel_page_present(p);
    __free_page(p);
    return ok;
}

} // namespace

__setup("kovra_arm64_mm_test", mm_test_setup);

extern "C" int arm64_mm_selftest()
{
    if (mm_test_wanted)
        pr_info("arm64 mm test: %s\n",
                check_copy_clear() && check_permissions() && check_direct_map() ? "PASS" : "FAIL");
    return 0;
}
late_initcall(arm64_mm_selftest);
