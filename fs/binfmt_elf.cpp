// The ELF program loader for AArch64: check the program, replace the
// image, map the segments, build the initial stack and start the program.

#include <abi/auxvec.h>
#include <abi/mman.h>
#include <kovra/binfmts.h>
#include <kovra/cred.h>
#include <kovra/elf.h>
#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/fs.h>
#include <kovra/init.h>
#include <kovra/mm.h>
#include <kovra/printk.h>
#include <kovra/random.h>
#include <kovra/kernel.h>
#include <kovra/sched.h>
#include <kovra/sched_task.h>
#include <kovra/slab.h>
#include <kovra/string.h>
#include <kovra/uaccess.h>
#include <asm/vdso.h>
#include <asm/processor.h>
#include <asm/ptrace.h>

#include "exec_internal.h"

static_assert(sizeof(mm_struct::saved_auxv) == AT_VECTOR_SIZE * sizeof(unsigned long));

static constexpr unsigned long ELF_ET_DYN_BASE = 0xaaaaaaaaaaaaUL;
static constexpr unsigned long TASK_SIZE = TASK_SIZE_MAX;

static unsigned long elf_pagestart(unsigned long v) { return v & ~(ELF_MIN_ALIGN - 1UL); }
static unsigned long elf_pageoffset(unsigned long v) { return v & (ELF_MIN_ALIGN - 1UL); }
static unsigned long elf_pagealign(unsigned long v) { return (v + ELF_MIN_ALIGN - 1) & ~(ELF_MIN_ALIGN - 1UL); }
static bool bad_addr(unsigned long x) { return x >= TASK_SIZE; }
static unsigned long err_addr(int err) { return static_cast<unsigned long>(static_cast<long>(err)); }

static int elf_read(file *f, void *buf, size_t len, loff_t pos)
{
    const ssize_t rv = kernel_read(f, buf, len, &pos);
    if (rv != static_cast<ssize_t>(len))
        return rv < 0 ? static_cast<int>(rv) : -EIO;
    return 0;
}

static elf64_phdr *load_elf_phdrs(const elf64_hdr *hdr, file *f)
{
    const unsigned long size = elf_phdr_table_size(hdr);
    if (!size)
        return nullptr;
    auto *phdrs = static_cast<elf64_phdr *>(kmalloc(size, GFP_KERNEL));
    if (!phdrs)
        return nullptr;
    if (elf_read(f, phdrs, size, static_cast<loff_t>(hdr->e_phoff)) < 0) {
        kfree(phdrs);
        return nullptr;
    }
    return phdrs;
}

static unsigned long make_prot(u32 p_flags)
{
    unsigned long prot = 0;
    if (p_flags & PF_R)
        prot |= PROT_READ;
    if (p_flags & PF_W)
        prot |= PROT_WRITE;
    if (p_flags & PF_X)
        prot |= PROT_EXEC;
    return prot;
}

// Map map_size bytes of the file at offset to addr, privately: the image
// shares the file's cached pages until it writes to them, and segments keep
// exactly the protection their headers ask for.
static unsigned long map_file_range(file *f, unsigned long addr, unsigned long map_size, unsigned long prot,
                                    unsigned long type, loff_t offset)
{
    if (offset & static_cast<loff_t>(PAGE_SIZE - 1))
        return err_addr(-EINVAL);
    return vm_mmap_pgoff(f, addr, map_size, prot, type, static_cast<unsigned long>(offset) >> PAGE_SHIFT);
}

static unsigned long elf_map(file *filep, unsigned long addr, const elf64_phdr *eppnt, unsigned long prot,
                             unsigned long type, unsigned long total_size)
{
    unsigned long size = eppnt->p_filesz + elf_pageoffset(eppnt->p_vaddr);
    const loff_t off = static_cast<loff_t>(eppnt->p_offset - elf_pageoffset(eppnt->p_vaddr));
    addr = elf_pagestart(addr);
    size = elf_pagealign(size);
    if (!size)
        return addr;

    unsigned long map_addr;
    if (total_size) {
        total_size = elf_pagealign(total_size);
        map_addr = map_file_range(filep, addr, total_size, prot, type, off);
        if (!bad_addr(map_addr) && total_size > size)
            vm_munmap(map_addr + size, total_size - size);
    } else {
        map_addr = map_file_range(filep, addr, size, prot, type, off);
    }
    if ((type & MAP_FIXED_NOREPLACE) && map_addr == err_addr(-EEXIST))
        pr_info("%d (%s): Uhuuh, elf segment at %px requested but the memory is mapped already\n",
                current->pid, current->comm, reinterpret_cast<void *>(addr));
    return map_addr;
}

