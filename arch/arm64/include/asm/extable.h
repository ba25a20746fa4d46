// The exception table: instructions allowed to fault, each with the place to
// resume at.
#pragma once

#define EX_TYPE_NONE 0
#define EX_TYPE_BPF 1
#define EX_TYPE_UACCESS_ERR_ZERO 2
#define EX_TYPE_KACCESS_ERR_ZERO 3
#define EX_TYPE_LOAD_UNALIGNED_ZEROPAD 4

// Register fields of the data word; 31 means "no register".
#define EX_DATA_REG_ERR_SHIFT 0
#define EX_DATA_REG_ZERO_SHIFT 5
#define EX_DATA_REG_NONE 31

#ifndef __ASSEMBLY__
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

bool fixup_exception(pt_regs *regs);
const exception_table_entry *search_exception_tables(unsigned long addr);
#endif
