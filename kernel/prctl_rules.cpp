// Value rules of the process-control call; the call itself is in prctl.cpp.

#include "prctl_rules.h"

#include <kovra/errno.h>
#include <kovra/sched_task.h>
#include <asm/spectre.h>

namespace {

// Which of arg2..arg5 must be zero, as bits 2..5.
constexpr unsigned int zero_mask(int option)
{
    switch (option) {
    case PR_MCE_KILL:
        return 1u << 4 | 1u << 5;
    case PR_MCE_KILL_GET:
    case PR_GET_NO_NEW_PRIVS:
    case PR_GET_THP_DISABLE:
    case PR_GET_TAGGED_ADDR_CTRL:
    case PR_GET_IO_FLUSHER:
    case PR_PAC_GET_ENABLED_KEYS:
        return 1u << 2 | 1u << 3 | 1u << 4 | 1u << 5;
    case PR_SET_NO_NEW_PRIVS:
    case PR_SET_THP_DISABLE:
    case PR_GET_SPECULATION_CTRL:
    case PR_PAC_RESET_KEYS:
    case PR_SET_TAGGED_ADDR_CTRL:
    case PR_SET_IO_FLUSHER:
        return 1u << 3 | 1u << 4 | 1u << 5;
    case PR_SET_SPECULATION_CTRL:
    case PR_PAC_SET_ENABLED_KEYS:
        return 1u << 4 | 1u << 5;
    default:
        return 0;
    }
}

constexpr bool known(int option)
{
    switch (option) {
    case PR_SET_PDEATHSIG ... PR_SET_DUMPABLE:
    case PR_GET_TIMING ... PR_GET_NAME:
    case PR_GET_SECCOMP:
    case PR_SET_SECCOMP:
    case PR_SET_TIMERSLACK ... PR_GET_THP_DISABLE:
    case PR_SVE_SET_VL ... PR_GET_IO_FLUSHER:
    case PR_PAC_SET_ENABLED_KEYS:
    case PR_PAC_GET_ENABLED_KEYS:
        return true;
    default:
        return false;
    }
}

} // namespace

int prctl_check_args(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
                     unsigned long arg5)
{
    if (!known(option))
        return -EINVAL;
    const unsigned long args[] = {0, 0, arg2, arg3, arg4, arg5};
    const unsigned int mask = zero_mask(option);
    for (int i = 2; i <= 5; i++)
        if ((mask >> i & 1) && args[i])
            return -EINVAL;
    if (option == PR_SET_NO_NEW_PRIVS && arg2 != 1)
        return -EINVAL;
    return 0;
}

// An unknown policy still leaves the process-wide choice set: the caller
// asked for one.
int prctl_mce_kill(unsigned int *flags, unsigned long how, unsigned long policy)
{
    switch (how) {
    case PR_MCE_KILL_CLEAR:
        if (policy)
            return -EINVAL;
        *flags &= ~PF_MCE_PROCESS;
        return 0;
    case PR_MCE_KILL_SET:
        *flags |= PF_MCE_PROCESS;
        if (policy == PR_MCE_KILL_EARLY)
            *flags |= PF_MCE_EARLY;
        else if (policy == PR_MCE_KILL_LATE)
            *flags &= ~PF_MCE_EARLY;
        else if (policy == PR_MCE_KILL_DEFAULT)
            *flags &= ~(PF_MCE_EARLY | PF_MCE_PROCESS);
        else
            return -EINVAL;
        return 0;
    default:
        return -EINVAL;
    }
}

int prctl_mce_kill_get(unsigned int flags)
{
    if (!(flags & PF_MCE_PROCESS))
        return PR_MCE_KILL_DEFAULT;
    return (flags & PF_MCE_EARLY) ? PR_MCE_KILL_EARLY : PR_MCE_KILL_LATE;
}

int prctl_io_flusher(unsigned int *flags, unsigned long on)
{
    if (on == 1)
        *flags |= PF_IO_FLUSHER;
    else if (on == 0)
        *flags &= ~PF_IO_FLUSHER;
    else
        return -EINVAL;
    return 0;
}

int validate_prctl_map_addr(const mm_layout &map, const mm_layout_limits &lim)
{
    const unsigned long fields[] = {map.start_code, map.end_code, map.start_data, map.end_data,
                                    map.start_brk,  map.brk,      map.start_stack, map.arg_start,
                                    map.arg_end,    map.env_start, map.env_end};
    for (unsigned long v : fields)
        if (v < lim.min_addr || v >= lim.task_size)
            return -EINVAL;
    if (map.start_code >= map.end_code || map.start_data > map.end_data || map.start_brk > map.brk ||
        map.arg_start > map.arg_end || map.env_start > map.env_end)
        return -EINVAL;
    // Both spans are non-negative here, and each below 2^48: the sum cannot
    // wrap.
    if (lim.data_limit != ~0UL &&
        (map.brk - map.start_brk) + (map.end_data - map.start_data) > lim.data_limit)
        return -EINVAL;
    return 0;
}

int mm_layout_set_field(mm_layout *map, unsigned long sub, unsigned long addr)
{
    unsigned long *const slot[] = {nullptr,          &map->start_code, &map->end_code,  &map->start_data,
                                   &map->end_data,   &map->start_stack, &map->start_brk, &map->brk,
                                   &map->arg_start,  &map->arg_end,    &map->env_start, &map->env_end};
    if (sub < 1 || sub > PR_SET_MM_ENV_END)
        return -EINVAL;
    *slot[sub] = addr;
    return 0;
}

bool mm_layout_needs_vma(unsigned long sub)
{
    return sub == PR_SET_MM_START_STACK || (sub >= PR_SET_MM_ARG_START && sub <= PR_SET_MM_ENV_END);
}

void spec_ssb_from_flags(spec_ssb_task *t, unsigned long atomic_flags, bool tif_ssbd)
{
    t->disable = atomic_flags >> PFA_SPEC_SSB_DISABLE & 1;
    t->force_disable = atomic_flags >> PFA_SPEC_SSB_FORCE_DISABLE & 1;
    t->noexec = atomic_flags >> PFA_SPEC_SSB_NOEXEC & 1;
    t->tif_ssbd = tif_ssbd;
}

unsigned long spec_ssb_to_flags(const spec_ssb_task *t, unsigned long atomic_flags)
{
    constexpr unsigned long mask =
        1UL << PFA_SPEC_SSB_DISABLE | 1UL << PFA_SPEC_SSB_FORCE_DISABLE | 1UL << PFA_SPEC_SSB_NOEXEC;
    return (atomic_flags & ~mask) | static_cast<unsigned long>(t->disable) << PFA_SPEC_SSB_DISABLE |
           static_cast<unsigned long>(t->force_disable) << PFA_SPEC_SSB_FORCE_DISABLE |
           static_cast<unsigned long>(t->noexec) << PFA_SPEC_SSB_NOEXEC;
}
