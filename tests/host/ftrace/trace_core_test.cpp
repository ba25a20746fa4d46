// The call-site records built from an unsorted table in a model of kernel
// text, and the function-graph return stack: its depth limit, the order
// frames come back in, and the checks that stop a return going astray.

#include <kovra/ftrace.h>

#include <gtest/gtest.h>

#include <kovra/errno.h>
#include <kovra/sched.h>
#include <asm/insn.h>
#include <asm/patching.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kernel_env.h"

namespace {

constexpr u32 NOP = 0xd503201f;
constexpr u32 MOV_X9_X30 = 0xaa1e03e9;
constexpr unsigned long FUNC_SPACING = 0x40;
// More records than one group of the largest order that fits takes.
constexpr int NR_FUNCS = 1000;

u32 word(unsigned long a)
{
    u32 insn = 0;
    aarch64_insn_read(reinterpret_cast<void *>(a), &insn);
    return insn;
}

void put(unsigned long a, u32 insn)
{
    aarch64_insn_patch_text_nosync(reinterpret_cast<void *>(a), insn);
}

// Function starts in the text model, within a branch's reach of the
// trampolines.
unsigned long func(int i)
{
    return reinterpret_cast<unsigned long>(ftrace_caller) + 0x100000 + static_cast<unsigned long>(i) * FUNC_SPACING;
}

// The kernel's records, built once per process: the list keeps them.
void build_kernel_records()
{
    static bool built;
    for (int i = 0; i < NR_FUNCS; i++) {
        put(func(i), built ? MOV_X9_X30 : NOP);
        put(func(i) + 4, NOP);
    }
    if (built)
        return;
    built = true;
    // Reversed and with one entry of discarded code (0) among them.
    static unsigned long table[NR_FUNCS + 1];
    for (int i = 0; i < NR_FUNCS; i++)
        table[i] = func(NR_FUNCS - 1 - i);
    table[NR_FUNCS] = 0;
    ASSERT_EQ(ftrace_process_locs(nullptr, table, table + NR_FUNCS + 1), 0);
    kovra_take_log();
}

TEST(FtraceRecords, BuiltSortedAndInitialised)
{
    build_kernel_records();
    std::vector<unsigned long> ips;
    for (ftrace_rec_iter *it = ftrace_rec_iter_start(); it; it = ftrace_rec_iter_next(it))
        ips.push_back(ftrace_rec_iter_record(it)->ip);
    ASSERT_EQ(ips.size(), static_cast<size_t>(NR_FUNCS)) << "the 0 entry is skipped";
    EXPECT_TRUE(std::is_sorted(ips.begin(), ips.end()));
    EXPECT_EQ(ips.front(), func(0) + 4);
    EXPECT_EQ(ips.back(), func(NR_FUNCS - 1) + 4);
    for (int i = 0; i < NR_FUNCS; i++)
        ASSERT_EQ(word(func(i)), MOV_X9_X30) << i;
    EXPECT_FALSE(ftrace_is_dead());
}

TEST(FtraceRecords, Lookup)
{
    build_kernel_records();
    struct LookupCase {
        unsigned long ip;
        unsigned long want;
    };
    const unsigned long last = func(NR_FUNCS - 1);
    for (const LookupCase &c : std::initializer_list<LookupCase>{
             {func(0), func(0) + 4},          // a function's own start finds its site
             {func(0) + 4, func(0) + 4},      // the site itself
             {func(0) + 7, func(0) + 4},      // inside the site's word
             {func(0) + 8, 0},                // past the site: not a site
             {func(0) - 4, 0},                // before the first function
             {func(700), func(700) + 4},      // in the second group
             {last + 4, last + 4},
             {last + FUNC_SPACING, 0},        // past the last record
         })
        EXPECT_EQ(ftrace_location(c.ip), c.want) << std::hex << c.ip - func(0);

    EXPECT_EQ(ftrace_location_range(func(5) + 8, func(7)), func(6) + 4);
    EXPECT_EQ(ftrace_location_range(func(5) + 8, func(6)), 0UL) << "the range ends before the site";
    EXPECT_TRUE(ftrace_text_reserved(reinterpret_cast<void *>(func(699)), reinterpret_cast<void *>(func(701))));
    EXPECT_FALSE(ftrace_text_reserved(reinterpret_cast<void *>(func(3) + 8), reinterpret_cast<void *>(func(3) + 0x20)));
}

// What a record needs follows its count and what its code does now.
TEST(FtraceRecords, UpdateDecisions)
{
    dyn_ftrace rec = {func(0) + 4, 0, {nullptr}};
    EXPECT_EQ(ftrace_test_record(&rec, true), FTRACE_UPDATE_IGNORE) << "nobody wants it";
    rec.flags = 1;
    EXPECT_EQ(ftrace_test_record(&rec, true), FTRACE_UPDATE_MAKE_CALL);
    EXPECT_EQ(rec.flags, 1UL) << "testing changes nothing";
    EXPECT_EQ(ftrace_update_record(&rec, true), FTRACE_UPDATE_MAKE_CALL);
    EXPECT_EQ(rec.flags, 1 | FTRACE_FL_ENABLED);
    EXPECT_EQ(ftrace_update_record(&rec, true), FTRACE_UPDATE_IGNORE);
    rec.flags |= FTRACE_FL_REGS;
    EXPECT_EQ(ftrace_update_record(&rec, true), FTRACE_UPDATE_MODIFY_CALL);
    EXPECT_EQ(ftrace_get_addr_curr(&rec), reinterpret_cast<unsigned long>(ftrace_regs_caller));
    EXPECT_EQ(ftrace_update_record(&rec, false), FTRACE_UPDATE_MAKE_NOP) << "disabling";
    EXPECT_EQ(rec.flags, 1 | FTRACE_FL_REGS) << "the count and the wish stay";
    rec.flags = FTRACE_FL_DISABLED | 1;
    EXPECT_EQ(ftrace_update_record(&rec, true), FTRACE_UPDATE_IGNORE) << "a disabled site is left alone";
}

// ---- Function graph ----

std::vector<ftrace_graph_ent> entered;
std::vector<ftrace_graph_ret> returned;
bool refuse_entry;

int record_entry(ftrace_graph_ent *e)
{
    entered.push_back(*e);
    return !refuse_entry;
}

void record_return(ftrace_graph_ret *r)
{
    returned.push_back(*r);
}

fgraph_user recorder = {record_entry, record_return};

class FunctionGraph : public ::testing::Test {
protected:
    void SetUp() override
    {
        build_kernel_records();
        entered.clear();
        returned.clear();
        refuse_entry = false;
        // One site only: a graph on the whole model would change every word.
        const unsigned long site = func(3);
        ASSERT_EQ(ftrace_set_filter_ips(&ftrace_global_ops, &site, 1, 0, 1), 0);
        ASSERT_EQ(register_ftrace_graph(&recorder), 0);
        ftrace_graph_init_task(current);
        ASSERT_NE(current->ret_stack, nullptr) << "a task made while the graph runs gets a stack";
    }

