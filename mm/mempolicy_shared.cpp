// Policies of shared objects: a tree of non-overlapping page-offset ranges
// of one object, each with its own policy, set by the processes that map the
// object and read on every allocation for it.

#define pr_fmt(fmt) "mempolicy: " fmt

#include "mempolicy_internal.h"

#include <kovra/bug.h>
#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/mm.h>
#include <kovra/printk.h>
#include <kovra/sched.h>
#include <kovra/spinlock.h>

kmem_cache *sn_cache;

void shared_policy_cache_init()
{
    sn_cache = kmem_cache_create("shared_policy_node", sizeof(shared_policy_node), 0, SLAB_PANIC, nullptr);
}

namespace {

shared_policy_node *node_of(rbtree_node *n) { return rb_entry(n, shared_policy_node, nd); }

// The first range intersecting [start, end).
shared_policy_node *sp_lookup(shared_policy_tree *sp, u64 start, u64 end)
{
    rbtree_node *n = sp->root.rb_node;
    while (n) {
        shared_policy_node *p = node_of(n);
        if (start >= p->end)
            n = n->rb_right;
        else if (end <= p->start)
            n = n->rb_left;
        else
            break;
    }
    if (!n)
        return nullptr;
    for (;;) {
        rbtree_node *prev = rb_prev(n);
        if (!prev || node_of(prev)->end <= start)
            break;
        n = prev;
    }
    return node_of(n);
}

void sp_insert(shared_policy_tree *sp, shared_policy_node *fresh)
{
    rbtree_node **p = &sp->root.rb_node;
    rbtree_node *parent = nullptr;
    while (*p) {
        parent = *p;
        shared_policy_node *nd = node_of(parent);
        if (fresh->start < nd->start)
            p = &(*p)->rb_left;
        else if (fresh->end > nd->end)
            p = &(*p)->rb_right;
        else
            BUG();
    }
    rb_link_node(&fresh->nd, parent, p);
    rb_insert_color(&fresh->nd, &sp->root);
    pr_debug("inserting %llx-%llx: %d\n", fresh->start, fresh->end, fresh->policy ? fresh->policy->mode : 0);
}

void sp_free(shared_policy_node *n)
{
    mpol_put(n->policy);
    kmem_cache_free(sn_cache, n);
}

void sp_delete(shared_policy_tree *sp, shared_policy_node *n)
{
    pr_debug("deleting %llx-l%llx\n", n->start, n->end);
    rb_erase(&n->nd, &sp->root);
    sp_free(n);
}

void sp_node_init(shared_policy_node *node, u64 start, u64 end, mempolicy *pol)
{
    RB_CLEAR_NODE(&node->nd);
    node->start = start;
    node->end = end;
    node->policy = pol;
}

shared_policy_node *sp_alloc(u64 start, u64 end, mempolicy *pol)
{
    auto *n = static_cast<shared_policy_node *>(kmem_cache_alloc(sn_cache, GFP_KERNEL));
    if (!n)
        return nullptr;
    mempolicy *copy = mpol_dup(pol);
    if (IS_ERR(copy)) {
        kmem_cache_free(sn_cache, n);
        return nullptr;
    }
    copy->flags |= POLICY_F_SHARED;
    sp_node_init(n, start, end, copy);
    return n;
}

// Replaces [start, end) by `fresh` (none: leaves a hole). A range that
// straddles the new one needs a second record for its tail; it is made
// outside the lock and the walk starts over.
int shared_policy_replace(shared_policy_tree *sp, u64 start, u64 end, shared_policy_node *fresh) KOVRA_NO_TSA
{
    shared_policy_node *n_new = nullptr;
    mempolicy *mpol_new = nullptr;
    int ret = 0;

    for (;;) {
        bool need_tail = false;
        down_write(&sp->lock);
        shared_policy_node *n = sp_lookup(sp, start, end);
        while (n && n->start < end) {
            rbtree_node *next = rb_next(&n->nd);
            if (n->start >= start) {
                if (n->end <= end)
                    sp_delete(sp, n);
                else
                    n->start = end;
            } else if (n->end > end) {
                if (!n_new) {
                    need_tail = true;
                    break;
                }
                *mpol_new = *n->policy;
                atomic_set(&mpol_new->refcnt, 1);
                sp_node_init(n_new, end, n->end, mpol_new);
                n->end = start;
                sp_insert(sp, n_new);
                n_new = nullptr;
                mpol_new = nullptr;
                break;
            } else {
                n->end = start;
            }
            n = next ? node_of(next) : nullptr;
        }
        if (!need_tail) {
            if (fresh)
                sp_insert(sp, fresh);
            up_write(&sp->lock);
            break;
        }
        up_write(&sp->lock);
        n_new = static_cast<shared_policy_node *>(kmem_cache_alloc(sn_cache, GFP_KERNEL));
        mpol_new = n_new ? static_cast<mempolicy *>(kmem_cache_alloc(policy_cache, GFP_KERNEL)) : nullptr;
        if (!mpol_new) {
            ret = -ENOMEM;
            break;
        }
    }
    if (mpol_new)
        kmem_cache_free(policy_cache, mpol_new);
    if (n_new)
        kmem_cache_free(sn_cache, n_new);
    return ret;
}

} // namespace

