// Vectored transfers (segment checks, per-call flags, the fallback for
// files with only single-buffer methods, positions) and fcntl's flag and
// descriptor commands.

#include <kovra/errno.h>
#include <kovra/fs.h>

#include "fileio_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <asm/ptrace.h>

// The handlers under test (the table's header clashes with the host's).
long __arm64_sys_readv(const pt_regs *regs);
long __arm64_sys_preadv(const pt_regs *regs);
long __arm64_sys_preadv2(const pt_regs *regs);
long __arm64_sys_pread64(const pt_regs *regs);
long __arm64_sys_fcntl(const pt_regs *regs);

namespace {

// A file with only the single-buffer methods; each call moves at most
// `chunk` bytes, then fails once `fail_after` calls were made.
struct plain_dev {
    std::string data;
    size_t chunk = ~0UL;
    int calls = 0, fail_after = 1000;
};
plain_dev g_dev;

ssize_t dev_write(file *, const char __user *buf, size_t n, loff_t *pos)
{
    if (g_dev.calls++ >= g_dev.fail_after)
        return -EIO;
    n = std::min(n, g_dev.chunk);
    g_dev.data.append(buf, n);
    if (pos)
        *pos += static_cast<loff_t>(n);
    return static_cast<ssize_t>(n);
}

ssize_t dev_read(file *, char __user *buf, size_t n, loff_t *pos)
{
    n = std::min({n, g_dev.chunk, g_dev.data.size() - static_cast<size_t>(*pos)});
    memcpy(buf, g_dev.data.data() + *pos, n);
    *pos += static_cast<loff_t>(n);
    return static_cast<ssize_t>(n);
}

const file_operations plain_fops = {.read = dev_read, .write = dev_write};

constexpr u32 RW_MODE = FILE_MODE_READ | FILE_MODE_WRITE | FILE_MODE_CAN_READ | FILE_MODE_CAN_WRITE |
                        FILE_MODE_LSEEK | FILE_MODE_PREAD | FILE_MODE_PWRITE;

class Vectored : public ::testing::Test {
protected:
    inode ino{};
    file f{};
    void SetUp() override
    {
        fileio_reset();
        g_dev = plain_dev{};
        ino.i_mode = S_IFCHR | 0600;
        f.f_inode = &ino;
        f.f_op = &plain_fops;
        f.f_mode = RW_MODE;
        g_io.fds[3] = &f;
    }
    long call(long (*fn)(const pt_regs *), std::initializer_list<u64> args)
    {
        pt_regs r{};
        int i = 0;
        for (u64 a : args)
            r.regs[i++] = a;
        return fn(&r);
    }
};

TEST_F(Vectored, FallbackStopsAtShortSegmentAndReportsProgressOverError)
{
    char a[] = "aaaa", b[] = "bbbbbb", c[] = "cc";
    iovec v[] = {{a, 4}, {b, 6}, {c, 2}};
    struct {
        const char *what;
        size_t chunk;
        int fail_after;
        ssize_t result;
        const char *stored;
    } cases[] = {
        {"whole", ~0UL, 1000, 12, "aaaabbbbbbcc"},
        {"short second segment", 5, 1000, 9, "aaaabbbbb"},
        {"error after progress", ~0UL, 1, 4, "aaaa"},
        {"error at once", ~0UL, 0, -EIO, ""},
    };
    for (auto &t : cases) {
        SCOPED_TRACE(t.what);
        g_dev = plain_dev{};
        g_dev.chunk = t.chunk;
        g_dev.fail_after = t.fail_after;
        loff_t pos = 0;
        EXPECT_EQ(vfs_writev(&f, v, 3, &pos, 0), t.result);
        EXPECT_EQ(g_dev.data, t.stored);
    }
}

TEST_F(Vectored, SegmentAndFlagChecks)
{
    char buf[16];
    std::vector<iovec> many(1025, iovec{buf, 1});
    iovec huge[] = {{buf, 1}, {buf, ~0UL >> 1}, {buf, ~0UL}};
    std::vector<char> faulting(64);
    g_io.fault_lo = faulting.data();
    g_io.fault_hi = faulting.data() + faulting.size();
    struct {
        const char *what;
        const iovec *vec;
        unsigned long n;
        int flags;
        ssize_t result;
    } cases[] = {
        {"no segments", many.data(), 0, 0, 0},
        {"nine segments", many.data(), 9, 0, 9},
        {"too many segments", many.data(), 1025, 0, -EINVAL},
        {"negative length", huge + 1, 2, 0, -EINVAL},
        {"array in faulting memory", reinterpret_cast<const iovec *>(faulting.data()), 1, 0, -EFAULT},
        {"unknown flag", many.data(), 1, 0x20, -EOPNOTSUPP},
        {"no-wait without support", many.data(), 1, 0x08, -EOPNOTSUPP},
        {"polled flag on single-buffer file", many.data(), 1, 0x01, 1},
        {"data-sync on single-buffer file", many.data(), 1, 0x02, -EOPNOTSUPP},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        loff_t pos = 0;
        EXPECT_EQ(vfs_writev(&f, c.vec, c.n, &pos, c.flags), c.result);
    }
}

TEST_F(Vectored, PositionedCallsAndTheCurrentPosition)
{
    g_dev.data = "0123456789";
    char buf[4] = {};
    iovec v = {buf, 3};
    auto iov = reinterpret_cast<u64>(&v);
    f.f_pos = 5;
    // Position -1 reads at and advances the file position.
    EXPECT_EQ(call(__arm64_sys_preadv2, {3, iov, 1, ~0ULL, 0, 0}), 3);
    EXPECT_STREQ(buf, "567");
    EXPECT_EQ(f.f_pos, 8);
    EXPECT_EQ(call(__arm64_sys_preadv2, {3, iov, 1, 0, 0, 0}), 3);
    EXPECT_STREQ(buf, "012");
    EXPECT_EQ(f.f_pos, 8);
    // The 64-bit call takes the low half whole and ignores the high one.
    EXPECT_EQ(call(__arm64_sys_preadv, {3, iov, 1, 2, 0x7777}), 3);
    EXPECT_STREQ(buf, "234");
    EXPECT_EQ(call(__arm64_sys_preadv, {3, iov, 1, static_cast<u64>(-2), 0}), -EINVAL);
    EXPECT_EQ(call(__arm64_sys_readv, {9, iov, 1}), -EBADF);
    f.f_mode &= ~FILE_MODE_PREAD;
    EXPECT_EQ(call(__arm64_sys_preadv, {3, iov, 1, 0, 0}), -ESPIPE);
    EXPECT_EQ(call(__arm64_sys_pread64, {3, reinterpret_cast<u64>(buf), 3, 0}), -ESPIPE);
}

TEST_F(Vectored, SeekEdges)
{
    super_block sb{};
    sb.s_maxbytes = 1000;
    address_space mapping{};
    mapping.host = &ino;
    ino.i_sb = &sb;
    ino.i_size = 100;
    f.f_mapping = &mapping;
    struct {
        loff_t offset;
        int whence;
        loff_t result;
    } cases[] = {
        {-5, SEEK_HOLE, -ENXIO}, {100, SEEK_DATA, -ENXIO}, {99, SEEK_DATA, 99}, {5, SEEK_HOLE, 100},
        {1000, SEEK_SET, 1000},  {1001, SEEK_SET, -EINVAL}, {-1, SEEK_SET, -EINVAL}, {-100, SEEK_END, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.whence * 10000 + c.offset);
        EXPECT_EQ(generic_file_llseek(&f, c.offset, c.whence), c.result);
    }
    ino.i_size = 100;
    EXPECT_EQ(default_llseek(&f, -5, SEEK_HOLE), 100);
    f.f_pos = 7;
    f.f_version = 3;
    EXPECT_EQ(generic_file_llseek(&f, 0, SEEK_CUR), 7);
    EXPECT_EQ(generic_file_llseek(&f, 7, SEEK_SET), 7);
    EXPECT_EQ(f.f_version, 3u);
    EXPECT_EQ(no_seek_end_llseek(&f, 0, SEEK_END), -EINVAL);
    EXPECT_EQ(fixed_size_llseek(&f, 0, SEEK_DATA, 10), -EINVAL);
}

class Fcntl : public Vectored {
protected:
    long fcntl(unsigned fd, unsigned cmd, u64 arg) { return call(__arm64_sys_fcntl, {fd, cmd, arg}); }
};

TEST_F(Fcntl, StatusFlags)
{
    f.f_flags = O_RDONLY;
    EXPECT_EQ(fcntl(3, 4, O_RDWR | O_NONBLOCK | O_CREAT), 0);
    EXPECT_EQ(fcntl(3, 3, 0), O_RDONLY | O_NONBLOCK);
    EXPECT_EQ(f.f_u.f_iocb_flags, 0u);
    EXPECT_EQ(fcntl(3, 4, O_APPEND), 0);
    EXPECT_EQ(f.f_u.f_iocb_flags, static_cast<u32>(KIOCB_APPEND));

    ino.i_flags = IFLAG_APPEND;
    EXPECT_EQ(fcntl(3, 4, 0), -EPERM);
    EXPECT_EQ(fcntl(3, 4, O_APPEND | O_NONBLOCK), 0);

    ino.i_flags = 0;
    ino.i_uid = 1000;
    EXPECT_EQ(fcntl(3, 4, O_NOATIME), -EPERM);
    ino.i_uid = 0;
    EXPECT_EQ(fcntl(3, 4, O_NOATIME), 0);
    EXPECT_EQ(fcntl(3, 4, O_DIRECT), -EINVAL);
    ino.i_mode = S_IFIFO | 0600;
    EXPECT_EQ(fcntl(3, 4, O_DIRECT), 0);
}

TEST_F(Fcntl, DescriptorCommands)
{
    EXPECT_EQ(fcntl(3, 2, 3), 0);
    EXPECT_EQ(fcntl(3, 1, 0), 1);
    EXPECT_EQ(fcntl(3, 2, 2), 0);
    EXPECT_EQ(fcntl(3, 1, 0), 0);
    EXPECT_EQ(fcntl(3, 1030, 10), 10);
    EXPECT_EQ(g_io.fds[10], &f);
    EXPECT_TRUE(g_io.cloexec[10]);
    EXPECT_EQ(fcntl(3, 0, 0), 0);
    EXPECT_EQ(fcntl(3, 0, 1024), -EINVAL);
    EXPECT_EQ(fcntl(3, 1029, 0), -EINVAL);
    EXPECT_EQ(fcntl(42, 1, 0), -EBADF);
}

TEST_F(Fcntl, PathOnlyDescriptorAllowsOnlyDescriptorCommands)
{
    f.f_mode = FILE_MODE_PATH;
    f.f_flags = O_PATH;
    EXPECT_EQ(fcntl(3, 3, 0), O_PATH);
    EXPECT_EQ(fcntl(3, 4, O_NONBLOCK), -EBADF);
}

TEST_F(Fcntl, WriteLifeHint)
{
    u64 hint = 5, out = 0;
    EXPECT_EQ(fcntl(3, 1036, reinterpret_cast<u64>(&hint)), 0);
    EXPECT_EQ(fcntl(3, 1035, reinterpret_cast<u64>(&out)), 0);
    EXPECT_EQ(out, 5u);
    hint = 6;
    EXPECT_EQ(fcntl(3, 1036, reinterpret_cast<u64>(&hint)), -EINVAL);
}

} // namespace
