// Text patching: kernel text is mapped read-only, so each word is written
// through a temporary writable alias of its page in the fixmap.

#include <kovra/bug.h>
#include <kovra/cpumask.h>
#include <kovra/errno.h>
#include <kovra/spinlock.h>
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
    int cpu_count; // atomic
};

int aarch64_insn_patch_text_cb(text_patch_batch *pp)
{
    int ret = 0;
    const int online = static_cast<int>(num_online_cpus());
    // The last CPU in patches; the others wait until it is done.
    if (__atomic_add_fetch(&pp->cpu_count, 1, __ATOMIC_SEQ_CST) == online) {
        for (int i = 0; ret == 0 && i < pp->insn_cnt; i++)
            ret = aarch64_insn_patch_text_nosync(pp->text_addrs[i], pp->new_insns[i]);
        __atomic_add_fetch(&pp->cpu_count, 1, __ATOMIC_SEQ_CST);
    } else {
        while (__atomic_load_n(&pp->cpu_count, __ATOMIC_ACQUIRE) <= online)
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
    void *waddr = patch_map(addr);
    memcpy(waddr, &insn, sizeof(insn));
    patch_unmap();
    raw_spin_unlock_irqrestore(&insn_write_lock, flags);
    return 0;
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

// Secondary CPUs are not started, so "every other CPU held still" is this
// CPU with interrupts off; the batch protocol is kept for when they are.
int aarch64_insn_patch_text(void *addrs[], u32 insns[], int cnt)
{
    if (cnt <= 0)
        return -EINVAL;
    text_patch_batch patch = {addrs, insns, cnt, 0};
    irqsave_guard g;
    return aarch64_insn_patch_text_cb(&patch);
}

// Only one CPU runs for now: its own instruction stream was resynchronised
// by each write, so this is the barrier for the others to come.
void arch_jump_label_transform_apply()
{
    isb();
}
