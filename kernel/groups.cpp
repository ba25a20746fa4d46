// Supplementary group lists: sorted, shared between credentials by
// reference, replaced as a whole.

#include <kovra/cred.h>

#include <kovra/errno.h>
#include <kovra/kernel.h>
#include <kovra/sched.h>
#include <kovra/slab.h>
#include <kovra/sort.h>
#include <kovra/syscalls.h>
#include <kovra/uaccess.h>
#include <asm/ptrace.h>

group_info *groups_alloc(int gidsetsize)
{
    const size_t size = sizeof(group_info) + sizeof(kgid_t) * static_cast<size_t>(gidsetsize);
    group_info *gi = static_cast<group_info *>(kvmalloc(size, GFP_KERNEL_ACCOUNT));
    if (!gi)
        return nullptr;
    atomic_set(&gi->usage, 1);
    gi->ngroups = gidsetsize;
    return gi;
}

void groups_free(group_info *gi)
{
    kvfree(gi);
}

namespace {

int gid_cmp(const void *a, const void *b)
{
    const kgid_t x = *static_cast<const kgid_t *>(a), y = *static_cast<const kgid_t *>(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

} // namespace

void groups_sort(group_info *gi)
{
    sort(gi->gid, static_cast<size_t>(gi->ngroups), sizeof(kgid_t), gid_cmp, nullptr);
}

bool groups_search(const group_info *gi, kgid_t grp)
{
    if (!gi)
        return false;
    unsigned int left = 0, right = static_cast<unsigned int>(gi->ngroups);
    while (left < right) {
        const unsigned int mid = (left + right) / 2;
        if (grp > gi->gid[mid])
            left = mid + 1;
        else if (grp < gi->gid[mid])
            right = mid;
        else
            return true;
    }
    return false;
}

void set_groups(cred *nw, group_info *gi)
{
    put_group_info(nw->group_info);
    get_group_info(gi);
    nw->group_info = gi;
}

int set_current_groups(group_info *gi)
{
    cred *nw = prepare_creds();
    if (!nw)
        return -ENOMEM;
    set_groups(nw, gi);
    return commit_creds(nw);
}

bool in_group_p(kgid_t grp)
{
    const cred *c = current_cred();
    return grp == c->fsgid || groups_search(c->group_info, grp);
}

bool in_egroup_p(kgid_t grp)
{
    const cred *c = current_cred();
    return grp == c->egid || groups_search(c->group_info, grp);
}

bool may_setgroups()
{
    return ns_capable_setid(nullptr, CAP_SETGID);
}

long __arm64_sys_getgroups(const pt_regs *regs)
{
    const int gidsetsize = static_cast<int>(SC_ARG(regs, 0));
    auto *list = reinterpret_cast<kgid_t __user *>(SC_ARG(regs, 1));
    if (gidsetsize < 0)
        return -EINVAL;
    const group_info *gi = current_cred()->group_info;
    const int n = gi->ngroups;
    if (gidsetsize == 0)
        return n;
    if (gidsetsize < n)
        return -EINVAL;
    if (copy_to_user(list, gi->gid, sizeof(kgid_t) * static_cast<size_t>(n)))
        return -EFAULT;
    return n;
}

long __arm64_sys_setgroups(const pt_regs *regs)
{
    const unsigned int gidsetsize = static_cast<unsigned int>(SC_ARG(regs, 0));
    auto *list = reinterpret_cast<const kgid_t __user *>(SC_ARG(regs, 1));
    if (!may_setgroups())
        return -EPERM;
    if (gidsetsize > NGROUPS_MAX)
        return -EINVAL;
    group_info *gi = groups_alloc(static_cast<int>(gidsetsize));
    if (!gi)
        return -ENOMEM;
    if (copy_from_user(gi->gid, list, sizeof(kgid_t) * gidsetsize)) {
        put_group_info(gi);
        return -EFAULT;
    }
    for (unsigned int i = 0; i < gidsetsize; i++) {
        if (!gid_valid(gi->gid[i])) {
            put_group_info(gi);
            return -EINVAL;
        }
    }
    groups_sort(gi);
    const int ret = set_current_groups(gi);
    put_group_info(gi);
    return ret;
}
