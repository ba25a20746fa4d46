// The architecture half of module loading: branch stubs (PLT entries) that
// carry calls beyond the reach of a 26-bit branch, and the per-module record
// of where they live.
#pragma once

#include <kovra/elf.h>
#include <kovra/types.h>

struct module;

// ADRP x16, page; ADD x16, x16, #lo12; BR x16.
struct plt_entry {
    u32 adrp;
    u32 add;
    u32 br;
};
static_assert(sizeof(plt_entry) == 12);

struct mod_plt_sec {
    int plt_shndx;
    int plt_num_entries;
    int plt_max_entries;
};

struct mod_arch_specific {
    mod_plt_sec core;
    mod_plt_sec init;
    // The two tracer entries, once the module is finalised.
    plt_entry *ftrace_trampolines;
};

// Set by the CPU errata code when some CPU needs the workaround for the
// ADRP-at-page-end erratum: branch stubs and ADRPs then avoid offsets 0xff8
// and 0xffc of a page.
extern bool arm64_workaround_843419;

plt_entry get_plt_entry(u64 dst, void *pc);
bool plt_entries_equal(const plt_entry *a, const plt_entry *b);
u64 module_emit_plt_entry(module *mod, elf64_shdr *sechdrs, void *loc, const elf64_rela *rela,
                          const elf64_sym *sym);
u64 module_emit_veneer_for_adrp(module *mod, elf64_shdr *sechdrs, void *loc, u64 val);
