// Text patching: kernel text is mapped read-only, so each word is written
// through a temporary writable alias of its page in the fixmap.

#include <kovra/bug.h>
#include <kovra/cpumask.h>
#include <kovra/errno.h>
#include <kovra/mm.h>
#include <kovra/preempt.h>
#include <kovra/smp.h>
#include <kovra/spinlock.h>
#include <kovra/stop_machine.h>
#include <kovra/string.h>
#include <asm/boot.h>
#include <asm/fixmap.h>
#include <asm/insn.h>
#include <asm/irqflags.h>
#include <asm/jump_label.h>
#include <asm/memory.h>
#include <asm/patching.h>
#include <asm/pgtable-hwdef.h>
#include <asm/sysreg.h>

extern "C" char _stext[], _etext[], _sinittext[], _einittext[];

namespace {

DEFINE_RAW_SPINLOCK(insn_write_lock);
// Until start-up seals it, the image's linear-map alias is writable: boot
// patching writes there and spares a map, unmap and broadcast TLB
// invalidation per word.
bool text_alias_writable = true;

bool in_range(unsigned long a, const char *start, const char *end)
{
    return a >= reinterpret_cast<unsigned long>(start) && a < reinterpret_cast<unsigned long>(end);
}

// Only the image's own text can be patched: there are no modules.
phys_addr_t text_phys(void *addr)
{
    const unsigned long a = reinterpret_cast<unsigned long>(addr);
    BUG_ON(!in_range(a, _stext, _etext) && !in_range(a, _sinittext, _einittext));
    return a - kimage_voffset;
}

void *patch_map(void *addr)
{
    const phys_addr_t phys = text_phys(addr);
    __set_fixmap(FIX_TEXT_POKE0, phys & PAGE_MASK, PROT_NORMAL);
    return reinterpret_cast<void *>(fix_to_virt(FIX_TEXT_POKE0) + (phys & ~PAGE_MASK));
}

void patch_unmap()
{
    __set_fixmap(FIX_TEXT_POKE0, 0, 0);
}

// The new word must reach the point of unification and no stale copy may
// stay in the instruction cache.
void clean_inval_pou_word(unsigned long addr)
{
    __asm__ volatile("dc cvau, %0" ::"r"(addr) : "memory");
    dsb(ish);
    __asm__ volatile("ic ivau, %0" ::"r"(addr) : "memory");
    dsb(ish);
    isb();
}

struct text_patch_batch {
    void **text_addrs;
    u32 *new_insns;
    int insn_cnt;
    int cpu_count; // atomic: arrivals, then one more when the words are written
};

// On every online CPU under stop-machine: the last to arrive patches while
// the others spin, and each waiter then refetches its instruction stream.
int aarch64_insn_patch_text_cb(void *arg)
{
    auto *pp = static_cast<text_patch_batch *>(arg);
    const int nr = static_cast<int>(num_online_cpus());
    int ret = 0;
    if (__atomic_add_fetch(&pp->cpu_count, 1, __ATOMIC_SEQ_CST) == nr) {
        for (int i = 0; ret == 0 && i < pp->insn_cnt; i++)
            ret = aarch64_insn_patch_text_nosync(pp->text_addrs[i], pp->new_insns[i]);
        __atomic_add_fetch(&pp->cpu_count, 1, __ATOMIC_SEQ_CST);
    } else {
        while (__atomic_load_n(&pp->cpu_count, __ATOMIC_ACQUIRE) <= nr)
            cpu_relax_hint();
        isb();
    }
    return ret;
}

} // namespace

int aarch64_insn_read(void *addr, u32 *insnp)
{
    // Text of the image is always mapped; nothing else is patched.
    u32 val;
    memcpy(&val, addr, sizeof(val));
    *insnp = val;
    return 0;
}

int aarch64_insn_write(void *addr, u32 insn)
{
    unsigned long flags = raw_spin_lock_irqsave(&insn_write_lock);
    if (text_alias_writable) {
        memcpy(phys_to_virt(text_phys(addr)), &insn, sizeof(insn));
    } else {
        void *waddr = patch_map(addr);
        memcpy(waddr, &insn, sizeof(insn));
        patch_unmap();
    }
    raw_spin_unlock_irqrestore(&insn_write_lock, flags);
    return 0;
}

void patching_seal_text_alias()
{
    unsigned long flags = raw_spin_lock_irqsave(&insn_write_lock);
    text_alias_writable = false;
    raw_spin_unlock_irqrestore(&insn_write_lock, flags);
}

int aarch64_insn_patch_text_nosync(void *addr, u32 insn)
{
    const unsigned long a = reinterpret_cast<unsigned long>(addr);
    if (a & 3)
        return -EINVAL;
    const int ret = aarch64_insn_write(addr, insn);
    if (ret == 0)
        clean_inval_pou_word(a);
    return ret;
}

// Every online CPU is held with interrupts off while one of them writes:
// none can run a half-patched sequence, and each refetches afterwards.
int aarch64_insn_patch_text(void *addrs[], u32 insns[], int cnt)
{
    if (cnt <= 0)
        return -EINVAL;
    text_patch_batch patch = {addrs, insns, cnt, 0};
    return stop_machine(aarch64_insn_patch_text_cb, &patch, cpu_online_mask);
}

// Each site was written and cleaned to the point of unification; other CPUs
// may still hold the old words in their pipelines until an interrupt
// resynchronises them.
void arch_jump_label_transform_apply()
{
    isb();
    kick_all_cpus_sync();
}
