// Files through the page cache: private and shared mappings of a RAM file
// against read() and write(), the end of the file in a mapping, private
// pages across fork, read-only program text, and the sequential read rate.
#include "kv.h"

namespace {

constexpr unsigned long PAGE = 4096;
// Two whole pages and a short third one.
constexpr unsigned long FILE_SIZE = 2 * PAGE + 100;

bool check(bool ok, const char *what, long value)
{
    printf("filemap: %-44s %ld%s\n", what, value, ok ? "" : "  <- wrong");
    return ok;
}

unsigned char pattern(unsigned long i) { return (unsigned char)(i * 7 + i / PAGE + 1); }

long pread(int fd, void *buf, size_t n, long off) { return syscall4(__NR_pread64, fd, (long)buf, (long)n, off); }
long pwrite(int fd, const void *buf, size_t n, long off)
{
    return syscall4(__NR_pwrite64, fd, (long)buf, (long)n, off);
}

int64_t now_ns()
{
    __kernel_timespec t{};
    syscall2(__NR_clock_gettime, CLOCK_MONOTONIC, (long)&t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

unsigned char buf[PAGE * 4];

int make_file(const char *path, unsigned long size)
{
    const int fd = (int)openat(AT_FDCWD, path, O_RDWR | O_CREAT, 0644);
    if (fd < 0)
        return fd;
    for (unsigned long i = 0; i < size; i++)
        buf[i] = pattern(i);
    pwrite(fd, buf, size, 0);
    return fd;
}

// Runs fn in a child and returns its wait status.
int in_child(void (*fn)(volatile unsigned char *), volatile unsigned char *p)
{
    const long pid = fork();
    if (pid == 0) {
        fn(p);
        exit_group(0);
    }
    int status = 0;
    wait4((int)pid, &status, 0, nullptr);
    return status;
}

bool private_mapping(int fd)
{
    auto *p = (volatile unsigned char *)mmap(nullptr, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    if (kv_mmap_failed((const void *)p))
        return check(false, "private mmap", (long)p);
    unsigned long bad = 0;
    for (unsigned long i = 0; i < FILE_SIZE; i++)
        bad += p[i] != pattern(i);
    bool ok = check(bad == 0, "private mapping shows the file", (long)bad);
    bad = 0;
    for (unsigned long i = FILE_SIZE; i < 3 * PAGE; i++)
        bad += p[i] != 0;
    ok &= check(bad == 0, "past the end of the file reads zeros", (long)bad);

    p[10] = 0xEE;
    p[PAGE + 1] = 0xEF;
    unsigned char c = 0;
    pread(fd, &c, 1, 10);
    ok &= check(c == pattern(10) && p[10] == 0xEE, "private write stays out of the file", c);

    // The child starts from the parent's private copy, not from the file.
    const long pid = fork();
    if (pid == 0)
        exit_group(p[10] == 0xEE && p[PAGE + 1] == 0xEF ? 0 : 1);
    int status = 0;
    wait4((int)pid, &status, 0, nullptr);
    ok &= check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "child sees the private copies", status);

    // A page never written follows later writes to the file.
    const unsigned char n = 0x5A;
    pwrite(fd, &n, 1, 2 * PAGE + 3);
    ok &= check(p[2 * PAGE + 3] == 0x5A, "untouched page follows write()", p[2 * PAGE + 3]);
    pwrite(fd, buf + 2 * PAGE + 3, 1, 2 * PAGE + 3);
    munmap((void *)p, 3 * PAGE);
    return ok;
}

bool shared_mapping(int fd)
{
    // One page more than the file covers.
    auto *p = (volatile unsigned char *)mmap(nullptr, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (kv_mmap_failed((const void *)p))
        return check(false, "shared mmap", (long)p);
    bool ok = check(p[PAGE + 5] == pattern(PAGE + 5), "shared mapping shows the file", p[PAGE + 5]);
    p[PAGE + 5] = 0xA5;
    p[2 * PAGE + 50] = 0xA6;
    unsigned char c[2] = {};
    pread(fd, &c[0], 1, PAGE + 5);
    pread(fd, &c[1], 1, 2 * PAGE + 50);
    ok &= check(c[0] == 0xA5 && c[1] == 0xA6, "shared write reaches read()", c[0]);
    const unsigned char n = 0x3C;
    pwrite(fd, &n, 1, 7);
    ok &= check(p[7] == 0x3C, "write() shows in the shared mapping", p[7]);

    // A child's shared write is the parent's too.
    const long pid = fork();
    if (pid == 0) {
        p[8] = 0x77;
        exit_group(0);
    }
    int status = 0;
    wait4((int)pid, &status, 0, nullptr);
    ok &= check(p[8] == 0x77, "child's shared write seen by the parent", p[8]);

    // Within the last page but past the end of the file: not the file's.
    p[FILE_SIZE + 1] = 0x11;
    long size = syscall3(__NR_lseek, fd, 0, 2 /* SEEK_END */);
    ok &= check(size == (long)FILE_SIZE, "writing past the end keeps the size", size);

    const int st = in_child([](volatile unsigned char *q) { (void)q[3 * PAGE]; }, p);
    ok &= check(WIFSIGNALED(st) && WTERMSIG(st) == 7, "page past the end of the file: SIGBUS", st);
    munmap((void *)p, 4 * PAGE);
    return ok;
}

bool refusals(int fd)
{
    const int ro = (int)openat(AT_FDCWD, "/fm", O_RDONLY, 0);
    struct {
        const char *what;
        int fd;
        int prot;
        int flags;
        long offset;
        long expect;
    } const cases[] = {
        {"shared writable on a read-only descriptor", ro, PROT_READ | PROT_WRITE, MAP_SHARED, 0, -EACCES},
        {"private writable on a read-only descriptor", ro, PROT_READ | PROT_WRITE, MAP_PRIVATE, 0, 0},
        {"unaligned offset", fd, PROT_READ, MAP_PRIVATE, 100, -EINVAL},
        {"closed descriptor", 99, PROT_READ, MAP_PRIVATE, 0, -EBADF},
        {"no mapping type", fd, PROT_READ, 0, 0, -EINVAL},
    };
    bool ok = true;
    for (const auto &c : cases) {
        void *p = mmap(nullptr, PAGE, c.prot, c.flags, c.fd, c.offset);
        const long r = kv_mmap_failed(p) ? (long)p : 0;
        ok &= check(r == c.expect, c.what, r);
        if (!r)
            munmap(p, PAGE);
    }
    close(ro);
    return ok;
}

bool text_is_read_only()
{
    const int st = in_child(
        [](volatile unsigned char *) {
            auto *text = (volatile unsigned char *)(uintptr_t)&check;
            text[0] = text[0];
        },
        nullptr);
    return check(WIFSIGNALED(st) && WTERMSIG(st) == 11, "write to program text: SIGSEGV", st);
}

void read_rate()
{
    constexpr unsigned long SIZE = 16UL << 20;
    const int fd = (int)openat(AT_FDCWD, "/big", O_RDWR | O_CREAT, 0644);
    memset(buf, 0x42, sizeof(buf));
    for (unsigned long off = 0; off < SIZE; off += sizeof(buf))
        pwrite(fd, buf, sizeof(buf), (long)off);
    unsigned long total = 0;
    const int64_t t0 = now_ns();
    for (long got; (got = pread(fd, buf, sizeof(buf), (long)total)) > 0;)
        total += (unsigned long)got;
    const int64_t dt = now_ns() - t0;
    const long mbs = dt > 0 ? (long)(total * 1000000000ULL / (unsigned long)dt / 1000000) : 0;
    printf("filemap: read() of a 16 MiB file: %lu bytes in %ld us, %ld MB/s\n", total, (long)(dt / 1000), mbs);
    close(fd);
}

} // namespace

int main(int, char **, char **)
{
    const int fd = make_file("/fm", FILE_SIZE);
    bool ok = check(fd >= 0, "create", fd);
    if (fd >= 0) {
        ok &= private_mapping(fd);
        ok &= shared_mapping(fd);
        ok &= refusals(fd);
    }
    ok &= text_is_read_only();
    read_rate();
    kv_result(ok, "filemap");
    reboot(REBOOT_CMD_POWER_OFF);
    return 0;
}