void mpol_shared_policy_init(shared_policy_tree *sp, mempolicy *mpol)
{
    sp->root = rbtree_root{nullptr};
    init_rwsem(&sp->lock);
    if (!mpol)
        return;
    mempolicy *fresh = mpol_new(mpol->mode, mpol->flags, &mpol->w.user_nodemask);
    if (!IS_ERR(fresh)) {
        task_struct *me = current;
        int ret;
        {
            spin_guard g(&me->alloc_lock);
            ret = mpol_set_nodemask(fresh, &mpol->w.user_nodemask, task_mems_allowed(me));
        }
        // The whole object: every page of the largest user address range.
        if (!ret)
            mpol_set_shared_range(sp, 0, (1UL << 48) >> PAGE_SHIFT, fresh);
        mpol_put(fresh);
    }
    mpol_put(mpol);
}

int mpol_set_shared_range(shared_policy_tree *sp, unsigned long pgoff, unsigned long npages, mempolicy *npol)
{
    pr_debug("set_shared_policy %lx sz %lu %d %d %lx\n", pgoff, npages, npol ? npol->mode : -1,
             npol ? npol->flags : -1, npol ? npol->nodes.bits : -1UL);
    shared_policy_node *fresh = nullptr;
    if (npol) {
        fresh = sp_alloc(pgoff, pgoff + npages, npol);
        if (!fresh)
            return -ENOMEM;
    }
    const int err = shared_policy_replace(sp, pgoff, pgoff + npages, fresh);
    if (err && fresh)
        sp_free(fresh);
    return err;
}

int mpol_set_shared_policy(shared_policy_tree *info, vm_area_struct *vma, mempolicy *npol)
{
    return mpol_set_shared_range(info, vma->vm_page_index, vma_pages(vma), npol);
}

mempolicy *mpol_shared_policy_lookup(shared_policy_tree *sp, unsigned long idx) KOVRA_NO_TSA
{
    if (!READ_ONCE(sp->root.rb_node))
        return nullptr;
    mempolicy *pol = nullptr;
    down_read(&sp->lock);
    shared_policy_node *sn = sp_lookup(sp, idx, idx + 1);
    if (sn) {
        mpol_get(sn->policy);
        pol = sn->policy;
    }
    up_read(&sp->lock);
    return pol;
}

void mpol_free_shared_policy(shared_policy_tree *sp) KOVRA_NO_TSA
{
    if (!sp->root.rb_node)
        return;
    down_write(&sp->lock);
    while (rbtree_node *next = rb_first(&sp->root))
        sp_delete(sp, node_of(next));
    up_write(&sp->lock);
}