    void TearDown() override
    {
        unregister_ftrace_graph(&recorder);
        EXPECT_EQ(word(func(3) + 4), NOP);
        ftrace_graph_exit_task(current);
        ftrace_set_filter_ips(&ftrace_global_ops, nullptr, 0, 0, 1);
        kovra_take_log();
    }
};

TEST_F(FunctionGraph, RegistrationPatchesTheFilteredSite)
{
    EXPECT_EQ(word(func(3) + 4), aarch64_insn_gen_branch_imm(func(3) + 4, reinterpret_cast<unsigned long>(ftrace_caller),
                                                             AARCH64_INSN_BRANCH_LINK));
    EXPECT_EQ(word(func(4) + 4), NOP);
    EXPECT_EQ(register_ftrace_graph(&recorder), -EBUSY);
}

// A stack of 50 frames: the 51st call is not traced and counts an
// overrun; the frames come back last first, each with its own address.
TEST_F(FunctionGraph, StackLimitAndOrder)
{
    unsigned long slots[FTRACE_RETFUNC_DEPTH + 1];
    for (int i = 0; i <= FTRACE_RETFUNC_DEPTH; i++) {
        const int ret = function_graph_enter(0x5000 + i, 0x9000 + i, 0x7000 + i, &slots[i]);
        EXPECT_EQ(ret, i < FTRACE_RETFUNC_DEPTH ? 0 : -EBUSY) << i;
    }
    EXPECT_EQ(atomic_read(&current->trace_overrun), 1);
    ASSERT_EQ(entered.size(), static_cast<size_t>(FTRACE_RETFUNC_DEPTH)) << "the refused call never reaches the user";
    EXPECT_EQ(entered[0].depth, 0);
    EXPECT_EQ(entered[FTRACE_RETFUNC_DEPTH - 1].depth, FTRACE_RETFUNC_DEPTH - 1);

    const ftrace_ret_stack *top = ftrace_graph_get_ret_stack(current, 0);
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->func, 0x9000UL + FTRACE_RETFUNC_DEPTH - 1);
    EXPECT_EQ(ftrace_graph_get_ret_stack(current, FTRACE_RETFUNC_DEPTH), nullptr);

