// The native system-call classes and the entry-point kind of a call.

#include <kovra/audit.h>
#include <kovra/init.h>
#include <abi/unistd.h>

#define DIR_WRITE_CALLS                                                                        \
    __NR_mkdirat, __NR_mknodat, __NR_unlinkat, __NR_renameat, __NR_linkat, __NR_symlinkat,     \
        __NR_renameat2

const unsigned int dir_class[] = {DIR_WRITE_CALLS, AUDIT_CLASS_END};

const unsigned int chattr_class[] = {
    __NR_fchmod,       __NR_fchown,        __NR_setxattr, __NR_lsetxattr, __NR_fsetxattr,
    __NR_removexattr,  __NR_lremovexattr,  __NR_fremovexattr,
    __NR_fchownat,     __NR_fchmodat,      __NR_linkat,   AUDIT_CLASS_END,
};

const unsigned int read_class[] = {
    __NR_quotactl, __NR_listxattr, __NR_llistxattr, __NR_flistxattr, __NR_getxattr,
    __NR_lgetxattr, __NR_fgetxattr, __NR_readlinkat, AUDIT_CLASS_END,
};

const unsigned int write_class[] = {
    DIR_WRITE_CALLS, __NR_acct,  __NR_swapon, __NR_quotactl, __NR_truncate,
    __NR_ftruncate,  __NR_bind, __NR_fallocate, AUDIT_CLASS_END,
};

const unsigned int signal_class[] = {__NR_kill, __NR_tgkill, __NR_tkill, AUDIT_CLASS_END};

int audit_classify_arch(int arch)
{
    // The 32-bit ABI lacks the 64-bit flag.
    return (static_cast<unsigned int>(arch) & __AUDIT_ARCH_64BIT) ? 0 : 1;
}

int audit_classify_syscall(int abi, unsigned int syscall)
{
    if (audit_classify_arch(abi))
        return audit_classify_compat_syscall(abi, syscall);
    switch (syscall) {
    case __NR_openat:
        return AUDITSC_OPENAT;
    case __NR_execve:
    case __NR_execveat:
        return AUDITSC_EXECVE;
    case __NR_openat2:
        return AUDITSC_OPENAT2;
    default:
        return AUDITSC_NATIVE;
    }
}

extern "C" int __init audit_classes_init()
{
    audit_register_class(AUDIT_CLASS_WRITE_32, compat_write_class);
    audit_register_class(AUDIT_CLASS_READ_32, compat_read_class);
    audit_register_class(AUDIT_CLASS_DIR_WRITE_32, compat_dir_class);
    audit_register_class(AUDIT_CLASS_CHATTR_32, compat_chattr_class);
    audit_register_class(AUDIT_CLASS_SIGNAL_32, compat_signal_class);
    audit_register_class(AUDIT_CLASS_WRITE, write_class);
    audit_register_class(AUDIT_CLASS_READ, read_class);
    audit_register_class(AUDIT_CLASS_DIR_WRITE, dir_class);
    audit_register_class(AUDIT_CLASS_CHATTR, chattr_class);
    audit_register_class(AUDIT_CLASS_SIGNAL, signal_class);
    return 0;
}
device_initcall(audit_classes_init);
