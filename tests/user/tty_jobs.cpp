// Sessions and the serial line as a controlling terminal: which opens make
// it one, the foreground-group requests and their refusals, background
// groups that touch settings or read, giving the terminal up and taking it
// from another session. Every scenario runs in its own forked session.
#include "kv.h"

#include <abi/signal.h>

namespace {

constexpr long TCGETA = 0x5405, TCSETA = 0x5406, TCXONC = 0x540A, TIOCGSOFTCAR = 0x5419,
               TCGETS2 = 0x802C542A, TCGETX = 0x5432;
constexpr long TCGETS = 0x5401, TCSETS = 0x5402, TIOCSCTTY = 0x540E, TIOCGPGRP = 0x540F,
               TIOCSPGRP = 0x5410, TIOCNOTTY = 0x5422, TIOCGSID = 0x5429;
constexpr const char *LINE = "/dev/ttyAMA0";

bool ok = true;

bool expect(long got, long want, const char *what)
{
    if (got == want)
        return true;
    printf("tty_jobs: %s: got %ld, want %ld\n", what, got, want);
    ok = false;
    return false;
}

template <typename T> long P(T *p) { return (long)p; }

long open_path(const char *path, int flags) { return openat(AT_FDCWD, path, flags, 0); }

long ioctl_int(long fd, long cmd, int *v) { return sys(__NR_ioctl, fd, cmd, P(v)); }

long get_sid(long fd)
{
    int v = -1;
    const long r = ioctl_int(fd, TIOCGSID, &v);
    return r < 0 ? r : v;
}

long set_pgrp(long fd, int pgrp) { return ioctl_int(fd, TIOCSPGRP, &pgrp); }

volatile int got_signal;
void on_signal(int sig) { got_signal = sig; }

void set_handler(int sig, unsigned long handler)
{
    kv_sigaction(sig, handler, 0);
}

// Runs fn in a forked child and folds its verdict into ours.
template <typename Fn> void in_child(const char *what, Fn fn)
{
    const long pid = fork();
    if (pid == 0) {
        ok = true; // judged on its own, whatever failed before
        exit_group(fn() && ok ? 0 : 1);
    }
    int status = 0;
    wait4((int)pid, &status, 0, nullptr);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        printf("tty_jobs: %s failed (status 0x%x)\n", what, status);
        ok = false;
    }
}

// A new session that opens the line for reading and writing.
long lead_session_with_line()
{
    expect(sys(__NR_setsid), getpid(), "setsid");
    const long fd = open_path(LINE, O_RDWR);
    expect(get_sid(fd), getpid(), "the line is the new session's");
    return fd;
}

bool opens_that_do_not_take_the_line()
{
    const long me = sys(__NR_setsid);
    expect(me, getpid(), "setsid");
    expect(open_path("/dev/tty", O_RDWR), -ENXIO, "/dev/tty without a controlling terminal");
    struct {
        int flags;
        const char *what;
    } const cases[] = {
        {O_WRONLY, "write-only open"},
        {O_RDWR | O_NOCTTY, "O_NOCTTY open"},
    };
    for (const auto &c : cases) {
        const long fd = open_path(LINE, c.flags);
        expect(fd >= 0, true, c.what);
        expect(get_sid(fd), -ENOTTY, c.what);
        close(fd);
    }
    const long fd = open_path(LINE, O_RDWR);
    expect(get_sid(fd), me, "a read-write open by a leader takes the line");
    int pgrp = -1;
    expect(ioctl_int(fd, TIOCGPGRP, &pgrp), 0, "TIOCGPGRP");
    expect(pgrp, me, "the leader's group is in the foreground");
    const long tty = open_path("/dev/tty", O_RDWR);
    expect(tty >= 0 && get_sid(tty) == me, true, "/dev/tty is the controlling terminal");
    return true;
}

bool foreground_group_requests()
{
    const long fd = lead_session_with_line();
    struct {
        int pgrp;
        long want;
        const char *what;
    } const cases[] = {
        {-1, -EINVAL, "negative group"},
        {0x7ffe, -ESRCH, "no such group"},
        {1, -EPERM, "a group of another session"},
        {(int)getpid(), 0, "the caller's own group"},
    };
    for (const auto &c : cases)
        expect(set_pgrp(fd, c.pgrp), c.want, c.what);
    expect(sys(__NR_ioctl, fd, TIOCSCTTY, 0), 0, "TIOCSCTTY on its own terminal");
    return true;
}

