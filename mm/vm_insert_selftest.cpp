// Boot-time check of kernel pages inserted into user mappings, run when the
// command line holds "kovra_vm_insert_test": single pages and arrays land in
// the page tables with a reference each, occupied slots and unsuitable pages
// are refused, vmalloc memory maps only when it was made for user space, and
// tearing the address space down gives every reference back.

#include <asm/pgtable.h>
#include <kovra/errno.h>
#include <kovra/init.h>
#include <kovra/mm.h>
#include <kovra/printk.h>
#include <kovra/rmap.h>
#include <kovra/slab.h>
#include <kovra/vmalloc.h>

namespace {

bool vm_insert_test_wanted;

int vm_insert_test_setup(char *)
{
    vm_insert_test_wanted = true;
    return 1;
}

constexpr unsigned long base = 0x10000000UL;
constexpr unsigned nr_pages = 20;

int failures;

void check(bool ok, const char *what)
{
    if (!ok) {
        pr_err("vm_insert test: %s\n", what);
        failures++;
    }
}

vm_area_struct *add_area(mm_struct *mm, unsigned long start, unsigned long pages) KOVRA_NO_TSA
{
    vm_area_struct *area = vm_area_alloc(mm);
    if (!area)
        return nullptr;
    area->vm_start = start;
    area->vm_end = start + pages * PAGE_SIZE;
    area->vm_flags = VM_READ | VM_WRITE | VM_SHARED | VM_MAYREAD | VM_MAYWRITE | VM_MAYSHARE;
    area->vm_prot = vm_get_page_prot(area->vm_flags);
    if (insert_vm_struct(mm, area)) {
        vm_area_free(area);
        return nullptr;
    }
    return area;
}

// The frame an entry maps, or none for an empty slot.
unsigned long mapped_pfn(mm_struct *mm, unsigned long addr)
{
    pmd_t *pmd = pmd_lookup(mm, addr);
    if (!pmd)
        return 0;
    const pte_t pte = READ_ONCE(*pte_offset(pmd, addr));
    return pte_present(pte) ? pte_pfn(pte) : 0;
}

void check_single_pages(mm_struct *mm, vm_area_struct *area, struct page **pages) KOVRA_NO_TSA
{
    check(vm_insert_page(area, base, pages[0]) == 0, "insert of a kernel page failed");
    check(mapped_pfn(mm, base) == page_to_pfn(pages[0]), "entry does not map the page");
    check(page_ref_count(pages[0]) == 2, "inserted page holds no reference");
    check(area->vm_flags & VM_MIXEDMAP, "area did not become a mixed map");
    check(vm_insert_page(area, base, pages[1]) == -EBUSY, "occupied entry not refused");
    check(vm_insert_page(area, area->vm_end, pages[1]) == -EFAULT, "address past the area not refused");

    void *obj = kmalloc(64, GFP_KERNEL);
    check(obj && vm_insert_page(area, base + PAGE_SIZE, virt_to_page(obj)) == -EINVAL, "slab page not refused");
    kfree(obj);
    pages[1]->mapping = reinterpret_cast<void *>(PAGE_MAPPING_ANON);
    check(vm_insert_page(area, base + PAGE_SIZE, pages[1]) == -EINVAL, "anonymous page not refused");
    pages[1]->mapping = nullptr;
    check(mapped_pfn(mm, base + PAGE_SIZE) == 0, "refused page was mapped");
}

// Twenty pages where the eleventh slot is taken: ten go in, ten remain.
void check_page_array(mm_struct *mm, vm_area_struct *area, struct page **pages) KOVRA_NO_TSA
{
    const unsigned long start = base + 2 * nr_pages * PAGE_SIZE;
    check(vm_insert_page(area, start + 10 * PAGE_SIZE, pages[0]) == 0, "blocking insert failed");
    unsigned long num = nr_pages;
    check(vm_insert_pages(area, start, pages, &num) == -EBUSY, "array over a taken slot not refused");
    check(num == 10, "array insert did not report ten pages left");
    for (unsigned i = 0; i < 10; i++)
        check(mapped_pfn(mm, start + i * PAGE_SIZE) == page_to_pfn(pages[i]), "array page not mapped");
    num = 3;
    check(vm_insert_pages(area, area->vm_end - 2 * PAGE_SIZE, pages, &num) == -EFAULT, "array past the area");
}

void check_vmalloc(mm_struct *mm) KOVRA_NO_TSA
{
    const unsigned long start = base + 8 * nr_pages * PAGE_SIZE;
    vm_area_struct *area = add_area(mm, start, 2);
    void *plain = vmalloc(2 * PAGE_SIZE);
    void *user = vmalloc_user(2 * PAGE_SIZE);
    check(area && plain && user, "vmalloc set-up failed");
    if (!area || !plain || !user) {
        vfree(plain);
        vfree(user);
        return;
    }
    check(remap_vmalloc_range(area, plain, 0) == -EINVAL, "plain vmalloc memory was mapped");
    check(remap_vmalloc_range(area, user, 1) == -EINVAL, "range past the vmalloc area was mapped");
    check(remap_vmalloc_range(area, user, 0) == 0, "vmalloc_user memory not mapped");
    for (unsigned i = 0; i < 2; i++)
        check(mapped_pfn(mm, start + i * PAGE_SIZE) ==
                  page_to_pfn(vmalloc_to_page(static_cast<char *>(user) + i * PAGE_SIZE)),
              "vmalloc page not mapped");
    check((area->vm_flags & (VM_DONTEXPAND | VM_DONTDUMP)) == (VM_DONTEXPAND | VM_DONTDUMP),
          "vmalloc mapping still expandable");
    vfree(plain);
    // The user mapping holds its own references: the pages outlive this.
    vfree(user);
}

bool run_checks()
{
    struct page *pages[nr_pages] = {};
    for (auto &pg : pages)
        pg = alloc_page(GFP_KERNEL | __GFP_ZERO);
    mm_struct *mm = mm_alloc();
    bool ready = mm != nullptr;
    for (auto *pg : pages)
        ready = ready && pg;
    if (ready) {
        mmap_write_lock(mm);
        vm_area_struct *area = add_area(mm, base, 4 * nr_pages);
        check(area != nullptr, "area set-up failed");
        if (area) {
            check_single_pages(mm, area, pages);
            check_page_array(mm, area, pages);
            check_vmalloc(mm);
        }
        mmap_write_unlock(mm);
    } else {
        check(false, "set-up failed");
    }
    if (mm)
        mmput(mm);
    for (auto *pg : pages) {
        if (!pg)
            continue;
        check(page_ref_count(pg) == 1 && page_mapcount_raw(pg) == -1, "teardown left a reference");
        __free_page(pg);
    }
    return failures == 0;
}

} // namespace

__setup("kovra_vm_insert_test", vm_insert_test_setup);

extern "C" int vm_insert_selftest()
{
    if (vm_insert_test_wanted)
        pr_info("vm_insert test: %s\n", run_checks() ? "PASS" : "FAIL");
    return 0;
}
late_initcall(vm_insert_selftest);
