// The architecture half of jump labels: a site is a NOP or a B to the
// label's target, rewritten in place.
#pragma once

#include <kovra/types.h>

// One entry of the jump table: both offsets are relative to their own field.
struct jump_entry {
    s32 code;
    s32 target;
    long key;
};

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
