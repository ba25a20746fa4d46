// Memory areas: lookups, merging, splitting and limits, and random mapping
// and unmapping checked against a page-by-page model.

#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "uvm_env.h"

#include <abi/mman.h>
#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/uaccess.h>
#include <kovra/mm.h>

namespace {

constexpr unsigned long P = PAGE_SIZE;

struct area_view {
    unsigned long start, end, flags, pgoff;
};

std::vector<area_view> areas(mm_struct *mm)
{
    std::vector<area_view> v;
    unsigned long index = 0;
    while (auto *a = static_cast<vm_area_struct *>(mt_find(&mm->area_tree, &index, MAPLE_MAX_INDEX)))
        v.push_back({a->vm_start, a->vm_end, a->vm_flags, a->vm_page_index});
    return v;
}

unsigned long map_anon(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags)
{
    return ksys_mmap_pgoff(addr, len, prot, flags | MAP_ANONYMOUS, ~0UL, 0);
}

vm_area_struct *make_area(mm_struct *mm, unsigned long start, unsigned long end, unsigned long flags)
{
    vm_area_struct *a = vm_area_alloc(mm);
    a->vm_start = start;
    a->vm_end = end;
    a->vm_flags = flags;
    EXPECT_EQ(insert_vm_struct(mm, a), 0);
    return a;
}

class Vma : public ::testing::Test {
protected:
    void SetUp() override { mm = uvm_new_mm(); }
    void TearDown() override { uvm_free_mm(mm); }
    mm_struct *mm = nullptr;
};

constexpr unsigned long RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;
constexpr unsigned long RO = VM_READ | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;

TEST_F(Vma, Lookups)
{
    vm_area_struct *a = make_area(mm, 10 * P, 20 * P, RW);
    vm_area_struct *b = make_area(mm, 30 * P, 40 * P, RW);
    struct Case {
        unsigned long addr;
        vm_area_struct *found;
    };
    for (const Case &c : {Case{0, a}, Case{10 * P, a}, Case{20 * P - 1, a}, Case{20 * P, b}, Case{25 * P, b},
                          Case{40 * P - 1, b}, Case{40 * P, nullptr}})
        EXPECT_EQ(find_vma(mm, c.addr), c.found) << std::hex << c.addr;

    EXPECT_EQ(find_vma_intersection(mm, 20 * P, 30 * P), nullptr);
    EXPECT_EQ(find_vma_intersection(mm, 20 * P, 30 * P + 1), b);
    EXPECT_EQ(find_vma_intersection(mm, 0, 10 * P + 1), a);

    vm_area_struct *prev = reinterpret_cast<vm_area_struct *>(1);
    EXPECT_EQ(find_vma_prev(mm, 15 * P, &prev), a);
    EXPECT_EQ(prev, nullptr);
    EXPECT_EQ(find_vma_prev(mm, 25 * P, &prev), b);
    EXPECT_EQ(prev, a);
    EXPECT_EQ(find_vma_prev(mm, 35 * P, &prev), b);
    EXPECT_EQ(prev, a);
    EXPECT_EQ(find_vma_prev(mm, 50 * P, &prev), nullptr);
    EXPECT_EQ(prev, b);

    // Overlapping inserts are refused.
    vm_area_struct *c = vm_area_alloc(mm);
    c->vm_start = 15 * P;
    c->vm_end = 35 * P;
    EXPECT_EQ(insert_vm_struct(mm, c), -ENOMEM);
    vm_area_free(c);
    EXPECT_EQ(mm->area_count, 2);
}

TEST_F(Vma, MergeFillsHoleIntoFirstArea)
{
    vm_area_struct *a = make_area(mm, 10 * P, 20 * P, RW);
    make_area(mm, 30 * P, 40 * P, RW);
    vm_area_struct *r = vma_merge(mm, a, 20 * P, 30 * P, RW, nullptr, nullptr, 20, nullptr, nullptr);
    EXPECT_EQ(r, a);
    ASSERT_EQ(areas(mm).size(), 1u);
    EXPECT_EQ(a->vm_start, 10 * P);
    EXPECT_EQ(a->vm_end, 40 * P);
    EXPECT_EQ(mm->area_count, 1);
}

TEST_F(Vma, MergeReplacesMiddleArea)
{
    // Giving the middle area its neighbours' attributes folds all three.
    vm_area_struct *a = make_area(mm, 10 * P, 20 * P, RW);
    make_area(mm, 20 * P, 30 * P, RO);
    make_area(mm, 30 * P, 40 * P, RW);
    EXPECT_EQ(vma_merge(mm, a, 20 * P, 30 * P, RW, nullptr, nullptr, 20, nullptr, nullptr), a);
    ASSERT_EQ(areas(mm).size(), 1u);
    EXPECT_EQ(a->vm_end, 40 * P);
    EXPECT_EQ(mm->area_count, 1);
}

TEST_F(Vma, MergeMovesBoundaryDown)
{
    // The tail of the first area takes the second's attributes.
    vm_area_struct *a = make_area(mm, 10 * P, 30 * P, RW);
    vm_area_struct *b = make_area(mm, 30 * P, 40 * P, RO);
    EXPECT_EQ(vma_merge(mm, a, 20 * P, 30 * P, RO, nullptr, nullptr, 20, nullptr, nullptr), b);
    EXPECT_EQ(a->vm_end, 20 * P);
    EXPECT_EQ(b->vm_start, 20 * P);
    EXPECT_EQ(b->vm_page_index, 20u);
    EXPECT_EQ(find_vma(mm, 25 * P), b);
    EXPECT_EQ(mm->area_count, 2);
}

TEST_F(Vma, NoMergeAcrossCloseCallbackOrSpecialFlags)
{
    static const vma_operations with_close = {.close = [](vm_area_struct *) {}};
    vm_area_struct *a = make_area(mm, 10 * P, 20 * P, RW);
    a->vm_callbacks = &with_close;
    EXPECT_EQ(vma_merge(mm, a, 20 * P, 30 * P, RW, nullptr, nullptr, 20, nullptr, nullptr), nullptr);
    a->vm_callbacks = nullptr;
    EXPECT_EQ(vma_merge(mm, a, 20 * P, 30 * P, RW | VM_IO, nullptr, nullptr, 20, nullptr, nullptr), nullptr);
    // Page offsets must continue.
    EXPECT_EQ(vma_merge(mm, a, 20 * P, 30 * P, RW, nullptr, nullptr, 21, nullptr, nullptr), nullptr);
    EXPECT_EQ(vma_merge(mm, a, 20 * P, 30 * P, RW, nullptr, nullptr, 20, nullptr, nullptr), a);
}

TEST_F(Vma, SplitBothWaysAndLimit)
{
    vm_area_struct *a = make_area(mm, 10 * P, 40 * P, RW);
    ASSERT_EQ(split_vma(mm, a, 20 * P, 1), 0); // new area below
    EXPECT_EQ(a->vm_start, 20 * P);
    EXPECT_EQ(a->vm_page_index, 20u);
    ASSERT_EQ(split_vma(mm, a, 30 * P, 0), 0); // new area above
    EXPECT_EQ(a->vm_end, 30 * P);
    const auto v = areas(mm);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0].start, 10 * P);
    EXPECT_EQ(v[0].pgoff, 10u);
    EXPECT_EQ(v[2].start, 30 * P);
    EXPECT_EQ(v[2].pgoff, 30u);
    EXPECT_EQ(mm->area_count, 3);

    const int saved = max_map_count;
    max_map_count = 3;
    EXPECT_EQ(split_vma(mm, a, 25 * P, 0), -ENOMEM);
    max_map_count = 4;
    EXPECT_EQ(split_vma(mm, a, 25 * P, 0), 0);
    // Unmapping the middle of an area at the limit would need one more.
    EXPECT_EQ(vm_munmap(12 * P, P), -ENOMEM);
    max_map_count = saved;
}

