// The arithmetic of the ELF loader: header and segment checks, image
// extent, the auxiliary vector and the picture of the initial stack. It
// touches no address space, so the rules can be checked on their own.

#include <abi/auxvec.h>
#include <kovra/elf.h>
#include <kovra/errno.h>
#include <kovra/kernel.h>
#include <kovra/string.h>

static constexpr unsigned long ELF_PAGE_MASK = ~(static_cast<unsigned long>(ELF_MIN_ALIGN) - 1);

bool elf_header_acceptable(const elf64_hdr *hdr)
{
    static constexpr u8 magic[SELFMAG] = {ELFMAG0, ELFMAG1, ELFMAG2, ELFMAG3};
    if (memcmp(hdr->e_ident, magic, SELFMAG) != 0)
        return false;
    if (hdr->e_type != ET_EXEC && hdr->e_type != ET_DYN)
        return false;
    return hdr->e_machine == EM_AARCH64;
}

unsigned long elf_phdr_table_size(const elf64_hdr *hdr)
{
    if (hdr->e_phentsize != sizeof(elf64_phdr))
        return 0;
    const unsigned long size = sizeof(elf64_phdr) * static_cast<unsigned long>(hdr->e_phnum);
    if (size == 0 || size > ELF_PHDR_TABLE_MAX)
        return 0;
    return size;
}

int elf_check_segment(const elf64_phdr *phdr, unsigned long task_size)
{
    // Each test keeps the sums below from wrapping.
    if (phdr->p_vaddr >= task_size || phdr->p_filesz > phdr->p_memsz || phdr->p_memsz > task_size ||
        phdr->p_vaddr > task_size - phdr->p_memsz)
        return -EINVAL;
    return 0;
}

unsigned long total_mapping_size(const elf64_phdr *phdrs, int nr)
{
    unsigned long min_addr = ~0UL, max_addr = 0;
    bool found = false;
    for (int i = 0; i < nr; i++) {
        if (phdrs[i].p_type != PT_LOAD)
            continue;
        found = true;
        min_addr = min(min_addr, static_cast<unsigned long>(phdrs[i].p_vaddr & ELF_PAGE_MASK));
        max_addr = max(max_addr, static_cast<unsigned long>(phdrs[i].p_vaddr + phdrs[i].p_memsz));
    }
    return found ? max_addr - min_addr : 0;
}

unsigned long maximum_alignment(const elf64_phdr *phdrs, int nr)
{
    unsigned long alignment = 0;
    for (int i = 0; i < nr; i++) {
        if (phdrs[i].p_type != PT_LOAD)
            continue;
        const unsigned long p_align = phdrs[i].p_align;
        if (p_align && !(p_align & (p_align - 1)))
            alignment = max(alignment, p_align);
    }
    return alignment ? (alignment + ELF_MIN_ALIGN - 1) & ELF_PAGE_MASK : 0;
}

int fill_auxv(unsigned long *saved, const elf_auxv_input *in)
{
    int n = 0;
    auto put = [&](unsigned long id, unsigned long val) {
        saved[n++] = id;
        saved[n++] = val;
    };
    put(AT_SYSINFO_EHDR, in->sysinfo_ehdr);
    if (in->minsigstksz)
        put(AT_MINSIGSTKSZ, in->minsigstksz);
    else
        put(AT_IGNORE, 0);
    put(AT_HWCAP, in->hwcap);
    put(AT_PAGESZ, ELF_MIN_ALIGN);
    put(AT_CLKTCK, 100);
    put(AT_PHDR, in->phdr_addr);
    put(AT_PHENT, sizeof(elf64_phdr));
    put(AT_PHNUM, in->phnum);
    put(AT_BASE, in->interp_load_addr);
    put(AT_FLAGS, in->flags);
    put(AT_ENTRY, in->entry);
    put(AT_UID, in->uid);
    put(AT_EUID, in->euid);
    put(AT_GID, in->gid);
    put(AT_EGID, in->egid);
    put(AT_SECURE, in->secure);
    put(AT_RANDOM, in->random_addr);
    put(AT_HWCAP2, in->hwcap2);
    put(AT_EXECFN, in->execfn);
    put(AT_PLATFORM, in->platform_addr);
    if (in->pass_exec_fd)
        put(AT_EXECFD, static_cast<unsigned long>(in->exec_fd));
    put(AT_NULL, 0);
    memset(saved + n, 0, (AT_VECTOR_SIZE - n) * sizeof(*saved));
    return n;
}

elf_stack_plan plan_elf_stack(unsigned long aligned_pos, int argc, int envc, int auxv_words)
{
    elf_stack_plan plan;
    plan.platform = aligned_pos - sizeof(ELF_PLATFORM);
    plan.random = plan.platform - 16;
    const unsigned long words = static_cast<unsigned long>(auxv_words) + argc + 1 + envc + 1 + 1;
    plan.sp = (plan.random - 8 * words) & ~15UL;
    plan.argv = plan.sp + 8;
    plan.envp = plan.argv + 8 * (static_cast<unsigned long>(argc) + 1);
    plan.auxv = plan.envp + 8 * (static_cast<unsigned long>(envc) + 1);
    return plan;
}
