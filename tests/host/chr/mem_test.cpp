#include <kovra/cdev.h>
#include <kovra/errno.h>
#include <kovra/fs.h>
#include <kovra/uio.h>

#include "chr_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

extern "C" int chr_dev_init();

namespace {

class MemTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        chr_env_init();
        ASSERT_EQ(chr_dev_init(), 0);
    }
    static void TearDownTestSuite() { unregister_chrdev(1, "mem"); }

    // Opens minor n of major 1 into f; the inode outlives the file.
    int open_minor(unsigned minor, chr_file &f)
    {
        inodes.emplace_back(std::make_unique<chr_inode>(MKDEV(1, minor)));
        int err = chr_open(*inodes.back(), f);
        if (!err)
            open_files.push_back(inodes.back()->get());
        return err;
    }
    // What closing each file and evicting each inode would do.
    void TearDown() override
    {
        for (inode *i : open_files)
            cdev_put(static_cast<cdev *>(i->i_cdev));
        for (auto &i : inodes)
            cd_forget(i->get());
    }
    std::vector<std::unique_ptr<chr_inode>> inodes;
    std::vector<inode *> open_files;
};

TEST_F(MemTest, EmptyAndOutOfTableMinorsAreAbsent)
{
    for (unsigned minor : {0u, 2u, 6u, 10u, 12u, 255u}) {
        chr_file f;
        EXPECT_EQ(open_minor(minor, f), -ENXIO) << minor;
    }
}

TEST_F(MemTest, NullSwallowsWritesAndReadsEndOfFile)
{
    chr_file f;
    ASSERT_EQ(open_minor(3, f), 0);
    file *filp = f.get();
    char buf[16] = "payload";
    loff_t pos = 5;
    EXPECT_EQ(filp->f_op->read(filp, buf, sizeof buf, &pos), 0);
    EXPECT_EQ(filp->f_op->write(filp, buf, sizeof buf, &pos), static_cast<ssize_t>(sizeof buf));

    kvec v = {buf, sizeof buf};
    iov_iter it;
    iov_iter_kvec(&it, IOV_DIR_SOURCE, &v, 1, sizeof buf);
    kiocb iocb = {};
    EXPECT_EQ(filp->f_op->write_iter(&iocb, &it), static_cast<ssize_t>(sizeof buf));
    EXPECT_EQ(iov_iter_count(&it), 0u);
    filp->f_pos = 77;
    EXPECT_EQ(filp->f_op->llseek(filp, 100, 0), 0);
    EXPECT_EQ(filp->f_pos, 0);
}

TEST_F(MemTest, ZeroAndFullReadZerosAcrossChunks)
{
    for (unsigned minor : {5u, 7u}) {
        chr_file f;
        ASSERT_EQ(open_minor(minor, f), 0);
        file *filp = f.get();
        std::vector<char> buf(10000, 'x');
        kvec v = {buf.data(), buf.size()};
        iov_iter it;
        iov_iter_kvec(&it, IOV_DIR_DEST, &v, 1, buf.size());
        kiocb iocb = {};
        EXPECT_EQ(filp->f_op->read_iter(&iocb, &it), static_cast<ssize_t>(buf.size())) << minor;
        EXPECT_EQ(std::count(buf.begin(), buf.end(), 0), static_cast<long>(buf.size())) << minor;
    }
}

TEST_F(MemTest, ZeroReadFillsAndWritesAreSwallowed)
{
    chr_file f;
    ASSERT_EQ(open_minor(5, f), 0);
    file *filp = f.get();
    std::vector<char> buf(9000, 'x');
    loff_t pos = 0;
    EXPECT_EQ(filp->f_op->read(filp, buf.data(), buf.size(), &pos), static_cast<ssize_t>(buf.size()));
    EXPECT_EQ(std::count(buf.begin(), buf.end(), 0), static_cast<long>(buf.size()));
    EXPECT_EQ(filp->f_op->write(filp, buf.data(), 3, &pos), 3);
}

TEST_F(MemTest, FullRefusesWrites)
{
    chr_file f;
    ASSERT_EQ(open_minor(7, f), 0);
    file *filp = f.get();
    char c = 1;
    loff_t pos = 0;
    EXPECT_EQ(filp->f_op->write(filp, &c, 1, &pos), -ENOSPC);
}

}  // namespace

// ---- Physical memory and ports ----

#include "physmem_host.h"

#include <kovra/memblock.h>

