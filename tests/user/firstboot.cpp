// Set-id programs, the physical-memory and port devices and the kernel-log
// device from a program's side. The program copies itself to set-id files
// and runs them as an unprivileged user; run as "probe" it checks the ids
// and the secure-mode flag it was started with.
#include "kv.h"

namespace {

bool ok = true;

void expect(long got, long want, const char *what)
{
    if (got != want) {
        printf("firstboot: %s: got %ld, want %ld\n", what, got, want);
        ok = false;
    }
}

template <typename T> long P(T *p) { return (long)p; }

constexpr unsigned MS_NOSUID = 2;
constexpr int SEEK_SET_ = 0, SEEK_END_ = 2;

// ---- The probe: runs with the ids of the set-id transition ----

long parse(const char *s)
{
    long v = 0;
    while (*s >= '0' && *s <= '9')
        v = v * 10 + (*s++ - '0');
    return v;
}

// argv: probe ruid euid suid rgid egid sgid secure
int probe(char **argv)
{
    unsigned r[3], g[3];
    expect(sys(__NR_getresuid, P(&r[0]), P(&r[1]), P(&r[2])), 0, "getresuid");
    expect(sys(__NR_getresgid, P(&g[0]), P(&g[1]), P(&g[2])), 0, "getresgid");
    const char *names[] = {"ruid", "euid", "suid", "rgid", "egid", "sgid"};
    const unsigned got[] = {r[0], r[1], r[2], g[0], g[1], g[2]};
    for (int i = 0; i < 6; i++)
        expect(got[i], parse(argv[1 + i]), names[i]);
    expect((long)getauxval(AT_SECURE), parse(argv[7]), "AT_SECURE");
    expect((long)getauxval(AT_EUID), got[1], "AT_EUID");
    expect((long)getauxval(AT_EGID), got[4], "AT_EGID");
    return ok ? 0 : 1;
}

// ---- Set-id files ----

struct SetidCase {
    const char *path;
    bool drop; // run as user 2000 rather than root
    const char *ids[7];
};

void run_setid(const SetidCase &c)
{
    const long pid = fork();
    if (pid == 0) {
        if (c.drop) {
            if (sys(__NR_setresgid, 2000, 2000, 2000) || sys(__NR_setresuid, 2000, 2000, 2000))
                exit_group(3);
        }
        char *argv[] = {(char *)"probe", (char *)c.ids[0], (char *)c.ids[1], (char *)c.ids[2],
                        (char *)c.ids[3], (char *)c.ids[4], (char *)c.ids[5], (char *)c.ids[6],
                        nullptr};
        const long r = execve(c.path, argv, environ);
        printf("firstboot: exec %s: %ld\n", c.path, r);
        exit_group(4);
    }
    int status = -1;
    expect(wait4((int)pid, &status, 0, nullptr), pid, c.path);
    expect(status, 0, c.path);
}

void setid_programs()
{
    expect(kv_copy_file("/init", "/suid", 1000, 1000, 04755), 0, "make /suid");
    expect(kv_copy_file("/init", "/sgid", 0, 3000, 02755), 0, "make /sgid");
    expect(kv_copy_file("/init", "/sgid-nox", 0, 3000, 02745), 0, "make /sgid-nox");
    expect(kv_copy_file("/init", "/plain", 1000, 1000, 0755), 0, "make /plain");
    expect(sys(__NR_mkdirat, AT_FDCWD, P("/ns"), 0755), 0, "mkdir /ns");
    expect(sys(__NR_mount, P("tmpfs"), P("/ns"), P("tmpfs"), MS_NOSUID, 0), 0, "mount nosuid");
    expect(kv_copy_file("/init", "/ns/suid", 1000, 1000, 04755), 0, "make /ns/suid");

    const SetidCase cases[] = {
        {"/suid", true, {"2000", "1000", "1000", "2000", "2000", "2000", "1"}},
        {"/sgid", true, {"2000", "2000", "2000", "2000", "3000", "3000", "1"}},
        {"/sgid-nox", true, {"2000", "2000", "2000", "2000", "2000", "2000", "0"}},
        {"/plain", true, {"2000", "2000", "2000", "2000", "2000", "2000", "0"}},
        {"/ns/suid", true, {"2000", "2000", "2000", "2000", "2000", "2000", "0"}},
        {"/suid", false, {"0", "1000", "1000", "0", "0", "0", "1"}},
        {"/plain", false, {"0", "0", "0", "0", "0", "0", "0"}},
    };
    for (const SetidCase &c : cases)
        run_setid(c);
}

// ---- Physical memory and ports ----

// The console UART's registers: device memory no driver holds exclusively.
constexpr long UART = 0x09000000;
constexpr int SIGBUS_ = 7;

long map_error(long fd, long offset, int prot = PROT_READ, int flags = MAP_SHARED)
{
    void *p = mmap(nullptr, 4096, prot, flags, (int)fd, offset);
    if (kv_mmap_failed(p))
        return (long)p;
    munmap(p, 4096);
    return 0;
}

// The PrimeCell identification words at the end of the UART's page.
bool uart_ids_seen(const volatile unsigned *regs)
{
    return regs[0xff0 / 4] == 0x0d && regs[0xffc / 4] == 0xb1;
}

void memory_mappings()
{
    const long mem = openat(AT_FDCWD, "/dev/mem", O_RDWR, 0);
    expect(mem >= 0, 1, "open /dev/mem for mapping");
    const struct {
        long offset;
        long want;
        const char *what;
    } refused[] = {
        {0x40000000, -EPERM, "map RAM"},
        {-4096, -EINVAL, "map a range that wraps"},
        {1L << 48, -EINVAL, "map beyond the physical address space"},
    };
    for (const auto &c : refused)
        expect(map_error(mem, c.offset), c.want, c.what);

    void *p = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, (int)mem, UART);
    expect(kv_mmap_failed(p), 0, "map the UART");
    if (kv_mmap_failed(p)) {
        close((int)mem);
        return;
    }
    const auto *regs = (const volatile unsigned *)p;
    expect(uart_ids_seen(regs), 1, "UART ids through the mapping");

