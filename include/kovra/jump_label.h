// The jump table and the services around it, for code that walks sites.
#pragma once

#include <kovra/static_key.h>
#include <asm/jump_label.h>

#define JUMP_ENTRY_BRANCH 1L
#define JUMP_ENTRY_INIT 2L

// A chain record for a key whose sites live in more than one table.
struct static_key_mod {
    static_key_mod *next;
    jump_entry *entries;
    struct module *mod;
};
using static_key_module_link = static_key_mod;

static inline static_key *jump_entry_key(const jump_entry *entry)
{
    const long offset = entry->key & ~(JUMP_ENTRY_BRANCH | JUMP_ENTRY_INIT);
    return reinterpret_cast<static_key *>(reinterpret_cast<unsigned long>(&entry->key) + offset);
}

static inline bool jump_entry_is_branch(const jump_entry *entry) { return entry->key & JUMP_ENTRY_BRANCH; }
static inline bool jump_entry_is_init(const jump_entry *entry) { return entry->key & JUMP_ENTRY_INIT; }

static inline void jump_entry_set_init(jump_entry *entry, bool set)
{
    if (set)
        entry->key |= JUMP_ENTRY_INIT;
    else
        entry->key &= ~JUMP_ENTRY_INIT;
}

jump_label_type jump_label_init_type(const jump_entry *entry);

// The table walks, on any array of entries (the kernel's is one of them).
void jump_label_sort_entries(jump_entry *start, jump_entry *stop);
void __jump_label_update(static_key *key, jump_entry *entry, jump_entry *stop, bool init);
