// Work on the way back to user mode, the AArch64 signal frame, and the
// return from a handler through it.

#include <abi/sigcontext.h>
#include <abi/unistd.h>
#include <kovra/bug.h>
#include <kovra/errno.h>
#include <kovra/init.h>
#include <kovra/mm.h>
#include <kovra/signal.h>
#include <kovra/string.h>
#include <kovra/syscalls.h>
#include <kovra/uaccess.h>
#include <asm/vdso.h>
#include <asm/exception.h>
#include <asm/fpsimd.h>
#include <asm/ptrace.h>

namespace {

// ---- Frame layout ----

struct rt_sigframe {
    siginfo_t info;
    ucontext uc;
};
static_assert(sizeof(rt_sigframe) == 4688);
static_assert(offsetof(rt_sigframe, uc.uc_mcontext.__reserved) == 592);

struct frame_record {
    u64 fp;
    u64 lr;
};

constexpr unsigned long SIGFRAME_MAXSZ = 0x40000 - 16;
constexpr unsigned long RESERVED_OFFSET = offsetof(rt_sigframe, uc.uc_mcontext.__reserved);
constexpr unsigned long RESERVED_SIZE = sizeof(sigcontext::__reserved);
constexpr unsigned long TERMINATOR_SIZE = 16;
constexpr unsigned long EXTRA_CONTEXT_SIZE = 32;

struct rt_sigframe_user_layout {
    rt_sigframe __user *sigframe;
    frame_record __user *next_frame;
    unsigned long size;
    unsigned long limit;
    unsigned long fpsimd_offset;
    unsigned long esr_offset;
    unsigned long sve_offset;
    unsigned long extra_offset;
    unsigned long end_offset;
};

unsigned long round_up16(unsigned long v)
{
    return (v + 15) & ~15UL;
}

void init_user_layout(rt_sigframe_user_layout *user)
{
    *user = {};
    user->size = RESERVED_OFFSET;
    user->limit = RESERVED_OFFSET + RESERVED_SIZE;
}

int __sigframe_alloc(rt_sigframe_user_layout *user, unsigned long *offset, size_t size, bool extend)
{
    const size_t padded = round_up16(size);
    if (padded > user->limit - user->size && !user->extra_offset && extend) {
        user->limit += EXTRA_CONTEXT_SIZE;
        const int ret = __sigframe_alloc(user, &user->extra_offset, EXTRA_CONTEXT_SIZE, false);
        if (ret) {
            user->limit -= EXTRA_CONTEXT_SIZE;
            return ret;
        }
        // The base area's own terminator follows the extra-area record.
        user->size += TERMINATOR_SIZE;
        user->limit = SIGFRAME_MAXSZ - TERMINATOR_SIZE;
    }
    if (padded > user->limit - user->size)
        return -ENOMEM;
    *offset = user->size;
    user->size += padded;
    return 0;
}

int sigframe_alloc_end(rt_sigframe_user_layout *user)
{
    user->limit += TERMINATOR_SIZE;
    const int ret = __sigframe_alloc(user, &user->end_offset, sizeof(_aarch64_ctx), false);
    if (ret)
        return ret;
    user->limit = user->size;
    return 0;
}

int setup_sigframe_layout(rt_sigframe_user_layout *user, bool add_all)
{
    int err = __sigframe_alloc(user, &user->fpsimd_offset, sizeof(fpsimd_context), true);
    if (err)
        return err;
    if (add_all || current->thread.last_fault_esr) {
        err = __sigframe_alloc(user, &user->esr_offset, sizeof(esr_context), true);
        if (err)
            return err;
    }
    return sigframe_alloc_end(user);
}

unsigned long sigframe_size(const rt_sigframe_user_layout *user)
{
    return round_up16(user->size > sizeof(rt_sigframe) ? user->size : sizeof(rt_sigframe));
}

template <typename T>
T __user *apply_offset(const rt_sigframe_user_layout *user, unsigned long offset)
{
    return reinterpret_cast<T __user *>(reinterpret_cast<char __user *>(user->sigframe) + offset);
}

// ---- Register checks ----

// The PSTATE bits a handler's context may carry back: flags, speculation
// and tag controls, and the branch type.
constexpr u64 USER_PSTATE_BITS = 0xf0000000UL | (1UL << 25) | (1UL << 24) | (1UL << 12) | (3UL << 10);

bool valid_user_regs(pt_regs *regs)
{
    if (!(regs->pstate & ~USER_PSTATE_BITS))
        return true;
    regs->pstate &= 0xf0000000UL;
    return false;
}

// ---- Building the frame ----

int get_sigframe(rt_sigframe_user_layout *user, const signal_to_deliver *ksig, const pt_regs *regs)
{
    init_user_layout(user);
    const int err = setup_sigframe_layout(user, false);
    if (err)
        return err;
    unsigned long sp = regs->sp;
    if ((ksig->action.flags & SA_ONSTACK) && current->sas_ss_size && !on_sig_stack(sp))
        sp = current->sas_ss_sp + current->sas_ss_size;
    const unsigned long sp_top = sp;
    sp = (sp - sizeof(frame_record)) & ~15UL;
    user->next_frame = reinterpret_cast<frame_record __user *>(sp);
    sp -= sigframe_size(user);
    user->sigframe = reinterpret_cast<rt_sigframe __user *>(sp);
    if (sp > sp_top || !access_ok(user->sigframe, sp_top - sp))
        return -EFAULT;
    return 0;
}

template <typename T>
int put_struct(const T &value, T __user *to)
{
    return copy_to_user(to, &value, sizeof(T)) ? -EFAULT : 0;
}

// The frame carries the task's state: what is live in the registers goes
// to memory first.
int preserve_fpsimd_context(fpsimd_context __user *ctx)
{
    fpsimd_signal_preserve_current_state();
    const fpsimd_state &st = current->thread.fpsimd_state;
    int err = copy_to_user(ctx->vregs, st.vregs, sizeof(st.vregs)) ? -EFAULT : 0;
    err |= put_user(st.fpsr, &ctx->fpsr);
    err |= put_user(st.fpcr, &ctx->fpcr);
    err |= put_struct(_aarch64_ctx{FPSIMD_MAGIC, sizeof(fpsimd_context)}, &ctx->head);
    return err ? -EFAULT : 0;
}

int setup_sigframe(rt_sigframe_user_layout *user, pt_regs *regs, u64 set)
{
    rt_sigframe __user *sf = user->sigframe;
    int err = put_struct(frame_record{regs->regs[29], regs->regs[30]}, user->next_frame);
    sigcontext __user *sc = &sf->uc.uc_mcontext;
    err |= copy_to_user(sc->regs, regs->regs, sizeof(regs->regs)) ? -EFAULT : 0;
    err |= put_user(regs->sp, &sc->sp);
    err |= put_user(regs->pc, &sc->pc);
    err |= put_user(regs->pstate, &sc->pstate);
    err |= put_user(current->thread.last_fault_address, &sc->fault_address);
    err |= put_user(set, &sf->uc.uc_sigmask);

    if (!err && user->fpsimd_offset)
        err = preserve_fpsimd_context(apply_offset<fpsimd_context>(user, user->fpsimd_offset));
    if (!err && user->esr_offset) {
        esr_context rec = {{ESR_MAGIC, sizeof(esr_context)}, current->thread.last_fault_esr};
        err = put_struct(rec, apply_offset<esr_context>(user, user->esr_offset));
    }
    if (!err && user->extra_offset) {
        const unsigned long extra_start = round_up16(user->extra_offset + EXTRA_CONTEXT_SIZE + TERMINATOR_SIZE);
        extra_context rec = {};
        rec.head = {EXTRA_MAGIC, EXTRA_CONTEXT_SIZE};
        rec.datap = reinterpret_cast<u64>(apply_offset<char>(user, extra_start));
        rec.size = static_cast<u32>(round_up16(user->size) - extra_start);
        err = put_struct(rec, apply_offset<extra_context>(user, user->extra_offset));
        err |= put_struct(_aarch64_ctx{0, 0}, apply_offset<_aarch64_ctx>(user, user->extra_offset + EXTRA_CONTEXT_SIZE));
    }
    if (!err)
        err = put_struct(_aarch64_ctx{0, 0}, apply_offset<_aarch64_ctx>(user, user->end_offset));
    return err;
}

void setup_return(pt_regs *regs, const signal_to_deliver *ksig, const rt_sigframe_user_layout *user, int usig)
{
    regs->regs[0] = static_cast<u64>(usig);
    regs->sp = reinterpret_cast<u64>(user->sigframe);
    regs->regs[29] = reinterpret_cast<u64>(&user->next_frame->fp);
    regs->pc = ksig->action.handler;
    regs->pstate &= ~(1UL << 25);
    // Without a restorer of its own the handler returns through the vDSO.
    regs->regs[30] = (ksig->action.flags & SA_RESTORER) ? ksig->action.restorer
                                                        : vdso_sigreturn_address(current->mm);
}

} // namespace

