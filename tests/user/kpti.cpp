// What user space sees of the kernel: a load from any kernel address, the
// trampoline's alias included, ends the process with SIGSEGV; and a workload
// that keeps entering and leaving the kernel (fork, exec, signals, page
// faults) runs as it would without isolation.
#include "kv.h"

#include <abi/signal.h>

namespace {

bool check(bool ok, const char *what, long value)
{
    if (!ok)
        printf("kpti: check failed: %s (%ld)\n", what, value);
    return ok;
}

// The child loads from addr; it must die of SIGSEGV.
bool load_faults(unsigned long addr, const char *what)
{
    const long pid = fork();
    if (pid == 0) {
        const unsigned long v = *reinterpret_cast<volatile unsigned long *>(addr);
        exit_group(static_cast<int>(v & 0x7f) | 0x80);
    }
    int status = 0;
    const long w = wait4(static_cast<int>(pid), &status, 0, nullptr);
    return check(pid > 0 && w == pid && WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV, what, status);
}

bool kernel_unreadable()
{
    struct probe {
        unsigned long addr;
        const char *what;
    } probes[] = {
        {0xffff800008000000UL, "kernel image link address"},
        {0xffff000000000000UL, "start of the linear map"},
        {0xfffffbfffe000000UL - 1034 * 4096UL, "trampoline alias"},
        {0xfffffbfffe000000UL - 1031 * 4096UL, "trampoline data alias"},
        {0xffffffffffff0000UL, "top of the address space"},
    };
    bool ok = true;
    for (const probe &p : probes)
        ok &= load_faults(p.addr, p.what);
    return ok;
}

volatile int usr1_count;
void on_usr1(int) { usr1_count = usr1_count + 1; }

// Children that exec this program again, signals to self and to children,
// and fresh pages touched in each: every one of them crosses the trampoline
// many times and switches address spaces.
bool workload(char *self)
{
    bool ok = check(kv_sigaction(SIGUSR1, (unsigned long)&on_usr1, 0) == 0, "rt_sigaction", 0);
    constexpr int rounds = 24;
    for (int i = 0; i < rounds && ok; i++) {
        const long pid = fork();
        if (pid == 0) {
            char arg[] = "exec-child";
            char *argv[] = {self, arg, nullptr};
            char *envp[] = {nullptr};
            execve(self, argv, envp);
            exit_group(100);
        }
        sys(__NR_kill, getpid(), SIGUSR1);
        volatile unsigned char *p = static_cast<unsigned char *>(
            mmap(nullptr, 8 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ok &= check(!kv_mmap_failed((void *)p), "mmap", (long)p);
        if (!ok)
            break;
        for (int pg = 0; pg < 8; pg++)
            p[pg * 4096] = static_cast<unsigned char>(i + pg);
        for (int pg = 0; pg < 8; pg++)
            ok &= check(p[pg * 4096] == static_cast<unsigned char>(i + pg), "page kept its byte", pg);
        munmap((void *)p, 8 * 4096);
        int status = 0;
        const long w = wait4(static_cast<int>(pid), &status, 0, nullptr);
        ok &= check(w == pid && WIFEXITED(status) && WEXITSTATUS(status) == 42, "exec'd child's status", status);
    }
    ok &= check(usr1_count == rounds, "every signal handled", usr1_count);
    return ok;
}

} // namespace

int main(int argc, char **argv, char **)
{
    // The exec'd child: a few system calls of its own, then a known status.
    if (argc > 1 && !strcmp(argv[1], "exec-child")) {
        for (int i = 0; i < 16; i++)
            getpid();
        exit_group(42);
    }
    bool ok = kernel_unreadable();
    ok &= workload(argv[0]);
    kv_result(ok, "kpti");
    reboot(REBOOT_CMD_POWER_OFF);
    return 0;
}
