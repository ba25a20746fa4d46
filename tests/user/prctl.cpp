// The process-control call from a program: names, the parent-death signal,
// dumpability, no-new-privileges against a set-user-id program, the
// subreaper role, the flag options, the memory-map sizes and the
// store-bypass control. Run as "probe" it reports its effective user id.
#include "kv.h"

#include <abi/prctl.h>

namespace {

bool ok = true;

void expect(long got, long want, const char *what)
{
    if (got != want) {
        printf("prctl: %s: got %ld, want %ld\n", what, got, want);
        ok = false;
    }
}

long pr(long option, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0)
{
    return sys(__NR_prctl, option, a2, a3, a4, a5);
}

template <typename T> long P(T *p) { return (long)p; }

constexpr long BAD_ADDR = 0x10;

// Runs fn in a child and returns its exit status.
template <typename F> int in_child(F fn)
{
    const long pid = fork();
    if (pid == 0)
        exit_group(fn());
    int status = -1;
    wait4((int)pid, &status, 0, nullptr);
    return status;
}

void names()
{
    char name[16];
    expect(pr(PR_SET_NAME, P("abcdefghijklmnopqrst")), 0, "set a 20-byte name");
    expect(pr(PR_GET_NAME, P(name)), 0, "get name");
    expect(strcmp(name, "abcdefghijklmno"), 0, "name keeps 15 bytes");
    expect(pr(PR_SET_NAME, BAD_ADDR), -EFAULT, "set name from a bad address");
    expect(pr(PR_GET_NAME, BAD_ADDR), -EFAULT, "get name to a bad address");
}

void plain_options()
{
    int sig = -1;
    expect(pr(PR_SET_PDEATHSIG, 65), -EINVAL, "parent-death signal 65");
    expect(pr(PR_SET_PDEATHSIG, 9), 0, "parent-death signal 9");
    expect(pr(PR_GET_PDEATHSIG, P(&sig)), 0, "get parent-death signal");
    expect(sig, 9, "parent-death signal read back");
    expect(pr(PR_GET_PDEATHSIG, BAD_ADDR), -EFAULT, "parent-death signal to a bad address");
    expect(pr(PR_SET_PDEATHSIG, 0), 0, "clear parent-death signal");

    expect(pr(PR_GET_DUMPABLE), 1, "dumpable at start");
    expect(pr(PR_SET_DUMPABLE, 2), -EINVAL, "dumpable 2 refused");
    expect(pr(PR_SET_DUMPABLE, 0), 0, "not dumpable");
    expect(pr(PR_GET_DUMPABLE), 0, "dumpable read back");
    expect(pr(PR_SET_DUMPABLE, 1), 0, "dumpable again");

    expect(pr(PR_GET_TIMING), 0, "timing");
    expect(pr(PR_SET_TIMING, 1), -EINVAL, "timestamp timing");

    const long slack = pr(PR_GET_TIMERSLACK);
    expect(pr(PR_SET_TIMERSLACK, 5000), 0, "timer slack 5000");
    expect(pr(PR_GET_TIMERSLACK), 5000, "timer slack read back");
    expect(pr(PR_SET_TIMERSLACK, 0), 0, "default timer slack");
    expect(pr(PR_GET_TIMERSLACK), slack, "default timer slack read back");

    expect(pr(PR_MCE_KILL, PR_MCE_KILL_SET, PR_MCE_KILL_EARLY), 0, "early machine-check kill");
    expect(pr(PR_MCE_KILL_GET), PR_MCE_KILL_EARLY, "machine-check policy early");
    expect(pr(PR_MCE_KILL, PR_MCE_KILL_SET, 7), -EINVAL, "unknown machine-check policy");
    expect(pr(PR_MCE_KILL_GET), PR_MCE_KILL_EARLY, "policy kept after an unknown one");
    expect(pr(PR_MCE_KILL, PR_MCE_KILL_CLEAR, 0, 0, 1), -EINVAL, "machine-check arg5");
    expect(pr(PR_MCE_KILL, PR_MCE_KILL_CLEAR), 0, "clear machine-check policy");
    expect(pr(PR_MCE_KILL_GET), PR_MCE_KILL_DEFAULT, "machine-check default");

    expect(pr(PR_SET_THP_DISABLE, 1), 0, "no huge pages");
    expect(pr(PR_GET_THP_DISABLE), 1, "no huge pages read back");
    expect(pr(PR_GET_THP_DISABLE, 1), -EINVAL, "huge-page get with arg2");
    expect(pr(PR_SET_THP_DISABLE, 0), 0, "huge pages again");

    expect(pr(PR_SET_IO_FLUSHER, 1), 0, "I/O flusher");
    expect(pr(PR_GET_IO_FLUSHER), 1, "I/O flusher read back");
    expect(pr(PR_SET_IO_FLUSHER, 2), -EINVAL, "I/O flusher 2");
    expect(pr(PR_SET_IO_FLUSHER, 0), 0, "not an I/O flusher");
    expect(in_child([] {
               if (sys(__NR_setresuid, 2000, 2000, 2000))
                   return 3;
               return pr(PR_SET_IO_FLUSHER, 1) == -EPERM && pr(PR_SET_MM, PR_SET_MM_START_CODE, 0x10000) == -EPERM
                          ? 0
                          : 1;
           }),
           0, "I/O flusher and memory map need the capability");

    int tid_word, *seen = nullptr;
    sys(__NR_set_tid_address, P(&tid_word));
    expect(pr(PR_GET_TID_ADDRESS, P(&seen)), 0, "get tid address");
    expect(seen == &tid_word, 1, "tid address read back");

    unsigned int size = 0;
    expect(pr(PR_SET_MM, PR_SET_MM_MAP_SIZE, P(&size)), 0, "memory-map record size");
    expect(size, 104, "memory-map record is 104 bytes");
    expect(pr(PR_SET_MM, PR_SET_MM_MAP, P(&size), 100), -EINVAL, "memory map of 100 bytes");
    expect(pr(PR_SET_MM, PR_SET_MM_START_CODE, 0x10000, 1), -EINVAL, "memory map arg4");

    // Answered by the capability module.
    expect(pr(PR_CAPBSET_READ, 5), 1, "bounding set holds CAP_KILL");
    const long unsupported[] = {0, 5, 12, 21, 22, 31, 50, 54, 55, 59, 60, 62, 1000, -1};
    for (long option : unsupported)
        expect(pr(option), -EINVAL, "option not supported");
}

// argv: probe euid
int probe(char **argv)
{
    unsigned r[3];
    sys(__NR_getresuid, P(&r[0]), P(&r[1]), P(&r[2]));
    long want = 0;
    for (const char *s = argv[1]; *s; s++)
        want = want * 10 + (*s - '0');
    if (r[1] != want)
        printf("prctl: probe euid %u, want %ld\n", r[1], want);
    return r[1] == want && pr(PR_GET_NO_NEW_PRIVS) == 1 ? 0 : 1;
}

void no_new_privs()
{
    expect(kv_copy_file("/init", "/suid", 1000, 1000, 04755), 0, "make /suid");
    expect(in_child([] {
               if (sys(__NR_setresuid, 2000, 2000, 2000))
                   return 3;
               if (pr(PR_GET_NO_NEW_PRIVS) != 0 || pr(PR_SET_NO_NEW_PRIVS, 2) != -EINVAL ||
                   pr(PR_SET_NO_NEW_PRIVS, 1, 1) != -EINVAL || pr(PR_GET_NO_NEW_PRIVS, 1) != -EINVAL)
                   return 4;
               if (pr(PR_SET_NO_NEW_PRIVS, 1) || pr(PR_GET_NO_NEW_PRIVS) != 1)
                   return 5;
               // Inherited, and the set-user-id bit is ignored.
               char *argv[] = {(char *)"probe", (char *)"2000", nullptr};
               execve("/suid", argv, environ);
               return 6;
           }),
           0, "no-new-privileges keeps the effective id");
    // Without it the same program does change the id.
    expect(in_child([] {
               if (sys(__NR_setresuid, 2000, 2000, 2000))
                   return 3;
               char *argv[] = {(char *)"probe-plain", (char *)"1000", nullptr};
               execve("/suid", argv, environ);
               return 6;
           }),
           0, "a set-user-id program without no-new-privileges");
}

// A process whose parent exits goes to the nearest subreaper above it,
// also when it existed before the role was taken. Played out below a child
// of init, since init takes every orphan anyway.
int subreaper_family()
{
    int fds[2];
    if (sys(__NR_pipe2, P(fds), 0))
        return 10;
    const long me = getpid();
    const long middle = fork();
    if (middle == 0) {
        const long grandchild = fork();
        if (grandchild == 0) {
            const long first_parent = sys(__NR_getppid);
            char c;
            close(fds[1]);
            read(fds[0], &c, 1);
            const __kernel_timespec pause = {0, 10 * 1000 * 1000};
            for (int i = 0; i < 300 && sys(__NR_getppid) == first_parent; i++)
                nanosleep(&pause, nullptr);
            exit_group(sys(__NR_getppid) == me ? 0 : 1);
        }
        char c;
        close(fds[1]);
        read(fds[0], &c, 1); // until the role is taken
        exit_group(0);
    }
    int flag = -1;
    if (pr(PR_SET_CHILD_SUBREAPER, 1) || pr(PR_GET_CHILD_SUBREAPER, P(&flag)) || flag != 1)
        return 11;
    close(fds[0]);
    close(fds[1]); // both waiting processes go on
    int status = -1;
    if (wait4((int)middle, &status, 0, nullptr) != middle || status)
        return 12;
    status = -1;
    if (wait4(-1, &status, 0, nullptr) <= 0)
        return 13;
    return status ? 14 : 0;
}

void subreaper()
{
    int flag = -1;
    expect(pr(PR_GET_CHILD_SUBREAPER, P(&flag)), 0, "get subreaper");
    expect(flag, 0, "not a subreaper at start");
    expect(in_child(subreaper_family), 0, "an orphan goes to the subreaper");
}

// Printed for the boot test: 3 where the hardware lets a task choose,
// 2 where nothing can disable store bypass, 0 where unaffected.
void speculation()
{
    const long state = pr(PR_GET_SPECULATION_CTRL, PR_SPEC_STORE_BYPASS);
    printf("prctl: store bypass %ld\n", state);
    expect(pr(PR_GET_SPECULATION_CTRL, 1), -ENODEV, "unknown speculation");
    expect(pr(PR_GET_SPECULATION_CTRL, 0, 1), -EINVAL, "get with arg3");
    expect(pr(PR_SET_SPECULATION_CTRL, 0, PR_SPEC_DISABLE, 1), -EINVAL, "set with arg4");
    expect(pr(PR_SET_SPECULATION_CTRL, 0, 0x40), -ERANGE, "unknown control");
    if (state != (long)(PR_SPEC_PRCTL | PR_SPEC_ENABLE))
        return;
    const long spec = PR_SPEC_STORE_BYPASS;
    expect(in_child([] {
               const long s = PR_SPEC_STORE_BYPASS;
               if (pr(PR_SET_SPECULATION_CTRL, s, PR_SPEC_DISABLE_NOEXEC) ||
                   pr(PR_GET_SPECULATION_CTRL, s) != (long)(PR_SPEC_PRCTL | PR_SPEC_DISABLE_NOEXEC))
                   return 1;
               if (pr(PR_SET_SPECULATION_CTRL, s, PR_SPEC_FORCE_DISABLE) ||
                   pr(PR_GET_SPECULATION_CTRL, s) != (long)(PR_SPEC_PRCTL | PR_SPEC_FORCE_DISABLE))
                   return 2;
               if (pr(PR_SET_SPECULATION_CTRL, s, PR_SPEC_ENABLE) != -EPERM ||
                   pr(PR_SET_SPECULATION_CTRL, s, PR_SPEC_DISABLE_NOEXEC) != -EPERM)
                   return 3;
               return 0;
           }),
           0, "force-disable cannot be undone");
    expect(pr(PR_SET_SPECULATION_CTRL, spec, PR_SPEC_DISABLE), 0, "disable store bypass");
    expect(pr(PR_GET_SPECULATION_CTRL, spec), PR_SPEC_PRCTL | PR_SPEC_DISABLE, "disabled");
    expect(in_child([] {
               return pr(PR_GET_SPECULATION_CTRL, PR_SPEC_STORE_BYPASS) ==
                              (long)(PR_SPEC_PRCTL | PR_SPEC_DISABLE)
                          ? 0
                          : 1;
           }),
           0, "a child inherits the choice");
    expect(pr(PR_SET_SPECULATION_CTRL, spec, PR_SPEC_ENABLE), 0, "enable store bypass");
    expect(pr(PR_GET_SPECULATION_CTRL, spec), PR_SPEC_PRCTL | PR_SPEC_ENABLE, "enabled again");
}

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc == 2 && !strcmp(argv[0], "probe"))
        return probe(argv);
    if (argc == 2 && !strcmp(argv[0], "probe-plain")) {
        unsigned r[3];
        sys(__NR_getresuid, P(&r[0]), P(&r[1]), P(&r[2]));
        return r[1] == 1000 ? 0 : 1;
    }
    names();
    plain_options();
    no_new_privs();
    subreaper();
    speculation();
    kv_result(ok, "prctl");
    reboot(REBOOT_CMD_POWER_OFF);
    return ok ? 0 : 1;
}