    const auto trampoline = reinterpret_cast<unsigned long>(return_to_handler);
    int idx = 0;
    EXPECT_EQ(ftrace_graph_ret_addr(current, &idx, trampoline, &slots[10]), 0x500aUL);
    EXPECT_EQ(ftrace_graph_ret_addr(current, &idx, 0x4242, &slots[10]), 0x4242UL) << "not the trampoline";
    EXPECT_EQ(ftrace_graph_ret_addr(current, &idx, trampoline, &slots[FTRACE_RETFUNC_DEPTH]), trampoline)
        << "a slot no frame recorded";

    for (int i = FTRACE_RETFUNC_DEPTH - 1; i >= 0; i--)
        ASSERT_EQ(ftrace_return_to_handler(0x7000 + i), 0x5000UL + i) << i;
    ASSERT_EQ(returned.size(), static_cast<size_t>(FTRACE_RETFUNC_DEPTH));
    for (size_t i = 0; i < returned.size(); i++) {
        EXPECT_EQ(returned[i].func, 0x9000UL + FTRACE_RETFUNC_DEPTH - 1 - i);
        EXPECT_EQ(returned[i].depth, static_cast<int>(FTRACE_RETFUNC_DEPTH - 1 - i));
        EXPECT_EQ(returned[i].overrun, 1U);
        EXPECT_GT(returned[i].rettime, returned[i].calltime);
    }
    EXPECT_EQ(current->curr_ret_stack, -1);
    EXPECT_EQ(current->curr_ret_depth, -1);
}

// A refused entry leaves nothing behind; a paused task is not hooked.
TEST_F(FunctionGraph, RefusedAndPausedCalls)
{
    unsigned long slot = 0x1111;
    refuse_entry = true;
    EXPECT_EQ(function_graph_enter(0x5000, 0x9000, 0x7000, &slot), -EBUSY);
    EXPECT_EQ(current->curr_ret_stack, -1);
    EXPECT_EQ(current->curr_ret_depth, -1);

    refuse_entry = false;
    pause_graph_tracing();
    prepare_ftrace_return(0x9000, &slot, 0x7000);
    EXPECT_EQ(slot, 0x1111UL);
    unpause_graph_tracing();
    prepare_ftrace_return(0x9000, &slot, 0x7000);
    EXPECT_EQ(slot, reinterpret_cast<unsigned long>(return_to_handler));
    EXPECT_EQ(ftrace_return_to_handler(0x7000), 0x1111UL);
}

// Last: a return whose frame pointer does not match stops graph tracing
// for good and is sent to a routine that stops the system, never to the
// address on the stack.
TEST_F(FunctionGraph, BadFramePointerStopsTracing)
{
    unsigned long slot;
    ASSERT_EQ(function_graph_enter(0x5000, 0x9000, 0x7000, &slot), 0);
    const unsigned long ret = ftrace_return_to_handler(0x7008);
    EXPECT_NE(ret, 0x5000UL);
    EXPECT_NE(ret, 0UL);
    EXPECT_TRUE(ftrace_graph_is_dead());
    EXPECT_NE(kovra_take_log().find("Bad frame pointer: expected 7000, received 7008"), std::string::npos);
    EXPECT_EQ(function_graph_enter(0x5000, 0x9000, 0x7000, &slot), -EBUSY) << "every later entry is refused";
}

} // namespace
