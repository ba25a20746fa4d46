// Memory file systems from a program's side: a shared anonymous mapping is
// one object for parent and child; tmpfs mounts take their options, report
// their limits through statfs, keep what is written and refuse what does
// not fit.
#include "kv.h"

#include <abi/statfs.h>

namespace {

constexpr unsigned long PAGE = 4096;
constexpr long TMPFS_MAGIC = 0x01021994;

bool ok = true;

void expect(long got, long want, const char *what)
{
    if (got != want) {
        printf("tmpfs: %s: got %ld, want %ld\n", what, got, want);
        ok = false;
    }
}

long S(const char *s) { return (long)s; }

long mount_tmpfs(const char *where, const char *options)
{
    return sys(__NR_mount, S("tmpfs"), S(where), S("tmpfs"), 0, S(options));
}

long open_rw(const char *p) { return openat(AT_FDCWD, p, O_CREAT | O_RDWR, 0644); }

unsigned char buf[5 * PAGE];

void shared_anonymous_memory()
{
    auto *p = (volatile unsigned char *)mmap(nullptr, 2 * PAGE, PROT_READ | PROT_WRITE,
                                             MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (kv_mmap_failed((const void *)p)) {
        expect((long)p, 0, "mmap shared anonymous");
        return;
    }
    expect(p[PAGE + 7], 0, "fresh shared page reads zero");
    p[0] = 'P';
    const long pid = fork();
    if (pid == 0) {
        const bool saw_parent = p[0] == 'P';
        p[0] = 'C';
        p[PAGE + 7] = 'c'; // a page the parent never touched
        exit_group(saw_parent ? 0 : 1);
    }
    int status = 0;
    expect(wait4((int)pid, &status, 0, nullptr), pid, "wait for the child");
    expect(WIFEXITED(status) && WEXITSTATUS(status) == 0, 1, "child saw the parent's write");
    expect(p[0], 'C', "parent sees the child's write");
    expect(p[PAGE + 7], 'c', "parent sees the child's new page");
    expect(munmap((void *)p, 2 * PAGE), 0, "munmap");
}

void options()
{
    struct {
        const char *options;
        long result;
    } const cases[] = {
        {"huge=never", 0},       {"huge=always", -EINVAL}, {"size=12q", -EINVAL},  {"nr_blocks=1x", -EINVAL},
        {"no_such=1", -EINVAL},  {"inode32", 0},           {"size=50%", 0},        {"mode=0700,uid=5", 0},
    };
    expect(sys(__NR_mkdirat, AT_FDCWD, S("/o"), 0755), 0, "mkdir /o");
    for (const auto &c : cases) {
        const long r = mount_tmpfs("/o", c.options);
        expect(r, c.result, c.options);
        if (!r)
            expect(sys(__NR_umount2, S("/o"), 0), 0, "umount /o");
    }
}

void statfs_is(const char *what, long blocks, long bfree, long files, long ffree)
{
    statfs_result st;
    expect(sys(__NR_statfs, S("/t"), (long)&st), 0, what);
    expect(st.f_type, TMPFS_MAGIC, "statfs type");
    expect(st.f_bsize, PAGE, "statfs block size");
    expect((long)st.f_blocks, blocks, what);
    expect((long)st.f_bfree, bfree, what);
    expect((long)st.f_files, files, what);
    expect((long)st.f_ffree, ffree, what);
}

// The mount holds 4 pages and 4 inodes; its root uses one inode.
void limits_and_contents()
{
    expect(sys(__NR_mkdirat, AT_FDCWD, S("/t"), 0755), 0, "mkdir /t");
    expect(mount_tmpfs("/t", "size=16k,nr_inodes=4,mode=0700"), 0, "mount tmpfs");
    statfs_is("empty mount", 4, 4, 4, 3);

    long fd = open_rw("/t/f");
    for (unsigned long i = 0; i < sizeof(buf); i++)
        buf[i] = (unsigned char)(i * 7 + 1);
    // 4 pages fit; the fifth is refused after a short write.
    expect(write((int)fd, buf, 5 * PAGE), 4 * PAGE, "write up to the limit");
    expect(sys(__NR_pwrite64, fd, (long)buf, 1, 4 * PAGE), -ENOSPC, "write past the limit");
    statfs_is("full mount", 4, 0, 4, 2);
    unsigned char back[4 * PAGE];
    expect(sys(__NR_pread64, fd, (long)back, sizeof(back), 0), 4 * PAGE, "read back");
    bool same = true;
    for (unsigned long i = 0; i < sizeof(back); i++)
        same &= back[i] == buf[i];
    expect(same, 1, "contents read back");
    expect(sys(__NR_pread64, fd, (long)back, 10, 4 * PAGE), 0, "read at the end");

    // Truncating inside a page frees the pages past it and zeroes the tail.
    expect(sys(__NR_ftruncate, fd, 10), 0, "truncate to 10 bytes");
    statfs_is("after truncate", 4, 3, 4, 2);
    expect(sys(__NR_ftruncate, fd, 3 * PAGE), 0, "extend to 3 pages");
    expect(sys(__NR_pread64, fd, (long)back, 3 * PAGE, 0), 3 * PAGE, "read the extended file");
    bool zero_tail = back[9] == buf[9];
    for (unsigned long i = 10; i < 3 * PAGE; i++)
        zero_tail &= back[i] == 0;
    expect(zero_tail, 1, "old tail and hole read as zeroes");
    statfs_is("holes take no pages", 4, 3, 4, 2);

    // A write into a fresh page keeps the rest of the page zero.
    expect(sys(__NR_pwrite64, fd, (long)"xy", 2, 2 * PAGE + 100), 2, "write into a hole");
    expect(sys(__NR_pread64, fd, (long)back, PAGE, 2 * PAGE), PAGE, "read that page");
    bool rest_zero = back[100] == 'x' && back[101] == 'y';
    for (unsigned long i = 0; i < PAGE; i++)
        if (i != 100 && i != 101)
            rest_zero &= back[i] == 0;
    expect(rest_zero, 1, "rest of a partly written page is zero");
    close((int)fd);

    // Inodes run out: the root and f hold two of four.
    expect(sys(__NR_symlinkat, S("/t/f"), AT_FDCWD, S("/t/l")), 0, "symlink");
    expect(sys(__NR_linkat, AT_FDCWD, S("/t/f"), AT_FDCWD, S("/t/f2"), 0), 0, "second link takes an inode");
    expect(open_rw("/t/g"), -ENOSPC, "no inode left");
    expect(sys(__NR_unlinkat, AT_FDCWD, S("/t/f2"), 0), 0, "unlink the second link");
    fd = open_rw("/t/g");
    expect(fd >= 0, 1, "its inode is free again");
    close((int)fd);

    expect(sys(__NR_unlinkat, AT_FDCWD, S("/t/f"), 0), 0, "unlink f");
    statfs_is("pages return on unlink", 4, 4, 4, 1);
}

void symlinks()
{
    static char target[4097];
    struct {
        unsigned long len;
        long result;
    } const cases[] = {{127, 0}, {128, 0}, {4095, 0}, {4096, -ENAMETOOLONG}};
    expect(mount_tmpfs("/o", "nr_inodes=0"), 0, "mount for symlinks");
    for (const auto &c : cases) {
        for (unsigned long i = 0; i < c.len; i++)
            target[i] = (char)('a' + i % 26);
        target[c.len] = 0;
        sys(__NR_unlinkat, AT_FDCWD, S("/o/s"), 0);
        const long r = sys(__NR_symlinkat, S(target), AT_FDCWD, S("/o/s"));
        expect(r, c.result, "symlink of a long target");
        if (r)
            continue;
        static char back[4097];
        expect(sys(__NR_readlinkat, AT_FDCWD, S("/o/s"), (long)back, sizeof(back)), (long)c.len, "readlink");
        bool same = true;
        for (unsigned long i = 0; i < c.len; i++)
            same &= back[i] == target[i];
        expect(same, 1, "link text");
    }
    expect(sys(__NR_umount2, S("/o"), 0), 0, "umount symlinks");
}

} // namespace

int main(int, char **, char **)
{
    shared_anonymous_memory();
    options();
    limits_and_contents();
    symlinks();
    kv_result(ok, "tmpfs");
    reboot(REBOOT_CMD_POWER_OFF);
    return 0;
}
