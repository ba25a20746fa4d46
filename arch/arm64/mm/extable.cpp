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

} // namespace

// The table is small and only searched on faults: a linear scan keeps it
// independent of link order.
const exception_table_entry *search_exception_tables(unsigned long addr)
{
    for (const exception_table_entry *e = __start___ex_table; e < __stop___ex_table; e++)
        if (insn_addr(e) == addr)
            return e;
    return nullptr;
}

bool fixup_exception(pt_regs *regs)
{
    const exception_table_entry *e = search_exception_tables(regs->pc);
    if (!e)
        return false;
    switch (e->type) {
    case EX_TYPE_UACCESS_ERR_ZERO:
    case EX_TYPE_KACCESS_ERR_ZERO: {
        // Register 31 in either field means "none": the frame has no x31.
        const unsigned err = (e->data >> EX_DATA_REG_ERR_SHIFT) & 0x1f;
        const unsigned zero = (e->data >> EX_DATA_REG_ZERO_SHIFT) & 0x1f;
        if (err != EX_DATA_REG_NONE)
            regs->regs[err] = static_cast<u64>(-14); // -EFAULT
        if (zero != EX_DATA_REG_NONE)
            regs->regs[zero] = 0;
        regs->pc = fixup_addr(e);
        return true;
    }
    case EX_TYPE_LOAD_UNALIGNED_ZEROPAD: {
        // Re-read the aligned word holding the address: the bytes past the
        // page that faulted read as zero.
        const unsigned data = e->data & 0x1f, addr = (e->data >> 5) & 0x1f;
        const unsigned long a = regs->regs[addr];
        const u64 word = *reinterpret_cast<const u64 *>(a & ~7UL);
        if (data != EX_DATA_REG_NONE)
            regs->regs[data] = word >> (8 * (a & 7));
        regs->pc = fixup_addr(e);
        return true;
    }
    }
    return false;
}
