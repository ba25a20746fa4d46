// The exception table: instructions allowed to fault, each with the place to
// resume at.
#pragma once

#include <kovra/types.h>

struct pt_regs;

// Both fields are offsets from themselves, so the table needs no relocation.
struct exception_table_entry {
    int insn;
    int fixup;
    short type;
    short data;
};
static_assert(sizeof(exception_table_entry) == 12);

#define EX_TYPE_NONE 0
#define EX_TYPE_FIXUP 1
#define EX_TYPE_UACCESS_ERR_ZERO 3

bool fixup_exception(pt_regs *regs);