namespace {

class PhysTest : public MemTest {
protected:
    void SetUp() override
    {
        g_machine = {};
        g_machine.window =
            static_cast<unsigned char *>(kovra_physmem_setup(g_machine.window_start, g_machine.window_size));
        // Both ranges are memory the kernel maps; only the window is not RAM.
        static bool mapped;
        if (!mapped) {
            memblock_add(g_machine.ram_start, g_machine.ram_size);
            memblock_add(g_machine.window_start, g_machine.window_size);
            mapped = true;
        }
        for (size_t i = 0; i < g_machine.window_size; i++)
            g_machine.window[i] = static_cast<unsigned char>(i * 7);
    }
    void TearDown() override
    {
        MemTest::TearDown();
        kovra_physmem_release();
    }
    file *open_dev(unsigned minor, chr_file &f)
    {
        EXPECT_EQ(open_minor(minor, f), 0) << minor;
        return f.get();
    }
};

TEST_F(PhysTest, OpeningNeedsRawIo)
{
    g_machine.privileged = false;
    for (unsigned minor : {1u, 4u}) {
        chr_file f;
        EXPECT_EQ(open_minor(minor, f), -EPERM) << minor;
    }
    chr_file k;
    EXPECT_EQ(open_minor(11, k), 0);
}

TEST_F(PhysTest, MemoryReadsOnlyWhatThePolicyAllows)
{
    chr_file f;
    file *filp = open_dev(1, f);
    EXPECT_TRUE(filp->f_mode & FILE_MODE_UNSIGNED_OFFSET);
    struct Case {
        const char *what;
        u64 pos;
        size_t count;
        ssize_t ret;
    };
    for (const Case &c : std::initializer_list<Case>{
             {"RAM", 0x40000000, 16, -EPERM},
             {"unmapped", 0x20000000, 16, -EFAULT},
             {"runs off the window", 0x9000000 + 8190, 4, -EFAULT},
             {"window across a page", 0x9000000 + 4090, 12, 12},
         }) {
        std::vector<unsigned char> buf(c.count, 0xee);
        loff_t pos = static_cast<loff_t>(c.pos);
        EXPECT_EQ(filp->f_op->read(filp, reinterpret_cast<char *>(buf.data()), c.count, &pos), c.ret)
            << c.what;
        if (c.ret > 0) {
            EXPECT_EQ(pos, static_cast<loff_t>(c.pos + c.count)) << c.what;
            EXPECT_EQ(buf[0], static_cast<unsigned char>(4090 * 7)) << c.what;
            EXPECT_EQ(buf[11], static_cast<unsigned char>(4101 * 7)) << c.what;
        } else {
            EXPECT_EQ(pos, static_cast<loff_t>(c.pos)) << c.what;
        }
    }
    char src[4] = {1, 2, 3, 4};
    loff_t pos = 0x9000000 + 100;
    EXPECT_EQ(filp->f_op->write(filp, src, sizeof src, &pos), 4);
    EXPECT_EQ(g_machine.window[103], 4);
    pos = 0x40000000;
    EXPECT_EQ(filp->f_op->write(filp, src, sizeof src, &pos), -EPERM);
}

TEST_F(PhysTest, SeekTreatsOffsetsAsUnsigned)
{
    chr_file f;
    file *filp = open_dev(1, f);
    EXPECT_EQ(filp->f_op->llseek(filp, static_cast<loff_t>(-4000LL), 0), -EOVERFLOW);
    EXPECT_EQ(filp->f_op->llseek(filp, static_cast<loff_t>(-5000LL), 0), -5000);
    EXPECT_EQ(filp->f_pos, -5000);
    EXPECT_EQ(filp->f_op->llseek(filp, 904, 1), -4096);
    EXPECT_EQ(filp->f_op->llseek(filp, 100, 1), -EOVERFLOW);
    EXPECT_EQ(filp->f_pos, -4096);
    EXPECT_EQ(filp->f_op->llseek(filp, 0, 2), -EINVAL);
}

TEST_F(PhysTest, PortsStopAtTheLastPort)
{
    chr_file f;
    file *filp = open_dev(4, f);
    g_machine.ports[0xffff] = 0x5a;
    char buf[4] = {};
    loff_t pos = 0xffff;
    EXPECT_EQ(filp->f_op->read(filp, buf, 4, &pos), 1);
    EXPECT_EQ(buf[0], 0x5a);
    EXPECT_EQ(pos, 0x10000);
    EXPECT_EQ(filp->f_op->read(filp, buf, 4, &pos), 0);
    EXPECT_EQ(filp->f_op->write(filp, buf, 4, &pos), 0);

    const char out[3] = {7, 8, 9};
    pos = 0x10;
    EXPECT_EQ(filp->f_op->write(filp, out, 3, &pos), 3);
    EXPECT_EQ(g_machine.ports[0x12], 9);
    EXPECT_EQ(pos, 0x13);
}

TEST_F(PhysTest, PortsWithoutAWindowFailCleanly)
{
    chr_file f;
    file *filp = open_dev(4, f);
    char buf[4] = {};
    loff_t pos = 0x20;
    g_machine.ports_backed = 0;
    EXPECT_EQ(filp->f_op->read(filp, buf, 4, &pos), -ENXIO);
    EXPECT_EQ(filp->f_op->write(filp, buf, 4, &pos), -ENXIO);
    EXPECT_EQ(pos, 0x20);
    // A window that ends inside the transfer cuts it short.
    g_machine.ports_backed = 0x22;
    EXPECT_EQ(filp->f_op->read(filp, buf, 4, &pos), 2);
    EXPECT_EQ(pos, 0x22);
}

} // namespace
