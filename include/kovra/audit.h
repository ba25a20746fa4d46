// System-call classes for audit rules, and the entry-point kinds of calls.
#pragma once

#include <kovra/elf.h>
#include <kovra/types.h>

#define __AUDIT_ARCH_64BIT 0x80000000U
#define __AUDIT_ARCH_LE 0x40000000U
#define AUDIT_ARCH_AARCH64 (EM_AARCH64 | __AUDIT_ARCH_64BIT | __AUDIT_ARCH_LE)
#define AUDIT_ARCH_ARM (40U | __AUDIT_ARCH_LE)

// Class numbers: even for the native calls, odd for the 32-bit ones.
enum {
    AUDIT_CLASS_DIR_WRITE = 0,
    AUDIT_CLASS_DIR_WRITE_32 = 1,
    AUDIT_CLASS_CHATTR = 2,
    AUDIT_CLASS_CHATTR_32 = 3,
    AUDIT_CLASS_READ = 4,
    AUDIT_CLASS_READ_32 = 5,
    AUDIT_CLASS_WRITE = 6,
    AUDIT_CLASS_WRITE_32 = 7,
    AUDIT_CLASS_SIGNAL = 8,
    AUDIT_CLASS_SIGNAL_32 = 9,
};

#define AUDIT_SYSCALL_CLASSES 16
#define AUDIT_BITMASK_SIZE 64
// Ends every class list.
#define AUDIT_CLASS_END 0xFFFFFFFFU

// Entry-point kinds.
enum {
    AUDITSC_NATIVE = 0,
    AUDITSC_COMPAT = 1,
    AUDITSC_OPEN = 2,
    AUDITSC_OPENAT = 3,
    AUDITSC_SOCKETCALL = 4,
    AUDITSC_EXECVE = 5,
    AUDITSC_OPENAT2 = 6,
};

int audit_register_class(int cls, const unsigned int *list);
bool audit_match_class(int cls, unsigned int syscall);

int audit_classify_arch(int arch);
int audit_classify_syscall(int abi, unsigned int syscall);
int audit_classify_compat_syscall(int abi, unsigned int syscall);

// Native and 32-bit class lists, registered by audit_classes_init.
extern const unsigned int dir_class[], chattr_class[], read_class[], write_class[], signal_class[];
extern const unsigned int compat_dir_class[], compat_chattr_class[], compat_read_class[],
    compat_write_class[], compat_signal_class[];
extern "C" int audit_classes_init();
