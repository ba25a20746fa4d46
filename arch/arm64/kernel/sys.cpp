// The AArch64 system-call table. Slots of calls whose subsystem is not built
// yet hold the not-implemented handler.

#include <kovra/syscalls.h>

namespace {

constexpr syscall_table build_table()
{
    syscall_table t{};
    for (syscall_fn_t &slot : t.fn)
        slot = __arm64_sys_ni_syscall;
    t.fn[__NR_brk] = __arm64_sys_brk;
    t.fn[__NR_munmap] = __arm64_sys_munmap;
    t.fn[__NR_mmap] = __arm64_sys_mmap;
    return t;
}

} // namespace

constexpr syscall_table syscall_handlers = build_table();