TEST_F(Vma, MunmapEdges)
{
    ASSERT_EQ(map_anon(100 * P, 10 * P, PROT_READ, MAP_FIXED | MAP_PRIVATE), 100 * P);
    EXPECT_EQ(vm_munmap(100 * P, 0), -EINVAL);
    EXPECT_EQ(vm_munmap(100 * P + 1, P), -EINVAL);
    EXPECT_EQ(vm_munmap(TASK_SIZE_MAX - P, 2 * P), -EINVAL);
    EXPECT_EQ(vm_munmap(200 * P, P), 0); // nothing there
    uvm_unmapped.clear();
    EXPECT_EQ(vm_munmap(103 * P, 2 * P - 1), 0); // length rounds up
    const auto v = areas(mm);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].end, 103 * P);
    EXPECT_EQ(v[1].start, 105 * P);
    ASSERT_EQ(uvm_unmapped.size(), 1u);
    EXPECT_EQ(uvm_unmapped[0], std::make_pair(103 * P, 105 * P));
    EXPECT_EQ(mm->total_vm, 8u);
}

// Random fixed mappings and unmappings in a small window, checked against a
// model of the page protections after every step.
TEST_F(Vma, RandomAgainstModel)
{
    constexpr unsigned long base = 0x40000000, window = 64;
    std::map<unsigned long, unsigned long> model; // page -> prot
    std::mt19937 rng(12345);
    for (int step = 0; step < 3000; step++) {
        const unsigned long p = rng() % window;
        const unsigned long n = std::min<unsigned long>(1 + rng() % 8, window - p);
        if (rng() % 3) {
            const unsigned long prot = 1 + rng() % 3;
            ASSERT_EQ(map_anon(base + p * P, n * P, prot, MAP_FIXED | MAP_PRIVATE), base + p * P);
            for (unsigned long i = p; i < p + n; i++)
                model[i] = prot;
        } else {
            ASSERT_EQ(vm_munmap(base + p * P, n * P), 0);
            for (unsigned long i = p; i < p + n; i++)
                model.erase(i);
        }

        const auto v = areas(mm);
        unsigned long pages = 0, prev_end = 0, prev_flags = 0;
        for (const area_view &a : v) {
            ASSERT_LT(a.start, a.end);
            ASSERT_GE(a.start, prev_end);
            // Every creation merges with equal neighbours.
            if (a.start == prev_end)
                ASSERT_NE(a.flags, prev_flags) << "step " << step;
            ASSERT_EQ(a.pgoff, a.start / P);
            for (unsigned long addr = a.start; addr < a.end; addr += P) {
                auto it = model.find((addr - base) / P);
                ASSERT_NE(it, model.end()) << "step " << step;
                ASSERT_EQ(a.flags & (VM_READ | VM_WRITE), (it->second & PROT_READ ? VM_READ : 0) |
                                                              (it->second & PROT_WRITE ? VM_WRITE : 0));
            }
            pages += (a.end - a.start) / P;
            prev_end = a.end;
            prev_flags = a.flags;
        }
        ASSERT_EQ(pages, model.size()) << "step " << step;
        ASSERT_EQ(static_cast<size_t>(mm->area_count), v.size());
        ASSERT_EQ(mm->total_vm, pages);
        const char *why = nullptr;
        ASSERT_EQ(mt_validate(&mm->area_tree, &why), 0) << why;
    }
}

} // namespace