    // A child inherits the frames; a private copy of one cannot be made, so
    // a write to a private mapping of it is a bus error.
    const long pid = fork();
    if (pid == 0) {
        if (!uart_ids_seen(regs))
            exit_group(1);
        void *q = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE, (int)mem, UART);
        if (kv_mmap_failed(q) || !uart_ids_seen((const volatile unsigned *)q))
            exit_group(2);
        *(volatile unsigned *)q = 0;
        exit_group(3);
    }
    int status = -1;
    wait4((int)pid, &status, 0, nullptr);
    expect(WIFSIGNALED(status) ? WTERMSIG(status) : 0x100 | WEXITSTATUS(status), SIGBUS_,
           "private write to a mapped frame");
    expect(munmap(p, 4096), 0, "unmap the UART");
    close((int)mem);
}

void memory_devices()
{
    const long mem = openat(AT_FDCWD, "/dev/mem", O_RDONLY, 0);
    expect(mem >= 0, 1, "open /dev/mem");
    char buf[16];
    // The start of RAM on this machine: never handed out.
    expect(sys(__NR_pread64, mem, P(buf), sizeof buf, 0x40000000), -EPERM, "read RAM");
    expect(sys(__NR_pread64, mem, P(buf), sizeof buf, 0x20000000), -EFAULT, "read unmapped");
    expect(sys(__NR_lseek, mem, -4000, SEEK_SET_), -EOVERFLOW, "seek 2^64-4000");
    expect(sys(__NR_lseek, mem, -5000, SEEK_SET_), -5000, "seek 2^64-5000");
    close((int)mem);
    memory_mappings();

    const long port = openat(AT_FDCWD, "/dev/port", O_RDWR, 0);
    expect(port >= 0, 1, "open /dev/port");
    expect(sys(__NR_pread64, port, P(buf), 4, 0x60), -ENXIO, "read without a port window");
    expect(sys(__NR_pwrite64, port, P(buf), 4, 0x60), -ENXIO, "write without a port window");
    expect(sys(__NR_pread64, port, P(buf), 4, 0x10000), 0, "read past the last port");
    close((int)port);

    expect(openat(AT_FDCWD, "/dev/mem2", O_RDONLY, 0), -ENXIO, "open empty minor");

    const long pid = fork();
    if (pid == 0) {
        if (sys(__NR_setresuid, 2000, 2000, 2000))
            exit_group(3);
        // The node lets everyone in: the device itself refuses.
        const long r = openat(AT_FDCWD, "/dev/port-open", O_RDONLY, 0);
        exit_group(r == -EPERM ? 0 : 1);
    }
    int status = -1;
    wait4((int)pid, &status, 0, nullptr);
    expect(status, 0, "unprivileged open of /dev/port");
}

