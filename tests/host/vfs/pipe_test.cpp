// The pipe ring: slot filling and merging, packets, wrap-around and
// resizing, end of file, broken pipes, non-blocking transfers, readiness
// and the readable-byte count.

#include <kovra/errno.h>
#include <kovra/fs.h>

#include "fileio_env.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

// After the standard headers: these bring in the kernel's `current` macro.
#include <kovra/pipe_fs_i.h>
#include <kovra/poll.h>

namespace {

const file_operations test_pipe_fops = {
    .read_iter = pipe_read,
    .write_iter = pipe_write,
    .poll = pipe_poll,
    .unlocked_ioctl = pipe_ioctl,
    .release = pipe_release,
};

std::string pattern(size_t n, char seed = 'a')
{
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>(seed + i % 23);
    return s;
}

class Pipe : public ::testing::Test {
protected:
    inode ino{};
    file rd{}, wr{};
    pipe_info *pipe = nullptr;

    void SetUp() override
    {
        fileio_reset();
        fileio_boot_pages();
        pipe = alloc_pipe_info();
        ASSERT_NE(pipe, nullptr);
        pipe->open_files = 2;
        pipe->readers = pipe->writers = 1;
        ino.i_mode = S_IFIFO | 0600;
        for (file *f : {&rd, &wr}) {
            f->f_inode = &ino;
            f->f_op = &test_pipe_fops;
            f->private_data = pipe;
        }
        rd.f_mode = FILE_MODE_READ | FILE_MODE_CAN_READ;
        wr.f_mode = FILE_MODE_WRITE | FILE_MODE_CAN_WRITE;
        rd.f_flags = O_RDONLY;
        wr.f_flags = O_WRONLY;
    }
    bool rd_open = true, wr_open = true;
    void close_rd()
    {
        rd_open = false;
        pipe_release(&ino, &rd);
    }
    void close_wr()
    {
        wr_open = false;
        pipe_release(&ino, &wr);
    }
    void TearDown() override
    {
        if (rd_open)
            close_rd();
        if (wr_open)
            close_wr();
    }

