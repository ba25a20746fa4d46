// Switching tracer call sites in a model of kernel text: each change checks
// the word it replaces, and far sites reach the trampolines through their
// module's tracer PLTs.

#include <asm/ftrace.h>

#include <gtest/gtest.h>

#include <kovra/errno.h>
#include <kovra/moduleloader.h>
#include <asm/insn.h>
#include <asm/module.h>
#include <asm/patching.h>

#include <map>
#include <string>

#include "kernel_env.h"

extern "C" void ftrace_caller() {}
extern "C" void ftrace_regs_caller() {}
extern "C" void ftrace_call() {}
extern "C" void ftrace_regs_call() {}
extern "C" void ftrace_stub() {}
extern "C" void ftrace_stub_graph() {}

namespace {

// Text words by address; a missing word cannot be read, and writes fail
// while `writes_fail` is set.
std::map<unsigned long, u32> text;
bool writes_fail;

} // namespace

int aarch64_insn_read(void *addr, u32 *insnp)
{
    auto it = text.find(reinterpret_cast<unsigned long>(addr));
    if (it == text.end())
        return -EFAULT;
    *insnp = it->second;
    return 0;
}

int aarch64_insn_patch_text_nosync(void *addr, u32 insn)
{
    if (writes_fail)
        return -EFAULT;
    text[reinterpret_cast<unsigned long>(addr)] = insn;
    return 0;
}

namespace {

constexpr u32 NOP = 0xd503201f;
constexpr u32 MOV_X9_X30 = 0xaa1e03e9;

unsigned long addr_of(void (*f)()) { return reinterpret_cast<unsigned long>(f); }

u32 bl(unsigned long pc, unsigned long target)
{
    return aarch64_insn_gen_branch_imm(pc, target, AARCH64_INSN_BRANCH_LINK);
}

class FtraceSites : public ::testing::Test {
protected:
    void SetUp() override
    {
        text.clear();
        writes_fail = false;
        kovra_take_log();
    }

    // The text model is shared with the record tests in this binary.
    void TearDown() override { writes_fail = false; }

    // A site with its two entry words, `distance` bytes past ftrace_caller.
    dyn_ftrace site(long distance, u32 first = NOP, u32 second = NOP)
    {
        dyn_ftrace rec = {addr_of(ftrace_caller) + distance, 0, {nullptr}};
        text[rec.ip - 4] = first;
        text[rec.ip] = second;
        return rec;
    }
};

TEST_F(FtraceSites, InitNop)
{
    dyn_ftrace rec = site(0x1000);
    EXPECT_EQ(ftrace_init_nop(nullptr, &rec), 0);
    EXPECT_EQ(text[rec.ip - 4], MOV_X9_X30);
    EXPECT_EQ(text[rec.ip], NOP) << "the call site stays off";
    EXPECT_EQ(ftrace_init_nop(nullptr, &rec), -EINVAL) << "already initialised";

    dyn_ftrace unreadable = {0x1000, 0, {nullptr}};
    EXPECT_EQ(ftrace_init_nop(nullptr, &unreadable), -EFAULT);
    dyn_ftrace fresh = site(0x2000);
    writes_fail = true;
    EXPECT_EQ(ftrace_init_nop(nullptr, &fresh), -EPERM);
    EXPECT_EQ(text[fresh.ip - 4], NOP);
}

TEST_F(FtraceSites, CallModifyNopNearby)
{
    dyn_ftrace rec = site(-0x4000, MOV_X9_X30);
    const unsigned long caller = addr_of(ftrace_caller), regs = addr_of(ftrace_regs_caller);
    ASSERT_EQ(ftrace_make_call(&rec, caller), 0);
    EXPECT_EQ(text[rec.ip], bl(rec.ip, caller));
    // Only a NOP may become a call.
    EXPECT_EQ(ftrace_make_call(&rec, regs), -EINVAL);
    EXPECT_EQ(text[rec.ip], bl(rec.ip, caller));

    EXPECT_EQ(ftrace_modify_call(&rec, regs, caller), -EINVAL) << "wrong old target";
    ASSERT_EQ(ftrace_modify_call(&rec, caller, regs), 0);
    EXPECT_EQ(text[rec.ip], bl(rec.ip, regs));

    EXPECT_EQ(ftrace_make_nop(nullptr, &rec, caller), -EINVAL) << "wrong old target";
    ASSERT_EQ(ftrace_make_nop(nullptr, &rec, regs), 0);
    EXPECT_EQ(text[rec.ip], NOP);
}

// Sites beyond a branch's reach of the trampolines go through the module's
// PLTs: the first for ftrace_caller, the second, 12 bytes on, for
// ftrace_regs_caller.
TEST_F(FtraceSites, FarSitesUseModulePlts)
{
    const long far = 200L << 20;
    module mod{};
    dyn_ftrace rec = site(far, MOV_X9_X30);
    rec.arch.mod = &mod;
    const unsigned long plts = rec.ip + 0x2000;
    mod.arch.ftrace_trampolines = reinterpret_cast<plt_entry *>(plts);

    ASSERT_EQ(ftrace_make_call(&rec, addr_of(ftrace_caller)), 0);
    EXPECT_EQ(text[rec.ip], bl(rec.ip, plts));
    ASSERT_EQ(ftrace_modify_call(&rec, addr_of(ftrace_caller), addr_of(ftrace_regs_caller)), 0);
    EXPECT_EQ(text[rec.ip], bl(rec.ip, plts + 12));
    ASSERT_EQ(ftrace_make_nop(&mod, &rec, addr_of(ftrace_regs_caller)), 0);
    EXPECT_EQ(text[rec.ip], NOP);

    // A target that is not a trampoline has no PLT.
    EXPECT_EQ(ftrace_make_call(&rec, addr_of(ftrace_stub)), -EINVAL);
    EXPECT_NE(kovra_take_log().find("ftrace: no module PLT for"), std::string::npos);
    // Nor has a module that was never given them.
    mod.arch.ftrace_trampolines = nullptr;
    EXPECT_EQ(ftrace_make_call(&rec, addr_of(ftrace_caller)), -EINVAL);
    EXPECT_NE(kovra_take_log().find("ftrace: no module PLT for"), std::string::npos);
    EXPECT_EQ(text[rec.ip], NOP);
    // A far site with no module at all.
    dyn_ftrace orphan = site(-far);
    EXPECT_EQ(ftrace_make_call(&orphan, addr_of(ftrace_caller)), -EINVAL);
    EXPECT_EQ(text[orphan.ip], NOP);
}

TEST_F(FtraceSites, TracerFunctionIsNotValidated)
{
    text[addr_of(ftrace_call)] = 0x12345678;
    text[addr_of(ftrace_regs_call)] = 0;
    auto tracer = [](unsigned long, unsigned long, ftrace_ops *, ftrace_regs *) {};
    ftrace_func_t func = tracer;
    ASSERT_EQ(ftrace_update_ftrace_func(func), 0);
    EXPECT_EQ(text[addr_of(ftrace_call)], bl(addr_of(ftrace_call), reinterpret_cast<unsigned long>(func)));
    EXPECT_EQ(text[addr_of(ftrace_regs_call)], bl(addr_of(ftrace_regs_call), reinterpret_cast<unsigned long>(func)));
    writes_fail = true;
    EXPECT_EQ(ftrace_update_ftrace_func(func), -1);
}

} // namespace