// ---- The kernel log ----

bool contains(const char *s, long n, const char *what)
{
    const long w = (long)strlen(what);
    for (long i = 0; i + w <= n; i++)
        if (!memcmp(s + i, what, (size_t)w))
            return true;
    return false;
}

void kernel_log()
{
    const long fd = openat(AT_FDCWD, "/dev/kmsg", O_RDWR | O_NONBLOCK, 0);
    expect(fd >= 0, 1, "open /dev/kmsg");
    const char line[] = "<14>firstboot\tprobe\n";
    expect(write((int)fd, line, sizeof line - 1), sizeof line - 1, "write a line");

    // Find the line among the records, one record per read.
    static char rec[8192];
    bool found = false;
    long n;
    while ((n = read((int)fd, rec, sizeof rec)) > 0) {
        if (contains(rec, n, "firstboot\\x09probe\n")) {
            found = true;
            expect(!strncmp(rec, "14,", 3), 1, "facility and level of the line");
        }
    }
    expect(n, -EAGAIN, "read at the end");
    expect(found, 1, "the written line is read back escaped");

    expect(sys(__NR_lseek, fd, 0, SEEK_SET_), 0, "seek to the oldest record");
    expect(read((int)fd, rec, 4), -EINVAL, "a too-small buffer loses the record");
    expect(read((int)fd, rec, sizeof rec) > 0, 1, "the next record reads");
    expect(sys(__NR_lseek, fd, 1, SEEK_SET_), -ESPIPE, "seek to an offset");
    expect(sys(__NR_lseek, fd, 0, SEEK_END_), 0, "seek to the end");
    expect(read((int)fd, rec, sizeof rec), -EAGAIN, "nothing after the end");
    close((int)fd);

    // A blocking reader at the end sleeps until the next line is logged.
    const long pid = fork();
    if (pid == 0) {
        const long r = openat(AT_FDCWD, "/dev/kmsg", O_RDONLY, 0);
        if (r < 0 || sys(__NR_lseek, r, 0, SEEK_END_))
            exit_group(3);
        const long got = read((int)r, rec, sizeof rec);
        exit_group(got > 0 && contains(rec, got, ";firstboot wakes\n") ? 0 : 1);
    }
    const __kernel_timespec pause = {0, 100 * 1000 * 1000};
    nanosleep(&pause, nullptr);
    const char wake[] = "firstboot wakes\n";
    const long w = openat(AT_FDCWD, "/dev/kmsg", O_WRONLY, 0);
    expect(write((int)w, wake, sizeof wake - 1), sizeof wake - 1, "write the waking line");
    close((int)w);
    int status = -1;
    wait4((int)pid, &status, 0, nullptr);
    expect(status, 0, "a sleeping reader gets the new line");
}

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc == 8 && !strcmp(argv[0], "probe"))
        return probe(argv);
    setid_programs();
    memory_devices();
    kernel_log();
    kv_result(ok, "firstboot");
    reboot(REBOOT_CMD_POWER_OFF);
    return ok ? 0 : 1;
}