int setup_rt_frame(int usig, signal_to_deliver *ksig, u64 set, pt_regs *regs)
{
    rt_sigframe_user_layout user;
    if (get_sigframe(&user, ksig, regs))
        return 1;
    rt_sigframe __user *frame = user.sigframe;
    int err = put_user(0ULL, &frame->uc.uc_flags);
    err |= put_user(0ULL, &frame->uc.uc_link);
    err |= __save_altstack(&frame->uc.uc_stack, regs->sp);
    err |= setup_sigframe(&user, regs, set);
    if (err)
        return 1;
    setup_return(regs, ksig, &user, usig);
    if (ksig->action.flags & SA_SIGINFO) {
        if (copy_siginfo_to_user(&frame->info, &ksig->info))
            return 1;
        regs->regs[1] = reinterpret_cast<u64>(&frame->info);
        regs->regs[2] = reinterpret_cast<u64>(&frame->uc);
    }
    return 0;
}

namespace {

// ---- Return from a handler ----

struct user_ctxs {
    fpsimd_context __user *fpsimd;
    bool has_sve;
};

int parse_user_sigframe(user_ctxs *user, rt_sigframe __user *sf)
{
    sigcontext __user *sc = &sf->uc.uc_mcontext;
    char __user *base = reinterpret_cast<char __user *>(&sc->__reserved);
    unsigned long offset = 0;
    unsigned long limit = RESERVED_SIZE;
    bool have_extra = false;
    user->fpsimd = nullptr;
    user->has_sve = false;

    for (;;) {
        if (limit - offset < sizeof(_aarch64_ctx) || (offset & 15))
            return -EINVAL;
        _aarch64_ctx head;
        if (copy_from_user(&head, base + offset, sizeof(head)))
            return -EFAULT;
        if (head.size > limit - offset)
            return -EINVAL;
        switch (head.magic) {
        case 0:
            return head.size ? -EINVAL : 0;
        case FPSIMD_MAGIC:
            if (user->fpsimd || head.size < sizeof(fpsimd_context))
                return -EINVAL;
            user->fpsimd = reinterpret_cast<fpsimd_context __user *>(base + offset);
            break;
        case ESR_MAGIC:
            break;
        case EXTRA_MAGIC: {
            if (have_extra || head.size < sizeof(extra_context))
                return -EINVAL;
            extra_context __user *extra = reinterpret_cast<extra_context __user *>(base + offset);
            u64 datap;
            u32 extra_size;
            if (get_user(datap, &extra->datap) || get_user(extra_size, &extra->size))
                return -EFAULT;
            // The extra record is followed by this area's terminator.
            const unsigned long end = offset + head.size;
            if (limit - end < TERMINATOR_SIZE)
                return -EINVAL;
            _aarch64_ctx term;
            if (copy_from_user(&term, base + end, sizeof(term)))
                return -EFAULT;
            if (term.magic || term.size)
                return -EINVAL;
            const u64 expected = reinterpret_cast<u64>(base + end + TERMINATOR_SIZE);
            if ((datap & 15) || datap != round_up16(expected) || (extra_size & 15))
                return -EINVAL;
            const u64 frame_start = reinterpret_cast<u64>(sf);
            if (datap + extra_size < datap || datap + extra_size - frame_start > SIGFRAME_MAXSZ)
                return -EINVAL;
            if (!access_ok(reinterpret_cast<void __user *>(datap), extra_size))
                return -EFAULT;
            have_extra = true;
            base = reinterpret_cast<char __user *>(datap);
            offset = 0;
            limit = extra_size;
            continue;
        }
        default:
            return -EINVAL;
        }
        if (head.size < sizeof(_aarch64_ctx))
            return -EINVAL;
        offset += head.size;
    }
}

int restore_fpsimd_context(const user_ctxs *user)
{
    _aarch64_ctx head;
    if (copy_from_user(&head, &user->fpsimd->head, sizeof(head)))
        return -EFAULT;
    if (head.magic != FPSIMD_MAGIC || head.size != sizeof(fpsimd_context))
        return -EINVAL;
    fpsimd_state st = {};
    if (copy_from_user(st.vregs, user->fpsimd->vregs, sizeof(st.vregs)) ||
        get_user(st.fpsr, &user->fpsimd->fpsr) || get_user(st.fpcr, &user->fpsimd->fpcr))
        return -EFAULT;
    // Loaded into the registers on the way back to user mode.
    fpsimd_update_current_state(&st);
    return 0;
}

int restore_sigframe(pt_regs *regs, rt_sigframe __user *sf)
{
    u64 set;
    if (copy_from_user(&set, &sf->uc.uc_sigmask, sizeof(set)))
        return -EFAULT;
    set_current_blocked(set);

    sigcontext __user *sc = &sf->uc.uc_mcontext;
    if (copy_from_user(regs->regs, sc->regs, sizeof(regs->regs)) || get_user(regs->sp, &sc->sp) ||
        get_user(regs->pc, &sc->pc) || get_user(regs->pstate, &sc->pstate))
        return -EFAULT;
    regs->syscall_nr = -1;
    if (!valid_user_regs(regs))
        return -EINVAL;

    user_ctxs user;
    int err = parse_user_sigframe(&user, sf);
    if (err)
        return err;
    if (!user.fpsimd)
        return -EINVAL;
    return restore_fpsimd_context(&user);
}

} // namespace

