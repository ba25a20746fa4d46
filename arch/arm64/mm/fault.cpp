// Memory aborts: classified by fault status code, user addresses resolved
// through the address-space core, kernel accesses that may fault repaired
// through the exception table; anything else is a kernel bug.

#include <asm/esr.h>
#include <asm/exception.h>
#include <asm/extable.h>
#include <asm/mmu.h>
#include <asm/pgtable.h>
#include <asm/ptrace.h>
#include <asm/sysreg.h>
#include <kovra/mm.h>
#include <kovra/panic.h>
#include <asm/pan_fault.h>
#include <kovra/preempt.h>
#include <kovra/printk.h>
#include <kovra/sched.h>
#include <kovra/signal_force.h>

namespace {

constexpr unsigned long USER_LIMIT = 1UL << 48;
constexpr unsigned long KERNEL_HALF = 0xffff000000000000UL;

// Results of our own, beside the fault results of the core.
constexpr vm_fault_t VM_FAULT_BADMAP = 0x10000;
constexpr vm_fault_t VM_FAULT_BADACCESS = 0x20000;
constexpr vm_fault_t FAULT_ERROR_MASK = 0x30873;

constexpr int SIGBUS = 7, SIGKILL = 9, SIGSEGV = 11;
constexpr int SEGV_MAPERR = 1, SEGV_ACCERR = 2, BUS_ADRALN = 1, BUS_ADRERR = 2, BUS_OBJERR = 3;
constexpr int SEGV_MTESERR = 9, SI_KERNEL = 0x80;

bool user_mode(const pt_regs *regs) { return (regs->pstate & 0xf) == 0; }
bool is_el1_instruction_abort(unsigned long esr) { return ESR_ELx_EC(esr) == ESR_ELx_EC_IABT_CUR; }
bool is_el1_data_abort(unsigned long esr) { return ESR_ELx_EC(esr) == ESR_ELx_EC_DABT_CUR; }
unsigned fsc_type(unsigned long esr) { return ESR_ELx_FSC(esr) & 0x3c; }
bool is_el1_permission_fault(unsigned long esr)
{
    return (is_el1_instruction_abort(esr) || is_el1_data_abort(esr)) && fsc_type(esr) == 0x0c;
}

// Bits 56-63 follow bit 55 for user addresses; kernel ones keep their tag.
unsigned long untagged(unsigned long far)
{
    const unsigned long ext = static_cast<unsigned long>(static_cast<long>(far << 8) >> 8);
    return ext & far;
}

struct abort_record {
    int (*fn)(unsigned long far, unsigned long esr, pt_regs *regs);
    int sig;
    int code;
    const char *name;
};

int do_bad(unsigned long, unsigned long, pt_regs *) { return 1; }
int do_translation_fault(unsigned long far, unsigned long esr, pt_regs *regs);
int do_page_fault(unsigned long far, unsigned long esr, pt_regs *regs);
int do_sea(unsigned long far, unsigned long esr, pt_regs *regs);
int do_tag_check_fault(unsigned long far, unsigned long esr, pt_regs *regs);
int do_alignment_fault(unsigned long far, unsigned long esr, pt_regs *regs);

struct unknown_names {
    char text[64][12];
};

constexpr unknown_names make_unknown_names()
{
    unknown_names n{};
    for (int i = 0; i < 64; i++) {
        const char prefix[] = "unknown ";
        int p = 0;
        for (; prefix[p]; p++)
            n.text[i][p] = prefix[p];
        if (i >= 10)
            n.text[i][p++] = static_cast<char>('0' + i / 10);
        n.text[i][p++] = static_cast<char>('0' + i % 10);
        n.text[i][p] = 0;
    }
    return n;
}
constexpr unknown_names unknown = make_unknown_names();

struct fsc_row {
    unsigned code;
    abort_record rec;
};

constexpr fsc_row fsc_rows[] = {
    {0x00, {do_bad, SIGKILL, SI_KERNEL, "ttbr address size fault"}},
    {0x01, {do_bad, SIGKILL, SI_KERNEL, "level 1 address size fault"}},
    {0x02, {do_bad, SIGKILL, SI_KERNEL, "level 2 address size fault"}},
    {0x03, {do_bad, SIGKILL, SI_KERNEL, "level 3 address size fault"}},
    {0x04, {do_translation_fault, SIGSEGV, SEGV_MAPERR, "level 0 translation fault"}},
    {0x05, {do_translation_fault, SIGSEGV, SEGV_MAPERR, "level 1 translation fault"}},
    {0x06, {do_translation_fault, SIGSEGV, SEGV_MAPERR, "level 2 translation fault"}},
    {0x07, {do_translation_fault, SIGSEGV, SEGV_MAPERR, "level 3 translation fault"}},
    {0x09, {do_page_fault, SIGSEGV, SEGV_ACCERR, "level 1 access flag fault"}},
    {0x0a, {do_page_fault, SIGSEGV, SEGV_ACCERR, "level 2 access flag fault"}},
    {0x0b, {do_page_fault, SIGSEGV, SEGV_ACCERR, "level 3 access flag fault"}},
    {0x0d, {do_page_fault, SIGSEGV, SEGV_ACCERR, "level 1 permission fault"}},
    {0x0e, {do_page_fault, SIGSEGV, SEGV_ACCERR, "level 2 permission fault"}},
    {0x0f, {do_page_fault, SIGSEGV, SEGV_ACCERR, "level 3 permission fault"}},
    {0x10, {do_sea, SIGBUS, BUS_OBJERR, "synchronous external abort"}},
    {0x11, {do_tag_check_fault, SIGSEGV, SEGV_MTESERR, "synchronous tag check fault"}},
    {0x14, {do_sea, SIGKILL, SI_KERNEL, "level 0 (translation table walk)"}},
    {0x15, {do_sea, SIGKILL, SI_KERNEL, "level 1 (translation table walk)"}},
    {0x16, {do_sea, SIGKILL, SI_KERNEL, "level 2 (translation table walk)"}},
    {0x17, {do_sea, SIGKILL, SI_KERNEL, "level 3 (translation table walk)"}},
    {0x18, {do_sea, SIGBUS, BUS_OBJERR, "synchronous parity or ECC error"}},
    {0x1c, {do_sea, SIGKILL, SI_KERNEL, "level 0 synchronous parity error (translation table walk)"}},
    {0x1d, {do_sea, SIGKILL, SI_KERNEL, "level 1 synchronous parity error (translation table walk)"}},
    {0x1e, {do_sea, SIGKILL, SI_KERNEL, "level 2 synchronous parity error (translation table walk)"}},
    {0x1f, {do_sea, SIGKILL, SI_KERNEL, "level 3 synchronous parity error (translation table walk)"}},
    {0x21, {do_alignment_fault, SIGBUS, BUS_ADRALN, "alignment fault"}},
    {0x30, {do_bad, SIGKILL, SI_KERNEL, "TLB conflict abort"}},
    {0x31, {do_bad, SIGKILL, SI_KERNEL, "Unsupported atomic hardware update fault"}},
    {0x34, {do_bad, SIGKILL, SI_KERNEL, "implementation fault (lockdown abort)"}},
    {0x35, {do_bad, SIGBUS, BUS_OBJERR, "implementation fault (unsupported exclusive)"}},
    {0x3d, {do_bad, SIGKILL, SI_KERNEL, "section domain fault"}},
    {0x3e, {do_bad, SIGKILL, SI_KERNEL, "page domain fault"}},
};

struct fsc_table_t {
    abort_record rec[64];
};

constexpr fsc_table_t make_fsc_table()
{
    fsc_table_t t{};
    for (int i = 0; i < 64; i++)
        t.rec[i] = {do_bad, SIGKILL, SI_KERNEL, unknown.text[i]};
    for (const fsc_row &r : fsc_rows)
        t.rec[r.code] = r.rec;
    return t;
}
constexpr fsc_table_t fsc_table = make_fsc_table();

const abort_record &esr_to_fault_info(unsigned long esr) { return fsc_table.rec[ESR_ELx_FSC(esr)]; }

// A user fault nothing can resolve becomes a signal to the task; the
// callers have kept the syndrome for its signal frame.
void fatal_user_fault(int sig, int code, unsigned long far, const char *name, pt_regs *,
                           unsigned long esr)
{
    if (print_fatal_signals)
        pr_info("%s[%d]: unhandled %s (%d/%d) at 0x%016lx, esr 0x%016lx\n", current->comm, current->pid,
                name, sig, code, far, esr);
    if (sig == SIGKILL)
        force_sig(SIGKILL);
    else
        force_sig_fault(sig, code, far);
}

// Nothing about kernel mappings may reach user space through the syndrome.
void set_thread_esr(unsigned long address, unsigned long esr)
{
    current->thread.last_fault_address = address;
    if (address >= USER_LIMIT) {
        switch (ESR_ELx_EC(esr)) {
        case ESR_ELx_EC_IABT_LOW:
            esr = (esr & (0x7fUL << 25)) | 0x04;
            break;
        case ESR_ELx_EC_DABT_LOW:
            esr = (esr & ((0x7fUL << 25) | ESR_ELx_WNR | (1UL << 8))) | 0x04;
            break;
        default:
            pr_warn("ESR 0x%lx is not DABT or IABT from EL0\n", esr);
            esr = 0;
        }
    }
    current->thread.last_fault_esr = esr;
}

void show_pte(unsigned long addr)
{
    mm_struct *mm;
    if (addr < USER_LIMIT) {
        mm = current->active_mm;
        if (!mm || mm == &init_mm) {
            pr_alert("[%016lx] user address but active_mm is swapper\n", addr);
            return;
        }
    } else if (addr >= KERNEL_HALF) {
        mm = &init_mm;
    } else {
        pr_alert("[%016lx] address between user and kernel address ranges\n", addr);
        return;
    }
    u64 *pgd = mm == &init_mm ? swapper_pg_dir : static_cast<u64 *>(mm->page_table_root);
    pr_alert("%s pgtable: %luk pages, %llu-bit VAs, pgdp=%016lx\n", mm == &init_mm ? "swapper" : "user",
             PAGE_SIZE / 1024, 48ULL, static_cast<unsigned long>(virt_to_phys(pgd)));
    u64 e = pgd[pgd_index(addr)];
    pr_alert("[%016lx] pgd=%016llx, p4d=%016llx", addr, e, e);
    const unsigned shifts[] = {PUD_SHIFT, PMD_SHIFT, PAGE_SHIFT};
    bool go = e && (e & 2);
    for (int lvl = 0; lvl < 3 && go; lvl++) {
        const u64 *t = static_cast<const u64 *>(__va(e & PTE_ADDR_MASK));
        e = t[(addr >> shifts[lvl]) & (PTRS_PER_TABLE - 1)];
        if (lvl == 0)
            pr_cont(", pud=%016llx", e);
        else if (lvl == 1)
            pr_cont(", pmd=%016llx", e);
        else
            pr_cont(", pte=%016llx", e);
        go = e && (e & 3) == 3;
    }
    pr_cont("\n");
}

[[noreturn]] void die_kernel_fault(const char *msg, unsigned long addr, unsigned long esr, pt_regs *regs)
{
    pr_alert("Unable to handle kernel %s at virtual address %016lx\n", msg, addr);
    pr_alert("Mem abort info:\n");
    pr_alert("  ESR = 0x%016lx\n", esr);
    pr_alert("  EC = 0x%02lx: %s, IL = %u bits\n", ESR_ELx_EC(esr), esr_get_class_string(esr),
             (esr & ESR_ELx_IL) ? 32 : 16);
    pr_alert("  SET = %lu, FnV = %lu\n", (esr >> 11) & 3, (esr >> 10) & 1);
    pr_alert("  EA = %lu, S1PTW = %lu\n", (esr >> 9) & 1, (esr >> 7) & 1);
    pr_alert("  FSC = 0x%02lx: %s\n", ESR_ELx_FSC(esr), esr_to_fault_info(esr).name);
    const unsigned ec = ESR_ELx_EC(esr);
    if (ec == ESR_ELx_EC_DABT_LOW || ec == ESR_ELx_EC_DABT_CUR) {
        pr_alert("Data abort info:\n");
        if (esr & (1UL << 24)) {
            pr_alert("  Access size = %u byte(s)\n", 1u << ((esr >> 22) & 3));
            pr_alert("  SSE = %lu, SRT = %lu\n", (esr >> 21) & 1, (esr >> 16) & 0x1f);
            pr_alert("  SF = %lu, AR = %lu\n", (esr >> 15) & 1, (esr >> 14) & 1);
        } else {
            pr_alert("  ISV = 0, ISS = 0x%08lx\n", esr & 0x1ffffff);
        }
        pr_alert("  CM = %lu, WnR = %lu\n", (esr >> 8) & 1, (esr >> 6) & 1);
    }
    show_pte(addr);
    die("Oops", regs, esr);
    panic("%s", msg);
}

bool is_spurious_el1_translation_fault(unsigned long addr, unsigned long esr)
{
    if (!is_el1_data_abort(esr) || fsc_type(esr) != 0x04)
        return false;
    unsigned long daif;
    __asm__ volatile("mrs %0, daif\n msr daifset, #3" : "=r"(daif)::"memory");
    __asm__ volatile("at s1e1r, %0" ::"r"(addr) : "memory");
    isb();
    const u64 par = read_sysreg(par_el1);
    __asm__ volatile("msr daif, %0" ::"r"(daif) : "memory");
    if (!(par & 1))
        return true;
    return (((par >> 1) & 0x3f) & 0x3c) != 0x04;
}

void __do_kernel_fault(unsigned long addr, unsigned long esr, pt_regs *regs)
{
    if (!is_el1_instruction_abort(esr) && fixup_exception(regs))
        return;
    if (is_spurious_el1_translation_fault(addr, esr)) {
        pr_warn("Ignoring spurious kernel translation fault at virtual address %016lx\n", addr);
        return;
    }
    const char *msg;
    if (is_el1_permission_fault(esr)) {
        if (esr & ESR_ELx_WNR)
            msg = "write to read-only memory";
        else if (is_el1_instruction_abort(esr))
            msg = "execute from non-executable memory";
        else
            msg = "read from unreadable memory";
    } else {
        msg = addr < 4096 ? "NULL pointer dereference" : "paging request";
    }
    die_kernel_fault(msg, addr, esr, regs);
}

void do_bad_area(unsigned long far, unsigned long esr, pt_regs *regs)
{
    const unsigned long addr = untagged(far);
    if (user_mode(regs)) {
        const abort_record &inf = esr_to_fault_info(esr);
        set_thread_esr(addr, esr);
        fatal_user_fault(inf.sig, inf.code, far, inf.name, regs, esr);
    } else {
        __do_kernel_fault(addr, esr, regs);
    }
}

int do_page_fault(unsigned long far, unsigned long esr, pt_regs *regs) KOVRA_NO_TSA
{
    const unsigned long addr = untagged(far);
    mm_struct *mm = current->mm;
    // Atomic context and kernel threads never enter the address-space core;
    // only the exception table can rescue them.
    if (preempt_count() || !mm) {
        __do_kernel_fault(addr, esr, regs);
        return 0;
    }

    unsigned int mm_flags = FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_KILLABLE | FAULT_FLAG_INTERRUPTIBLE;
    if (user_mode(regs))
        mm_flags |= FAULT_FLAG_USER;
    unsigned long vm_flags;
    if (ESR_ELx_EC(esr) == ESR_ELx_EC_IABT_LOW) {
        vm_flags = VM_EXEC;
        mm_flags |= FAULT_FLAG_INSTRUCTION;
    } else if ((esr & ESR_ELx_WNR) && !(esr & (1UL << 8))) {
        vm_flags = VM_WRITE;
        mm_flags |= FAULT_FLAG_WRITE;
    } else {
        vm_flags = VM_READ | VM_WRITE | VM_EXEC;
    }

    if (addr < USER_LIMIT && is_el1_permission_fault(esr)) {
        if (is_el1_instruction_abort(esr))
            die_kernel_fault("execution of user memory", addr, esr, regs);
        if (!search_exception_tables(regs->pc))
            die_kernel_fault("access to user memory outside uaccess routines", addr, esr, regs);
        // Retrying would fault again, forever: take the fixup.
        if (is_el1_pan_fault(regs->pstate, esr, *reinterpret_cast<const u32 *>(regs->pc))) {
            __do_kernel_fault(addr, esr, regs);
            return 0;
        }
    }

    vm_fault_t fault;
    for (;;) {
        vm_area_struct *area = lock_mm_and_find_vma(mm, addr, regs);
        if (!area) {
            fault = VM_FAULT_BADMAP;
            break;
        }
        if (!(area->vm_flags & vm_flags)) {
            mmap_read_unlock(mm);
            fault = VM_FAULT_BADACCESS;
            break;
        }
        fault = handle_mm_fault(area, addr, mm_flags, regs);
        if (fault & VM_FAULT_RETRY) {
            if (fault & VM_FAULT_COMPLETED)
                return 0;
            mm_flags |= FAULT_FLAG_TRIED;
            continue;
        }
        if (fault & VM_FAULT_COMPLETED)
            return 0;
        mmap_read_unlock(mm);
        break;
    }

    if (!(fault & FAULT_ERROR_MASK))
        return 0;
    if (!user_mode(regs)) {
        __do_kernel_fault(addr, esr, regs);
        return 0;
    }
    const abort_record &inf = esr_to_fault_info(esr);
    set_thread_esr(addr, esr);
    if (fault & VM_FAULT_OOM)
        fatal_user_fault(SIGKILL, SI_KERNEL, far, "out of memory", regs, esr);
    else if (fault & VM_FAULT_SIGBUS)
        fatal_user_fault(SIGBUS, BUS_ADRERR, far, inf.name, regs, esr);
    else
        fatal_user_fault(SIGSEGV, fault == VM_FAULT_BADACCESS ? SEGV_ACCERR : SEGV_MAPERR, far,
                              inf.name, regs, esr);
    return 0;
}

int do_translation_fault(unsigned long far, unsigned long esr, pt_regs *regs)
{
    if (untagged(far) < USER_LIMIT)
        return do_page_fault(far, esr, regs);
    do_bad_area(far, esr, regs);
    return 0;
}

int do_alignment_fault(unsigned long far, unsigned long esr, pt_regs *regs)
{
    do_bad_area(far, esr, regs);
    return 0;
}

int do_sea(unsigned long far, unsigned long esr, pt_regs *regs)
{
    const abort_record &inf = esr_to_fault_info(esr);
    const unsigned long siaddr = (esr & (1UL << 10)) ? 0 : untagged(far);
    if (!user_mode(regs))
        die_kernel_fault(inf.name, siaddr, esr, regs);
    fatal_user_fault(inf.sig, inf.code, siaddr, inf.name, regs, esr);
    return 0;
}

int do_tag_check_fault(unsigned long far, unsigned long esr, pt_regs *regs)
{
    // Keep the logical tag (bits 56-59); the rest follows bit 55.
    const unsigned long ext = static_cast<unsigned long>(static_cast<long>(far << 8) >> 8);
    do_bad_area((ext & ~(0xfUL << 56)) | (far & (0xfUL << 56)), esr, regs);
    return 0;
}

} // namespace

void do_mem_abort(unsigned long far, unsigned long esr, pt_regs *regs)
{
    const abort_record &inf = esr_to_fault_info(esr);
    if (!inf.fn(far, esr, regs))
        return;
    if (!user_mode(regs))
        die_kernel_fault(inf.name, untagged(far), esr, regs);
    fatal_user_fault(inf.sig, inf.code, untagged(far), inf.name, regs, esr);
}
