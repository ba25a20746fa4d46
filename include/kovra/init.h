// Start-up code and data that are discarded once the system runs, and the
// tables the linker collects for start-up: initcalls and boot options.
#pragma once

#include <kovra/compiler.h>

#define __init __section(".init.text") __cold
#define __initdata __section(".init.data")
#define __initconst __section(".init.rodata")

typedef int (*initcall_t)();

// Initcalls are stored as 32-bit offsets from the entry to the function, so
// the table needs no relocation.
typedef int initcall_entry_t;

static inline initcall_t initcall_from_entry(const initcall_entry_t *entry)
{
    return reinterpret_cast<initcall_t>(reinterpret_cast<intptr_t>(entry) + *entry);
}

#define __define_initcall_stub(fn, sec, id)                                                   \
    __asm__(".pushsection \"" sec "\", \"a\"\n"                                           \
            ".balign 4\n"                                                                  \
            "__initcall_" #fn "_" #id ": .long " #fn " - .\n"                              \
            ".popsection\n");

// Initcall functions must have C linkage so the table can name them.
#define early_initcall(fn) __define_initcall_stub(fn, ".initcallearly.init", early)
#define pure_initcall(fn) __define_initcall_stub(fn, ".initcall0.init", 0)
#define core_initcall(fn) __define_initcall_stub(fn, ".initcall1.init", 1)
#define postcore_initcall(fn) __define_initcall_stub(fn, ".initcall2.init", 2)
#define arch_initcall(fn) __define_initcall_stub(fn, ".initcall3.init", 3)
#define subsys_initcall(fn) __define_initcall_stub(fn, ".initcall4.init", 4)
#define fs_initcall(fn) __define_initcall_stub(fn, ".initcall5.init", 5)
#define rootfs_initcall(fn) __define_initcall_stub(fn, ".initcallrootfs.init", rootfs)
#define device_initcall(fn) __define_initcall_stub(fn, ".initcall6.init", 6)
#define late_initcall(fn) __define_initcall_stub(fn, ".initcall7.init", 7)
#define console_initcall(fn) __define_initcall_stub(fn, ".con_initcall.init", con)

// Boot options handled by start-up code ("__setup" and early parameters).
struct obs_kernel_param {
    const char *str;
    int (*setup_func)(char *);
    int early;
};

#define __setup_param(str, unique_id, fn, early)                                              \
    static const char __setup_str_##unique_id[] __initconst __aligned(1) = str;              \
    static const obs_kernel_param __setup_##unique_id __used __section(".init.setup")        \
        __aligned(alignof(obs_kernel_param)) = {__setup_str_##unique_id, fn, early}

#define __setup(str, fn) __setup_param(str, fn, fn, 0)
#define early_param(str, fn) __setup_param(str, fn, fn, 1)

#define COMMAND_LINE_SIZE 2048

extern char boot_cmdline[];
extern const obs_kernel_param __setup_start[], __setup_end[];

void parse_early_param();
void parse_early_options(char *cmdline);
// Returns once the built-in archive has been unpacked into the rootfs.
void wait_for_initramfs();
