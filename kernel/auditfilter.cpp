// Class masks for audit rules: which system calls a rule naming a class
// covers.

#include <kovra/audit.h>
#include <kovra/errno.h>
#include <kovra/slab.h>

static u32 *classes[AUDIT_SYSCALL_CLASSES];

int audit_register_class(int cls, const unsigned int *list)
{
    if (cls < 0 || cls >= AUDIT_SYSCALL_CLASSES)
        return -EINVAL;
    auto *p = static_cast<u32 *>(kcalloc(AUDIT_BITMASK_SIZE, sizeof(u32), GFP_KERNEL));
    if (!p)
        return -ENOMEM;
    for (; *list != AUDIT_CLASS_END; list++) {
        const unsigned int n = *list;
        if (n >= AUDIT_BITMASK_SIZE * 32) {
            kfree(p);
            return -EINVAL;
        }
        p[n / 32] |= 1U << (n % 32);
    }
    // A class is registered once.
    u32 *expected = nullptr;
    if (!__atomic_compare_exchange_n(&classes[cls], &expected, p, false, __ATOMIC_RELEASE,
                                     __ATOMIC_RELAXED)) {
        kfree(p);
        return -EINVAL;
    }
    return 0;
}

bool audit_match_class(int cls, unsigned int syscall)
{
    if (syscall >= AUDIT_BITMASK_SIZE * 32 || cls < 0 || cls >= AUDIT_SYSCALL_CLASSES)
        return false;
    const u32 *p = __atomic_load_n(&classes[cls], __ATOMIC_ACQUIRE);
    return p && (p[syscall / 32] & (1U << (syscall % 32)));
}
