// The 32-bit (AArch32) system-call classes: that ABI numbers its calls
// differently from the native one.

#include <kovra/audit.h>

namespace {

// AArch32 call numbers.
enum : unsigned int {
    NR32_open = 5, NR32_creat = 8, NR32_link = 9, NR32_unlink = 10, NR32_execve = 11,
    NR32_mknod = 14, NR32_chmod = 15, NR32_lchown16 = 16, NR32_kill = 37, NR32_rename = 38,
    NR32_mkdir = 39, NR32_rmdir = 40, NR32_acct = 51, NR32_symlink = 83, NR32_readlink = 85,
    NR32_swapon = 87, NR32_truncate = 92, NR32_ftruncate = 93, NR32_fchmod = 94,
    NR32_fchown16 = 95, NR32_quotactl = 131, NR32_chown16 = 182, NR32_truncate64 = 193,
    NR32_ftruncate64 = 194, NR32_lchown = 198, NR32_fchown = 207, NR32_chown = 212,
    NR32_setxattr = 226, NR32_lsetxattr = 227, NR32_fsetxattr = 228, NR32_getxattr = 229,
    NR32_lgetxattr = 230, NR32_fgetxattr = 231, NR32_listxattr = 232, NR32_llistxattr = 233,
    NR32_flistxattr = 234, NR32_removexattr = 235, NR32_lremovexattr = 236,
    NR32_fremovexattr = 237, NR32_tkill = 238, NR32_tgkill = 268, NR32_bind = 282,
    NR32_openat = 322, NR32_mkdirat = 323, NR32_mknodat = 324, NR32_fchownat = 325,
    NR32_unlinkat = 328, NR32_renameat = 329, NR32_linkat = 330, NR32_symlinkat = 331,
    NR32_readlinkat = 332, NR32_fchmodat = 333, NR32_fallocate = 352, NR32_renameat2 = 382,
    NR32_openat2 = 437,
};

} // namespace

#define COMPAT_DIR_WRITE_CALLS                                                                 \
    NR32_rename, NR32_mkdir, NR32_rmdir, NR32_creat, NR32_link, NR32_unlink, NR32_symlink,     \
        NR32_mknod, NR32_mkdirat, NR32_mknodat, NR32_unlinkat, NR32_renameat, NR32_linkat,     \
        NR32_symlinkat, NR32_renameat2

const unsigned int compat_dir_class[] = {COMPAT_DIR_WRITE_CALLS, AUDIT_CLASS_END};

const unsigned int compat_chattr_class[] = {
    NR32_chmod,       NR32_fchmod,       NR32_chown16,       NR32_lchown16,  NR32_fchown16,
    NR32_setxattr,    NR32_lsetxattr,    NR32_fsetxattr,     NR32_removexattr,
    NR32_lremovexattr, NR32_fremovexattr, NR32_fchownat,     NR32_fchmodat,  NR32_chown,
    NR32_fchown,      NR32_lchown,       NR32_link,          NR32_linkat,    AUDIT_CLASS_END,
};

const unsigned int compat_read_class[] = {
    NR32_readlink,  NR32_quotactl, NR32_listxattr, NR32_llistxattr, NR32_flistxattr,
    NR32_getxattr,  NR32_lgetxattr, NR32_fgetxattr, NR32_readlinkat, AUDIT_CLASS_END,
};

const unsigned int compat_write_class[] = {
    COMPAT_DIR_WRITE_CALLS, NR32_acct,      NR32_swapon,    NR32_quotactl,
    NR32_truncate,          NR32_truncate64, NR32_ftruncate, NR32_ftruncate64,
    NR32_bind,              NR32_fallocate, AUDIT_CLASS_END,
};

const unsigned int compat_signal_class[] = {NR32_kill, NR32_tgkill, NR32_tkill, AUDIT_CLASS_END};

int audit_classify_compat_syscall(int, unsigned int syscall)
{
    switch (syscall) {
    case NR32_open:
        return AUDITSC_OPEN;
    case NR32_execve:
        return AUDITSC_EXECVE;
    case NR32_openat:
        return AUDITSC_OPENAT;
    case NR32_openat2:
        return AUDITSC_OPENAT2;
    default:
        return AUDITSC_COMPAT;
    }
}
