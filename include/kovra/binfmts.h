// One program execution (bprm) and the registry of executable formats.
#pragma once

#include <kovra/list.h>
#include <kovra/types.h>

struct cred;
struct file;
struct filename;
struct mm_struct;
struct vm_area_struct;
struct coredump_request;
struct module;

#define BINPRM_BUF_SIZE 256
// Longest single argument or environment string, NUL included.
#define MAX_ARG_STRLEN (32 * 4096)
#define MAX_ARG_STRINGS 0x7fffffff
// Top of the largest user address space: the argument area is built
// below it and moved to the real stack top once the layout is known.
#define STACK_TOP_MAX (1UL << 48)

// exec_flags bits.
#define BINPRM_FLAGS_ENFORCE_NONDUMP 0x1
#define BINPRM_FLAGS_PATH_INACCESSIBLE 0x4
#define BINPRM_FLAGS_PRESERVE_ARGV0 0x8

// Executable-stack requests.
#define EXSTACK_DEFAULT 0
#define EXSTACK_DISABLE_X 1
#define EXSTACK_ENABLE_X 2

struct rlimit_pair {
    unsigned long rlim_cur;
    unsigned long rlim_max;
};

struct bprm {
    vm_area_struct *arg_vma;
    unsigned long arg_vma_pages;
    mm_struct *new_mm;
    unsigned long stack_pos;
    unsigned long arg_floor;
    unsigned int pass_exec_fd : 1;
    unsigned int creds_from_passed_file : 1;
    unsigned int secure_exec : 1;
    unsigned int committed : 1;
    unsigned int comm_from_dentry : 1;
    // The credential-change mutex is held until setup_new_exec.
    unsigned int cred_guard_held : 1;
    file *passed_file;
    file *interpreter_file;
    file *exec_file;
    cred *new_cred;
    int unsafe_mask;
    unsigned int personality_clear;
    int argc, envc;
    const char *filename;
    const char *interp;
    const char *fd_path;
    unsigned int exec_flags;
    int exec_fd;
    unsigned long loader_pos, exec_pos;
    rlimit_pair stack_limit;
    char header_buf[BINPRM_BUF_SIZE];
    // Kernel pages holding the argument area until the new address space
    // is installed: slot i backs the page i pages below STACK_TOP_MAX.
    struct page **arg_pages;
    unsigned long arg_pages_max;
};

struct binfmt {
    list_head node;
    module *owner;
    int (*load)(bprm *);
    int (*load_library)(file *);
    int (*write_core)(coredump_request *);
    unsigned long min_core_size;
};

void __register_binfmt(binfmt *fmt, int insert_first);
static inline void register_binfmt(binfmt *fmt) { __register_binfmt(fmt, 0); }
void unregister_binfmt(binfmt *fmt);
void set_binfmt(binfmt *fmt);

int kernel_execve(const char *filename, const char *const *argv, const char *const *envp);
file *open_exec(const char *name);
int copy_string_kernel(const char *arg, bprm *bprm);
int remove_arg_zero(bprm *bprm);
int bprm_change_interp(const char *interp, bprm *bprm);
void would_dump(bprm *bprm, file *f);
// An address space's dumpability (0 not dumpable, 1 by its owner, 2 by root
// only), and the value a program gets once its ids changed.
// Who may dump or trace a process besides root: its owner, or root only.
#define SUID_DUMP_USER 1
#define SUID_DUMP_ROOT 2
// The dumpability bits of an address space's flags (MMF_DUMPABLE_BITS wide).
#define MMF_DUMPABLE_MASK 3UL
void set_dumpable(mm_struct *mm, int value);
extern int suid_dumpable;
int begin_new_exec(bprm *bprm);
void setup_new_exec(bprm *bprm);
int setup_arg_pages(bprm *bprm, unsigned long stack_top, int executable_stack);
void finalize_exec(bprm *bprm);
void __set_task_comm(struct task_struct *tsk, const char *buf, bool exec);
char *__get_task_comm(char *buf, size_t buf_size, struct task_struct *tsk);

// ---- "#!" lines ----

// Offsets into header_buf of one parsed interpreter line; arg is 0 when
// the line carries no argument.
struct script_line {
    int name;
    int name_end; // the separator or the line end
    int arg;
    int end;
};
// Parse the first line of a script held in a BINPRM_BUF_SIZE buffer:
// 0 or -ENOEXEC. The buffer is not changed.
int parse_script_line(const char *buf, script_line *out);
