// The futex word in user memory, read and changed with page faults
// disabled: a fault lands on the exception table and reports -EFAULT, and
// the caller resolves it after dropping its locks.

#include <kovra/futex.h>

#include <kovra/errno.h>
#include <kovra/preempt.h>
#include <asm/extable.h>
#include <asm/uaccess.h>

namespace {

// Bounded so that a word other CPUs keep changing cannot hold us here.
constexpr int FUTEX_MAX_LOOPS = 128;

bool word_ok(const u32 __user *uaddr)
{
    return access_ok(uaddr, sizeof(u32)) && !(reinterpret_cast<unsigned long>(uaddr) & 3);
}

// Both exclusive accesses may fault; the fixup leaves -EFAULT in x9 and
// resumes after the sequence. The register is fixed so the exception table
// can name it.
#define FUTEX_EXTABLE(insn_label, fixup_label)                                                     \
    ".pushsection __ex_table, \"a\"\n"                                                             \
    ".align 2\n"                                                                                   \
    ".long " insn_label " - ., " fixup_label " - .\n"                                              \
    ".short 2, (31 << 5) | 9\n"                                                                    \
    ".popsection\n"

// The exclusive pair has no unprivileged form: privileged access to user
// memory is let through for the length of the sequence.
struct uaccess_window {
    uaccess_window() { uaccess_enable(); }
    ~uaccess_window() { uaccess_disable(); }
    uaccess_window(const uaccess_window &) = delete;
    uaccess_window &operator=(const uaccess_window &) = delete;
};

} // namespace

int futex_get_value_locked(u32 *dest, u32 __user *from)
{
    preempt_guard no_faults;
    if (copy_from_user(dest, from, sizeof(u32))) {
        *dest = 0;
        return -EFAULT;
    }
    return 0;
}

int futex_cmpxchg_value_locked(u32 *curval, u32 __user *uaddr, u32 oldval, u32 newval)
{
    if (!word_ok(uaddr))
        return -EFAULT;
    preempt_guard no_faults;
    uaccess_window user_access;
    register long ret asm("x9") = 0;
    u32 val = 0;
    unsigned int tmp;
    int loops = FUTEX_MAX_LOOPS;
    __asm__ volatile("prfm pstl1strm, [%[addr]]\n"
                     "1: ldxr %w[val], [%[addr]]\n"
                     "   sub %w[tmp], %w[val], %w[old]\n"
                     "   cbnz %w[tmp], 3f\n"
                     "2: stlxr %w[tmp], %w[nw], [%[addr]]\n"
                     "   cbz %w[tmp], 3f\n"
                     "   subs %w[loops], %w[loops], #1\n"
                     "   b.ne 1b\n"
                     "   mov %[ret], %[again]\n"
                     "3: dmb ish\n"
                     "4:\n" FUTEX_EXTABLE("1b", "4b") FUTEX_EXTABLE("2b", "4b")
                     : [ret] "+r"(ret), [val] "=&r"(val), [tmp] "=&r"(tmp), [loops] "+r"(loops)
                     : [addr] "r"(uaddr), [old] "r"(oldval), [nw] "r"(newval), [again] "i"(-EAGAIN)
                     : "memory");
    if (!ret)
        *curval = val;
    return static_cast<int>(ret);
}

int arch_futex_atomic_op_inuser(int op, u32 oparg, int *oval, u32 __user *uaddr)
{
    if (!word_ok(uaddr))
        return -EFAULT;
    preempt_guard no_faults;
    uaccess_window user_access;
    register long ret asm("x9") = 0;
    u32 oldval = 0, newval = 0;
    unsigned int tmp;
    int loops = FUTEX_MAX_LOOPS;
#define FUTEX_OP_LOOP(insn)                                                                        \
    __asm__ volatile("prfm pstl1strm, [%[addr]]\n"                                                 \
                     "1: ldxr %w[old], [%[addr]]\n"                                                \
                     "   " insn "\n"                                                               \
                     "2: stlxr %w[tmp], %w[nw], [%[addr]]\n"                                       \
                     "   cbz %w[tmp], 3f\n"                                                        \
                     "   subs %w[loops], %w[loops], #1\n"                                          \
                     "   b.ne 1b\n"                                                                \
                     "   mov %[ret], %[again]\n"                                                   \
                     "3: dmb ish\n"                                                                \
                     "4:\n" FUTEX_EXTABLE("1b", "4b") FUTEX_EXTABLE("2b", "4b")                    \
                     : [ret] "+r"(ret), [old] "=&r"(oldval), [nw] "=&r"(newval), [tmp] "=&r"(tmp), \
                       [loops] "+r"(loops)                                                         \
                     : [addr] "r"(uaddr), [arg] "r"(oparg), [again] "i"(-EAGAIN)                   \
                     : "memory")
    switch (op) {
    case FUTEX_OP_SET:
        FUTEX_OP_LOOP("mov %w[nw], %w[arg]");
        break;
    case FUTEX_OP_ADD:
        FUTEX_OP_LOOP("add %w[nw], %w[old], %w[arg]");
        break;
    case FUTEX_OP_OR:
        FUTEX_OP_LOOP("orr %w[nw], %w[old], %w[arg]");
        break;
    case FUTEX_OP_ANDN:
        FUTEX_OP_LOOP("bic %w[nw], %w[old], %w[arg]");
        break;
    case FUTEX_OP_XOR:
        FUTEX_OP_LOOP("eor %w[nw], %w[old], %w[arg]");
        break;
    default:
        return -ENOSYS;
    }
#undef FUTEX_OP_LOOP
    if (!ret)
        *oval = static_cast<int>(oldval);
    return static_cast<int>(ret);
}

// Makes the word's page present and writable, so the locked retry can go
// through.
int fault_in_user_writeable(u32 __user *uaddr)
{
    return fault_in_safe_writeable(reinterpret_cast<const char __user *>(uaddr), sizeof(u32)) ? -EFAULT : 0;
}
