// Start-up bookkeeping between the entry code and main.
#include "kv.h"

extern "C" {

char **environ;

static const unsigned long *auxv_start;
static uintptr_t initial_sp;

using init_fn = void (*)(int, char **, char **);
// The linker defines both, equal when there is no .init_array.
extern const init_fn __init_array_start[] __attribute__((visibility("hidden")));
extern const init_fn __init_array_end[] __attribute__((visibility("hidden")));

// Called by _start with the kernel's stack pointer, after self-relocation.
void __kv_init(uintptr_t *sp)
{
    initial_sp = (uintptr_t)sp;
    int argc = (int)sp[0];
    char **argv = (char **)(sp + 1);
    char **envp = argv + argc + 1;
    environ = envp;
    char **p = envp;
    while (*p)
        p++;
    auxv_start = (const unsigned long *)(p + 1);

    for (const init_fn *f = __init_array_start; f != __init_array_end; f++)
        (*f)(argc, argv, envp);
}

unsigned long getauxval(unsigned long type)
{
    for (const unsigned long *a = auxv_start; a[0] != AT_NULL; a += 2) {
        if (a[0] == type)
            return a[1];
    }
    return 0;
}

const unsigned long *kv_auxv(void) { return auxv_start; }

uintptr_t kv_initial_sp(void) { return initial_sp; }

} // extern "C"