long __arm64_sys_rt_sigreturn(const pt_regs *)
{
    pt_regs *regs = current_pt_regs();
    current->restart_block.fn = do_no_restart_syscall;
    rt_sigframe __user *frame = reinterpret_cast<rt_sigframe __user *>(regs->sp);
    if ((regs->sp & 15) || !access_ok(frame, sizeof(*frame)))
        goto badframe;
    if (restore_sigframe(regs, frame))
        goto badframe;
    if (restore_altstack(&frame->uc.uc_stack))
        goto badframe;
    return static_cast<long>(regs->regs[0]);

badframe:
    arm64_notify_segfault(regs->sp);
    return 0;
}

// ---- Delivery and the return-to-user loop ----

namespace {

void handle_signal(signal_to_deliver *ksig, pt_regs *regs)
{
    const u64 oldset = test_tsk_thread_flag(current, TIF_RESTORE_SIGMASK) ? current->saved_sigmask : current->blocked;
    int failed = setup_rt_frame(ksig->sig, ksig, oldset, regs);
    failed |= !valid_user_regs(regs);
    signal_setup_done(failed, ksig, test_tsk_thread_flag(current, TIF_SINGLESTEP));
}

void do_signal(pt_regs *regs)
{
    unsigned long continue_addr = 0, restart_addr = 0;
    int retval = 0;
    const bool syscall = regs->syscall_nr != -1;

    if (syscall) {
        continue_addr = regs->pc;
        restart_addr = continue_addr - 4;
        retval = static_cast<int>(regs->regs[0]);
        regs->syscall_nr = -1;
        switch (retval) {
        case -ERESTARTNOHAND:
        case -ERESTARTSYS:
        case -ERESTARTNOINTR:
        case -ERESTART_RESTARTBLOCK:
            regs->regs[0] = regs->entry_x0;
            regs->pc = restart_addr;
            break;
        default:
            break;
        }
    }

    signal_to_deliver ksig;
    if (get_signal(&ksig)) {
        if (regs->pc == restart_addr &&
            (retval == -ERESTARTNOHAND || retval == -ERESTART_RESTARTBLOCK ||
             (retval == -ERESTARTSYS && !(ksig.action.flags & SA_RESTART)))) {
            regs->regs[0] = static_cast<u64>(-EINTR);
            regs->pc = continue_addr;
        }
        handle_signal(&ksig, regs);
        return;
    }

    if (syscall && regs->pc == restart_addr && retval == -ERESTART_RESTARTBLOCK)
        regs->regs[8] = __NR_restart_syscall;
    restore_saved_sigmask();
}

void clear_ti_flag(int bit)
{
    __atomic_fetch_and(&current->thread_info.flags, ~(1UL << bit), __ATOMIC_SEQ_CST);
}

constexpr unsigned long flag(int bit)
{
    return 1UL << bit;
}

} // namespace