static unsigned long elf_load(file *filep, unsigned long addr, const elf64_phdr *eppnt, unsigned long prot,
                              unsigned long type, unsigned long total_size)
{
    unsigned long zero_start, zero_end, map_addr;
    if (eppnt->p_filesz) {
        map_addr = elf_map(filep, addr, eppnt, prot, type, total_size);
        if (bad_addr(map_addr))
            return map_addr;
        if (eppnt->p_memsz > eppnt->p_filesz) {
            zero_start = map_addr + elf_pageoffset(eppnt->p_vaddr) + eppnt->p_filesz;
            zero_end = map_addr + elf_pageoffset(eppnt->p_vaddr) + eppnt->p_memsz;
            // The tail of the last file page is part of the bss; a failed
            // clear (read-only page) is not an error.
            const unsigned long tail = elf_pagealign(zero_start) - zero_start;
            if (tail)
                clear_user(reinterpret_cast<void __user *>(zero_start), tail);
        }
    } else {
        map_addr = zero_start = elf_pagestart(addr);
        zero_end = zero_start + elf_pageoffset(eppnt->p_vaddr) + eppnt->p_memsz;
    }
    if (eppnt->p_memsz > eppnt->p_filesz) {
        zero_start = elf_pagealign(zero_start);
        zero_end = elf_pagealign(zero_end);
        if (zero_end > zero_start) {
            const int error = vm_brk_flags(zero_start, zero_end - zero_start, prot & PROT_EXEC ? VM_EXEC : 0);
            if (error)
                map_addr = err_addr(error);
        }
    }
    return map_addr;
}

static int parse_elf_properties(file *f, const elf64_phdr *phdr)
{
    if (!phdr)
        return 0;
    if (phdr->p_type != PT_GNU_PROPERTY) {
        pr_warn("exec: property header is not PT_GNU_PROPERTY\n");
        return -ENOEXEC;
    }
    if (phdr->p_filesz > 1024)
        return -ENOEXEC;
    alignas(8) u8 note[1024];
    loff_t pos = static_cast<loff_t>(phdr->p_offset);
    const ssize_t n = kernel_read(f, note, phdr->p_filesz, &pos);
    if (n < 16)
        return n < 0 ? static_cast<int>(n) : -EIO;
    elf64_note nh;
    memcpy(&nh, note, sizeof(nh));
    if (nh.n_type != NT_GNU_PROPERTY_TYPE_0 || nh.n_namesz != 4 || memcmp(note + 12, "GNU", 4) != 0)
        return -ENOEXEC;
    if (nh.n_descsz > static_cast<unsigned long>(n) - 16)
        return -ENOEXEC;
    const unsigned long end = 16 + nh.n_descsz;
    u32 last_type = 0;
    bool first = true;
    for (unsigned long o = 16; o != end;) {
        if (end - o < 8)
            return -ENOEXEC;
        u32 pr_type, pr_datasz;
        memcpy(&pr_type, note + o, 4);
        memcpy(&pr_datasz, note + o + 4, 4);
        o += 8;
        const unsigned long padded = (static_cast<unsigned long>(pr_datasz) + 7) & ~7UL;
        if (pr_datasz > end - o || padded > end - o)
            return -ENOEXEC;
        if (!first && pr_type <= last_type)
            return -ENOEXEC;
        if (pr_type == GNU_PROPERTY_AARCH64_FEATURE_1_AND && pr_datasz != 4)
            return -ENOEXEC;
        // Branch-target protection needs PROT_BTI support in the page
        // tables; the property is accepted and otherwise ignored.
        first = false;
        last_type = pr_type;
        o += padded;
    }
    return 0;
}

