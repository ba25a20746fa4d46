// "kovra_arm64_mm_test": page copy and clear, permission changes of a
// vmalloc allocation and of its linear-map alias as the tables show them,
// and code written at run time made executable and run.
// "kovra_sealed_rodata_test": once the system runs, the read-only data is
// sealed to its end; with "=warn", a warning that fires once still marks
// its entry (and prints once).

#include <kovra/errno.h>
#include <kovra/gfp.h>
#include <kovra/bug.h>
#include <kovra/init.h>
#include <kovra/kernel.h>
#include <kovra/kthread.h>
#include <kovra/mm.h>
#include <kovra/mm_types.h>
#include <kovra/printk.h>
#include <kovra/string.h>
#include <kovra/timer.h>
#include <kovra/vmalloc.h>
#include <asm/cacheflush.h>
#include <asm/pgtable-hwdef.h>
#include <asm/ptdump.h>
#include <asm/set_memory.h>

extern "C" char __start_rodata[], __init_begin[];

namespace {

bool mm_test_wanted, sealed_test_wanted, sealed_test_warn;

int __init mm_test_setup(char *)
{
    mm_test_wanted = true;
    return 1;
}

int __init sealed_test_setup(char *arg)
{
    sealed_test_wanted = true;
    sealed_test_warn = arg && !strcmp(arg, "=warn");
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

// One site, whatever the caller's loop becomes.
noinline bool warn_once_site()
{
    return WARN_ON_ONCE(true);
}

// Runs after the read-only data was sealed: every page up to the start of
// init is read-only, and the once-only warning below fires on the first
// pass only (a second report would fail the run).
int check_sealed_rodata(void *)
{
    while (system_state != SYSTEM_RUNNING)
        msleep(10);
    bool ok = true;
    for (const char *p = __start_rodata; p < __init_begin && ok; p += PAGE_SIZE)
        ok = read_only(p);
    if (sealed_test_warn) {
        int fired = 0;
        for (int i = 0; i < 3; i++)
            fired += warn_once_site() ? 1 : 0;
        ok = ok && fired == 3;
    }
    pr_info("arm64 mm test: sealed read-only data %s\n", ok ? "PASS" : "FAIL");
    // Stays until the power-off: this check is not about thread exit.
    while (!kthread_should_stop())
        msleep(1000);
    return 0;
}

} // namespace

__setup("kovra_arm64_mm_test", mm_test_setup);
__setup("kovra_sealed_rodata_test", sealed_test_setup);

extern "C" int arm64_mm_selftest()
{
    if (mm_test_wanted)
        pr_info("arm64 mm test: %s\n",
                check_copy_clear() && check_permissions() && check_direct_map() ? "PASS" : "FAIL");
    if (sealed_test_wanted)
        kthread_run(check_sealed_rodata, nullptr, "sealed_rodata_test");
    return 0;
}
late_initcall(arm64_mm_selftest);
