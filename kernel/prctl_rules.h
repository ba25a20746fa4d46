// The parts of the process-control call that are plain rules on values:
// which arguments an option needs zero, the machine-check and I/O-flusher
// flag changes, the memory-layout checks and the store-bypass flags.
#pragma once

#include <abi/prctl.h>
#include <kovra/types.h>

struct spec_ssb_task;

// Task flags the call changes.
#define PF_MCE_PROCESS 0x00000080u
#define PF_MEMALLOC_NOIO 0x00080000u
#define PF_LOCAL_THROTTLE 0x00100000u
#define PF_MCE_EARLY 0x08000000u
#define PF_IO_FLUSHER (PF_MEMALLOC_NOIO | PF_LOCAL_THROTTLE)

// 0, or -EINVAL when the option is unknown or an argument it requires to
// be zero (or a fixed value) is not.
int prctl_check_args(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
                     unsigned long arg5);

int prctl_mce_kill(unsigned int *flags, unsigned long how, unsigned long policy);
int prctl_mce_kill_get(unsigned int flags);
int prctl_io_flusher(unsigned int *flags, unsigned long on);

// The eleven layout fields of an address space, as PR_SET_MM sees them.
struct mm_layout {
    unsigned long start_code, end_code, start_data, end_data, start_brk, brk, start_stack;
    unsigned long arg_start, arg_end, env_start, env_end;
};

// The bounds a layout is checked against.
struct mm_layout_limits {
    unsigned long min_addr;
    unsigned long task_size;
    unsigned long data_limit; // ~0UL for none
};

int validate_prctl_map_addr(const mm_layout &map, const mm_layout_limits &lim);
// Replaces one field (sub-options 1-11); -EINVAL for any other.
int mm_layout_set_field(mm_layout *map, unsigned long sub, unsigned long addr);
// Sub-options whose new address must lie inside a mapping.
bool mm_layout_needs_vma(unsigned long sub);

// The task's store-bypass flags to and from the record the speculation
// code works on.
void spec_ssb_from_flags(spec_ssb_task *t, unsigned long atomic_flags, bool tif_ssbd);
unsigned long spec_ssb_to_flags(const spec_ssb_task *t, unsigned long atomic_flags);