// A background group of the session touching settings or reading.
bool background_group()
{
    const long fd = lead_session_with_line();
    unsigned char settings[64];
    expect(sys(__NR_ioctl, fd, TCGETS, P(settings)), 0, "TCGETS");
    const long child = fork();
    if (child == 0) {
        sys(__NR_setpgid, 0, 0);
        set_handler(SIGTTOU, (unsigned long)&on_signal);
        expect(sys(__NR_ioctl, fd, TCSETS, P(settings)), -EINTR, "background TCSETS");
        expect(got_signal, SIGTTOU, "SIGTTOU for a background TCSETS");
        set_handler(SIGTTOU, SIG_IGN);
        expect(sys(__NR_ioctl, fd, TCSETS, P(settings)), 0, "TCSETS ignoring SIGTTOU");
        set_handler(SIGTTIN, SIG_IGN);
        char c;
        expect(read(fd, &c, 1), -EIO, "background read ignoring SIGTTIN");
        exit_group(ok ? 0 : 1);
    }
    int status = 0;
    wait4((int)child, &status, 0, nullptr);
    expect(WIFEXITED(status) && WEXITSTATUS(status) == 0, true, "background child");
    return true;
}

// Once its parent is gone the group has nobody in the session to continue
// it: a settings change fails instead of stopping it.
bool orphaned_background_group()
{
    const long fd = lead_session_with_line();
    unsigned char settings[64];
    sys(__NR_ioctl, fd, TCGETS, P(settings));
    int verdict[2];
    sys(__NR_pipe2, P(verdict), 0);
    const long middle = fork();
    if (middle == 0) {
        sys(__NR_setpgid, 0, 0);
        if (fork() != 0)
            exit_group(0);
        while (sys(__NR_getppid) == middle)
            sys(__NR_sched_yield);
        set_handler(SIGTTOU, (unsigned long)&on_signal);
        expect(sys(__NR_ioctl, fd, TCSETS, P(settings)), -EIO, "orphaned group TCSETS");
        expect(got_signal, 0, "no SIGTTOU for an orphaned group");
        write(verdict[1], ok ? "y" : "n", 1);
        exit_group(0);
    }
    close(verdict[1]);
    wait4((int)middle, nullptr, 0, nullptr);
    char c = 0;
    expect(read(verdict[0], &c, 1), 1, "verdict of the orphaned group");
    return c == 'y';
}

bool giving_the_line_up()
{
    const long fd = lead_session_with_line();
    // A member that gives the line up loses it alone.
    const long member = fork();
    if (member == 0) {
        expect(sys(__NR_ioctl, fd, TIOCNOTTY, 0), 0, "TIOCNOTTY by a member");
        expect(get_sid(fd), -ENOTTY, "the member has no terminal");
        expect(open_path("/dev/tty", O_RDWR), -ENXIO, "/dev/tty after the member's TIOCNOTTY");
        exit_group(ok ? 0 : 1);
    }
    int status = 0;
    wait4((int)member, &status, 0, nullptr);
    expect(WIFEXITED(status) && WEXITSTATUS(status) == 0, true, "member TIOCNOTTY");
    expect(get_sid(fd), getpid(), "the leader keeps the line");
    set_handler(SIGHUP, SIG_IGN);
    expect(sys(__NR_ioctl, fd, TIOCNOTTY, 0), 0, "TIOCNOTTY by the leader");
    expect(get_sid(fd), -ENOTTY, "no session after TIOCNOTTY");
    expect(open_path("/dev/tty", O_RDWR), -ENXIO, "/dev/tty after TIOCNOTTY");
    expect(sys(__NR_ioctl, fd, TIOCNOTTY, 0), -ENOTTY, "TIOCNOTTY twice");
    return true;
}

// The leader's exit hangs the serial line up: the foreground group gets
// SIGHUP and nobody in the session has the line any more.
bool leader_exit_hangs_up()
{
    int verdict[2];
    sys(__NR_pipe2, P(verdict), 0);
    const long leader = fork();
    if (leader == 0) {
        const long fd = lead_session_with_line();
        int go[2], ready[2];
        sys(__NR_pipe2, P(go), 0);
        sys(__NR_pipe2, P(ready), 0);
        const long member = fork();
        if (member == 0) {
            set_handler(SIGHUP, (unsigned long)&on_signal);
            sys(__NR_setpgid, 0, 0);
            write(ready[1], "r", 1);
            char c;
            read(go[0], &c, 1);
            const __kernel_timespec tick = {0, 10 * 1000 * 1000};
            for (int i = 0; i < 1000 && got_signal != SIGHUP; i++)
                nanosleep(&tick, nullptr);
            const bool good = got_signal == SIGHUP && get_sid(fd) == -ENOTTY;
            write(verdict[1], good ? "y" : "n", 1);
            exit_group(0);
        }
        char c;
        read(ready[0], &c, 1);
        expect(set_pgrp(fd, (int)member), 0, "member's group to the foreground");
        write(go[1], "g", 1);
        exit_group(0);
    }
    // With our end closed a member that died early reads as end of file.
    close(verdict[1]);
    wait4((int)leader, nullptr, 0, nullptr);
    char c = 0;
    read(verdict[0], &c, 1);
    return expect(c, 'y', "the foreground group saw the hangup");
}

