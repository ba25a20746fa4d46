// debugfs: a file system of debugging files that subsystems create and
// remove at run time, normally mounted at /sys/kernel/debug. Its tree is a
// kernfs hierarchy of its own: entries are kernfs nodes and a file's
// callbacks are kernfs node callbacks, with the file's data in the node's
// priv. Creation failures come back as error pointers that callers may pass
// on as parents; nothing is created below them.
#pragma once

#include <kovra/kernfs.h>
#include <kovra/types.h>

#define DEBUGFS_MAGIC 0x64626720

using debugfs_file_ops = kernfs_node_ops;

kernfs_node *debugfs_create_dir(const char *name, kernfs_node *parent);
kernfs_node *debugfs_create_file(const char *name, umode_t mode, kernfs_node *parent, void *data,
                                 const debugfs_file_ops *fops);
// Removes an entry and everything below it; null and error pointers are
// ignored.
void debugfs_remove(kernfs_node *entry);
void debugfs_lookup_and_remove(const char *name, kernfs_node *parent);
bool debugfs_initialized();

// The data given at creation, from an open file.
static inline void *debugfs_file_data(const kernfs_open_ctx *of) { return of->kn->priv; }

// Text into the buffer a seq_show callback fills; running out of room marks
// the buffer overflowed so the reader retries with a larger one.
__printf(2, 3) void seq_printf(seq_file *m, const char *fmt, ...);
void seq_puts(seq_file *m, const char *s);
