// Stopping the system on a fatal error, oops reports, warnings and taint.
#pragma once

#include <kovra/atomic.h>
#include <kovra/compiler.h>

struct pt_regs;

[[noreturn]] void panic(const char *fmt, ...) __printf(1, 2) __cold;
void nmi_panic(pt_regs *regs, const char *msg);
void oops_enter();
void oops_exit();
bool oops_may_print();
void check_panic_on_warn(const char *origin);

extern int panic_timeout;
extern int panic_on_oops;
extern int panic_on_warn;
extern unsigned long panic_on_taint;
extern bool panic_on_taint_nousertaint;
extern unsigned long panic_print;
extern int pause_on_oops;
extern bool crash_kexec_post_notifiers;
extern int panic_reboot_mode;
extern long (*panic_blink)(int state);
extern unsigned int warn_limit;
extern atomic_t warn_count;
// The CPU that owns the panic, or PANIC_CPU_INVALID.
extern atomic_t panic_cpu;
#define PANIC_CPU_INVALID -1

// Taint flags: bit numbers of tainted_mask.
#define TAINT_PROPRIETARY_MODULE 0
#define TAINT_FORCED_MODULE 1
#define TAINT_CPU_OUT_OF_SPEC 2
#define TAINT_FORCED_RMMOD 3
#define TAINT_MACHINE_CHECK 4
#define TAINT_BAD_PAGE 5
#define TAINT_USER 6
#define TAINT_DIE 7
#define TAINT_OVERRIDDEN_ACPI_TABLE 8
#ifndef TAINT_WARN
#define TAINT_WARN 9
#endif
#define TAINT_CRAP 10
#define TAINT_FIRMWARE_WORKAROUND 11
#define TAINT_OOT_MODULE 12
#define TAINT_UNSIGNED_MODULE 13
#define TAINT_SOFTLOCKUP 14
#define TAINT_LIVEPATCH 15
#define TAINT_AUX 16
#define TAINT_RANDSTRUCT 17
#define TAINT_TEST 18
#define TAINT_FLAGS_COUNT 19
#define TAINT_FLAGS_MAX ((1UL << TAINT_FLAGS_COUNT) - 1)

enum lockdep_ok {
    LOCKDEP_STILL_OK,
    LOCKDEP_NOW_UNRELIABLE,
};

struct taint_flag {
    char c_true;
    char c_false;
    bool module;
};
extern const taint_flag taint_flags[TAINT_FLAGS_COUNT];

void add_taint(unsigned int flag, lockdep_ok lockdep_ok);
bool test_taint(unsigned int flag);
unsigned long get_taint();
const char *print_tainted();
