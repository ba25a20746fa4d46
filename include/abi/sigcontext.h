// What a handler finds on its stack: the alternate-stack record, the user
// context with the machine registers, and the tagged records after them.
#pragma once

#include <abi/siginfo.h>

typedef struct {
    __u64 ss_sp;
    __s32 ss_flags;
    __s32 __pad;
    __u64 ss_size;
} stack_t;
KOVRA_ABI_ASSERT(sizeof(stack_t) == 24);

// Header of every record in the context's record area.
struct _aarch64_ctx {
    __u32 magic;
    __u32 size;
};

#define FPSIMD_MAGIC 0x46508001
#define ESR_MAGIC 0x45535201
#define SVE_MAGIC 0x53564501
#define EXTRA_MAGIC 0x45585401

struct fpsimd_context {
    struct _aarch64_ctx head;
    __u32 fpsr;
    __u32 fpcr;
    __uint128_t vregs[32];
};
KOVRA_ABI_ASSERT(sizeof(struct fpsimd_context) == 528);

struct esr_context {
    struct _aarch64_ctx head;
    __u64 esr;
};
KOVRA_ABI_ASSERT(sizeof(struct esr_context) == 16);

struct extra_context {
    struct _aarch64_ctx head;
    __u64 datap;
    __u32 size;
    __u32 __reserved[3];
};
KOVRA_ABI_ASSERT(sizeof(struct extra_context) == 32);

struct sve_context {
    struct _aarch64_ctx head;
    __u16 vl;
    __u16 flags;
    __u16 __reserved[2];
};
KOVRA_ABI_ASSERT(sizeof(struct sve_context) == 16);

struct sigcontext {
    __u64 fault_address;
    __u64 regs[31];
    __u64 sp;
    __u64 pc;
    __u64 pstate;
    __u8 __reserved[4096] __attribute__((aligned(16)));
};
KOVRA_ABI_ASSERT(KOVRA_ABI_OFFSETOF(struct sigcontext, __reserved) == 288);

struct ucontext {
    __u64 uc_flags;
    __u64 uc_link;
    stack_t uc_stack;
    __u64 uc_sigmask;
    __u8 __unused[120];
    struct sigcontext uc_mcontext __attribute__((aligned(16)));
};
KOVRA_ABI_ASSERT(KOVRA_ABI_OFFSETOF(struct ucontext, uc_stack) == 16);
KOVRA_ABI_ASSERT(KOVRA_ABI_OFFSETOF(struct ucontext, uc_sigmask) == 40);
KOVRA_ABI_ASSERT(KOVRA_ABI_OFFSETOF(struct ucontext, uc_mcontext) == 176);
KOVRA_ABI_ASSERT(sizeof(siginfo_t) + sizeof(struct ucontext) == 4688);
