// Boot-time check of text patching with every CPU online, run when the
// command line holds "kovra_patch_test": batches written under the
// cross-CPU rendezvous and static keys flipped while the other CPUs run
// must both be what each CPU executes next.

#include <kovra/cpumask.h>
#include <kovra/errno.h>
#include <kovra/init.h>
#include <kovra/jump_label.h>
#include <kovra/printk.h>
#include <kovra/smp.h>
#include <asm/insn.h>
#include <asm/patching.h>

// Two words the test rewrites: the value loaded, then the return.
__asm__(".pushsection .text, \"ax\"\n"
        ".balign 8\n"
        ".type patch_test_target, %function\n"
        "patch_test_target:\n"
        "  movz w0, #1\n"
        "  ret\n"
        ".size patch_test_target, . - patch_test_target\n"
        ".popsection\n");
extern "C" int patch_test_target();

namespace {

bool patch_test_wanted;
DEFINE_STATIC_KEY_FALSE(patch_test_key);

int patch_test_setup(char *)
{
    patch_test_wanted = true;
    return 1;
}

constexpr u32 movz_w0(u32 imm) { return 0x52800000 | (imm << 5); }

noinline bool key_on() { return static_branch_unlikely(&patch_test_key); }

struct probe {
    int value;
    bool key;
};

void read_on_cpu(void *info)
{
    auto *p = static_cast<probe *>(info);
    p->value = patch_test_target();
    p->key = key_on();
}

// Every online CPU runs the target and the key test and sees what was
// written last.
bool all_cpus_see(int value, bool key)
{
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
        if (!cpumask_test_cpu(cpu, cpu_online_mask))
            continue;
        probe p = {-1, !key};
        smp_call_function_single(static_cast<int>(cpu), read_on_cpu, &p, 1);
        if (p.value != value || p.key != key) {
            pr_err("patch test: CPU%u ran %d/%d, expected %d/%d\n", cpu, p.value, p.key, value, key);
            return false;
        }
    }
    return true;
}

bool check_batches()
{
    void *addr = reinterpret_cast<void *>(patch_test_target);
    void *addrs[] = {addr};
    bool ok = all_cpus_see(1, false);
    for (u32 round = 2; ok && round < 12; round++) {
        u32 insn[] = {movz_w0(round)};
        ok = aarch64_insn_patch_text(addrs, insn, 1) == 0 && all_cpus_see(static_cast<int>(round), false);
    }
    u32 restore[] = {movz_w0(1)};
    ok = ok && aarch64_insn_patch_text(addrs, restore, 1) == 0 && all_cpus_see(1, false);
    // Refused requests leave the text alone.
    ok = ok && aarch64_insn_patch_text(addrs, restore, 0) == -EINVAL;
    ok = ok && aarch64_insn_patch_text_nosync(static_cast<char *>(addr) + 2, movz_w0(7)) == -EINVAL;
    return ok && all_cpus_see(1, false);
}

bool check_keys()
{
    bool ok = true;
    for (int round = 0; ok && round < 10; round++) {
        static_branch_enable(&patch_test_key);
        ok = all_cpus_see(1, true);
        static_branch_disable(&patch_test_key);
        ok = ok && all_cpus_see(1, false);
    }
    return ok;
}

} // namespace

__setup("kovra_patch_test", patch_test_setup);

extern "C" int patch_selftest()
{
    if (!patch_test_wanted)
        return 0;
    const bool ok = check_batches() && check_keys();
    pr_info("patch test: %s on %u CPUs\n", ok ? "PASS" : "FAIL", num_online_cpus());
    return 0;
}
late_initcall(patch_selftest);
