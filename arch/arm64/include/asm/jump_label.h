// The architecture half of jump labels: a site is a NOP or a B to the
// label's target, rewritten in place.
#pragma once

#include <kovra/types.h>

struct static_key;

// One entry of the jump table: all three offsets are relative to their own
// field, so the table needs no relocation. The low two bits of key are flags.
struct jump_entry {
    s32 code;
    s32 target;
    long key;
};
using jump_site = jump_entry;
static_assert(sizeof(jump_entry) == 16);

enum jump_label_type { JUMP_LABEL_NOP = 0, JUMP_LABEL_JMP = 1 };

static inline unsigned long jump_entry_code(const jump_entry *entry)
{
    return reinterpret_cast<unsigned long>(&entry->code) + entry->code;
}

static inline unsigned long jump_entry_target(const jump_entry *entry)
{
    return reinterpret_cast<unsigned long>(&entry->target) + entry->target;
}

bool arch_jump_label_transform_queue(jump_entry *entry, jump_label_type type);
void arch_jump_label_transform_apply();

#if defined(__aarch64__) && !defined(KOVRA_HOST)
// The entry's key word carries the branch sense in bit 0: the key address
// plus the sense, taken relative to the word itself.
#define KOVRA_JUMP_TABLE_ENTRY                                                                \
    ".pushsection __jump_table, \"aw\"\n"                                                     \
    ".balign 8\n"                                                                             \
    ".long 1b - ., %l[l_yes] - .\n"                                                           \
    ".quad %c0 - .\n"                                                                         \
    ".popsection\n"

// False while the site holds its NOP, true once it has been made a branch.
[[gnu::always_inline]] static inline bool arch_static_branch(static_key *const key, const bool branch)
{
    asm goto("1: nop\n" KOVRA_JUMP_TABLE_ENTRY
             : : "i"(&reinterpret_cast<char *>(key)[branch]) : : l_yes);
    return false;
l_yes:
    return true;
}

// The same with the site built as a branch.
[[gnu::always_inline]] static inline bool arch_static_branch_jump(static_key *const key, const bool branch)
{
    asm goto("1: b %l[l_yes]\n" KOVRA_JUMP_TABLE_ENTRY
             : : "i"(&reinterpret_cast<char *>(key)[branch]) : : l_yes);
    return false;
l_yes:
    return true;
}
#endif
