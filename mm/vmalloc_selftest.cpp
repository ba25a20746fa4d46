// Boot-time check of vmalloc on the real page tables, run when the command
// line holds "kovra_vmalloc_test": a buffer far larger than any physically
// contiguous allocation is written through and read back, translated page by
// page, listed in the vmallocinfo text and freed.

#include <kovra/init.h>
#include <kovra/mm.h>
#include <kovra/printk.h>
#include <kovra/seq_buf.h>
#include <kovra/slab.h>
#include <kovra/string.h>
#include <kovra/vmalloc.h>

namespace {

bool vmalloc_test_wanted;

int vmalloc_test_setup(char *)
{
    vmalloc_test_wanted = true;
    return 1;
}

constexpr unsigned long TEST_SIZE = 64UL << 20;

bool check_big_buffer()
{
    auto *buf = static_cast<unsigned long *>(vmalloc(TEST_SIZE));
    if (!buf || !is_vmalloc_addr(buf)) {
        pr_err("vmalloc test: no %lu-byte buffer\n", TEST_SIZE);
        return false;
    }
    const unsigned long words = TEST_SIZE / sizeof(unsigned long);
    for (unsigned long i = 0; i < words; i += 512)
        buf[i] = i ^ 0x5a5a5a5a5a5a5a5aUL;
    bool ok = true;
    for (unsigned long i = 0; i < words && ok; i += 512) {
        const auto *p = reinterpret_cast<const char *>(buf + i);
        page *pg = vmalloc_to_page(p);
        // The linear alias of the page shows the same word.
        ok = pg && *static_cast<const unsigned long *>(page_address(pg)) == (i ^ 0x5a5a5a5a5a5a5a5aUL);
    }
    const vm_struct *area = find_vm_area(buf);
    if (!ok || !area || area->size != TEST_SIZE + PAGE_SIZE || area->nr_pages != TEST_SIZE / PAGE_SIZE) {
        pr_err("vmalloc test: buffer contents or area wrong\n");
        ok = false;
    }

    char *text = static_cast<char *>(kmalloc(8192, GFP_KERNEL));
    if (text) {
        seq_buf s;
        seq_buf_init(&s, text, 8192);
        vmallocinfo_show(&s);
        text[seq_buf_used(&s) < 8192 ? seq_buf_used(&s) : 8191] = '\0';
        for (char *line = text, *nl; *line; line = nl + 1) {
            nl = strchr(line, '\n');
            if (!nl)
                break;
            *nl = '\0';
            pr_info("vmallocinfo: %s\n", line);
        }
        kfree(text);
    }
    vfree(buf);
    return ok && !find_vm_area(buf);
}

// 2 MiB blocks: a page inside a block translates to the block's page plus
// its index, and the allocation is block aligned.
bool check_huge_buffer()
{
    char *buf = static_cast<char *>(vmalloc_huge(4UL << 20, GFP_KERNEL));
    if (!buf)
        return false;
    const vm_struct *area = find_vm_area(buf);
    bool ok = area && area->page_order == 9 && area->nr_pages == 1024 &&
              !(reinterpret_cast<unsigned long>(buf) & ((2UL << 20) - 1));
    constexpr unsigned long probes[] = {0, 5, 512, 1023};
    for (unsigned long i : probes) {
        buf[i * PAGE_SIZE + 7] = static_cast<char>(i);
        ok = ok && vmalloc_to_page(buf + i * PAGE_SIZE + 7) == area->pages[i] &&
             static_cast<char *>(page_address(area->pages[i]))[7] == static_cast<char>(i);
    }
    vfree(buf);
    return ok;
}

// kvmalloc: kmalloc up to a page, vmalloc once kmalloc cannot give it.
bool check_kvmalloc()
{
    void *small = kvmalloc(PAGE_SIZE, GFP_KERNEL);
    void *large = kvmalloc(32UL << 20, GFP_KERNEL);
    const bool ok = small && !is_vmalloc_addr(small) && large && is_vmalloc_addr(large) &&
                    !kvmalloc(3UL << 30, GFP_KERNEL | __GFP_NOWARN);
    kvfree(small);
    kvfree(large);
    return ok;
}

// vm_map_ram: three scattered pages seen as one range, then unmapped and
// their stale TLB entries flushed.
bool check_map_ram()
{
    page *pages[3] = {};
    bool ok = true;
    for (page *&p : pages)
        ok = ok && (p = alloc_page(GFP_KERNEL | __GFP_ZERO));
    char *mem = ok ? static_cast<char *>(vm_map_ram(pages, 3, NUMA_NO_NODE)) : nullptr;
    if (mem) {
        mem[2 * PAGE_SIZE + 1] = 'k';
        ok = static_cast<char *>(page_address(pages[2]))[1] == 'k' &&
             vmalloc_to_page(mem + PAGE_SIZE) == pages[1];
        vm_unmap_ram(mem, 3);
        vm_unmap_aliases();
        ok = ok && !vmalloc_to_page(mem);
    }
    for (page *p : pages)
        if (p)
            __free_page(p);
    return ok && mem;
}

} // namespace

__setup("kovra_vmalloc_test", vmalloc_test_setup);

extern "C" int vmalloc_selftest()
{
    if (vmalloc_test_wanted)
        pr_info("vmalloc test: %s\n",
                check_big_buffer() && check_huge_buffer() && check_kvmalloc() && check_map_ram() ? "PASS" : "FAIL");
    return 0;
}
late_initcall(vmalloc_selftest);
