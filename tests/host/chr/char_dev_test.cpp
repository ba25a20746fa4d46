#include <kovra/cdev.h>
#include <kovra/errno.h>
#include <kovra/fs.h>

#include "chr_env.h"
#include "kernel_env.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

// Every test gives back what it reserved, since the table is global.
class ChrdevTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        chr_env_init();
        kovra_take_log();
    }
    void TearDown() override
    {
        for (auto [from, count] : regions)
            unregister_chrdev_region(from, count);
    }
    int reserve(dev_t from, unsigned count, const char *name = "test")
    {
        int err = register_chrdev_region(from, count, name);
        if (!err)
            regions.emplace_back(from, count);
        return err;
    }
    int alloc(dev_t *dev, unsigned count = 1)
    {
        int err = alloc_chrdev_region(dev, 0, count, "dyn");
        if (!err)
            regions.emplace_back(*dev, count);
        return err;
    }
    std::vector<std::pair<dev_t, unsigned>> regions;
};

TEST_F(ChrdevTest, DynamicMajorsComeFromEmptyChainsThenTheHighRange)
{
    ASSERT_EQ(reserve(MKDEV(400, 0), 1), 0);
    dev_t dev;
    for (unsigned major = 254; major >= 234; major--) {
        ASSERT_EQ(alloc(&dev), 0);
        EXPECT_EQ(MAJOR(dev), major);
    }
    for (unsigned major = 511; major >= 384; major--) {
        if (major == 400)
            continue;
        ASSERT_EQ(alloc(&dev), 0);
        EXPECT_EQ(MAJOR(dev), major);
    }
    kovra_take_log();
    EXPECT_EQ(alloc_chrdev_region(&dev, 0, 1, "late"), -EBUSY);
    EXPECT_NE(kovra_take_log().find("CHRDEV \"late\" dynamic allocation region is full"), std::string::npos);
}

TEST_F(ChrdevTest, AFixedMajorOccupiesItsChainForDynamicAllocation)
{
    ASSERT_EQ(reserve(MKDEV(509, 0), 1), 0);
    dev_t dev;
    ASSERT_EQ(alloc(&dev, 4), 0);
    EXPECT_EQ(dev, MKDEV(253, 0));
}

TEST_F(ChrdevTest, OverlappingRangesWithinAMajor)
{
    ASSERT_EQ(reserve(MKDEV(10, 0), 10), 0);
    struct {
        unsigned baseminor, count;
        int expect;
    } cases[] = {
        {5, 10, -EBUSY}, {9, 1, -EBUSY}, {0, 1, -EBUSY}, {10, 10, 0}, {19, 2, -EBUSY}, {20, 1, 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(reserve(MKDEV(10, c.baseminor), c.count), c.expect) << c.baseminor << "+" << c.count;
}

TEST_F(ChrdevTest, RangesAreCheckedAgainstTheLimits)
{
    struct {
        dev_t from;
        unsigned count;
        const char *message;
    } cases[] = {
        {MKDEV(512, 0), 1, "CHRDEV \"test\" major requested (512) is greater than the maximum (511)"},
        {MKDEV(5, 0xFFFFF), 2, "CHRDEV \"test\" minor range requested (1048575-1048576) is out of range"},
    };
    for (auto &c : cases) {
        kovra_take_log();
        EXPECT_EQ(__register_chrdev(MAJOR(c.from), MINOR(c.from), c.count, "test", &def_chr_fops), -EINVAL);
        EXPECT_NE(kovra_take_log().find(c.message), std::string::npos) << c.message;
    }
}

TEST_F(ChrdevTest, ARangeSpanningMajorsIsReservedPerMajorOrNotAtAll)
{
    ASSERT_EQ(register_chrdev_region(MKDEV(1, 0), 0x200000, "wide"), 0);
    EXPECT_EQ(reserve(MKDEV(1, 5), 1), -EBUSY);
    EXPECT_EQ(reserve(MKDEV(2, 0xFFFFF), 1), -EBUSY);
    EXPECT_EQ(reserve(MKDEV(3, 0), 1), 0);
    unregister_chrdev_region(MKDEV(1, 0), 0x200000);

    ASSERT_EQ(reserve(MKDEV(2, 7), 1), 0);
    EXPECT_EQ(register_chrdev_region(MKDEV(1, 0), 0x200000, "wide"), -EBUSY);
    // Major 1 went back when major 2 could not be had.
    EXPECT_EQ(reserve(MKDEV(1, 0), 0x100000), 0);
}

TEST_F(ChrdevTest, UnregisteringNeedsTheExactRange)
{
    ASSERT_EQ(reserve(MKDEV(11, 0), 4), 0);
    unregister_chrdev_region(MKDEV(11, 0), 2);
    EXPECT_EQ(reserve(MKDEV(11, 0), 1), -EBUSY);
}

// A driver that counts its opens and can be told to refuse them.
int opens;
int open_result;
int counting_open(inode *, file *)
{
    opens++;
    return open_result;
}
const file_operations counting_fops = {.open = counting_open};

class CdevTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        chr_env_init();
        opens = 0;
        open_result = 0;
    }
};

