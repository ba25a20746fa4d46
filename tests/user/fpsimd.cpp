// FP/SIMD registers belong to each task: children that each fill V0-V31,
// FPCR and FPSR with their own values keep them across thousands of yields,
// sleeps and moves between CPUs; a fork child starts with its parent's
// values and an exec'd program with zeros; a handler that clobbers every
// register leaves the interrupted code's values intact, whether the signal
// was raised synchronously or arrived from another process, and a handler
// that edits the FP/SIMD record of its frame sees the edit take effect. An
// SVE instruction is refused with SIGILL.
//
// The program is built with general registers only, so nothing but the asm
// helpers below touches the FP/SIMD registers between a load and a check.
#include <abi/sigcontext.h>
#include <abi/signal.h>

#include "kv.h"

namespace {

struct fp_regs {
    uint64_t v[64]; // V0-V31, low half first
    uint32_t fpsr;
    uint32_t fpcr;
    uint32_t pad[2];
} __attribute__((aligned(16)));
static_assert(sizeof(fp_regs) == 528);

} // namespace

extern "C" {
void fp_load(const fp_regs *r);
void fp_store(fp_regs *r);
}

__asm__(R"(
    .text
    .arch_extension fp
    .arch_extension simd

    .globl fp_load
    .p2align 2
fp_load:
    ldp q0, q1, [x0, #0]
    ldp q2, q3, [x0, #32]
    ldp q4, q5, [x0, #64]
    ldp q6, q7, [x0, #96]
    ldp q8, q9, [x0, #128]
    ldp q10, q11, [x0, #160]
    ldp q12, q13, [x0, #192]
    ldp q14, q15, [x0, #224]
    ldp q16, q17, [x0, #256]
    ldp q18, q19, [x0, #288]
    ldp q20, q21, [x0, #320]
    ldp q22, q23, [x0, #352]
    ldp q24, q25, [x0, #384]
    ldp q26, q27, [x0, #416]
    ldp q28, q29, [x0, #448]
    ldp q30, q31, [x0, #480]
    ldr w1, [x0, #512]
    msr fpsr, x1
    ldr w1, [x0, #516]
    msr fpcr, x1
    ret

    .globl fp_store
    .p2align 2
fp_store:
    stp q0, q1, [x0, #0]
    stp q2, q3, [x0, #32]
    stp q4, q5, [x0, #64]
    stp q6, q7, [x0, #96]
    stp q8, q9, [x0, #128]
    stp q10, q11, [x0, #160]
    stp q12, q13, [x0, #192]
    stp q14, q15, [x0, #224]
    stp q16, q17, [x0, #256]
    stp q18, q19, [x0, #288]
    stp q20, q21, [x0, #320]
    stp q22, q23, [x0, #352]
    stp q24, q25, [x0, #384]
    stp q26, q27, [x0, #416]
    stp q28, q29, [x0, #448]
    stp q30, q31, [x0, #480]
    mrs x1, fpsr
    str w1, [x0, #512]
    mrs x1, fpcr
    str w1, [x0, #516]
    ret
)");

namespace {

// More tasks than the four CPUs of the multi-CPU run, so CPUs are shared
// there too.
constexpr int NR_CHILDREN = 6;
constexpr int ROUNDS = 3000;
constexpr int SIGNALS_SENT = 200;
constexpr int EXEC_OK = 0, EXEC_BAD = 1;
constexpr const char *EXEC_ARG = "exec-zero";

// Rounding mode, flush-to-zero, default NaN and half-precision bits, and
// the cumulative exception flags: each tag gives a different mix.
constexpr uint32_t FPCR_BITS = 0x07c00000;
constexpr uint32_t FPSR_FLAGS[] = {1u << 0, 1u << 1, 1u << 2, 1u << 3, 1u << 4, 1u << 7, 1u << 27};

long sched_yield() { return syscall0(__NR_sched_yield); }

void pattern(fp_regs *r, uint64_t tag)
{
    memset(r, 0, sizeof(*r));
    for (uint64_t i = 0; i < 64; i++)
        r->v[i] = (tag << 56) ^ (i << 48) ^ (0x9e3779b97f4a7c15ULL * (tag * 64 + i + 1));
    r->fpcr = (uint32_t)((tag * 0x00a40000u + 0x00400000u) & FPCR_BITS);
    for (uint64_t i = 0; i < sizeof(FPSR_FLAGS) / sizeof(FPSR_FLAGS[0]); i++)
        if ((tag >> i) & 1)
            r->fpsr |= FPSR_FLAGS[i];
}

// Loads the pattern and returns what the registers actually hold: control
// bits the CPU does not implement read back as zero.
fp_regs load_pattern(uint64_t tag)
{
    fp_regs want;
    pattern(&want, tag);
    fp_load(&want);
    fp_store(&want);
    return want;
}

bool same(const fp_regs &a, const fp_regs &b)
{
    return memcmp(&a, &b, offsetof(fp_regs, pad)) == 0;
}

void report_difference(const char *who, const fp_regs &want, const fp_regs &got)
{
    for (int i = 0; i < 64; i++)
        if (want.v[i] != got.v[i]) {
            printf("fpsimd: %s: V%d %s half %016llx, expected %016llx\n", who, i / 2, (i & 1) ? "high" : "low",
                   (unsigned long long)got.v[i], (unsigned long long)want.v[i]);
            return;
        }
    printf("fpsimd: %s: FPSR %08x FPCR %08x, expected %08x %08x\n", who, got.fpsr, got.fpcr, want.fpsr, want.fpcr);
}

bool check_regs(const char *who, const fp_regs &want)
{
    fp_regs got;
    fp_store(&got);
    if (same(want, got))
        return true;
    report_difference(who, want, got);
    return false;
}

bool check(bool ok, const char *what)
{
    if (!ok)
        printf("fpsimd: check failed: %s\n", what);
    return ok;
}

int wait_exit_code(long pid)
{
    int status = 0;
    if (wait4((int)pid, &status, 0, nullptr) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// ---- Tasks sharing CPUs ----

// Yields, sleeps now and then (a wake-up may place it on another CPU) and
// checks its registers after each; exits with the number of CPU changes
// seen, or 255 on a mismatch.
[[noreturn]] void churn(uint64_t tag)
{
    const fp_regs want = load_pattern(tag);
    int moves = 0;
    long cpu = sched_getcpu();
    for (int i = 0; i < ROUNDS; i++) {
        if (i % 64 == 0) {
            const __kernel_timespec ts = {0, 200 * 1000};
            nanosleep(&ts, nullptr);
        } else {
            sched_yield();
        }
        const long now = sched_getcpu();
        if (now != cpu && moves < 254)
            moves++;
        cpu = now;
        if (!check_regs("yielding child", want))
            exit_group(255);
    }
    exit_group(moves);
}

bool children_keep_their_registers(int nr_children)
{
    long pids[NR_CHILDREN];
    bool ok = true;
    for (int i = 0; i < nr_children; i++) {
        pids[i] = fork();
        if (pids[i] == 0)
            churn(0x11 + (uint64_t)i * 7);
        ok &= check(pids[i] > 0, "fork");
    }
    // The parent churns too, with a value of its own.
    const fp_regs want = load_pattern(0x5a);
    for (int i = 0; i < ROUNDS / 4; i++) {
        sched_yield();
        ok &= check_regs("yielding parent", want);
    }
    int moves = 0;
    for (int i = 0; i < nr_children; i++) {
        if (pids[i] <= 0)
            continue;
        const int code = wait_exit_code(pids[i]);
        ok &= check(code >= 0 && code != 255, "child kept its FP/SIMD registers");
        if (code > 0 && code != 255)
            moves += code;
    }
    printf("fpsimd: %d children, %d CPU changes seen\n", nr_children, moves);
    return ok;
}

// ---- Fork and exec ----

bool fork_copies_and_exec_clears()
{
    const fp_regs want = load_pattern(0x33);
    long pid = fork();
    if (pid == 0)
        exit_group(check_regs("fork child", want) ? 0 : 1);
    bool ok = check(pid > 0 && wait_exit_code(pid) == 0, "fork child starts with the parent's registers");

    load_pattern(0x44);
    pid = fork();
    if (pid == 0) {
        char arg0[] = "/init";
        char arg1[16];
        memcpy(arg1, EXEC_ARG, strlen(EXEC_ARG) + 1);
        char *argv[] = {arg0, arg1, nullptr};
        char *envp[] = {nullptr};
        execve("/init", argv, envp);
        exit_group(2);
    }
    ok &= check(pid > 0 && wait_exit_code(pid) == EXEC_OK, "a new program starts with zeroed FP/SIMD registers");
    return ok;
}

// ---- Signals ----

fp_regs clobber;
fp_regs frame_edit_want;
volatile bool edit_frame;
volatile int handled;

constexpr uint64_t EDIT_V7_LOW = 0x0123456789abcdefULL;

void clobbering_handler(int, siginfo_t *, void *ctx)
{
    handled = handled + 1;
    fp_load(&clobber);
    if (!edit_frame)
        return;
    // The first record after the fixed registers is the FP/SIMD one.
    auto *uc = (ucontext *)ctx;
    auto *fp = (fpsimd_context *)uc->uc_mcontext.__reserved;
    if (fp->head.magic != FPSIMD_MAGIC)
        return;
    uint64_t *v7 = (uint64_t *)&fp->vregs[7];
    v7[0] = EDIT_V7_LOW;
    fp->fpcr = frame_edit_want.fpcr;
}

bool handlers_leave_registers_intact()
{
    pattern(&clobber, 0xee);
    bool ok = check(kv_sigaction(SIGUSR1, (unsigned long)clobbering_handler, SA_SIGINFO) == 0, "rt_sigaction");

    // Raised by the task itself, many times with different values.
    for (int i = 0; i < 50 && ok; i++) {
        const fp_regs want = load_pattern(0x60 + (uint64_t)i);
        raise(SIGUSR1);
        ok &= check_regs("after a raised signal", want);
    }
    ok &= check(handled == 50, "every raised signal was handled");

    // Sent by another process while this one checks and yields.
    const long parent = getpid();
    const long pid = fork();
    if (pid == 0) {
        for (int i = 0; i < SIGNALS_SENT; i++) {
            syscall2(__NR_kill, parent, SIGUSR1);
            sched_yield();
        }
        exit_group(0);
    }
    ok &= check(pid > 0, "fork");
    const fp_regs want = load_pattern(0x99);
    int status = 0;
    long done = 0;
    // Yielding lets the sender run on one CPU; on several the signals also
    // land while this task runs in user mode.
    while (ok && done == 0) {
        ok &= check_regs("while signals arrive", want);
        sched_yield();
        done = wait4((int)pid, &status, 1 /* WNOHANG */, nullptr);
    }
    ok &= check(done == pid, "signal sender finished");
    ok &= check_regs("after the last signal", want);

    // The handler's edit of its frame is what the task resumes with.
    frame_edit_want = load_pattern(0xa5);
    frame_edit_want.v[14] = EDIT_V7_LOW;
    frame_edit_want.fpcr = load_pattern(0x1f).fpcr;
    fp_regs resumed = load_pattern(0xa5);
    edit_frame = true;
    raise(SIGUSR1);
    fp_store(&resumed);
    edit_frame = false;
    if (!same(resumed, frame_edit_want)) {
        report_difference("after a frame edit", frame_edit_want, resumed);
        ok = false;
    }
    return ok;
}

// ---- SVE ----

volatile int sigill_seen;

void skip_on_sigill(int, siginfo_t *info, void *ctx)
{
    auto *uc = (ucontext *)ctx;
    if (info->si_code == ILL_ILLOPC && info->fields.sigfault.addr == uc->uc_mcontext.pc)
        sigill_seen = sigill_seen + 1;
    uc->uc_mcontext.pc += 4;
}

// Tasks are never given SVE: its first use is an illegal instruction,
// whether the CPU has it (max) or not.
bool sve_is_refused()
{
    bool ok = check(kv_sigaction(SIGILL, (unsigned long)skip_on_sigill, SA_SIGINFO) == 0, "rt_sigaction");
    const fp_regs want = load_pattern(0x77);
    __asm__ volatile(".arch_extension sve\n\trdvl x0, #1" ::: "x0");
    ok &= check(sigill_seen == 1, "SVE use raises SIGILL at the instruction");
    ok &= check_regs("after the SVE trap", want);
    return ok;
}

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc > 1 && strcmp(argv[1], EXEC_ARG) == 0) {
        fp_regs zero = {};
        return check_regs("exec'd program", zero) ? EXEC_OK : EXEC_BAD;
    }
    bool ok = children_keep_their_registers(NR_CHILDREN);
    ok &= fork_copies_and_exec_clears();
    ok &= handlers_leave_registers_intact();
    ok &= sve_is_refused();
    kv_result(ok, "fpsimd");
    reboot(REBOOT_CMD_POWER_OFF);
    return 0;
}
