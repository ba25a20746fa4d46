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