TEST_F(CdevTest, RegisterChrdevReturnsTheDynamicMajorAndOpensReachTheDriver)
{
    int major = register_chrdev(0, "counting", &counting_fops);
    ASSERT_GT(major, 0);
    EXPECT_EQ(register_chrdev(200, "counting", &counting_fops), 0);

    chr_inode ino(MKDEV(major, 255));
    chr_file f;
    EXPECT_EQ(chr_open(ino, f), 0);
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(f.get()->f_op, &counting_fops);
    cdev_put(static_cast<cdev *>(ino.get()->i_cdev));

    chr_inode outside(MKDEV(major, 256));
    chr_file f2;
    EXPECT_EQ(chr_open(outside, f2), -ENXIO);

    unregister_chrdev(static_cast<unsigned>(major), "counting");
    unregister_chrdev(200, "counting");
    cd_forget(ino.get());
}

TEST_F(CdevTest, AddingDeviceNumberZeroIsRefused)
{
    cdev c;
    cdev_init(&c, &counting_fops);
    EXPECT_EQ(cdev_add(&c, MKDEV(0, 0), 1), -EBUSY);
}

TEST_F(CdevTest, FailedDriverOpenDropsThePin)
{
    cdev *c = cdev_alloc();
    ASSERT_NE(c, nullptr);
    c->ops = &counting_fops;
    ASSERT_EQ(cdev_add(c, MKDEV(300, 0), 1), 0);
    open_result = -EIO;
    chr_inode ino(MKDEV(300, 0));
    chr_file f;
    EXPECT_EQ(chr_open(ino, f), -EIO);
    EXPECT_EQ(refcount_read(&c->kobj.refcount), 1u);
    EXPECT_EQ(ino.get()->i_cdev, c);
    cdev_del(c);
    // The last reference detached the caching inode before the free.
    EXPECT_EQ(ino.get()->i_cdev, nullptr);
    EXPECT_TRUE(list_empty(&ino.get()->i_devices));
}

TEST_F(CdevTest, DeletedCdevServesOpenFilesAndCachedInodesOnly)
{
    cdev c;
    cdev_init(&c, &counting_fops);
    ASSERT_EQ(cdev_add(&c, MKDEV(301, 10), 5), 0);

    chr_inode cached(MKDEV(301, 12));
    chr_file f;
    ASSERT_EQ(chr_open(cached, f), 0);
    cdev_del(&c);

    // The open file's pin keeps the cdev; the inode that cached it can
    // still be opened, one that never did cannot.
    chr_file again;
    EXPECT_EQ(chr_open(cached, again), 0);
    chr_inode fresh(MKDEV(301, 12));
    chr_file f3;
    EXPECT_EQ(chr_open(fresh, f3), -ENXIO);
    EXPECT_EQ(opens, 2);

    cdev_put(&c);
    cdev_put(&c);
    EXPECT_EQ(cached.get()->i_cdev, nullptr);
    chr_file late;
    EXPECT_EQ(chr_open(cached, late), -ENXIO);
}

TEST_F(CdevTest, NarrowerMappingWinsForSharedNumbers)
{
    cdev wide, narrow;
    cdev_init(&wide, &counting_fops);
    cdev_init(&narrow, &def_chr_fops);
    const file_operations narrow_fops = {};
    narrow.ops = &narrow_fops;
    ASSERT_EQ(cdev_add(&wide, MKDEV(302, 0), 100), 0);
    ASSERT_EQ(cdev_add(&narrow, MKDEV(302, 50), 1), 0);

    chr_inode a(MKDEV(302, 50)), b(MKDEV(302, 51));
    chr_file fa, fb;
    ASSERT_EQ(chr_open(a, fa), 0);
    ASSERT_EQ(chr_open(b, fb), 0);
    EXPECT_EQ(fa.get()->f_op, &narrow_fops);
    EXPECT_EQ(fb.get()->f_op, &counting_fops);

    cdev_put(&narrow);
    cdev_put(&wide);
    cdev_del(&narrow);
    cdev_del(&wide);
}

}  // namespace
