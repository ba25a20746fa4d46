// User cache maintenance by address: code written through the data side
// runs once DC CVAU and IC IVAU have been issued on it, the other forms by
// address are stepped over, and maintenance of a kernel address is reported.
// Booted with the maintenance trapped, every one of these goes through the
// kernel's emulation.
#include "kv.h"

namespace {

constexpr unsigned int insn_movz_w0(unsigned int imm) { return 0x52800000u | (imm << 5); }
constexpr unsigned int INSN_RET = 0xd65f03c0u;

void sync_icache(void *p)
{
    __asm__ volatile("dc cvau, %0\n\tdsb ish\n\tic ivau, %0\n\tdsb ish\n\tisb" ::"r"(p) : "memory");
}

bool runs_rewritten_code(unsigned int *code)
{
    bool ok = true;
    static constexpr unsigned int values[] = {42, 7, 4095};
    for (unsigned int value : values) {
        code[0] = insn_movz_w0(value);
        code[1] = INSN_RET;
        sync_icache(code);
        const int got = reinterpret_cast<int (*)()>(code)();
        printf("user-cache: wrote %u, ran %d\n", value, got);
        ok &= got == static_cast<int>(value);
    }
    return ok;
}

bool other_forms_step_over(unsigned int *code)
{
    unsigned long done = 0;
    __asm__ volatile("dc cvac, %1\n\tdc civac, %1\n\tdc cvau, %1\n\tmov %0, #1"
                     : "=r"(done)
                     : "r"(code + 16)
                     : "memory");
    printf("user-cache: dc cvac/civac/cvau stepped over: %lu\n", done);
    return done == 1;
}

// Maintenance of a kernel address runs in a child; how it ends is printed
// for the boot test to judge: the emulation refuses it with SIGSEGV, while a
// core doing it itself may ignore it (QEMU's cores treat maintenance as a
// no-op and never fault).
void kernel_address_maintenance()
{
    const long pid = fork();
    if (pid == 0) {
        __asm__ volatile("ic ivau, %0" ::"r"(0xffff800008000000UL) : "memory");
        exit_group(0);
    }
    int status = 0;
    const long r = wait4(static_cast<int>(pid), &status, 0, nullptr);
    if (pid > 0 && r == pid && WIFSIGNALED(status))
        printf("user-cache: kernel address: killed by signal %d\n", WTERMSIG(status));
    else
        printf("user-cache: kernel address: fork %ld, wait4 %ld, status 0x%x\n", pid, r, status);
}

} // namespace

int main(int, char **, char **)
{
    void *page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (kv_mmap_failed(page)) {
        printf("user-cache: mmap failed: %ld\n", reinterpret_cast<long>(page));
        kv_result(false, "user-cache");
        reboot(REBOOT_CMD_POWER_OFF);
    }
    auto *code = static_cast<unsigned int *>(page);
    bool ok = runs_rewritten_code(code);
    ok &= other_forms_step_over(code);
    kernel_address_maintenance();
    kv_result(ok, "user-cache");
    reboot(REBOOT_CMD_POWER_OFF);
    return 0;
}
