// Searching the exception table for a faulting kernel instruction.

#include <asm/extable.h>
#include <asm/ptrace.h>

extern "C" const exception_table_entry __start___ex_table[], __stop___ex_table[];

namespace {

unsigned long insn_addr(const exception_table_entry *e)
{
    return reinterpret_cast<unsigned long>(&e->insn) + e->insn;
}

unsigned long fixup_addr(const exception_table_entry *e)
{
    return reinterpret_cast<unsigned long>(&e->fixup) + e->fixup;
}

// The table is small and only searched on faults: a linear scan keeps it
// independent of link order.
const exception_table_entry *search_exception_tables(unsigned long addr)
{
    for (const exception_table_entry *e = __start___ex_table; e < __stop___ex_table; e++)
        if (insn_addr(e) == addr)
            return e;
    return nullptr;
}

} // namespace

bool fixup_exception(pt_regs *regs)
{
    const exception_table_entry *e = search_exception_tables(regs->pc);
    if (!e)
        return false;
    switch (e->type) {
    case EX_TYPE_FIXUP:
        regs->pc = fixup_addr(e);
        return true;
    case EX_TYPE_UACCESS_ERR_ZERO: {
        // data: error register in bits 0-4, zero register in bits 5-9.
        const unsigned err = e->data & 0x1f, zero = (e->data >> 5) & 0x1f;
        regs->regs[err] = static_cast<u64>(-14); // -EFAULT
        if (zero != 31)
            regs->regs[zero] = 0;
        regs->pc = fixup_addr(e);
        return true;
    }
    }
    return false;
}