static unsigned long load_elf_interp(const elf64_hdr *interp_elf_ex, file *interpreter, unsigned long no_base,
                                     const elf64_phdr *interp_elf_phdata)
{
    if (interp_elf_ex->e_type != ET_EXEC && interp_elf_ex->e_type != ET_DYN)
        return err_addr(-EINVAL);
    if (interp_elf_ex->e_machine != EM_AARCH64)
        return err_addr(-EINVAL);
    if (!interpreter->f_op || !interpreter->f_op->mmap)
        return err_addr(-EINVAL);
    const int nr = interp_elf_ex->e_phnum;
    const unsigned long total_size = total_mapping_size(interp_elf_phdata, nr);
    if (!total_size)
        return err_addr(-EINVAL);

    unsigned long load_addr = 0, last_bss = 0, elf_bss = 0, bss_prot = 0;
    bool load_addr_set = false;
    unsigned long first_total = total_size;
    for (int i = 0; i < nr; i++) {
        const elf64_phdr *eppnt = &interp_elf_phdata[i];
        if (eppnt->p_type != PT_LOAD)
            continue;
        const unsigned long prot = make_prot(eppnt->p_flags);
        unsigned long flags = MAP_PRIVATE;
        unsigned long vaddr = eppnt->p_vaddr;
        if (interp_elf_ex->e_type == ET_EXEC || load_addr_set)
            flags |= MAP_FIXED;
        else if (no_base && interp_elf_ex->e_type == ET_DYN)
            load_addr = -vaddr;
        const unsigned long map_addr = elf_map(interpreter, load_addr + vaddr, eppnt, prot, flags, first_total);
        first_total = 0;
        if (bad_addr(map_addr))
            return map_addr;
        if (!load_addr_set && interp_elf_ex->e_type == ET_DYN) {
            load_addr = map_addr - elf_pagestart(vaddr);
            load_addr_set = true;
        }
        const unsigned long k = load_addr + eppnt->p_vaddr;
        if (bad_addr(k) || eppnt->p_filesz > eppnt->p_memsz || eppnt->p_memsz > TASK_SIZE ||
            TASK_SIZE - eppnt->p_memsz < k)
            return err_addr(-ENOMEM);
        elf_bss = max(elf_bss, static_cast<unsigned long>(load_addr + eppnt->p_vaddr + eppnt->p_filesz));
        const unsigned long m = load_addr + eppnt->p_vaddr + eppnt->p_memsz;
        if (m > last_bss) {
            last_bss = m;
            bss_prot = prot;
        }
    }
    const unsigned long tail = elf_pagealign(elf_bss) - elf_bss;
    if (tail && clear_user(reinterpret_cast<void __user *>(elf_bss), tail))
        return err_addr(-EFAULT);
    elf_bss = elf_pagealign(elf_bss);
    last_bss = elf_pagealign(last_bss);
    if (last_bss > elf_bss) {
        const int error = vm_brk_flags(elf_bss, last_bss - elf_bss, bss_prot & PROT_EXEC ? VM_EXEC : 0);
        if (error)
            return err_addr(error);
    }
    return load_addr;
}

