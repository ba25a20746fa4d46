// Assertions. Each site is a trap instruction plus an entry in the
// "__bug_table" section; the trap handler asks report_bug what the site is.
#pragma once

#include <kovra/compiler.h>
#include <kovra/types.h>

struct pt_regs;

// One warning site: a file format (12 bytes, little-endian), so pinned.
struct bug_table_entry {
    s32 bug_addr_disp; // trap address minus the address of this field
    s32 file_disp;     // file-name string minus the address of this field
    u16 line;
    u16 flags;
};
static_assert(sizeof(bug_table_entry) == 12);
static_assert(__builtin_offsetof(bug_table_entry, flags) == 10);

#define BUGFLAG_WARNING 1
#define BUGFLAG_ONCE 2
#define BUGFLAG_DONE 4
#define BUGFLAG_NO_CUT_HERE 8
#define BUGFLAG_TAINT(taint) ((taint) << 8)
#define BUG_GET_TAINT(bug) ((bug)->flags >> 8)
#define TAINT_WARN 9

enum bug_trap_type {
    BUG_TRAP_TYPE_NONE = 0,
    BUG_TRAP_TYPE_WARN = 1,
    BUG_TRAP_TYPE_BUG = 2,
};

bug_trap_type report_bug(unsigned long bugaddr, pt_regs *regs);
const bug_table_entry *find_bug(unsigned long bugaddr);
void bug_get_file_line(const bug_table_entry *bug, const char **file, unsigned int *line);
void generic_bug_clear_once();

struct warn_args;
// The warning printer and the message printed before a custom warning.
void __warn(const char *file, int line, void *caller, unsigned int taint, pt_regs *regs,
            warn_args *args);
void __warn_printk(const char *fmt, ...) __printf(1, 2);

#define __BUG_STRINGIFY_1(x) #x
#define __BUG_STRINGIFY(x) __BUG_STRINGIFY_1(x)

// The table entry for the trap at local label 14471; the file name goes to
// the mergeable string section so repeated names are stored once.
#define __BUG_ENTRY(flags)                                                                    \
    ".pushsection .rodata.str1.1,\"aMS\",@progbits,1\n"                                       \
    "14472: .string \"" __FILE__ "\"\n"                                                       \
    ".popsection\n"                                                                           \
    ".pushsection __bug_table,\"aw\"\n"                                                       \
    ".balign 4\n"                                                                             \
    ".long 14471b - .\n"                                                                      \
    ".long 14472b - .\n"                                                                      \
    ".short " __BUG_STRINGIFY(__LINE__) ", " __BUG_STRINGIFY(flags) "\n"                      \
    ".popsection\n"

#ifdef KOVRA_HOST
// The host has no trap handler: the site hands its own address to the same
// report path. A fatal report ends the process.
void kovra_host_bug_trap(unsigned long bugaddr);
#define __BUG_FLAGS(flags)                                                                    \
    do {                                                                                      \
        unsigned long __bug_addr;                                                             \
        asm volatile("14471: lea 14471b(%%rip), %0\n" __BUG_ENTRY(flags) : "=r"(__bug_addr)); \
        kovra_host_bug_trap(__bug_addr);                                                      \
    } while (0)
#else
#define BUG_BRK_IMM 0x800
#define __BUG_FLAGS(flags)                                                                    \
    asm volatile("14471: brk " __BUG_STRINGIFY(BUG_BRK_IMM) "\n" __BUG_ENTRY(flags))
#endif

#define BUG()                                                                                 \
    do {                                                                                      \
        __BUG_FLAGS(0);                                                                       \
        __builtin_unreachable();                                                              \
    } while (0)

#define BUG_ON(condition)                                                                     \
    do {                                                                                      \
        if (unlikely(condition))                                                              \
            BUG();                                                                            \
    } while (0)

#define __WARN_FLAGS(flags) __BUG_FLAGS(BUGFLAG_WARNING | (flags))
#define __WARN() __WARN_FLAGS(BUGFLAG_TAINT(TAINT_WARN))

#define WARN_ON(condition)                                                                    \
    ({                                                                                        \
        const bool __ret_warn_on = !!(condition);                                             \
        if (unlikely(__ret_warn_on))                                                          \
            __WARN();                                                                         \
        unlikely(__ret_warn_on);                                                              \
    })

#define WARN_ON_ONCE(condition)                                                               \
    ({                                                                                        \
        const bool __ret_warn_on = !!(condition);                                             \
        if (unlikely(__ret_warn_on))                                                          \
            __WARN_FLAGS(BUGFLAG_ONCE | BUGFLAG_TAINT(TAINT_WARN));                           \
        unlikely(__ret_warn_on);                                                              \
    })

// A warning with its own message: the site prints the cut line and the
// message itself, so the entry asks for no second cut line.
#define WARN(condition, format...)                                                            \
    ({                                                                                        \
        const bool __ret_warn_on = !!(condition);                                             \
        if (unlikely(__ret_warn_on)) {                                                        \
            __warn_printk(format);                                                            \
            __WARN_FLAGS(BUGFLAG_NO_CUT_HERE | BUGFLAG_TAINT(TAINT_WARN));                    \
        }                                                                                     \
        unlikely(__ret_warn_on);                                                              \
    })

#define WARN_ONCE(condition, format...)                                                       \
    ({                                                                                        \
        static bool __section(".data.once") __warned;                                         \
        const bool __ret_do_once = !!(condition);                                             \
        if (unlikely(__ret_do_once && !__warned)) {                                           \
            __warned = true;                                                                  \
            WARN(1, format);                                                                  \
        }                                                                                     \
        unlikely(__ret_do_once);                                                              \
    })
