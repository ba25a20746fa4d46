// Stand-ins of the fault tests: the page-table primitives of the
// architecture, a count of TLB invalidations, and a fixture booting a small
// host page allocator with one address space installed as current.
#pragma once

#include <gtest/gtest.h>

#include <asm/pgtable.h>
#include <kovra/mm.h>

extern unsigned long uvm_tlb_flushes;

class UserMemory : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Pages on per-CPU lists count as free once drained.
    static unsigned long free_pages_now();
    // A fresh address space with a top-level table, empty otherwise.
    static mm_struct *new_mm();
    // Tears down what new_mm made, checking nothing leaked.
    static void free_mm(mm_struct *m);

    vm_area_struct *area(unsigned long start, unsigned long pages, unsigned long flags) { return area_in(mm, start, pages, flags); }
    static vm_area_struct *area_in(mm_struct *m, unsigned long start, unsigned long pages, unsigned long flags);
    static pte_t *pte_in(mm_struct *m, unsigned long addr);
    pte_t *pte_of(unsigned long addr) { return pte_in(mm, addr); }
    // The byte behind a user address of an address space, through its entry.
    static unsigned char *bytes_in(mm_struct *m, unsigned long addr);
    unsigned char *user_bytes(unsigned long addr) { return bytes_in(mm, addr); }

    mm_struct *mm = nullptr;
};

constexpr unsigned long P = PAGE_SIZE;
constexpr unsigned long RW = VM_READ | VM_WRITE;
