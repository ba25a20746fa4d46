// The initial stack of a new program: auxiliary vector order and contents,
// and where argc, the pointer arrays, the random bytes and the platform
// string go.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <abi/auxvec.h>
#include <kovra/elf.h>

namespace {

elf_auxv_input sample()
{
    elf_auxv_input in{};
    in.sysinfo_ehdr = 0x1000;
    in.hwcap = 0x8ff;
    in.hwcap2 = 0x2;
    in.phdr_addr = 0x400040;
    in.phnum = 7;
    in.entry = 0x401000;
    in.execfn = 0xfffffffff000 - 8 - 12;
    in.random_addr = 0xffffffffe000;
    in.platform_addr = 0xffffffffe010;
    in.exec_fd = 5;
    return in;
}

std::vector<unsigned long> types_of(const unsigned long *v, int n)
{
    std::vector<unsigned long> t;
    for (int i = 0; i < n; i += 2)
        t.push_back(v[i]);
    return t;
}

TEST(Auxv, OrderAndValues)
{
    unsigned long saved[AT_VECTOR_SIZE];
    std::memset(saved, 0xa5, sizeof(saved));
    elf_auxv_input in = sample();
    const int n = fill_auxv(saved, &in);

    const std::vector<unsigned long> expected = {
        AT_SYSINFO_EHDR, AT_IGNORE, AT_HWCAP, AT_PAGESZ, AT_CLKTCK, AT_PHDR,   AT_PHENT,   AT_PHNUM,
        AT_BASE,         AT_FLAGS,  AT_ENTRY, AT_UID,    AT_EUID,   AT_GID,    AT_EGID,    AT_SECURE,
        AT_RANDOM,       AT_HWCAP2, AT_EXECFN, AT_PLATFORM, AT_NULL,
    };
    ASSERT_EQ(n, static_cast<int>(expected.size() * 2));
    EXPECT_EQ(types_of(saved, n), expected);

    auto value = [&](unsigned long type) {
        for (int i = 0; i < n; i += 2)
            if (saved[i] == type)
                return saved[i + 1];
        ADD_FAILURE() << "missing type " << type;
        return 0UL;
    };
    EXPECT_EQ(value(AT_PAGESZ), 4096UL);
    EXPECT_EQ(value(AT_CLKTCK), 100UL);
    EXPECT_EQ(value(AT_PHENT), 56UL);
    EXPECT_EQ(value(AT_PHNUM), 7UL);
    EXPECT_EQ(value(AT_IGNORE), 0UL);
    EXPECT_EQ(value(AT_ENTRY), in.entry);
    EXPECT_EQ(value(AT_EXECFN), in.execfn);
    EXPECT_EQ(value(AT_RANDOM), in.random_addr);
    EXPECT_EQ(value(AT_HWCAP), in.hwcap);
    EXPECT_EQ(value(AT_HWCAP2), in.hwcap2);
    // The saved copy ends with AT_NULL followed by zero words.
    for (int i = n - 2; i < AT_VECTOR_SIZE; i++)
        EXPECT_EQ(saved[i], 0UL) << i;
}

TEST(Auxv, MinSigStkSzAndExecFd)
{
    unsigned long saved[AT_VECTOR_SIZE];
    elf_auxv_input in = sample();
    in.minsigstksz = 4224;
    in.pass_exec_fd = true;
    const int n = fill_auxv(saved, &in);
    EXPECT_EQ(saved[2], static_cast<unsigned long>(AT_MINSIGSTKSZ));
    EXPECT_EQ(saved[3], 4224UL);
    // AT_EXECFD comes just before AT_NULL, only when a descriptor is passed.
    EXPECT_EQ(saved[n - 4], static_cast<unsigned long>(AT_EXECFD));
    EXPECT_EQ(saved[n - 3], 5UL);
    EXPECT_EQ(saved[n - 2], static_cast<unsigned long>(AT_NULL));
    EXPECT_LE(n, AT_VECTOR_SIZE);
}

// A model of the stack as the loader lays it out below the aligned
// position of the string area.
TEST(StackPlan, LayoutAcrossArgumentCounts)
{
    const unsigned long tops[] = {0xfffffffff000UL, 0xffffffffefe8UL, 0xffffffffefd0UL};
    for (unsigned long top : tops)
        for (int argc = 1; argc <= 4; argc++)
            for (int envc = 0; envc <= 3; envc++) {
                const int auxv_words = 42;
                const elf_stack_plan plan = plan_elf_stack(top, argc, envc, auxv_words);
                SCOPED_TRACE(testing::Message() << top << " argc " << argc << " envc " << envc);
                EXPECT_EQ(plan.platform, top - 8) << "\"aarch64\" and its NUL";
                EXPECT_EQ(plan.random, plan.platform - 16) << "random bytes just below the platform";
                EXPECT_EQ(plan.sp % 16, 0UL);
                EXPECT_EQ(plan.argv, plan.sp + 8);
                EXPECT_EQ(plan.envp, plan.argv + 8UL * (argc + 1));
                EXPECT_EQ(plan.auxv, plan.envp + 8UL * (envc + 1));
                const unsigned long vector_top = plan.auxv + 8UL * auxv_words;
                EXPECT_LE(vector_top, plan.random);
                EXPECT_LT(plan.random - vector_top, 16UL) << "at most 15 bytes of padding";
            }
}

TEST(StackPlan, SingleArgumentNoEnvironment)
{
    // argc, argv[0], NULL, NULL (empty envp), then the vector.
    const elf_stack_plan plan = plan_elf_stack(0xfffffffff000UL, 1, 0, 42);
    EXPECT_EQ(plan.auxv - plan.sp, 4 * 8UL);
}

} // namespace
