// Private memory across fork and protection changes: a forked child sees
// the parent's data but never its later writes (nor the parent the child's),
// mprotect splits and restores an area without losing its contents, and a
// PROT_NONE page kills the process that touches it.
#include "kv.h"

namespace {

constexpr unsigned long PAGE = 4096;

long mprotect(void *addr, size_t len, int prot)
{
    return syscall3(__NR_mprotect, (long)addr, (long)len, prot);
}

bool check(bool ok, const char *what, long value)
{
    printf("mm-cow: %-36s %ld%s\n", what, value, ok ? "" : "  <- wrong");
    return ok;
}

bool protection_changes(volatile unsigned char *p)
{
    bool ok = true;
    for (unsigned long i = 0; i < 3; i++)
        p[i * PAGE] = (unsigned char)(0x10 + i);
    long r = mprotect((void *)(p + PAGE), PAGE, PROT_READ);
    ok &= check(r == 0, "mprotect middle read-only", r);
    ok &= check(p[PAGE] == 0x11, "read-only page keeps its data", p[PAGE]);
    r = mprotect((void *)p, 3 * PAGE, PROT_READ | PROT_WRITE);
    ok &= check(r == 0, "mprotect all read-write again", r);
    p[PAGE] = 0x21;
    ok &= check(p[PAGE] == 0x21 && p[0] == 0x10 && p[2 * PAGE] == 0x12, "all pages writable", p[PAGE]);
    r = mprotect((void *)(p + 1), PAGE, PROT_READ);
    ok &= check(r == -EINVAL, "unaligned start", r);
    r = mprotect((void *)(p + 3 * PAGE), PAGE, PROT_READ);
    ok &= check(r == -ENOMEM, "unmapped range", r);
    r = mprotect((void *)p, PAGE, PROT_READ | PROT_GROWSUP);
    ok &= check(r == -EINVAL, "grow-up request", r);
    return ok;
}

// pid is fork's result with p[0] == 'P' written before it.
bool copy_on_write(volatile unsigned char *p, long pid)
{
    if (pid == 0) {
        const bool saw_parent = p[0] == 'P';
        p[0] = 'C';
        exit_group(saw_parent && p[0] == 'C' ? 0 : 1);
    }
    bool ok = check(pid > 0, "fork", pid);
    if (pid <= 0)
        return false;
    int status = 0;
    long w = wait4((int)pid, &status, 0, nullptr);
    ok &= check(w == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0, "child saw the parent's data", status);
    ok &= check(p[0] == 'P', "child's write stayed in the child", p[0]);
    p[0] = 'Q';
    ok &= check(p[0] == 'Q', "parent writes after the child left", p[0]);
    return ok;
}

// Many pages written on both sides; the child's exit hands its copies back
// and fresh memory reuses them, which must not reach the parent's pages.
bool many_pages_survive_the_child()
{
    constexpr unsigned long N = 64;
    auto *q = (volatile unsigned long *)mmap(nullptr, N * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                                             -1, 0);
    if (kv_mmap_failed((const void *)q))
        return check(false, "mmap", (long)q);
    for (unsigned long i = 0; i < N; i++)
        q[i * PAGE / sizeof(long)] = 0x1000 + i;
    long pid = fork();
    if (pid == 0) {
        for (unsigned long i = 0; i < N; i++)
            q[i * PAGE / sizeof(long)] = 0xdead;
        exit_group(0);
    }
    int status = 0;
    long w = wait4((int)pid, &status, 0, nullptr);
    auto *r = (volatile unsigned long *)mmap(nullptr, N * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                                             -1, 0);
    if (kv_mmap_failed((const void *)r))
        return check(false, "mmap", (long)r);
    for (unsigned long i = 0; i < N; i++)
        r[i * PAGE / sizeof(long)] = 0xbeef;
    unsigned long bad = 0;
    for (unsigned long i = 0; i < N; i++)
        bad += q[i * PAGE / sizeof(long)] != 0x1000 + i;
    return check(w == pid && status == 0 && bad == 0, "pages wrong after the child's exit", (long)bad);
}

bool no_access_kills(volatile unsigned char *p)
{
    long pid = fork();
    if (pid == 0) {
        mprotect((void *)p, PAGE, PROT_NONE);
        (void)p[0];
        exit_group(0);
    }
    if (pid <= 0)
        return check(false, "fork", pid);
    int status = 0;
    long w = wait4((int)pid, &status, 0, nullptr);
    return check(w == pid && WIFSIGNALED(status) && WTERMSIG(status) == 11, "PROT_NONE read ends in SIGSEGV",
                 status);
}

} // namespace

int main(int, char **, char **)
{
    // Three pages, and the page after them left unmapped.
    auto *p = (volatile unsigned char *)mmap(nullptr, 4 * PAGE, PROT_READ | PROT_WRITE,
                                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (kv_mmap_failed((const void *)p) || munmap((void *)(p + 3 * PAGE), PAGE)) {
        kv_result(false, "mm-cow");
        return 1;
    }
    bool ok = protection_changes(p);
    p[0] = 'P';
    const long pid = fork();
    if (pid == -ENOSYS) {
        printf("mm-cow: fork is not available, copy-on-write not checked\n");
    } else {
        ok &= copy_on_write(p, pid);
        ok &= many_pages_survive_the_child();
        ok &= no_access_kills(p + 2 * PAGE);
    }
    kv_result(ok, "mm-cow");
    reboot(REBOOT_CMD_POWER_OFF);
    return 0;
}
