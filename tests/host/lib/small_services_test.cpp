// Set-bit counts of memory, region numbers, the lock-debugging switch and
// the audit classes.

#include <gtest/gtest.h>

#include <kovra/audit.h>
#include <kovra/debug_locks.h>
#include <kovra/errno.h>
#include <kovra/memregion.h>
#include <kovra/string.h>

// The switch makes the console verbose; nothing to do on the host.
void console_verbose() {}

TEST(Memweight, UnalignedHeadWordsAndTail)
{
    alignas(8) unsigned char buf[40] = {};
    buf[1] = 0xff;
    buf[2] = 0x01;
    EXPECT_EQ(memweight(buf + 1, 3), 9u);
    for (int i = 0; i < 40; i++)
        buf[i] = 0xff;
    // Head bytes, whole words and a tail all count.
    EXPECT_EQ(memweight(buf + 3, 30), 240u);
    EXPECT_EQ(memweight(buf, 0), 0u);
}

TEST(Memregion, LowestFreeIdFirst)
{
    const int a = memregion_alloc(GFP_KERNEL), b = memregion_alloc(GFP_KERNEL);
    ASSERT_GE(a, 0);
    EXPECT_EQ(b, a + 1);
    memregion_free(a);
    EXPECT_EQ(memregion_alloc(GFP_KERNEL), a);
    memregion_free(a);
    memregion_free(b);
}

TEST(DebugLocks, OffReportsOnce)
{
    ASSERT_EQ(debug_locks, 1);
    EXPECT_EQ(debug_locks_off(), 1);
    EXPECT_EQ(debug_locks_off(), 0);
    EXPECT_EQ(debug_locks, 0);
    debug_locks = 1;
    debug_locks_silent = 1;
    EXPECT_EQ(debug_locks_off(), 0);
    debug_locks_silent = 0;
    debug_locks = 1;
}

TEST(AuditClasses, EntryPointKinds)
{
    struct {
        unsigned int arch, nr;
        int kind;
    } cases[] = {
        {AUDIT_ARCH_ARM, 11, AUDITSC_EXECVE},      {AUDIT_ARCH_AARCH64, 56, AUDITSC_OPENAT},
        {AUDIT_ARCH_ARM, 5, AUDITSC_OPEN},         {AUDIT_ARCH_ARM, 322, AUDITSC_OPENAT},
        {AUDIT_ARCH_ARM, 437, AUDITSC_OPENAT2},    {AUDIT_ARCH_ARM, 3, AUDITSC_COMPAT},
        {AUDIT_ARCH_AARCH64, 221, AUDITSC_EXECVE}, {AUDIT_ARCH_AARCH64, 281, AUDITSC_EXECVE},
        {AUDIT_ARCH_AARCH64, 437, AUDITSC_OPENAT2}, {AUDIT_ARCH_AARCH64, 63, AUDITSC_NATIVE},
    };
    for (const auto &c : cases)
        EXPECT_EQ(audit_classify_syscall(static_cast<int>(c.arch), c.nr), c.kind)
            << std::hex << c.arch << " " << std::dec << c.nr;
    EXPECT_EQ(audit_classify_arch(static_cast<int>(AUDIT_ARCH_AARCH64)), 0);
    EXPECT_EQ(audit_classify_arch(static_cast<int>(AUDIT_ARCH_ARM)), 1);
}

TEST(AuditClasses, RegisteredListsMatch)
{
    ASSERT_EQ(audit_classes_init(), 0);
    struct {
        int cls;
        unsigned int nr;
        bool in;
    } cases[] = {
        {AUDIT_CLASS_DIR_WRITE, 276, true}, // renameat2
        {AUDIT_CLASS_WRITE, 276, true}, // write includes the directory writes
        {AUDIT_CLASS_WRITE, 47, true},
        {AUDIT_CLASS_WRITE, 64, false},
        {AUDIT_CLASS_CHATTR, 37, true},
        {AUDIT_CLASS_READ, 78, true},
        {AUDIT_CLASS_SIGNAL, 131, true},
        {AUDIT_CLASS_WRITE_32, 194, true}, // ftruncate64
        {AUDIT_CLASS_READ_32, 85, true},   // readlink
        {AUDIT_CLASS_DIR_WRITE_32, 276, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(audit_match_class(c.cls, c.nr), c.in) << c.cls << " " << c.nr;
    // A class is registered once only.
    EXPECT_EQ(audit_register_class(AUDIT_CLASS_SIGNAL, signal_class), -EINVAL);
}
