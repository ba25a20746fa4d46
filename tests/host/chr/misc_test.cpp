#include <kovra/cdev.h>
#include <kovra/errno.h>
#include <kovra/miscdevice.h>

#include "chr_env.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <vector>

extern "C" int misc_init();

namespace {

int misc_opens;
int counting_open(inode *, file *)
{
    misc_opens++;
    return 0;
}
const file_operations counting_fops = {.open = counting_open};

class MiscTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        chr_env_init();
        ASSERT_EQ(misc_init(), 0);
    }
    static void TearDownTestSuite() { unregister_chrdev(MISC_MAJOR, "misc"); }
    void TearDown() override
    {
        for (auto &d : devices)
            if (!list_empty(&d.list))
                misc_deregister(&d);
    }
    // Returns the registration's result; the record stays for teardown.
    int reg(int minor, misc_device **out = nullptr)
    {
        devices.push_back({.minor = minor, .name = "test", .fops = &counting_fops});
        INIT_LIST_HEAD(&devices.back().list);
        if (out)
            *out = &devices.back();
        return misc_register(&devices.back());
    }
    std::deque<misc_device> devices;
};

TEST_F(MiscTest, DynamicMinorsRunFrom127DownAndRunOut)
{
    for (int want = 127; want >= 0; want--) {
        misc_device *d;
        ASSERT_EQ(reg(MISC_DYNAMIC_MINOR, &d), 0);
        EXPECT_EQ(d->minor, want);
    }
    EXPECT_EQ(reg(MISC_DYNAMIC_MINOR), -EBUSY);
}

TEST_F(MiscTest, TakenMinorsAreRefusedWhicheverWayTheyWereTaken)
{
    misc_device *dyn;
    ASSERT_EQ(reg(200), 0);
    EXPECT_EQ(reg(200), -EBUSY);
    ASSERT_EQ(reg(MISC_DYNAMIC_MINOR, &dyn), 0);
    EXPECT_EQ(reg(dyn->minor), -EBUSY);

    // A fixed minor in the dynamic range is never handed out again.
    ASSERT_EQ(reg(126), 0);
    for (int i = 0; i < 126; i++) {
        misc_device *d;
        ASSERT_EQ(reg(MISC_DYNAMIC_MINOR, &d), 0);
        EXPECT_NE(d->minor, 126);
    }
    EXPECT_EQ(reg(MISC_DYNAMIC_MINOR), -EBUSY);
}

TEST_F(MiscTest, OpenRoutesToTheRegisteredDevice)
{
    misc_device *d;
    ASSERT_EQ(reg(200, &d), 0);
    misc_opens = 0;

    chr_inode ino(MKDEV(MISC_MAJOR, 200)), other(MKDEV(MISC_MAJOR, 201));
    chr_file f, g;
    ASSERT_EQ(chr_open(ino, f), 0);
    EXPECT_EQ(misc_opens, 1);
    EXPECT_EQ(f.get()->f_op, &counting_fops);
    EXPECT_EQ(f.get()->private_data, d);
    EXPECT_EQ(chr_open(other, g), -ENODEV);

    // Once deregistered the minor is gone for new opens.
    misc_deregister(d);
    chr_file h;
    EXPECT_EQ(chr_open(ino, h), -ENODEV);

    cdev_put(static_cast<cdev *>(ino.get()->i_cdev));
    cd_forget(ino.get());
    cd_forget(other.get());
}

}  // namespace