// What the new program finds on its stack (argc, argv, envp, auxv).
static int create_elf_tables(bprm *bprm, const elf64_hdr *exec, unsigned long load_addr,
                             unsigned long interp_load_addr, unsigned long e_entry, unsigned long phdr_addr)
{
    mm_struct *mm = current->mm;
    const unsigned long p = bprm->stack_pos & ~15UL;

    elf_auxv_input in = {};
    in.hwcap = cpu_get_elf_hwcap();
    in.hwcap2 = cpu_get_elf_hwcap2();
    in.phdr_addr = phdr_addr;
    in.phnum = exec->e_phnum;
    in.interp_load_addr = interp_load_addr;
    in.flags = (bprm->exec_flags & BINPRM_FLAGS_PRESERVE_ARGV0) ? 1 : 0;
    in.entry = e_entry;
    in.secure = bprm->secure_exec;
    // The ids the new program runs with: committed when the image was replaced.
    const cred *c = current_cred();
    in.uid = c->uid;
    in.euid = c->euid;
    in.gid = c->gid;
    in.egid = c->egid;
    in.execfn = bprm->exec_pos;
    in.pass_exec_fd = bprm->pass_exec_fd;
    in.exec_fd = bprm->exec_fd;
    in.sysinfo_ehdr = mm->vdso_base;
    (void)load_addr;

    const int auxv_words = [&] {
        elf_auxv_input probe = in;
        return fill_auxv(mm->saved_auxv, &probe);
    }();
    const elf_stack_plan plan = plan_elf_stack(p, bprm->argc, bprm->envc, auxv_words);
    in.platform_addr = plan.platform;
    in.random_addr = plan.random;
    fill_auxv(mm->saved_auxv, &in);

    if (copy_to_user(reinterpret_cast<void __user *>(plan.platform), ELF_PLATFORM, sizeof(ELF_PLATFORM)))
        return -EFAULT;
    u8 random[16];
    get_random_bytes(random, sizeof(random));
    if (copy_to_user(reinterpret_cast<void __user *>(plan.random), random, sizeof(random)))
        return -EFAULT;

    bprm->stack_pos = plan.sp;
    if (mmap_write_lock_killable(mm))
        return -EINTR;
    vm_area_struct *area = find_vma(mm, plan.sp);
    const bool covered = area && area->vm_start <= plan.sp;
    mmap_write_unlock(mm);
    if (!covered)
        return -EFAULT;

    auto *sp = reinterpret_cast<unsigned long __user *>(plan.sp);
    if (put_user(static_cast<unsigned long>(bprm->argc), sp++))
        return -EFAULT;
    unsigned long s = mm->arg_start;
    mm->arg_end = s;
    auto push_strings = [&](int n) -> int {
        while (n-- > 0) {
            if (put_user(s, sp++))
                return -EFAULT;
            const long len = strnlen_user(reinterpret_cast<const char __user *>(s), MAX_ARG_STRLEN);
            if (!len || len > MAX_ARG_STRLEN)
                return -EINVAL;
            s += static_cast<unsigned long>(len);
        }
        return put_user(0UL, sp++) ? -EFAULT : 0;
    };
    int ret = push_strings(bprm->argc);
    if (ret)
        return ret;
    mm->arg_end = mm->env_start = s;
    ret = push_strings(bprm->envc);
    if (ret)
        return ret;
    mm->env_end = s;
    if (copy_to_user(sp, mm->saved_auxv, static_cast<unsigned long>(auxv_words) * sizeof(unsigned long)))
        return -EFAULT;
    return 0;
}

static int load_elf_binary(bprm *bprm);

static binfmt elf_format = {
    .node = {},
    .owner = nullptr,
    .load = load_elf_binary,
    .load_library = nullptr,
    .write_core = nullptr,
    .min_core_size = ELF_MIN_ALIGN,
};

extern "C" int init_elf_binfmt()
{
    register_binfmt(&elf_format);
    return 0;
}
core_initcall(init_elf_binfmt);

