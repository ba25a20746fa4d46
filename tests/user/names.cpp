// The name-space calls from a program's side: creating, removing, linking
// and renaming names, link bodies and loops, the working directory,
// permissions, attribute changes, mounting and file-system statistics.
#include "kv.h"

#include <abi/statfs.h>

namespace {

bool ok = true;

void expect(long got, long want, const char *what)
{
    if (got != want) {
        printf("names: %s: got %ld, want %ld\n", what, got, want);
        ok = false;
    }
}

long S(const char *s) { return (long)s; }

long mkdir(const char *p) { return sys(__NR_mkdirat, AT_FDCWD, S(p), 0777); }
long creat(const char *p, unsigned mode)
{
    long fd = openat(AT_FDCWD, p, O_CREAT | O_WRONLY, mode);
    if (fd >= 0)
        close((int)fd);
    return fd < 0 ? fd : 0;
}
long unlink(const char *p, int flags = 0) { return sys(__NR_unlinkat, AT_FDCWD, S(p), flags); }
long rename2(const char *a, const char *b, unsigned flags = 0)
{
    return sys(__NR_renameat2, AT_FDCWD, S(a), AT_FDCWD, S(b), flags);
}
long symlink(const char *target, const char *p) { return sys(__NR_symlinkat, S(target), AT_FDCWD, S(p)); }
long link(const char *a, const char *b, int flags = 0)
{
    return sys(__NR_linkat, AT_FDCWD, S(a), AT_FDCWD, S(b), flags);
}
long access(const char *p, int mode, int flags = 0) { return sys(__NR_faccessat2, AT_FDCWD, S(p), mode, flags); }
long exists(const char *p) { return access(p, 0); }
long chdir(const char *p) { return sys(__NR_chdir, S(p)); }
long getcwd(char *buf, unsigned long size) { return sys(__NR_getcwd, (long)buf, (long)size); }
long is_dir(const char *p)
{
    long fd = openat(AT_FDCWD, p, O_RDONLY | O_DIRECTORY, 0);
    if (fd >= 0)
        close((int)fd);
    return fd >= 0;
}

constexpr int RENAME_NOREPLACE = 1, RENAME_EXCHANGE = 2;
constexpr int MNT_DETACH = 2, MNT_EXPIRE = 4;

struct call_case {
    const char *what;
    long got;
    long want;
};

void run(const call_case *cases, size_t n)
{
    for (size_t i = 0; i < n; i++)
        expect(cases[i].got, cases[i].want, cases[i].what);
}

void argument_rules()
{
    const call_case cases[] = {
        {"unlinkat flag 0x100", unlink("/t/f", 0x100), -EINVAL},
        {"unlink file/", unlink("/t/f/"), -ENOTDIR},
        {"unlink dir/", unlink("/t/a/"), -EISDIR},
        {"unlink dir", unlink("/t/a"), -EISDIR},
        {"unlink missing", unlink("/t/none"), -ENOENT},
        {"rmdir ..", unlink("/t/a/..", AT_REMOVEDIR), -ENOTEMPTY},
        {"rmdir .", unlink("/t/a/.", AT_REMOVEDIR), -EINVAL},
        {"rmdir /", unlink("/", AT_REMOVEDIR), -EBUSY},
        {"rmdir file", unlink("/t/f", AT_REMOVEDIR), -ENOTDIR},
        {"rmdir non-empty", unlink("/t/full", AT_REMOVEDIR), -ENOTEMPTY},
        {"mknodat directory type", sys(__NR_mknodat, AT_FDCWD, S("/t/n"), 0040755, 0), -EPERM},
        {"mknodat type 0170000", sys(__NR_mknodat, AT_FDCWD, S("/t/n"), 0170755, 0), -EINVAL},
        {"linkat flag 1", link("/t/f", "/t/g", 1), -EINVAL},
        {"link onto existing", link("/t/f", "/t/a"), -EEXIST},
        {"link a directory", link("/t/a", "/t/a2"), -EPERM},
        {"faccessat mode 8", access("/t/f", 8), -EINVAL},
        {"faccessat flag 1", access("/t/f", 0, 1), -EINVAL},
        {"truncate directory", sys(__NR_truncate, S("/t/a"), 0), -EISDIR},
        {"truncate negative", sys(__NR_truncate, S("/t/f"), -1), -EINVAL},
        {"truncate to 10", sys(__NR_truncate, S("/t/f"), 10), 0},
        {"readlink bufsiz 0", sys(__NR_readlinkat, AT_FDCWD, S("/t/f"), 0, 0), -EINVAL},
    };
    run(cases, sizeof(cases) / sizeof(cases[0]));
    long fd = openat(AT_FDCWD, "/t/f", O_RDONLY, 0);
    expect(sys(__NR_ftruncate, fd, 0), -EINVAL, "ftruncate read-only descriptor");
    close((int)fd);
}

void renames()
{
    const call_case cases[] = {
        {"exchange with noreplace", rename2("/t/f", "/t/none", RENAME_EXCHANGE | RENAME_NOREPLACE), -EINVAL},
        {"unknown flag", rename2("/t/f", "/t/g", 8), -EINVAL},
        {"into own subtree", rename2("/t/a", "/t/a/b/c"), -EINVAL},
        {"onto own ancestor", rename2("/t/a/b", "/t/a"), -ENOTEMPTY},
        {"over non-empty dir", rename2("/t/a", "/t/full"), -ENOTEMPTY},
        {"dir over file", rename2("/t/a", "/t/f"), -ENOTDIR},
        {"file over dir", rename2("/t/f", "/t/full"), -EISDIR},
        {"noreplace onto existing", rename2("/t/f", "/t/a", RENAME_NOREPLACE), -EEXIST},
        {"exchange with missing", rename2("/t/f", "/t/none", RENAME_EXCHANGE), -ENOENT},
        {"missing source", rename2("/t/none", "/t/g"), -ENOENT},
        {"file with slash", rename2("/t/f/", "/t/g"), -ENOTDIR},
        {"to name with slash", rename2("/t/f", "/t/g/"), -ENOTDIR},
        {"rename .", rename2("/t/a/.", "/t/g"), -EBUSY},
        {"onto itself", rename2("/t/f", "/t/f"), 0},
        {"make hard link", link("/t/f", "/t/f-link"), 0},
        {"onto own hard link", rename2("/t/f", "/t/f-link"), 0},
    };
    run(cases, sizeof(cases) / sizeof(cases[0]));
    expect(exists("/t/f") == 0 && exists("/t/f-link") == 0, 1, "both link names stay");
    expect(unlink("/t/f-link"), 0, "unlink hard link");

    // An emptied directory may be replaced; the replaced one is gone.
    expect(mkdir("/t/e1") | mkdir("/t/e2") | creat("/t/e1/x", 0644), 0, "set up e1 e2");
    expect(rename2("/t/e1", "/t/e2"), 0, "dir over empty dir");
    expect(exists("/t/e2/x"), 0, "moved contents");
    expect(exists("/t/e1"), -ENOENT, "old name gone");

    expect(rename2("/t/f", "/t/e2", RENAME_EXCHANGE), 0, "exchange file and dir");
    expect(is_dir("/t/f") && !is_dir("/t/e2") && exists("/t/f/x") == 0, 1, "exchanged");
    expect(rename2("/t/f", "/t/e2", RENAME_EXCHANGE), 0, "exchange back");
    // A long name (stored out of line) moves to a short one and back.
    const char *lng = "/t/a-name-too-long-to-be-stored-inline-in-the-entry";
    expect(rename2("/t/f", lng), 0, "to long name");
    expect(rename2(lng, "/t/f"), 0, "back to short name");
    expect(exists("/t/f") == 0 && exists(lng) == -ENOENT, 1, "long name round trip");
}

void links()
{
    expect(symlink("/t/l2", "/t/l1") | symlink("/t/l1", "/t/l2"), 0, "make a loop");
    expect(openat(AT_FDCWD, "/t/l1", O_RDONLY, 0), -ELOOP, "open a loop");
    // A chain of 40 links resolves; one more exceeds the budget.
    char name[32], prev[32];
    snprintf(prev, sizeof(prev), "/t/f");
    for (int i = 0; i <= 40; i++) {
        snprintf(name, sizeof(name), "/t/s%d", i);
        expect(symlink(prev, name), 0, "chain link");
        memcpy(prev, name, sizeof(name));
    }
    long fd = openat(AT_FDCWD, "/t/s39", O_RDONLY, 0);
    expect(fd >= 0, 1, "40 links resolve");
    close((int)fd);
    expect(openat(AT_FDCWD, "/t/s40", O_RDONLY, 0), -ELOOP, "41 links");

    char buf[16];
    memset(buf, '#', sizeof(buf));
    expect(sys(__NR_readlinkat, AT_FDCWD, S("/t/s0"), (long)buf, 3), 3, "short readlink");
    expect(memcmp(buf, "/t/#", 4), 0, "no terminator");
    expect(sys(__NR_readlinkat, AT_FDCWD, S("/t/s0"), (long)buf, sizeof(buf)), 4, "readlink length");
    expect(sys(__NR_readlinkat, AT_FDCWD, S("/t/f"), (long)buf, sizeof(buf)), -EINVAL, "readlink a file");
    expect(sys(__NR_readlinkat, AT_FDCWD, S(""), (long)buf, sizeof(buf)), -ENOENT, "readlink empty path");
    expect(unlink("/t/s0/"), -ENOTDIR, "unlink link to file with slash");
}

void working_directory()
{
    char buf[64];
    expect(getcwd(buf, sizeof(buf)), 2, "getcwd at /");
    expect(strcmp(buf, "/"), 0, "getcwd text at /");
    expect(chdir("/t/a/b"), 0, "chdir");
    expect(getcwd(buf, sizeof(buf)), 7, "getcwd");
    expect(strcmp(buf, "/t/a/b"), 0, "getcwd text");
    expect(getcwd(buf, 6), -ERANGE, "getcwd one byte short");
    expect(rename2("/t/a", "/t/z"), 0, "rename an ancestor");
    expect(getcwd(buf, sizeof(buf)), 7, "getcwd after rename");
    expect(strcmp(buf, "/t/z/b"), 0, "getcwd follows the rename");
    expect(rename2("/t/z", "/t/a"), 0, "rename back");
    expect(mkdir("/t/gone"), 0, "mkdir gone");
    expect(chdir("/t/gone"), 0, "chdir gone");
    expect(unlink("/t/gone", AT_REMOVEDIR), 0, "rmdir working directory");
    expect(getcwd(buf, sizeof(buf)), -ENOENT, "getcwd in a removed directory");
    expect(creat("x", 0644), -ENOENT, "create in a removed directory");
    expect(chdir("/"), 0, "chdir /");
    long fd = openat(AT_FDCWD, "/t/a", O_RDONLY | O_DIRECTORY, 0);
    expect(sys(__NR_fchdir, fd), 0, "fchdir");
    expect(getcwd(buf, sizeof(buf)), 5, "getcwd after fchdir");
    close((int)fd);
    fd = openat(AT_FDCWD, "/t/f", O_RDONLY, 0);
    expect(sys(__NR_fchdir, fd), -ENOTDIR, "fchdir to a file");
    close((int)fd);
    expect(chdir("/"), 0, "chdir / again");
}

void permissions_and_attributes()
{
    expect(sys(__NR_umask, 027), 022, "umask returns the old mask");
    expect(sys(__NR_umask, 022), 027, "umask again");
    // The mask shows through the one permission even root is refused: a
    // file without any execute bit cannot be executed.
    struct mask_case {
        unsigned mask;
        bool by_mknod;
        const char *name;
        long want;
    };
    const mask_case masks[] = {
        {0111, false, "/t/u1", -EACCES},
        {0011, false, "/t/u2", 0},
        {0111, true, "/t/u3", -EACCES},
        {0, true, "/t/u4", 0},
    };
    for (const mask_case &c : masks) {
        sys(__NR_umask, c.mask);
        long r = c.by_mknod ? sys(__NR_mknodat, AT_FDCWD, S(c.name), 0100777, 0) : creat(c.name, 0777);
        expect(r, 0, c.name);
        expect(access(c.name, 1), c.want, "execute under the creation mask");
    }
    sys(__NR_umask, 022);
    expect(creat("/t/plain", 0644), 0, "create plain");
    // Even the most privileged caller does not execute a file without any
    // execute bit; reading and writing it is fine.
    expect(access("/t/plain", 1), -EACCES, "execute without x bits");
    expect(access("/t/plain", 6), 0, "read-write");
    expect(sys(__NR_fchmodat, AT_FDCWD, S("/t/plain"), 0100), 0, "chmod u+x only");
    expect(access("/t/plain", 1), 0, "execute with one x bit");
    expect(sys(__NR_fchownat, AT_FDCWD, S("/t/plain"), -1, -1, 0), 0, "chown -1 -1");
    expect(sys(__NR_fchownat, AT_FDCWD, S("/t/plain"), 0, 0, 0x8000), -EINVAL, "fchownat bad flag");
    __kernel_timespec ts[2] = {{1, 1000000000}, {0, 0}};
    expect(sys(__NR_utimensat, AT_FDCWD, S("/t/plain"), (long)ts, 0), -EINVAL, "nanoseconds 1e9");
    ts[0].tv_nsec = -1;
    expect(sys(__NR_utimensat, AT_FDCWD, S("/t/plain"), (long)ts, 0), -EINVAL, "nanoseconds -1");
    const long OMIT = (1L << 30) - 2;
    ts[0].tv_nsec = ts[1].tv_nsec = OMIT;
    expect(sys(__NR_utimensat, AT_FDCWD, S("/t/none"), (long)ts, 0), 0, "both omitted, missing file");
    expect(sys(__NR_utimensat, AT_FDCWD, S("/t/plain"), 0, 0), 0, "touch");
    long fd = openat(AT_FDCWD, "/t/plain", O_RDONLY, 0);
    expect(sys(__NR_utimensat, fd, 0, 0, AT_SYMLINK_NOFOLLOW), -EINVAL, "descriptor form with a flag");
    expect(sys(__NR_utimensat, fd, 0, 0, 0), 0, "descriptor form");
    expect(sys(__NR_fsync, fd), 0, "fsync");
    expect(sys(__NR_fdatasync, fd), 0, "fdatasync");
    expect(sys(__NR_syncfs, fd), 0, "syncfs");
    close((int)fd);
    expect(sys(__NR_fsync, 99), -EBADF, "fsync bad fd");
    expect(sys(__NR_sync), 0, "sync");
}

void mounts()
{
    expect(mkdir("/t/m"), 0, "mkdir mount point");
    expect(sys(__NR_mount, S("none"), S("/t/m"), S("no-such-fs"), 0, 0), -ENODEV, "unknown type");
    expect(sys(__NR_mount, S("none"), S("/t/m"), S("ramfs"), 0x80000000L, 0), -EINVAL, "flag bit 31");
    expect(sys(__NR_mount, S("none"), S("/t/m"), S("ramfs"), 0, S("mode=0700")), 0, "mount ramfs");
    expect(creat("/t/m/inside", 0644), 0, "create on the mount");
    statfs_result st;
    expect(sys(__NR_statfs, S("/t/m"), (long)&st), 0, "statfs");
    expect(st.f_type, 0x858458f6, "statfs type");
    expect((st.f_flags & ST_VALID) != 0, 1, "statfs valid flag");
    expect(st.f_frsize, st.f_bsize, "fragment size defaults to block size");
    expect(unlink("/t/m", AT_REMOVEDIR), -EBUSY, "rmdir a mount point");
    expect(rename2("/t/m", "/t/m2"), -EBUSY, "rename a mount point");
    long fd = openat(AT_FDCWD, "/t/m/inside", O_RDONLY, 0);
    expect(sys(__NR_umount2, S("/t/m"), 0), -EBUSY, "umount busy");
    expect(sys(__NR_umount2, S("/t/m"), 0x10), -EINVAL, "umount bad flag");
    expect(sys(__NR_fstatfs, fd, (long)&st), 0, "fstatfs");
    close((int)fd);
    expect(sys(__NR_umount2, S("/t/m"), MNT_EXPIRE), -EAGAIN, "expire marks");
    expect(sys(__NR_umount2, S("/t/m"), MNT_EXPIRE), 0, "expire unmounts");
    expect(exists("/t/m/inside"), -ENOENT, "mounted files gone");
    expect(sys(__NR_mount, S("none"), S("/t/m"), S("ramfs"), 0, 0), 0, "mount again");
    expect(sys(__NR_mount, S("none"), S("/t/m"), S("ramfs"), 0x20 | 0x1, 0), 0, "remount read-only");
    expect(creat("/t/m/ro", 0644), -EROFS, "create on read-only");
    expect(sys(__NR_statfs, S("/t/m"), (long)&st), 0, "statfs read-only");
    expect((st.f_flags & ST_RDONLY) != 0, 1, "statfs read-only flag");
    expect(sys(__NR_mount, S("none"), S("/t/m"), S("ramfs"), 0x20, 0), 0, "remount read-write");
    expect(mkdir("/t/m/d") | mkdir("/t/bind"), 0, "set up bind");
    expect(sys(__NR_mount, S("/t/m/d"), S("/t/bind"), 0, 0x1000, 0), 0, "bind mount");
    expect(creat("/t/bind/seen", 0644), 0, "create through the bind");
    expect(exists("/t/m/d/seen"), 0, "seen at the source");
    expect(sys(__NR_umount2, S("/t/bind"), 0), 0, "umount bind");
    expect(chdir("/t/m/d"), 0, "chdir into the mount");
    expect(sys(__NR_umount2, S("/t/m"), MNT_DETACH), 0, "lazy umount of a busy mount");
    expect(creat("still-here", 0644), 0, "detached tree still usable");
    expect(chdir("/"), 0, "leave");
    expect(exists("/t/m/d"), -ENOENT, "detached from the tree");
}

// A working directory whose name does not fit a page.
void long_working_directory()
{
    char comp[256];
    memset(comp, 'n', 255);
    comp[255] = 0;
    expect(chdir("/t"), 0, "chdir /t");
    int depth = 0;
    for (; depth < 17; depth++)
        if (mkdir(comp) != 0 || chdir(comp) != 0)
            break;
    expect(depth, 17, "deep directories");
    char buf[16];
    expect(getcwd(buf, sizeof(buf)), -ENAMETOOLONG, "getcwd longer than a page");
    expect(chdir("/"), 0, "back to /");
}

// Last, since it changes the root for good: a working directory outside
// the root is reported as unreachable.
void outside_the_root()
{
    char buf[64];
    expect(mkdir("/t/jail"), 0, "mkdir jail");
    expect(chdir("/t"), 0, "chdir /t");
    expect(sys(__NR_chroot, S("/t/jail")), 0, "chroot");
    expect(getcwd(buf, sizeof(buf)), 16, "getcwd outside the root");
    expect(strcmp(buf, "(unreachable)/t"), 0, "unreachable name");
    expect(chdir("/"), 0, "chdir to the new root");
    expect(getcwd(buf, sizeof(buf)), 2, "getcwd at the new root");
    expect(exists("/jail"), -ENOENT, "old tree hidden");
}

} // namespace

int main(int, char **, char **)
{
    expect(mkdir("/t") | mkdir("/t/a") | mkdir("/t/a/b") | mkdir("/t/full") | creat("/t/full/x", 0644) |
               creat("/t/f", 0644),
           0, "set up");
    argument_rules();
    renames();
    links();
    working_directory();
    permissions_and_attributes();
    mounts();
    long_working_directory();
    outside_the_root();
    kv_result(ok, "names");
    reboot(REBOOT_CMD_POWER_OFF);
    return ok ? 0 : 1;
}