// Entered and left with every exception masked.
void do_notify_resume(pt_regs *regs, unsigned long thread_flags)
{
    do {
        if (thread_flags & (flag(TIF_NEED_RESCHED) | flag(TIF_NEED_RESCHED_LAZY))) {
            // Debug and SError only: an interrupt here would only ask again.
            __asm__ volatile("msr daifclr, #0xc" ::: "memory");
            schedule();
        } else {
            __asm__ volatile("msr daifclr, #0xf" ::: "memory");
            if (thread_flags & flag(TIF_UPROBE))
                clear_ti_flag(TIF_UPROBE);
            if (thread_flags & flag(TIF_MTE_ASYNC_FAULT)) {
                clear_ti_flag(TIF_MTE_ASYNC_FAULT);
                send_sig_fault(SIGSEGV, SEGV_MTEAERR, 0, current);
            }
            if (thread_flags & (flag(TIF_SIGPENDING) | flag(TIF_NOTIFY_SIGNAL)))
                do_signal(regs);
            if (thread_flags & flag(TIF_NOTIFY_RESUME)) {
                clear_ti_flag(TIF_NOTIFY_RESUME);
                smp_mb();
            }
            if (thread_flags & flag(TIF_FOREIGN_FPSTATE))
                fpsimd_restore_current_state();
        }
        __asm__ volatile("msr daifset, #0xf" ::: "memory");
        thread_flags = READ_ONCE(current->thread_info.flags);
    } while (thread_flags & TIF_WORK_MASK);
}

// ---- Signal stack size and faults at the stack pointer ----

unsigned long sigframe_min_stack;

extern "C" int minsigstksz_setup()
{
    rt_sigframe_user_layout user;
    init_user_layout(&user);
    if (setup_sigframe_layout(&user, true)) {
        WARN_ON(1);
        return 0;
    }
    sigframe_min_stack = sigframe_size(&user) + 32;
    return 0;
}
arch_initcall(minsigstksz_setup);

void arm64_notify_segfault(unsigned long addr)
{
    int code = SEGV_MAPERR;
    if (mm_struct *mm = current->mm) {
        mmap_read_lock(mm);
        if (vma_lookup(mm, addr))
            code = SEGV_ACCERR;
        mmap_read_unlock(mm);
    }
    force_sig_fault(SIGSEGV, code, addr);
}
