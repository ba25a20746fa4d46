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
