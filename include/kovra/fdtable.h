// Descriptor tables: small integers mapped to open files, shared by the
// tasks created to share them.
#pragma once

#include <kovra/fs.h>
#include <kovra/rcupdate.h>

#define NR_OPEN_DEFAULT 64

struct fdtable {
    unsigned int capacity;
    file **slots;
    unsigned long *cloexec_bits;
    unsigned long *open_bits;
    unsigned long *full_words_bits;
    rcu_callback rcu;
};

struct files_struct {
    atomic_t sharers;
    bool resizing;
    fdtable *table;
    fdtable embedded_table;
    spinlock_t lock;
    unsigned int lowest_free_hint;
    unsigned long embedded_cloexec_word;
    unsigned long embedded_open_word;
    unsigned long embedded_full_word;
    file *embedded_slots[NR_OPEN_DEFAULT];
};

extern files_struct init_files;
extern unsigned int sysctl_nr_open;

static inline fdtable *files_fdtable(files_struct *files) { return READ_ONCE(files->table); }
files_struct *dup_fd(files_struct *oldf, int *errorp);
void put_files_struct(files_struct *files);
struct task_struct;
void exit_files(task_struct *tsk);
