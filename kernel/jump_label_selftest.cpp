// Boot-time check of static keys on real text, run when the command line
// holds "kovra_static_key_test": each key is flipped both ways and every
// test form must follow it, with its site holding a NOP or a branch to
// match. Also prints a rough cost of a disabled test against a load.

#include <kovra/init.h>
#include <kovra/jump_label.h>
#include <kovra/printk.h>
#include <asm/insn.h>
#include <asm/sysreg.h>

extern "C" jump_entry __start___jump_table[], __stop___jump_table[];

namespace {

bool static_key_test_wanted;
DEFINE_STATIC_KEY_FALSE(test_key_false);
DEFINE_STATIC_KEY_TRUE(test_key_true);
bool plain_flag;

int static_key_test_setup(char *)
{
    static_key_test_wanted = true;
    return 1;
}

noinline bool unlikely_false() { return static_branch_unlikely(&test_key_false); }
noinline bool likely_false() { return static_branch_likely(&test_key_false); }
noinline bool unlikely_true() { return static_branch_unlikely(&test_key_true); }
noinline bool likely_true() { return static_branch_likely(&test_key_true); }

// All four forms must agree with the keys' states.
bool forms_follow(bool false_on, bool true_on)
{
    return unlikely_false() == false_on && likely_false() == false_on && unlikely_true() == true_on &&
           likely_true() == true_on;
}

// Every site of the key holds the instruction its state asks for.
bool sites_match(static_key *key, int *nsites)
{
    const bool on = static_key_enabled(key);
    *nsites = 0;
    for (jump_entry *e = __start___jump_table; e < __stop___jump_table; e++) {
        if (jump_entry_key(e) != key)
            continue;
        ++*nsites;
        const u32 insn = *reinterpret_cast<const u32 *>(jump_entry_code(e));
        const bool is_branch = (insn & 0xfc000000) == 0x14000000;
        if (is_branch != (on ^ jump_entry_is_branch(e)) || (!is_branch && insn != AARCH64_INSN_NOP))
            return false;
        char *site = reinterpret_cast<char *>(jump_entry_code(e));
        if (!jump_label_text_reserved(site - 8, site) || jump_label_text_reserved(site - 8, site - 1))
            return false;
    }
    return *nsites > 0;
}

bool check_keys()
{
    int n = 0;
    bool ok = forms_follow(false, true) && sites_match(&test_key_false.key, &n) &&
              sites_match(&test_key_true.key, &n);
    static_branch_enable(&test_key_false);
    static_branch_disable(&test_key_true);
    ok = ok && forms_follow(true, false) && sites_match(&test_key_false.key, &n) &&
         sites_match(&test_key_true.key, &n);
    // Counted use: the second holder changes nothing, the last one restores.
    ok = ok && static_branch_inc(&test_key_true) && static_branch_inc(&test_key_true) &&
         static_key_count(&test_key_true.key) == 2;
    static_branch_dec(&test_key_true);
    ok = ok && forms_follow(true, true);
    static_branch_dec(&test_key_true);
    static_branch_disable(&test_key_false);
    ok = ok && forms_follow(false, false) && sites_match(&test_key_true.key, &n);
    static_branch_enable(&test_key_true);
    return ok && forms_follow(false, true);
}

unsigned long counter()
{
    asm volatile("isb" ::: "memory");
    return read_sysreg(cntvct_el0);
}

constexpr int cost_loops = 1000000;

noinline int disabled_branch_loop()
{
    int n = 0;
    for (int i = 0; i < cost_loops; i++) {
        if (static_branch_unlikely(&test_key_false))
            n++;
        asm volatile("" ::: "memory");
    }
    return n;
}

noinline int load_and_test_loop()
{
    int n = 0;
    for (int i = 0; i < cost_loops; i++) {
        if (*static_cast<volatile bool *>(&plain_flag))
            n++;
        asm volatile("" ::: "memory");
    }
    return n;
}

void report_cost()
{
    unsigned long t0 = counter();
    const int a = disabled_branch_loop();
    unsigned long t1 = counter();
    const int b = load_and_test_loop();
    unsigned long t2 = counter();
    pr_info("static key cost: %d disabled tests %lu ticks, %d loads and tests %lu ticks (%d %d)\n",
            cost_loops, t1 - t0, cost_loops, t2 - t1, a, b);
}

} // namespace

__setup("kovra_static_key_test", static_key_test_setup);

extern "C" int static_key_selftest()
{
    if (!static_key_test_wanted)
        return 0;
    pr_info("static key test: %s\n", check_keys() ? "PASS" : "FAIL");
    report_cost();
    return 0;
}
late_initcall(static_key_selftest);
