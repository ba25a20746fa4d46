// ELF64 records as they appear in an AArch64 program file, and the checks
// the program loader makes on them before it commits to a new image.
#pragma once

#include <kovra/types.h>

#define ELFMAG0 0x7f
#define ELFMAG1 'E'
#define ELFMAG2 'L'
#define ELFMAG3 'F'
#define SELFMAG 4

#define ET_EXEC 2
#define ET_DYN 3
#define EM_AARCH64 183

#define PT_LOAD 1
#define PT_INTERP 3
#define PT_GNU_STACK 0x6474e551
#define PT_GNU_PROPERTY 0x6474e553

#define PF_X 0x1
#define PF_W 0x2
#define PF_R 0x4

#define NT_GNU_PROPERTY_TYPE_0 5
#define GNU_PROPERTY_AARCH64_FEATURE_1_AND 0xc0000000u

// Largest program-header table the loader reads, in bytes.
#define ELF_MIN_ALIGN 4096
#define ELF_PHDR_TABLE_MAX 4096

struct elf64_hdr {
    u8 e_ident[16];
    u16 e_type;
    u16 e_machine;
    u32 e_version;
    u64 e_entry;
    u64 e_phoff;
    u64 e_shoff;
    u32 e_flags;
    u16 e_ehsize;
    u16 e_phentsize;
    u16 e_phnum;
    u16 e_shentsize;
    u16 e_shnum;
    u16 e_shstrndx;
};
static_assert(sizeof(elf64_hdr) == 64);
static_assert(offsetof(elf64_hdr, e_type) == 16);
static_assert(offsetof(elf64_hdr, e_machine) == 18);
static_assert(offsetof(elf64_hdr, e_entry) == 24);
static_assert(offsetof(elf64_hdr, e_phoff) == 32);
static_assert(offsetof(elf64_hdr, e_phentsize) == 54);
static_assert(offsetof(elf64_hdr, e_phnum) == 56);

struct elf64_phdr {
    u32 p_type;
    u32 p_flags;
    u64 p_offset;
    u64 p_vaddr;
    u64 p_paddr;
    u64 p_filesz;
    u64 p_memsz;
    u64 p_align;
};
static_assert(sizeof(elf64_phdr) == 56);
static_assert(offsetof(elf64_phdr, p_offset) == 8);
static_assert(offsetof(elf64_phdr, p_vaddr) == 16);
static_assert(offsetof(elf64_phdr, p_filesz) == 32);
static_assert(offsetof(elf64_phdr, p_memsz) == 40);
static_assert(offsetof(elf64_phdr, p_align) == 48);

struct elf64_note {
    u32 n_namesz;
    u32 n_descsz;
    u32 n_type;
};
static_assert(sizeof(elf64_note) == 12);

// The header checks that decide whether the file is for this loader at
// all: magic, type and machine (-ENOEXEC otherwise).
bool elf_header_acceptable(const elf64_hdr *hdr);
// The size of the program-header table, or 0 when e_phentsize or e_phnum
// make it unusable.
unsigned long elf_phdr_table_size(const elf64_hdr *hdr);
// One loadable segment against the task size: 0 or -EINVAL.
int elf_check_segment(const elf64_phdr *phdr, unsigned long task_size);
// Extent of the loadable image: highest end minus the page-rounded lowest
// start, 0 when there is no PT_LOAD.
unsigned long total_mapping_size(const elf64_phdr *phdrs, int nr);
// Largest power-of-two p_align of the PT_LOAD headers, page-rounded; 0 when none.
unsigned long maximum_alignment(const elf64_phdr *phdrs, int nr);

// ---- The initial stack ----

// Room for the saved copy of the auxiliary vector, in words.
#define AT_VECTOR_SIZE 46
#define ELF_PLATFORM "aarch64"

// What the auxiliary vector says about one new image.
struct elf_auxv_input {
    unsigned long sysinfo_ehdr;
    unsigned long minsigstksz;
    unsigned long hwcap, hwcap2;
    unsigned long phdr_addr, phnum, interp_load_addr, entry;
    unsigned long uid, euid, gid, egid;
    unsigned long secure, flags;
    unsigned long random_addr, execfn, platform_addr;
    bool pass_exec_fd;
    int exec_fd;
};
// Write the vector into saved (AT_VECTOR_SIZE words), zero the rest;
// returns the words written, AT_NULL pair included.
int fill_auxv(unsigned long *saved, const elf_auxv_input *in);

