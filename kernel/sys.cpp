// Identity and host-name system calls, and leaving a program.

#include <abi/utsname.h>
#include <kovra/errno.h>
#include <kovra/ctype.h>
#include <kovra/kernel.h>
#include <kovra/vsprintf.h>
#include <kovra/rcupdate.h>
#include <kovra/sched.h>
#include <kovra/sched_task.h>
#include <kovra/string.h>
#include <kovra/syscalls.h>
#include <kovra/uaccess.h>
#include <kovra/version.h>
#include <asm/ptrace.h>

#define PERSONALITY_32BIT 0x0008
#define UNAME26 0x0020000

namespace {

// Copy the part of the banner between start and the first stop character.
void copy_field(char *dst, const char *start, char stop)
{
    size_t n = 0;
    while (start[n] && start[n] != stop && n < __NEW_UTS_LEN)
        n++;
    memcpy(dst, start, n);
    dst[n] = '\0';
}

// The record of the initial UTS namespace: release and version are those
// of the banner the image was built with, so the two never disagree.
void fill_utsname(new_utsname *u)
{
    memset(u, 0, sizeof(*u));
    strscpy(u->sysname, "Kovra", sizeof(u->sysname));
    strscpy(u->nodename, "(none)", sizeof(u->nodename));
    static constexpr char prefix[] = "Kovra version ";
    copy_field(u->release, kovra_banner + sizeof(prefix) - 1, ' ');
    if (const char *v = strstr(kovra_banner, ") #"))
        copy_field(u->version, v + 2, '\n');
    strscpy(u->machine, "aarch64", sizeof(u->machine));
    strscpy(u->domainname, "(none)", sizeof(u->domainname));
}

// A 2.6-style release for programs that understand no other: the leading
// numbers of the real release are replaced, the rest is kept.
void override_release(new_utsname *u)
{
    const char *rest = u->release;
    int ndots = 0;
    for (; *rest; rest++) {
        if (*rest == '.' && ++ndots >= 3)
            break;
        if (!isdigit(*rest) && *rest != '.')
            break;
    }
    char buf[__NEW_UTS_LEN + 1];
    snprintf(buf, sizeof(buf), "2.6.%u%s", 61u, rest);
    strscpy(u->release, buf, sizeof(u->release));
}

} // namespace

long __do_sys_newuname(new_utsname __user *name)
{
    new_utsname tmp;
    fill_utsname(&tmp);
    if (current->personality & UNAME26)
        override_release(&tmp);
    if ((current->personality & 0xff) == PERSONALITY_32BIT)
        strscpy(tmp.machine, "armv8l", sizeof(tmp.machine));
    return copy_to_user(name, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

long __arm64_sys_newuname(const pt_regs *regs)
{
    return __do_sys_newuname(reinterpret_cast<new_utsname __user *>(SC_ARG(regs, 0)));
}

long __arm64_sys_getpid(const pt_regs *) { return task_tgid_vnr(current); }
long __arm64_sys_gettid(const pt_regs *) { return task_pid_vnr(current); }

long __arm64_sys_getppid(const pt_regs *)
{
    rcu_read_guard rcu;
    return task_tgid_vnr(rcu_dereference(current->real_parent));
}

long __arm64_sys_set_tid_address(const pt_regs *regs)
{
    current->clear_child_tid = reinterpret_cast<int __user *>(SC_ARG(regs, 0));
    return task_pid_vnr(current);
}

long __arm64_sys_exit(const pt_regs *regs)
{
    do_exit((static_cast<int>(SC_ARG(regs, 0)) & 0xff) << 8);
}

long __arm64_sys_exit_group(const pt_regs *regs)
{
    do_group_exit((static_cast<int>(SC_ARG(regs, 0)) & 0xff) << 8);
}
