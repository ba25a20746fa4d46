// What the module loader asks of the architecture: section layout fix-ups
// before placement and the relocation of each RELA section after it.
#pragma once

#include <kovra/elf.h>
#include <kovra/types.h>
#include <asm/module.h>

#define MODULE_NAME_LEN 56

// The parts of a loaded module the architecture code reads: its name for
// messages, where its core and init memory lie, and its own record.
struct module {
    char name[MODULE_NAME_LEN];
    void *core_base;
    unsigned long core_size;
    void *init_base;
    unsigned long init_size;
    mod_arch_specific arch;
};

static inline bool within_module_init(unsigned long addr, const module *mod)
{
    const auto base = reinterpret_cast<unsigned long>(mod->init_base);
    return addr >= base && addr - base < mod->init_size;
}

// Sections whose names start with ".init" are freed after the module's
// init function has run.
bool module_init_section(const char *name);

int module_frob_arch_sections(elf64_hdr *ehdr, elf64_shdr *sechdrs, char *secstrings, module *mod);
void *module_alloc(unsigned long size);
int module_finalize(const elf64_hdr *hdr, const elf64_shdr *sechdrs, module *mod);
int apply_relocate_add(elf64_shdr *sechdrs, const char *strtab, unsigned int symindex,
                       unsigned int relsec, module *mod);
