// Jump-label sites are single aligned words, and a 32-bit store is atomic
// for instruction fetch, so each site is rewritten at once; applying only
// has to make every CPU fetch afresh (see patching.cpp).

#include <kovra/bug.h>
#include <asm/insn.h>
#include <asm/jump_label.h>
#include <asm/patching.h>

bool arch_jump_label_transform_queue(jump_entry *entry, jump_label_type type)
{
    const unsigned long site = jump_entry_code(entry);
    u32 insn;
    if (type == JUMP_LABEL_JMP)
        insn = aarch64_insn_gen_branch_imm(site, jump_entry_target(entry), AARCH64_INSN_BRANCH_NOLINK);
    else
        insn = aarch64_insn_gen_nop();
    WARN_ON(insn == AARCH64_BREAK_FAULT);
    aarch64_insn_patch_text_nosync(reinterpret_cast<void *>(site), insn);
    return true;
}