    ssize_t write(const std::string &data)
    {
        kvec v = {const_cast<char *>(data.data()), data.size()};
        iov_iter it;
        iov_iter_kvec(&it, IOV_DIR_SOURCE, &v, 1, data.size());
        kiocb k{};
        k.ki_filp = &wr;
        return pipe_write(&k, &it);
    }
    ssize_t read(std::string *out, size_t n)
    {
        out->assign(n, 0);
        kvec v = {out->data(), n};
        iov_iter it;
        iov_iter_kvec(&it, IOV_DIR_DEST, &v, 1, n);
        kiocb k{};
        k.ki_filp = &rd;
        ssize_t r = pipe_read(&k, &it);
        out->resize(r > 0 ? static_cast<size_t>(r) : 0);
        return r;
    }
    u32 occupancy() const { return pipe->head - pipe->tail; }
    const pipe_ring_slot &slot(u32 index) const { return pipe->slots[index & (pipe->ring_size - 1)]; }
};

TEST_F(Pipe, LargeWriteStaysPageAlignedAndSmallWriteMergesIntoLastPage)
{
    EXPECT_EQ(write(pattern(4097)), 4097);
    EXPECT_EQ(occupancy(), 2u);
    EXPECT_EQ(slot(pipe->tail).length, 4096u);
    EXPECT_EQ(slot(pipe->tail + 1).length, 1u);
    EXPECT_EQ(write(pattern(10, 'x')), 10);
    EXPECT_EQ(occupancy(), 2u);
    EXPECT_EQ(slot(pipe->tail + 1).length, 11u);
    std::string got;
    EXPECT_EQ(read(&got, 8192), 4107);
    EXPECT_EQ(got, pattern(4097) + pattern(10, 'x'));
    EXPECT_EQ(occupancy(), 0u);
}

TEST_F(Pipe, PacketModeKeepsWritesApartAndDiscardsUnreadRest)
{
    wr.f_flags |= O_DIRECT_IO;
    ASSERT_EQ(write(pattern(100)), 100);
    ASSERT_EQ(write(pattern(50, 'k')), 50);
    ASSERT_EQ(write(pattern(30, 'q')), 30);
    EXPECT_EQ(occupancy(), 3u);
    std::string got;
    EXPECT_EQ(read(&got, 4096), 100);
    EXPECT_EQ(read(&got, 10), 10);
    EXPECT_EQ(got, pattern(10, 'k'));
    EXPECT_EQ(read(&got, 4096), 30);
    EXPECT_EQ(got, pattern(30, 'q'));
}

// A two-slot ring driven around its indexes many times, then grown while
// its contents wrap the end of the array.
TEST_F(Pipe, RingWrapsAndResizeKeepsOrder)
{
    ASSERT_EQ(pipe_resize_ring(pipe, 2), 0);
    std::string got;
    // An odd number of rounds leaves the indexes so that the next two
    // slots wrap the end of the array.
    for (int i = 0; i < 41; i++) {
        ASSERT_EQ(write(pattern(4096, static_cast<char>('a' + i % 20))), 4096);
        ASSERT_EQ(read(&got, 4096), 4096);
        ASSERT_EQ(got, pattern(4096, static_cast<char>('a' + i % 20)));
    }
    ASSERT_EQ(write(pattern(4096, 'A')), 4096);
    ASSERT_EQ(read(&got, 100), 100);
    ASSERT_EQ(write(pattern(3000, 'B')), 3000);
    ASSERT_EQ(write(pattern(8, 'C')), 8); // merges into the last page
    ASSERT_EQ(occupancy(), 2u);
    ASSERT_EQ(pipe->head & 1, pipe->tail & 1);
    ASSERT_EQ(pipe_resize_ring(pipe, 1), -EBUSY);
    ASSERT_EQ(pipe_resize_ring(pipe, 4), 0);
    EXPECT_EQ(pipe->tail, 0u);
    EXPECT_EQ(pipe->head, 2u);
    EXPECT_EQ(read(&got, 16384), 4096 - 100 + 3000 + 8);
    EXPECT_EQ(got, pattern(4096, 'A').substr(100) + pattern(3000, 'B') + pattern(8, 'C'));
}

TEST_F(Pipe, ReadAfterLastWriterClosedIsEndOfFileAndWakesReaders)
{
    ASSERT_EQ(write("tail"), 4);
    g_io.wakeups = 0;
    close_wr();
    EXPECT_GT(g_io.wakeups, 0);
    std::string got;
    EXPECT_EQ(read(&got, 100), 4);
    EXPECT_EQ(read(&got, 100), 0);
}

TEST_F(Pipe, WriteWithoutReadersIsBrokenPipe)
{
    close_rd();
    EXPECT_EQ(write("x"), -EPIPE);
    EXPECT_EQ(g_io.signals_sent, std::vector<int>{13}); // SIGPIPE
    EXPECT_EQ(write(""), 0);
    EXPECT_EQ(g_io.signals_sent.size(), 1u);
}

TEST_F(Pipe, EmptyPipeReadWouldBlockOrIsInterrupted)
{
    std::string got;
    rd.f_flags |= O_NONBLOCK;
    EXPECT_EQ(read(&got, 10), -EAGAIN);
    rd.f_flags &= ~O_NONBLOCK;
    g_io.signal_pending = true;
    EXPECT_EQ(read(&got, 10), -ERESTARTSYS);
    EXPECT_EQ(read(&got, 0), 0);
}

TEST_F(Pipe, NonBlockingWriteIsPartialWhenRoomRunsOut)
{
    wr.f_flags |= O_NONBLOCK;
    for (int i = 0; i < 14; i++)
        ASSERT_EQ(write(pattern(4096)), 4096);
    EXPECT_EQ(write(pattern(20000)), 8192);
    EXPECT_EQ(write("y"), -EAGAIN);
}

// A write of at most a page either goes in whole or not at all when the
// ring is full, even if the last page has some room.
TEST_F(Pipe, SmallWriteIntoFullRingIsAllOrNothing)
{
    wr.f_flags |= O_NONBLOCK;
    for (int i = 0; i < 15; i++)
        ASSERT_EQ(write(pattern(4096)), 4096);
    ASSERT_EQ(write(pattern(1000)), 1000);
    ASSERT_EQ(occupancy(), 16u);
    EXPECT_EQ(write(pattern(3500)), -EAGAIN);
    EXPECT_EQ(write(pattern(4096)), -EAGAIN);
    EXPECT_EQ(occupancy(), 16u);
    EXPECT_EQ(slot(pipe->head - 1).length, 1000u);
    EXPECT_EQ(write(pattern(3096)), 3096); // fits the last page exactly
}

TEST_F(Pipe, FaultingUserBuffers)
{
    std::vector<char> buf(3 * 4096, 'z');
    g_io.fault_lo = buf.data() + 4096;
    g_io.fault_hi = buf.data() + buf.size();
    iovec v = {buf.data(), buf.size()};
    iov_iter it;
    iov_iter_init(&it, IOV_DIR_SOURCE, &v, 1, buf.size());
    kiocb k{};
    k.ki_filp = &wr;
    // The first page went in; the slot claimed for the second stays, empty.
    EXPECT_EQ(pipe_write(&k, &it), 4096);
    iovec bad = {buf.data() + 4096, 10};
    iov_iter_init(&it, IOV_DIR_DEST, &bad, 1, 10);
    k.ki_filp = &rd;
    EXPECT_EQ(pipe_read(&k, &it), -EFAULT);
    EXPECT_EQ(occupancy(), 2u);
    g_io.fault_lo = g_io.fault_hi = nullptr;
    std::string got;
    EXPECT_EQ(read(&got, 8192), 4096);
}

TEST_F(Pipe, ReadableByteCount)
{
    int n = -1;
    EXPECT_EQ(pipe_ioctl(&rd, 0x541B, reinterpret_cast<unsigned long>(&n)), 0);
    EXPECT_EQ(n, 0);
    ASSERT_EQ(write(pattern(5000)), 5000);
    EXPECT_EQ(pipe_ioctl(&rd, 0x541B, reinterpret_cast<unsigned long>(&n)), 0);
    EXPECT_EQ(n, 5000);
    EXPECT_EQ(pipe_ioctl(&rd, 0x5421, 0), -ENOIOCTLCMD);
}

TEST_F(Pipe, Readiness)
{
    struct {
        const char *state;
        std::function<void()> setup;
        unsigned read_mask, write_mask;
    } cases[] = {
        {"empty", [] {}, 0, POLLOUT | POLLWRNORM},
        {"data", [&] { write("d"); }, POLLIN | POLLRDNORM, POLLOUT | POLLWRNORM},
        {"full", [&] { for (int i = 0; i < 16; i++) write(pattern(4096)); }, POLLIN | POLLRDNORM, 0},
        {"no writer", [&] { pipe->writers = 0; }, POLLHUP, POLLOUT | POLLWRNORM},
        {"no reader", [&] { pipe->readers = 0; }, 0, POLLOUT | POLLWRNORM | POLLERR},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.state);
        TearDown();
        rd_open = wr_open = true;
        SetUp();
        c.setup();
        EXPECT_EQ(pipe_poll(&rd, nullptr), c.read_mask);
        EXPECT_EQ(pipe_poll(&wr, nullptr), c.write_mask);
        pipe->readers = pipe->writers = 1;
    }
}

TEST_F(Pipe, SizeControl)
{
    struct {
        unsigned long arg;
        long result;
    } cases[] = {
        {0, 4096}, {5000, 8192}, {65536, 65536}, {(1UL << 31) + 1, -EINVAL}, {1UL << 20, 1L << 20},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.arg);
        EXPECT_EQ(pipe_fcntl(&wr, F_SETPIPE_SZ, c.arg), c.result);
    }
    EXPECT_EQ(pipe_fcntl(&rd, F_GETPIPE_SZ, 0), 1L << 20);
    ASSERT_EQ(write(pattern(3 * 4096)), 3 * 4096);
    EXPECT_EQ(pipe_fcntl(&wr, F_SETPIPE_SZ, 8192), -EBUSY);
    EXPECT_EQ(pipe_fcntl(&wr, 1030, 0), -EINVAL);
    file other{};
    EXPECT_EQ(pipe_fcntl(&other, F_GETPIPE_SZ, 0), -EBADF);
}

} // namespace