static int load_elf_binary(bprm *bprm)
{
    auto *elf_ex = reinterpret_cast<const elf64_hdr *>(bprm->header_buf);
    elf64_phdr *elf_phdata = nullptr, *interp_elf_phdata = nullptr, *elf_property_phdata = nullptr;
    elf64_hdr *interp_elf_ex = nullptr;
    file *interpreter = nullptr;
    unsigned long load_bias = 0, phdr_addr = 0, start_code = ~0UL, end_code = 0, start_data = 0, end_data = 0;
    unsigned long elf_brk = 0, e_entry, interp_load_addr = 0;
    bool first_pt_load = true;
    int executable_stack = EXSTACK_DEFAULT;
    int retval = -ENOEXEC;

    if (!elf_header_acceptable(elf_ex))
        goto out;
    if (!bprm->exec_file->f_op || !bprm->exec_file->f_op->mmap)
        goto out;
    elf_phdata = load_elf_phdrs(elf_ex, bprm->exec_file);
    if (!elf_phdata)
        goto out;

    for (int i = 0; i < elf_ex->e_phnum; i++) {
        elf64_phdr *pp = &elf_phdata[i];
        if (pp->p_type == PT_GNU_PROPERTY) {
            elf_property_phdata = pp;
            continue;
        }
        if (pp->p_type != PT_INTERP)
            continue;
        retval = -ENOEXEC;
        if (pp->p_filesz > PAGE_SIZE || pp->p_filesz < 2)
            goto out_free_ph;
        char *interp_name = static_cast<char *>(kmalloc(pp->p_filesz, GFP_KERNEL));
        retval = -ENOMEM;
        if (!interp_name)
            goto out_free_ph;
        retval = elf_read(bprm->exec_file, interp_name, pp->p_filesz, static_cast<loff_t>(pp->p_offset));
        if (!retval && interp_name[pp->p_filesz - 1] != '\0')
            retval = -ENOEXEC;
        if (!retval) {
            interpreter = open_exec(interp_name);
            if (IS_ERR(interpreter)) {
                retval = PTR_ERR(interpreter);
                interpreter = nullptr;
            }
        }
        kfree(interp_name);
        if (retval)
            goto out_free_ph;
        would_dump(bprm, interpreter);
        interp_elf_ex = static_cast<elf64_hdr *>(kmalloc(sizeof(*interp_elf_ex), GFP_KERNEL));
        retval = -ENOMEM;
        if (!interp_elf_ex)
            goto out_free_file;
        retval = elf_read(interpreter, interp_elf_ex, sizeof(*interp_elf_ex), 0);
        if (retval < 0)
            goto out_free_dentry;
        break;
    }

    for (int i = 0; i < elf_ex->e_phnum; i++)
        if (elf_phdata[i].p_type == PT_GNU_STACK)
            executable_stack = (elf_phdata[i].p_flags & PF_X) ? EXSTACK_ENABLE_X : EXSTACK_DISABLE_X;

    if (interpreter) {
        retval = -ELIBBAD;
        if (memcmp(interp_elf_ex->e_ident, "\177ELF", SELFMAG) != 0 || interp_elf_ex->e_machine != EM_AARCH64)
            goto out_free_dentry;
        interp_elf_phdata = load_elf_phdrs(interp_elf_ex, interpreter);
        if (!interp_elf_phdata)
            goto out_free_dentry;
        elf_property_phdata = nullptr;
        for (int i = 0; i < interp_elf_ex->e_phnum; i++)
            if (interp_elf_phdata[i].p_type == PT_GNU_PROPERTY)
                elf_property_phdata = &interp_elf_phdata[i];
    }
    retval = parse_elf_properties(interpreter ? interpreter : bprm->exec_file, elf_property_phdata);
    if (retval)
        goto out_free_dentry;

    retval = begin_new_exec(bprm);
    if (retval)
        goto out_free_dentry;

    // Point of no return: errors from here on kill the task.
    clear_tsk_thread_flag(current, TIF_32BIT);
    current->personality &= ~0x0400000u; // READ_IMPLIES_EXEC
    setup_new_exec(bprm);

    retval = setup_arg_pages(bprm, STACK_TOP_MAX, executable_stack);
    if (retval < 0)
        goto out_free_dentry;

    for (int i = 0; i < elf_ex->e_phnum; i++) {
        const elf64_phdr *pp = &elf_phdata[i];
        if (pp->p_type != PT_LOAD)
            continue;
        const unsigned long prot = make_prot(pp->p_flags);
        unsigned long elf_flags = MAP_PRIVATE;
        const unsigned long vaddr = pp->p_vaddr;
        unsigned long total_size = 0;
        if (!first_pt_load) {
            elf_flags |= MAP_FIXED;
        } else if (elf_ex->e_type == ET_EXEC) {
            elf_flags |= MAP_FIXED_NOREPLACE;
        } else {
            total_size = total_mapping_size(elf_phdata, elf_ex->e_phnum);
            if (!total_size) {
                retval = -EINVAL;
                goto out_free_dentry;
            }
            const unsigned long alignment = maximum_alignment(elf_phdata, elf_ex->e_phnum);
            if (interpreter) {
                load_bias = ELF_ET_DYN_BASE;
                if (alignment)
                    load_bias &= ~(alignment - 1);
                elf_flags |= MAP_FIXED_NOREPLACE;
            } else if (alignment > ELF_MIN_ALIGN) {
                // Reserve a range big enough to align, then place the
                // image at the aligned start inside it.
                const unsigned long probe = elf_load(bprm->exec_file, 0, pp, prot, elf_flags, total_size);
                if (bad_addr(probe)) {
                    retval = IS_ERR_VALUE(probe) ? static_cast<int>(probe) : -EINVAL;
                    goto out_free_dentry;
                }
                vm_munmap(probe, total_size);
                load_bias = probe & ~(alignment - 1);
                elf_flags |= MAP_FIXED_NOREPLACE;
            } else {
                load_bias = 0;
            }
            load_bias = elf_pagestart(load_bias - vaddr);
        }

        const unsigned long error = elf_load(bprm->exec_file, load_bias + vaddr, pp, prot, elf_flags, total_size);
        if (bad_addr(error)) {
            retval = IS_ERR_VALUE(error) ? static_cast<int>(error) : -EINVAL;
            goto out_free_dentry;
        }
        if (first_pt_load) {
            first_pt_load = false;
            if (elf_ex->e_type == ET_DYN)
                load_bias += error - elf_pagestart(load_bias + vaddr);
        }
        if (pp->p_offset <= elf_ex->e_phoff && elf_ex->e_phoff < pp->p_offset + pp->p_filesz)
            phdr_addr = elf_ex->e_phoff - pp->p_offset + pp->p_vaddr;

        const unsigned long k = pp->p_vaddr;
        if ((pp->p_flags & PF_X) && k < start_code)
            start_code = k;
        if (start_data < k)
            start_data = k;
        if (elf_check_segment(pp, TASK_SIZE)) {
            retval = -EINVAL;
            goto out_free_dentry;
        }
        const unsigned long file_end = k + pp->p_filesz;
        if ((pp->p_flags & PF_X) && end_code < file_end)
            end_code = file_end;
        if (end_data < file_end)
            end_data = file_end;
        elf_brk = max(elf_brk, static_cast<unsigned long>(k + pp->p_memsz));
    }

    e_entry = elf_ex->e_entry + load_bias;
    phdr_addr += load_bias;
    elf_brk += load_bias;
    start_code += load_bias;
    end_code += load_bias;
    start_data += load_bias;
    end_data += load_bias;

    if (interpreter) {
        const unsigned long elf_entry = load_elf_interp(interp_elf_ex, interpreter, load_bias, interp_elf_phdata);
        if (bad_addr(elf_entry)) {
            retval = IS_ERR_VALUE(elf_entry) ? static_cast<int>(elf_entry) : -EINVAL;
            goto out_free_dentry;
        }
        interp_load_addr = elf_entry;
        const unsigned long entry = elf_entry + interp_elf_ex->e_entry;
        if (bad_addr(entry)) {
            retval = -EINVAL;
            goto out_free_dentry;
        }
        allow_write_access(interpreter);
        fput(interpreter);
        interpreter = nullptr;
        kfree(interp_elf_ex);
        interp_elf_ex = nullptr;
        kfree(interp_elf_phdata);
        interp_elf_phdata = nullptr;
        e_entry = entry;
    } else if (bad_addr(e_entry)) {
        retval = -EINVAL;
        goto out_free_dentry;
    }
    {
        const unsigned long program_entry = elf_ex->e_entry + load_bias;
        const bool no_interp_dyn = elf_ex->e_type == ET_DYN && !interp_load_addr;
        kfree(elf_phdata);
        elf_phdata = nullptr;
        set_binfmt(&elf_format);

        retval = arch_setup_additional_pages(bprm, interp_load_addr != 0);
        if (retval < 0)
            goto out;

        retval = create_elf_tables(bprm, elf_ex, load_bias, interp_load_addr, program_entry, phdr_addr);
        if (retval < 0)
            goto out;

        mm_struct *mm = current->mm;
        mm->start_code = start_code;
        mm->end_code = end_code;
        mm->data_start = start_data;
        mm->data_end = end_data;
        mm->start_stack = bprm->stack_pos;
        if (no_interp_dyn)
            mm->brk_start = mm->brk_end = elf_pagealign(ELF_ET_DYN_BASE);
        else
            mm->brk_start = mm->brk_end = elf_pagealign(elf_brk);
    }

    finalize_exec(bprm);
    start_thread(current_pt_regs(), e_entry, bprm->stack_pos);
    return 0;

out_free_dentry:
    kfree(interp_elf_ex);
    kfree(interp_elf_phdata);
out_free_file:
    if (interpreter) {
        allow_write_access(interpreter);
        fput(interpreter);
    }
out_free_ph:
    kfree(elf_phdata);
out:
    return retval;
}
