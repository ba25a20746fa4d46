// Whether a task may use a capability, asked of the security modules, and
// the calls that read and set a task's capability sets.

#include <kovra/cred.h>

#include <asm/ptrace.h>
#include <kovra/bug.h>
#include <kovra/errno.h>
#include <kovra/pid.h>
#include <kovra/printk.h>
#include <kovra/rcupdate.h>
#include <kovra/sched.h>
#include <kovra/sched_task.h>
#include <kovra/security.h>
#include <kovra/syscalls.h>
#include <kovra/uaccess.h>

namespace {

constexpr u32 CAPABILITY_VERSION_1 = 0x19980330;
constexpr u32 CAPABILITY_VERSION_2 = 0x20071026;
constexpr u32 CAPABILITY_VERSION_3 = 0x20080522;
constexpr int CAPABILITY_RECORDS_3 = 2;

struct cap_user_header {
    u32 version;
    int pid;
};
struct cap_user_data {
    u32 effective;
    u32 permitted;
    u32 inheritable;
};
static_assert(sizeof(cap_user_header) == 8);
static_assert(sizeof(cap_user_data) == 12);

bool ns_capable_common(int cap, unsigned int opts)
{
    if (unlikely(cap < 0 || cap > CAP_LAST_CAP)) {
        pr_crit("capability: capable() called with invalid cap=%u\n", cap);
        BUG();
    }
    if (security_capable(current_cred(), nullptr, cap, opts) != 0)
        return false;
    current->flags |= PF_SUPERPRIV;
    return true;
}

bool warned_v1, warned_v2;

// The record count of a header's version; an unknown version is answered
// with the preferred one.
int cap_validate_magic(cap_user_header __user *header, unsigned *tocopy)
{
    u32 version;
    if (copy_from_user(&version, &header->version, sizeof(version)))
        return -EFAULT;
    switch (version) {
    case CAPABILITY_VERSION_1:
        if (!warned_v1) {
            warned_v1 = true;
            pr_info("capability: warning: `%s' uses 32-bit capabilities (legacy support in use)\n",
                    current->comm);
        }
        *tocopy = 1;
        return 0;
    case CAPABILITY_VERSION_2:
        if (!warned_v2) {
            warned_v2 = true;
            pr_info("capability: warning: `%s' uses deprecated v2 capabilities in a way that may be "
                    "insecure\n",
                    current->comm);
        }
        *tocopy = CAPABILITY_RECORDS_3;
        return 0;
    case CAPABILITY_VERSION_3:
        *tocopy = CAPABILITY_RECORDS_3;
        return 0;
    default:
        version = CAPABILITY_VERSION_3;
        if (copy_to_user(&header->version, &version, sizeof(version)))
            return -EFAULT;
        return -EINVAL;
    }
}

int cap_get_target_pid(int pid, kernel_cap_t *effective, kernel_cap_t *inheritable,
                       kernel_cap_t *permitted)
{
    if (pid == 0 || pid == task_pid_vnr(current))
        return security_capget(current, effective, inheritable, permitted);
    rcu_read_guard rcu;
    task_struct *target = find_task_by_vpid(pid);
    if (!target)
        return -ESRCH;
    return security_capget(target, effective, inheritable, permitted);
}

long do_capget(cap_user_header __user *header, cap_user_data __user *dataptr)
{
    unsigned tocopy = 0;
    const int ret = cap_validate_magic(header, &tocopy);
    if (dataptr == nullptr || ret != 0)
        return (dataptr == nullptr && ret == -EINVAL) ? 0 : ret;

    int pid;
    if (copy_from_user(&pid, &header->pid, sizeof(pid)))
        return -EFAULT;
    if (pid < 0)
        return -EINVAL;
    kernel_cap_t pE, pI, pP;
    if (const int err = cap_get_target_pid(pid, &pE, &pI, &pP))
        return err;

    cap_user_data kdata[CAPABILITY_RECORDS_3];
    for (unsigned i = 0; i < CAPABILITY_RECORDS_3; i++) {
        kdata[i].effective = static_cast<u32>(pE >> (32 * i));
        kdata[i].permitted = static_cast<u32>(pP >> (32 * i));
        kdata[i].inheritable = static_cast<u32>(pI >> (32 * i));
    }
    if (copy_to_user(dataptr, kdata, tocopy * sizeof(kdata[0])))
        return -EFAULT;
    return 0;
}

kernel_cap_t mk_kernel_cap(u32 low, u32 high)
{
    return (static_cast<u64>(low) | (static_cast<u64>(high) << 32)) & CAP_VALID_MASK;
}

long do_capset(cap_user_header __user *header, const cap_user_data __user *data)
{
    unsigned tocopy = 0;
    if (const int ret = cap_validate_magic(header, &tocopy))
        return ret;
    int pid;
    if (copy_from_user(&pid, &header->pid, sizeof(pid)))
        return -EFAULT;
    // Only a task's own sets can be changed.
    if (pid != 0 && pid != task_pid_vnr(current))
        return -EPERM;

    cap_user_data kdata[CAPABILITY_RECORDS_3] = {};
    if (copy_from_user(kdata, data, tocopy * sizeof(kdata[0])))
        return -EFAULT;
    const kernel_cap_t effective = mk_kernel_cap(kdata[0].effective, kdata[1].effective);
    const kernel_cap_t permitted = mk_kernel_cap(kdata[0].permitted, kdata[1].permitted);
    const kernel_cap_t inheritable = mk_kernel_cap(kdata[0].inheritable, kdata[1].inheritable);

    cred *nw = prepare_creds();
    if (!nw)
        return -ENOMEM;
    if (const int ret = security_capset(nw, current_cred(), &effective, &inheritable, &permitted)) {
        abort_creds(nw);
        return ret;
    }
    return commit_creds(nw);
}

} // namespace

bool capable(int cap)
{
    return ns_capable_common(cap, CAP_OPT_NONE);
}

bool ns_capable(void *, int cap)
{
    return ns_capable_common(cap, CAP_OPT_NONE);
}

bool ns_capable_setid(void *, int cap)
{
    return ns_capable_common(cap, CAP_OPT_INSETID);
}

bool has_capability(task_struct *t, int cap)
{
    const cred *c = get_task_cred(t);
    const bool ok = security_capable(c, nullptr, cap, CAP_OPT_NONE) == 0;
    put_cred(c);
    return ok;
}

long __arm64_sys_capget(const pt_regs *regs)
{
    return do_capget(reinterpret_cast<cap_user_header __user *>(SC_ARG(regs, 0)),
                     reinterpret_cast<cap_user_data __user *>(SC_ARG(regs, 1)));
}

long __arm64_sys_capset(const pt_regs *regs)
{
    return do_capset(reinterpret_cast<cap_user_header __user *>(SC_ARG(regs, 0)),
                     reinterpret_cast<const cap_user_data __user *>(SC_ARG(regs, 1)));
}
