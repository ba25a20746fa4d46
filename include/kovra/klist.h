// Lists whose nodes are reference counted: a walker may drop the list lock
// between steps while the node it stands on stays valid, and a node deleted
// under a walker is unlinked only when the walker moves on.
#pragma once

#include <kovra/atomic.h>
#include <kovra/list.h>
#include <kovra/spinlock.h>

struct klist_node;

struct klist {
    spinlock_t k_lock;
    list_head k_list;
    void (*get)(klist_node *);
    void (*put)(klist_node *);
};

struct klist_node {
    // Owning klist's address; bit 0 set once the node is deleted.
    void *n_klist;
    list_head n_node;
    atomic_t n_ref;
};

struct klist_iter {
    klist *i_klist;
    klist_node *i_cur;
};

void klist_init(klist *k, void (*get)(klist_node *), void (*put)(klist_node *));
void klist_add_head(klist_node *n, klist *k);
void klist_add_tail(klist_node *n, klist *k);
void klist_add_behind(klist_node *n, klist_node *pos);
void klist_add_before(klist_node *n, klist_node *pos);
void klist_del(klist_node *n);
void klist_remove(klist_node *n);
bool klist_node_attached(klist_node *n);

void klist_iter_init(klist *k, klist_iter *i);
void klist_iter_init_node(klist *k, klist_iter *i, klist_node *n);
void klist_iter_exit(klist_iter *i);
klist_node *klist_next(klist_iter *i);
klist_node *klist_prev(klist_iter *i);