// Where the pieces of the initial stack go below the aligned string area.
struct elf_stack_plan {
    unsigned long platform; // "aarch64" and its NUL
    unsigned long random;   // 16 random bytes
    unsigned long sp;       // argc, then argv, envp, auxv
    unsigned long argv, envp, auxv;
};
elf_stack_plan plan_elf_stack(unsigned long aligned_pos, int argc, int envc, int auxv_words);

// ---- Relocatable objects (kernel modules) ----

#define ET_REL 1

#define SHT_NULL 0
#define SHT_PROGBITS 1
#define SHT_SYMTAB 2
#define SHT_STRTAB 3
#define SHT_RELA 4
#define SHT_NOBITS 8

#define SHF_WRITE 0x1
#define SHF_ALLOC 0x2
#define SHF_EXECINSTR 0x4

#define SHN_UNDEF 0

struct elf64_shdr {
    u32 sh_name;
    u32 sh_type;
    u64 sh_flags;
    u64 sh_addr;
    u64 sh_offset;
    u64 sh_size;
    u32 sh_link;
    u32 sh_info;
    u64 sh_addralign;
    u64 sh_entsize;
};
static_assert(sizeof(elf64_shdr) == 64);
static_assert(offsetof(elf64_shdr, sh_addr) == 16);
static_assert(offsetof(elf64_shdr, sh_size) == 32);
static_assert(offsetof(elf64_shdr, sh_link) == 40);
static_assert(offsetof(elf64_shdr, sh_addralign) == 48);

struct elf64_sym {
    u32 st_name;
    u8 st_info;
    u8 st_other;
    u16 st_shndx;
    u64 st_value;
    u64 st_size;
};
static_assert(sizeof(elf64_sym) == 24);
static_assert(offsetof(elf64_sym, st_shndx) == 6);
static_assert(offsetof(elf64_sym, st_value) == 8);

struct elf64_rela {
    u64 r_offset;
    u64 r_info;
    s64 r_addend;
};
static_assert(sizeof(elf64_rela) == 24);

#define ELF64_R_SYM(i) ((i) >> 32)
#define ELF64_R_TYPE(i) ((i) & 0xffffffffUL)

// AArch64 relocation types.
#define R_ARM_NONE 0
#define R_AARCH64_NONE 256
#define R_AARCH64_ABS64 257
#define R_AARCH64_ABS32 258
#define R_AARCH64_ABS16 259
#define R_AARCH64_PREL64 260
#define R_AARCH64_PREL32 261
#define R_AARCH64_PREL16 262
#define R_AARCH64_MOVW_UABS_G0 263
#define R_AARCH64_MOVW_UABS_G0_NC 264
#define R_AARCH64_MOVW_UABS_G1 265
#define R_AARCH64_MOVW_UABS_G1_NC 266
#define R_AARCH64_MOVW_UABS_G2 267
#define R_AARCH64_MOVW_UABS_G2_NC 268
#define R_AARCH64_MOVW_UABS_G3 269
#define R_AARCH64_MOVW_SABS_G0 270
#define R_AARCH64_MOVW_SABS_G1 271
#define R_AARCH64_MOVW_SABS_G2 272
#define R_AARCH64_LD_PREL_LO19 273
#define R_AARCH64_ADR_PREL_LO21 274
#define R_AARCH64_ADR_PREL_PG_HI21 275
#define R_AARCH64_ADR_PREL_PG_HI21_NC 276
#define R_AARCH64_ADD_ABS_LO12_NC 277
#define R_AARCH64_LDST8_ABS_LO12_NC 278
#define R_AARCH64_TSTBR14 279
#define R_AARCH64_CONDBR19 280
#define R_AARCH64_JUMP26 282
#define R_AARCH64_CALL26 283
#define R_AARCH64_LDST16_ABS_LO12_NC 284
#define R_AARCH64_LDST32_ABS_LO12_NC 285
#define R_AARCH64_LDST64_ABS_LO12_NC 286
#define R_AARCH64_MOVW_PREL_G0 287
#define R_AARCH64_MOVW_PREL_G0_NC 288
#define R_AARCH64_MOVW_PREL_G1 289
#define R_AARCH64_MOVW_PREL_G1_NC 290
#define R_AARCH64_MOVW_PREL_G2 291
#define R_AARCH64_MOVW_PREL_G2_NC 292
#define R_AARCH64_MOVW_PREL_G3 293
#define R_AARCH64_LDST128_ABS_LO12_NC 299
