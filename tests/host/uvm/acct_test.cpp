// Address-space accounting at the mapping calls: the commit charge taken
// and given back by mmap, munmap, mprotect, mremap, fork and exit, the
// address-space, data and locked-memory limits, and the memory type a
// driver gave its mapping surviving protection changes.

#include "acct_env.h"
#include "fault_env.h"

#include <abi/mman.h>
#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/mman.h>

namespace {

class Acct : public UserMemory {
protected:
    void SetUp() override
    {
        UserMemory::SetUp();
        acct_reset();
        sysctl_overcommit_memory = OVERCOMMIT_GUESS;
        base = acct_committed();
    }
    void TearDown() override
    {
        UserMemory::TearDown();
        // Everything charged by a test is back once its address space is gone.
        EXPECT_EQ(acct_committed(), base);
        acct_reset();
        sysctl_overcommit_memory = OVERCOMMIT_GUESS;
    }
    long map(unsigned long pages, unsigned long prot, unsigned long flags, unsigned long addr = 0)
    {
        return static_cast<long>(ksys_mmap_pgoff(addr, pages * P, prot, flags | MAP_ANONYMOUS, ~0UL, 0));
    }
    long charged() const { return acct_committed() - base; }
    long base = 0;
};

// The resource numbers (the ABI header clashes with the host's).
constexpr unsigned int RLIMIT_DATA = 2, RLIMIT_MEMLOCK = 8, RLIMIT_AS = 9;
constexpr unsigned long RLIM_INFINITY = ~0UL;
constexpr unsigned long R = PROT_READ, W = PROT_READ | PROT_WRITE;
constexpr unsigned long PRIV = MAP_PRIVATE;

bool ok(long addr) { return !IS_ERR_VALUE(static_cast<unsigned long>(addr)); }

TEST_F(Acct, PrivateWritableMappingsAreCharged)
{
    struct Case {
        const char *what;
        unsigned long prot, flags;
        int policy;
        long pages;
    };
    const Case cases[] = {
        {"private writable", W, PRIV, OVERCOMMIT_GUESS, 4},
        {"private read-only", R, PRIV, OVERCOMMIT_GUESS, 0},
        {"no-reserve", W, PRIV | MAP_NORESERVE, OVERCOMMIT_GUESS, 0},
        {"no-reserve under the strict policy", W, PRIV | MAP_NORESERVE, OVERCOMMIT_NEVER, 4},
    };
    for (const Case &c : cases) {
        sysctl_overcommit_memory = c.policy;
        const long addr = map(4, c.prot, c.flags);
        ASSERT_TRUE(ok(addr)) << c.what;
        EXPECT_EQ(charged(), c.pages) << c.what;
        EXPECT_EQ((vma_lookup(mm, addr)->vm_flags & VM_ACCOUNT) != 0, c.pages != 0) << c.what;
        ASSERT_EQ(vm_munmap(addr, 4 * P), 0);
        EXPECT_EQ(charged(), 0) << c.what;
    }
}

TEST_F(Acct, RefusedChargeMapsNothing)
{
    const long keep = map(2, W, PRIV);
    ASSERT_TRUE(ok(keep));
    acct_commit_limit = acct_committed() + 3;
    const int areas = mm->area_count;
    const unsigned long total = mm->total_vm;
    EXPECT_EQ(map(4, W, PRIV), -ENOMEM);
    EXPECT_EQ(mm->area_count, areas);
    EXPECT_EQ(mm->total_vm, total);
    EXPECT_EQ(charged(), 2);
    EXPECT_TRUE(ok(map(4, R, PRIV)));
    // Replacing a charged mapping in place gives its charge back first.
    acct_commit_limit = acct_committed() + 1;
    EXPECT_EQ(map(2, W, PRIV | MAP_FIXED, static_cast<unsigned long>(keep)), keep);
    EXPECT_EQ(charged(), 2);
    EXPECT_EQ(vm_munmap(static_cast<unsigned long>(keep), 2 * P), 0);
    EXPECT_EQ(map(4, W, PRIV), -ENOMEM);
    EXPECT_TRUE(ok(map(3, W, PRIV)));
    EXPECT_EQ(charged(), 3);
}

TEST_F(Acct, MprotectChargesWhatBecomesWritable)
{
    const long a = map(4, R, PRIV);
    ASSERT_TRUE(ok(a));
    const unsigned long addr = static_cast<unsigned long>(a);
    ASSERT_EQ(do_mprotect_pkey(addr + P, 2 * P, W, -1), 0);
    EXPECT_EQ(charged(), 2);
    EXPECT_TRUE(vma_lookup(mm, addr + P)->vm_flags & VM_ACCOUNT);
    EXPECT_FALSE(vma_lookup(mm, addr)->vm_flags & VM_ACCOUNT);
    // Read-only again keeps the charge: the pages may hold private data.
    ASSERT_EQ(do_mprotect_pkey(addr, 4 * P, R, -1), 0);
    EXPECT_EQ(charged(), 2);
    // Only the two pages never charged count when all turns writable.
    acct_commit_limit = acct_committed();
    EXPECT_EQ(do_mprotect_pkey(addr, 4 * P, W, -1), -ENOMEM);
    EXPECT_FALSE(vma_lookup(mm, addr)->vm_flags & VM_WRITE);
    EXPECT_EQ(charged(), 2);
    acct_commit_limit = __LONG_MAX__;
    ASSERT_EQ(do_mprotect_pkey(addr, 4 * P, W, -1), 0);
    EXPECT_EQ(charged(), 4);
    EXPECT_EQ(mm->area_count, 1); // the halves merged back
    ASSERT_EQ(vm_munmap(addr, 4 * P), 0);
    EXPECT_EQ(charged(), 0);
}

TEST_F(Acct, MremapMovesTheCharge)
{
    const long a = map(6, W, PRIV);
    ASSERT_TRUE(ok(a));
    const unsigned long addr = static_cast<unsigned long>(a);
    // Growing in place charges the added pages only.
    ASSERT_EQ(do_mremap(addr, 6 * P, 8 * P, 0, 0), addr);
    EXPECT_EQ(charged(), 8);
    // Moving the middle keeps the charge of both remnants and of the moved
    // part, and charges nothing new.
    const unsigned long to = 0x7000000000UL;
    ASSERT_EQ(do_mremap(addr + 2 * P, 2 * P, 2 * P, MREMAP_MAYMOVE | MREMAP_FIXED, to), to);
    EXPECT_EQ(charged(), 8);
    for (unsigned long at : {addr, addr + 4 * P, to})
        EXPECT_TRUE(vma_lookup(mm, at)->vm_flags & VM_ACCOUNT) << std::hex << at;
    // A refused move changes nothing.
    acct_commit_limit = acct_committed();
    EXPECT_EQ(static_cast<long>(do_mremap(to, 2 * P, 4 * P, MREMAP_MAYMOVE, 0)), -ENOMEM);
    EXPECT_EQ(charged(), 8);
    acct_commit_limit = __LONG_MAX__;
    // Keeping the old range charges the whole new one.
    const unsigned long kept = do_mremap(to, 2 * P, 2 * P, MREMAP_MAYMOVE | MREMAP_DONTUNMAP, 0);
    ASSERT_TRUE(ok(static_cast<long>(kept)));
    EXPECT_EQ(charged(), 10);
    for (unsigned long at : {addr, addr + 4 * P, to, kept})
        ASSERT_EQ(vm_munmap(at, 4 * P), 0);
    EXPECT_EQ(charged(), 0);
}

TEST_F(Acct, ForkChargesTheChildsCopy)
{
    ASSERT_TRUE(ok(map(3, W, PRIV)));
    ASSERT_TRUE(ok(map(5, R, PRIV)));
    mm_struct *child = new_mm();
    acct_commit_limit = acct_committed() + 2;
    EXPECT_EQ(dup_mmap(child, mm), -ENOMEM);
    free_mm(child);
    EXPECT_EQ(charged(), 3);
    acct_commit_limit = __LONG_MAX__;
    child = new_mm();
    ASSERT_EQ(dup_mmap(child, mm), 0);
    EXPECT_EQ(charged(), 6);
    free_mm(child);
    EXPECT_EQ(charged(), 3);
}

TEST_F(Acct, AddressSpaceAndDataLimits)
{
    const unsigned long total = mm->total_vm;
    acct_set_rlimit(RLIMIT_AS, (total + 4) * P, RLIM_INFINITY);
    EXPECT_EQ(map(5, R, PRIV), -ENOMEM);
    const long four = map(4, R, PRIV);
    ASSERT_TRUE(ok(four));
    // Mapping over its own range does not grow the address space.
    EXPECT_TRUE(ok(map(4, W, PRIV | MAP_FIXED, static_cast<unsigned long>(four))));
    ASSERT_EQ(vm_munmap(static_cast<unsigned long>(four), 4 * P), 0);
    acct_set_rlimit(RLIMIT_AS, RLIM_INFINITY, RLIM_INFINITY);

    struct Case {
        const char *what;
        unsigned long soft, hard, prot, flags;
        bool allowed;
    };
    const Case cases[] = {
        {"data beyond the limit", 3 * P, RLIM_INFINITY, W, PRIV, false},
        {"read-only is no data", 3 * P, RLIM_INFINITY, R, PRIV, true},
        {"soft limit 0 leaves the hard one", 0, 4 * P, W, PRIV, true},
        {"soft limit 0, hard limit exceeded", 0, 3 * P, W, PRIV, false},
    };
    for (const Case &c : cases) {
        acct_set_rlimit(RLIMIT_DATA, c.soft, c.hard);
        const long addr = map(4, c.prot, c.flags);
        EXPECT_EQ(ok(addr), c.allowed) << c.what;
        if (ok(addr))
            ASSERT_EQ(vm_munmap(static_cast<unsigned long>(addr), 4 * P), 0);
        else
            EXPECT_EQ(addr, -ENOMEM) << c.what;
    }
}

TEST_F(Acct, BrkStopsAtTheDataLimit)
{
    const unsigned long heap = 0x5000000;
    mm->brk_start = mm->brk_end = heap;
    acct_set_rlimit(RLIMIT_DATA, 4 * P, RLIM_INFINITY);
    EXPECT_EQ(sys_brk_common(heap + 5 * P), heap);
    EXPECT_EQ(sys_brk_common(heap + 4 * P), heap + 4 * P);
    EXPECT_EQ(charged(), 4);
    EXPECT_EQ(mm->data_pages, 4u);
    acct_commit_limit = acct_committed();
    acct_set_rlimit(RLIMIT_DATA, RLIM_INFINITY, RLIM_INFINITY);
    EXPECT_EQ(sys_brk_common(heap + 6 * P), heap + 4 * P); // refused charge
    EXPECT_EQ(sys_brk_common(heap + P), heap + P);
    EXPECT_EQ(charged(), 1);
}

TEST_F(Acct, LockedMemoryLimits)
{
    struct Case {
        const char *what;
        unsigned long limit;
        bool capable;
        long expect;
    };
    const Case cases[] = {
        {"within the limit", 3 * P, false, 0},
        {"beyond the limit", 2 * P, false, -EAGAIN},
        {"beyond the limit with the right", 2 * P, true, 0},
        {"no locking allowed", 0, false, -EPERM},
    };
    for (const Case &c : cases) {
        acct_set_rlimit(RLIMIT_MEMLOCK, c.limit, RLIM_INFINITY);
        acct_capable = c.capable;
        const long addr = map(3, R, PRIV | MAP_LOCKED);
        if (c.expect) {
            EXPECT_EQ(addr, c.expect) << c.what;
            continue;
        }
        ASSERT_TRUE(ok(addr)) << c.what;
        EXPECT_EQ(mm->locked_pages, 3u) << c.what;
        ASSERT_EQ(vm_munmap(static_cast<unsigned long>(addr), 3 * P), 0);
        EXPECT_EQ(mm->locked_pages, 0u) << c.what;
    }

    acct_set_rlimit(RLIMIT_MEMLOCK, 4 * P, RLIM_INFINITY);
    acct_capable = false;
    EXPECT_EQ(account_locked_vm(mm, 3, true), 0);
    EXPECT_EQ(account_locked_vm(mm, 2, true), -ENOMEM);
    EXPECT_EQ(mm->locked_pages, 3u);
    acct_capable = true;
    EXPECT_EQ(account_locked_vm(mm, 2, true), 0);
    EXPECT_EQ(account_locked_vm(mm, 5, false), 0);
    EXPECT_EQ(mm->locked_pages, 0u);
    EXPECT_EQ(account_locked_vm(nullptr, 5, true), 0);
}

// A driver's memory type stays through protection changes: device
// registers mapped as normal memory would be cached.
TEST_F(Acct, MprotectKeepsTheDriversMemoryType)
{
    for (unsigned type : {MT_DEVICE_nGnRnE, MT_DEVICE_nGnRE, MT_NORMAL_NC}) {
        vm_area_struct *a = area(0x600000, 1, VM_READ | VM_SHARED | VM_MAYSHARE);
        a->vm_prot = (a->vm_prot & ~PTE_ATTRINDX(7)) | PTE_ATTRINDX(type) | PTE_PXN | PTE_UXN;
        ASSERT_EQ(do_mprotect_pkey(0x600000, P, W, -1), 0);
        EXPECT_EQ(a->vm_prot & PTE_ATTRINDX(7), PTE_ATTRINDX(type));
        EXPECT_TRUE(a->vm_prot & PTE_UXN);
        EXPECT_EQ(a->vm_prot & ~(PTE_ATTRINDX(7) | PTE_PXN | PTE_UXN),
                  vm_get_page_prot(a->vm_flags) & ~(PTE_ATTRINDX(7) | PTE_PXN | PTE_UXN));
        ASSERT_EQ(vm_munmap(0x600000, P), 0);
    }
    // Normal memory simply follows the flags.
    EXPECT_EQ(vm_pgprot_modify(vm_get_page_prot(VM_READ), VM_READ | VM_WRITE | VM_SHARED),
              vm_get_page_prot(VM_READ | VM_WRITE | VM_SHARED));
}

} // namespace