// Session A holds the line; session B asks for it with and without force.
bool taking_the_line_from_another_session()
{
    int ready[2], done[2];
    sys(__NR_pipe2, P(ready), 0);
    sys(__NR_pipe2, P(done), 0);
    const long holder = fork();
    if (holder == 0) {
        const long fd = lead_session_with_line();
        write(ready[1], "r", 1);
        char c;
        read(done[0], &c, 1);
        exit_group(get_sid(fd) == -ENOTTY ? 0 : 1);
    }
    char c;
    read(ready[0], &c, 1);
    expect(sys(__NR_ioctl, 0, TIOCSCTTY, 0), -EPERM, "TIOCSCTTY by a non-leader");
    expect(sys(__NR_setsid), getpid(), "setsid");
    const long fd = open_path(LINE, O_RDWR);
    expect(get_sid(fd), -ENOTTY, "the line stays with the first session");
    expect(sys(__NR_ioctl, fd, TIOCSCTTY, 0), -EPERM, "TIOCSCTTY without force");
    expect(sys(__NR_ioctl, fd, TIOCSCTTY, 1), 0, "TIOCSCTTY with force");
    expect(get_sid(fd), getpid(), "the line moved");
    write(done[1], "d", 1);
    int status = 0;
    wait4((int)holder, &status, 0, nullptr);
    expect(WIFEXITED(status) && WEXITSTATUS(status) == 0, true, "the first session lost the line");
    return true;
}

// The three settings layouts describe the same record, and the requests
// with fixed answers give them.
bool settings_layouts()
{
    const long fd = open_path(LINE, O_RDWR | O_NOCTTY);
    unsigned char t36[36], t44[44], t18[18];
    expect(sys(__NR_ioctl, fd, TCGETS, P(t36)), 0, "TCGETS");
    expect(sys(__NR_ioctl, fd, TCGETS2, P(t44)), 0, "TCGETS2");
    expect(sys(__NR_ioctl, fd, TCGETA, P(t18)), 0, "TCGETA");
    expect(memcmp(t36, t44, sizeof(t36)), 0, "TCGETS2 starts like TCGETS");
    for (int i = 0; i < 4; i++) {
        unsigned flag32, flag16 = 0;
        memcpy(&flag32, t36 + 4 * i, 4);
        memcpy(&flag16, t18 + 2 * i, 2);
        expect(flag16, flag32 & 0xffff, "TCGETA flags are the low halves");
    }
    expect(memcmp(t18 + 9, t36 + 17, 8), 0, "TCGETA control characters");
    expect(sys(__NR_ioctl, fd, TCSETA, P(t18)), 0, "TCSETA with what TCGETA gave");
    unsigned char again[36];
    sys(__NR_ioctl, fd, TCGETS, P(again));
    expect(memcmp(t36, again, sizeof(again)), 0, "TCSETA changes nothing it was not given");
    unsigned cflag;
    memcpy(&cflag, t36 + 8, 4);
    int soft = -1;
    expect(ioctl_int(fd, TIOCGSOFTCAR, &soft), 0, "TIOCGSOFTCAR");
    expect(soft, (cflag & 0x800) ? 1 : 0, "TIOCGSOFTCAR follows CLOCAL");
    expect(sys(__NR_ioctl, fd, TCGETX, P(t44)), -ENOTTY, "extended settings");
    expect(sys(__NR_ioctl, fd, TCXONC, 7), -EINVAL, "TCXONC with a bad argument");
    expect(sys(__NR_ioctl, fd, TCXONC, 0) | sys(__NR_ioctl, fd, TCXONC, 1), 0, "TCXONC stop, start");
    return true;
}

} // namespace

int main(int, char **, char **)
{
    in_child("opens", opens_that_do_not_take_the_line);
    in_child("settings layouts", settings_layouts);
    in_child("foreground group", foreground_group_requests);
    in_child("background group", background_group);
    in_child("orphaned group", orphaned_background_group);
    in_child("TIOCNOTTY", giving_the_line_up);
    in_child("TIOCSCTTY", taking_the_line_from_another_session);
    in_child("leader exit", leader_exit_hangs_up);
    kv_result(ok, "tty_jobs");
    reboot(REBOOT_CMD_POWER_OFF);
    return 0;
}
