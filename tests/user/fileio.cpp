// File I/O from a program's side: pipes with poll and vectored transfers,
// blocking between two processes, descriptor duplication and flags, ioctl
// on pipes and the console, and the stat records.
#include "kv.h"

#include <abi/poll.h>
#include <abi/stat.h>

namespace {

bool ok = true;

void expect(long got, long want, const char *what)
{
    if (got != want) {
        printf("fileio: %s: got %ld, want %ld\n", what, got, want);
        ok = false;
    }
}

long L(const void *p) { return (long)p; }

// One segment of a vectored transfer, as readv and writev take it.
struct iovec {
    void *iov_base;
    size_t iov_len;
};

constexpr long F_DUPFD = 0, F_GETFD = 1, F_SETFD = 2, F_GETFL = 3, F_SETFL = 4, F_DUPFD_CLOEXEC = 1030;
constexpr long F_SETPIPE_SZ = 1031, F_GETPIPE_SZ = 1032;
constexpr long FIONREAD = 0x541B, FIONBIO = 0x5421, FIOCLEX = 0x5451, TCGETS = 0x5401, TIOCGWINSZ = 0x5413;

long poll1(int fd, short events, short *revents, long ms)
{
    pollfd p = {fd, events, 0};
    __kernel_timespec ts = {ms / 1000, (ms % 1000) * 1000000};
    long r = sys(__NR_ppoll, L(&p), 1, ms < 0 ? 0 : L(&ts), 0, 8);
    *revents = p.revents;
    return r;
}

void pipes()
{
    int fds[2] = {-1, -1};
    expect(sys(__NR_pipe2, L(fds), 0x40), -EINVAL, "pipe2 with a stray flag");
    expect(sys(__NR_pipe2, L(fds), O_CLOEXEC), 0, "pipe2");
    int r = fds[0], w = fds[1];
    expect(sys(__NR_fcntl, r, F_GETFD), 1, "pipe2 O_CLOEXEC sets close-on-exec");
    expect(sys(__NR_fcntl, w, F_GETFL), O_WRONLY, "write end flags");
    expect(sys(__NR_lseek, r, 0, 0), -ESPIPE, "seek on a pipe");

    short rev;
    expect(poll1(r, POLLIN, &rev, 0), 0, "empty pipe not readable");
    expect(poll1(w, POLLOUT, &rev, 0), 1, "empty pipe writable");
    expect(rev, POLLOUT, "write end revents");

    char a[] = "vec", b[] = "tored ", c[] = "write";
    iovec out[] = {{a, 3}, {b, 6}, {c, 5}};
    expect(sys(__NR_writev, w, L(out), 3), 14, "writev into a pipe");
    expect(poll1(r, POLLIN, &rev, 1000), 1, "pipe readable after writev");
    expect(rev, POLLIN, "read end revents");
    int avail = -1;
    expect(sys(__NR_ioctl, r, FIONREAD, L(&avail)), 0, "FIONREAD");
    expect(avail, 14, "bytes waiting");

    char x[5] = {}, y[16] = {};
    iovec in[] = {{x, 4}, {y, sizeof(y)}};
    expect(sys(__NR_readv, r, L(in), 2), 14, "readv from a pipe");
    expect(memcmp(x, "vect", 4) | memcmp(y, "ored write", 10), 0, "readv contents");

    expect(sys(__NR_ioctl, r, FIONBIO, L(&avail)), 0, "FIONBIO on");
    expect(read(r, x, 1), -EAGAIN, "non-blocking read of an empty pipe");
    expect(sys(__NR_fcntl, r, F_GETFL) & O_NONBLOCK, O_NONBLOCK, "FIONBIO shows in F_GETFL");
    expect(sys(__NR_fcntl, w, F_SETPIPE_SZ, 5000), 8192, "F_SETPIPE_SZ rounds up");
    expect(sys(__NR_fcntl, w, F_GETPIPE_SZ), 8192, "F_GETPIPE_SZ");
    expect(sys(__NR_ioctl, w, TCGETS, L(y)), -ENOTTY, "terminal request on a pipe");

    // Timed waits on an empty pipe end by their deadline.
    char one = '1';
    read(r, x, sizeof(x));
    expect(poll1(r, POLLIN, &rev, 30), 0, "poll times out");
    __kernel_timespec ts = {0, 20000000};
    unsigned long rset = 1UL << r, wset = 1UL << w;
    expect(sys(__NR_pselect6, r + 1, L(&rset), 0, 0, L(&ts), 0), 0, "pselect6 times out");
    expect(ts.tv_sec | ts.tv_nsec, 0, "no time left");
    expect(write(w, &one, 1), 1, "one byte");
    rset = 1UL << r;
    wset = 1UL << w;
    ts = {1, 0};
    expect(sys(__NR_pselect6, w + 1, L(&rset), L(&wset), 0, L(&ts), 0), 2, "select counts both ends");
    expect(rset == (1UL << r) && wset == (1UL << w), true, "select result sets");
    rset = 1UL << 40;
    expect(sys(__NR_pselect6, 41, L(&rset), 0, 0, 0, 0), -EBADF, "select of a closed descriptor");
    pollfd pf[3] = {{-1, POLLIN, 7}, {40, POLLIN, 0}, {r, 0, 0}};
    expect(sys(__NR_ppoll, L(pf), 3, L(&ts), 0, 8), 1, "poll counts the closed descriptor");
    expect(pf[0].revents | (pf[1].revents << 8), POLLNVAL << 8, "negative descriptor ignored, closed one POLLNVAL");
    unsigned long mask = 0;
    expect(sys(__NR_ppoll, L(pf), 1, L(&ts), L(&mask), 4), -EINVAL, "wrong signal-set size");
    read(r, x, 1);

    expect(close(w), 0, "close the write end");
    expect(poll1(r, POLLIN, &rev, 0), 1, "hang-up is reported");
    expect(rev, POLLHUP, "read end revents after the writer left");
    expect(read(r, x, 1), 0, "end of file");
    close(r);

    expect(sys(__NR_pipe2, L(fds), 0), 0, "second pipe");
    close(fds[0]);
    expect(poll1(fds[1], POLLOUT, &rev, 0), 1, "reader gone");
    expect(rev, POLLOUT | POLLERR, "write end revents without a reader");
    close(fds[1]);
}

// Another process fills and drains: the reader sleeps until data comes,
// a poll without a deadline sleeps until the write end closes, and a writer
// of more than the pipe holds sleeps until the reader makes room.
void blocking()
{
    int fds[2];
    expect(sys(__NR_pipe2, L(fds), 0), 0, "pipe for two processes");
    static char big[3 * 65536];
    long pid = fork();
    if (pid == 0) {
        close(fds[0]);
        __kernel_timespec ts = {0, 20000000};
        nanosleep(&ts, nullptr);
        write(fds[1], "wake", 4);
        nanosleep(&ts, nullptr);
        memset(big, 'b', sizeof(big));
        long n = write(fds[1], big, sizeof(big));
        close(fds[1]);
        exit_group(n == (long)sizeof(big) ? 0 : 1);
    }
    close(fds[1]);
    char buf[8] = {};
    expect(read(fds[0], buf, sizeof(buf)), 4, "blocking read waits for the writer");
    expect(memcmp(buf, "wake", 4), 0, "what the writer sent");
    long total = 0, n;
    while ((n = read(fds[0], big, sizeof(big))) > 0)
        total += n;
    expect(n, 0, "end of file once the writer closed");
    expect(total, sizeof(big), "everything the blocked writer sent");
    int status = -1;
    expect(wait4((int)pid, &status, 0, nullptr), pid, "writer exits");
    expect(status, 0, "writer saw its whole write accepted");

    // A write without readers raises SIGPIPE, whose default ends the writer.
    expect(sys(__NR_pipe2, L(fds), 0), 0, "pipe without a reader");
    close(fds[0]);
    pid = fork();
    if (pid == 0) {
        write(fds[1], "x", 1);
        exit_group(0);
    }
    expect(wait4((int)pid, &status, 0, nullptr), pid, "writer ends");
    expect(WIFSIGNALED(status) ? WTERMSIG(status) : -1, 13, "ended by SIGPIPE");
    close(fds[1]);

    short rev;
    expect(sys(__NR_pipe2, L(fds), 0), 0, "pipe for a hang-up");
    pid = fork();
    if (pid == 0) {
        __kernel_timespec ts = {0, 20000000};
        nanosleep(&ts, nullptr);
        close(fds[1]);
        exit_group(0);
    }
    close(fds[1]);
    expect(poll1(fds[0], POLLIN, &rev, -1), 1, "poll without deadline wakes at hang-up");
    expect(rev, POLLHUP, "hang-up reported");
    wait4((int)pid, &status, 0, nullptr);
    close(fds[0]);
}

void descriptors()
{
    int fds[2];
    sys(__NR_pipe2, L(fds), 0);
    long d = sys(__NR_dup, fds[0]);
    expect(d > fds[1], true, "dup takes the lowest free number");
    expect(sys(__NR_fcntl, fds[0], F_DUPFD, 20), 20, "F_DUPFD from 20");
    expect(sys(__NR_fcntl, fds[0], F_DUPFD_CLOEXEC, 20), 21, "F_DUPFD_CLOEXEC skips a used number");
    expect(sys(__NR_fcntl, 21, F_GETFD), 1, "the duplicate is close-on-exec");
    expect(sys(__NR_fcntl, 20, F_SETFD, 3), 0, "F_SETFD");
    expect(sys(__NR_fcntl, 20, F_GETFD), 1, "F_GETFD after F_SETFD 3");
    expect(sys(__NR_ioctl, 20, 0x5450, 0), 0, "FIONCLEX");
    expect(sys(__NR_fcntl, 20, F_GETFD), 0, "close-on-exec cleared");
    expect(sys(__NR_ioctl, 20, FIOCLEX, 0), 0, "FIOCLEX");
    expect(sys(__NR_fcntl, 20, F_GETFD), 1, "close-on-exec set");
    expect(sys(__NR_fcntl, fds[0], F_SETFL, O_RDWR | O_NONBLOCK), 0, "F_SETFL");
    expect(sys(__NR_fcntl, fds[0], F_GETFL), O_RDONLY | O_NONBLOCK, "F_SETFL keeps the access mode");
    expect(sys(__NR_fcntl, fds[0], 1029), -EINVAL, "unknown command");
    expect(sys(__NR_dup3, fds[0], fds[0], 0), -EINVAL, "dup3 onto itself");
    expect(sys(__NR_dup3, fds[0], 30, 1), -EINVAL, "dup3 with a bad flag");
    expect(sys(__NR_dup3, 99, 30, 0), -EBADF, "dup3 of a closed descriptor");
    expect(sys(__NR_close_range, 5, 4, 0), -EINVAL, "close_range backwards");
    expect(sys(__NR_close_range, fds[1] + 1, ~0U, 0), 0, "close_range to the end");
    expect(sys(__NR_fcntl, 20, F_GETFD), -EBADF, "closed by close_range");
    close(fds[0]);
    close(fds[1]);
}

void attributes()
{
    struct stat st;
    memset(&st, 0xff, sizeof(st));
    expect(sys(__NR_fstat, 0, L(&st)), 0, "fstat of the console");
    expect(st.st_mode & 0170000, 0020000, "console is a character device");
    expect(st.st_rdev, (1 << 0) | (5 << 8), "console device number");
    expect(st.__pad1 | st.__pad2, 0, "padding is zero");

    long fd = openat(AT_FDCWD, "/fileio-data", O_CREAT | O_RDWR, 0640);
    expect(fd >= 0, true, "create a file");
    char buf[6000];
    memset(buf, 'q', sizeof(buf));
    expect(sys(__NR_pwrite64, fd, L(buf), sizeof(buf), 100), sizeof(buf), "pwrite64");
    expect(sys(__NR_lseek, fd, 0, 1), 0, "pwrite64 leaves the position");
    expect(sys(__NR_newfstatat, AT_FDCWD, L("/fileio-data"), L(&st), 0), 0, "newfstatat");
    expect(st.st_size, 6100, "size");
    expect(st.st_mode, 0100640, "mode");
    expect(st.st_nlink, 1, "links");
    expect(st.st_blocks, 16, "blocks of two pages");
    expect(sys(__NR_newfstatat, AT_FDCWD, L("/nonexistent"), L(&st), 0), -ENOENT, "stat of a missing name");
    expect(sys(__NR_newfstatat, fd, L(""), L(&st), 0x1000), 0, "empty path with AT_EMPTY_PATH");
    expect(st.st_size, 6100, "size through the descriptor");
    int avail = 0;
    expect(sys(__NR_ioctl, fd, FIONREAD, L(&avail)), 0, "FIONREAD on a file");
    expect(avail, 6100, "bytes from the position to the end");
    expect(sys(__NR_ioctl, fd, 0x1234, 0), -ENOTTY, "unknown request on a file");

    struct statx sx;
    expect(sys(__NR_statx, AT_FDCWD, L("/"), 0, 0x7ff, L(&sx)), 0, "statx of the root");
    expect((sx.stx_mask & 0x7ff) == 0x7ff, true, "basic fields reported");
    expect((sx.stx_attributes & 0x2000) != 0, true, "the root is a mount root");
    expect(sys(__NR_statx, AT_FDCWD, L("/"), 0x6000, 0x7ff, L(&sx)), -EINVAL, "both sync flags");
    expect(sys(__NR_statx, AT_FDCWD, L("/"), 0, 0x80000000L, L(&sx)), -EINVAL, "reserved mask bit");
    expect(sys(__NR_statx, AT_FDCWD, L("/"), 0x8000, 0x7ff, L(&sx)), -EINVAL, "unknown flag");
    close((int)fd);

    char term[64];
    expect(sys(__NR_ioctl, 0, TCGETS, L(term)), 0, "TCGETS on the console");
    unsigned short ws[4];
    expect(sys(__NR_ioctl, 0, TIOCGWINSZ, L(ws)), 0, "TIOCGWINSZ on the console");
}

} // namespace

int main(int, char **, char **)
{
    pipes();
    blocking();
    descriptors();
    attributes();
    kv_result(ok, "fileio");
    reboot(REBOOT_CMD_POWER_OFF);
    return 0;
}
