// The kernfs tree: naming, hashing and ordering of siblings, ids, creation,
// activation, removal with draining of active users, rename and paths.
#include "kernfs-internal.h"

#include <kovra/bug.h>
#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/kernel.h>
#include <kovra/printk.h>
#include <kovra/string.h>
#include <kovra/timekeeping.h>
#include <kovra/vsprintf.h>

kmem_cache *kernfs_node_cache;
kmem_cache *kernfs_iattrs_cache;

namespace {

spinlock_t kernfs_idr_lock = {};
spinlock_t kernfs_rename_lock = {};
spinlock_t kernfs_pr_cont_lock = {};
char kernfs_pr_cont_buf[PATH_MAX];
bool kernfs_locks_ready;

void kernfs_locks_init()
{
    if (kernfs_locks_ready)
        return;
    spin_lock_init(&kernfs_idr_lock);
    spin_lock_init(&kernfs_rename_lock);
    spin_lock_init(&kernfs_pr_cont_lock);
    kernfs_locks_ready = true;
}

kernfs_node *kn_of(rbtree_node *n) { return n ? rb_entry(n, kernfs_node, rb) : nullptr; }

int kernfs_name_compare(unsigned int hash, const char *name, const void *ns, const kernfs_node *kn)
{
    if (hash < kn->hash)
        return -1;
    if (hash > kn->hash)
        return 1;
    if (ns < kn->ns)
        return -1;
    if (ns > kn->ns)
        return 1;
    return strcmp(name, kn->name);
}

int kernfs_sd_compare(const kernfs_node *left, const kernfs_node *right)
{
    return kernfs_name_compare(left->hash, left->name, left->ns, right);
}

int kernfs_link_sibling(kernfs_node *kn)
{
    rbtree_node **node = &kn->parent->dir.children.rb_node;
    rbtree_node *parent = nullptr;
    while (*node) {
        kernfs_node *pos = kn_of(*node);
        parent = *node;
        const int result = kernfs_sd_compare(kn, pos);
        if (result < 0)
            node = &pos->rb.rb_left;
        else if (result > 0)
            node = &pos->rb.rb_right;
        else
            return -EEXIST;
    }
    rb_link_node(&kn->rb, parent, node);
    rb_insert_color(&kn->rb, &kn->parent->dir.children);
    if (kernfs_type(kn) == KERNFS_DIR)
        kn->parent->dir.subdirs++;
    kn->parent->dir.rev++;
    return 0;
}

int kernfs_depth(const kernfs_node *from, const kernfs_node *to)
{
    int depth = 0;
    while (to->parent && to != from) {
        depth++;
        to = to->parent;
    }
    return depth;
}

kernfs_node *kernfs_common_ancestor(kernfs_node *a, kernfs_node *b)
{
    if (a == b)
        return a;
    if (kernfs_root_of(a) != kernfs_root_of(b))
        return nullptr;
    int da = kernfs_depth(kernfs_root_of(a)->kn, a);
    int db = kernfs_depth(kernfs_root_of(b)->kn, b);
    while (da > db) {
        a = a->parent;
        da--;
    }
    while (db > da) {
        b = b->parent;
        db--;
    }
    while (a != b) {
        a = a->parent;
        b = b->parent;
    }
    return a;
}

int kernfs_path_from_node_locked(kernfs_node *kn_to, kernfs_node *kn_from, char *buf, size_t buflen)
{
    if (!kn_to)
        return static_cast<int>(strscpy(buf, "(null)", buflen));
    if (!kn_from)
        kn_from = kernfs_root_of(kn_to)->kn;
    if (kn_from == kn_to)
        return static_cast<int>(strscpy(buf, "/", buflen));
    if (!buf)
        return -EINVAL;
    kernfs_node *common = kernfs_common_ancestor(kn_from, kn_to);
    if (WARN_ON(!common))
        return -EINVAL;
    const int depth_to = kernfs_depth(common, kn_to);
    const int depth_from = kernfs_depth(common, kn_from);
    buf[0] = '\0';
    size_t len = 0;
    for (int i = 0; i < depth_from; i++) {
        const ssize_t copied = strscpy(buf + len, "/..", buflen - len);
        if (copied < 0)
            return -E2BIG;
        len += static_cast<size_t>(copied);
    }
    for (int i = depth_to - 1; i >= 0; i--) {
        kernfs_node *kn = kn_to;
        for (int j = 0; j < i; j++)
            kn = kn->parent;
        // Names that do not fit are cut, as a bounded print would.
        const size_t room = len < buflen ? buflen - len : 0;
        const int n = snprintf(buf + len, room, "/%s", kn->name);
        len += room ? min(static_cast<size_t>(n), room - 1) : 0;
    }
    return static_cast<int>(len);
}

void kernfs_activate_one(kernfs_node *kn)
{
    kn->flags |= KERNFS_ACTIVATED;
    if (kernfs_active(kn) || (kn->flags & (KERNFS_HIDDEN | KERNFS_REMOVING)))
        return;
    WARN_ON_ONCE(kn->parent && RB_EMPTY_NODE(&kn->rb));
    WARN_ON_ONCE(atomic_read(&kn->active) != KN_DEACTIVATED_BIAS);
    atomic_sub(KN_DEACTIVATED_BIAS, &kn->active);
}

// The successor of pos in a post-order walk of root's subtree.
kernfs_node *kernfs_next_descendant_post(kernfs_node *pos, kernfs_node *root)
{
    if (!pos)
        return kernfs_leftmost_descendant(root);
    if (pos == root)
        return nullptr;
    rbtree_node *rbn = rb_next(&pos->rb);
    if (rbn)
        return kernfs_leftmost_descendant(kn_of(rbn));
    return pos->parent;
}

// With the tree lock held: waits, with the lock released, until every
// active user of a deactivated node has left, then drains its open files.
void kernfs_drain(kernfs_node *kn) KOVRA_NO_TSA
{
    kernfs_root *root = kernfs_root_of(kn);
    WARN_ON_ONCE(kernfs_active(kn));
    if (atomic_read(&kn->active) == KN_DEACTIVATED_BIAS && !kernfs_should_drain_open_files(kn))
        return;
    kernfs_unlock(root);
    wait_event(root->deactivate_waitq, atomic_read(&kn->active) == KN_DEACTIVATED_BIAS);
    if (kernfs_should_drain_open_files(kn))
        kernfs_drain_open_files(kn);
    kernfs_lock(root);
}

void __kernfs_remove(kernfs_node *kn) KOVRA_NO_TSA
{
    if (!kn || (kn->parent && RB_EMPTY_NODE(&kn->rb)))
        return;
    pr_debug("kernfs %s: removing\n", kn->name);
    for (kernfs_node *pos = nullptr; (pos = kernfs_next_descendant_post(pos, kn));) {
        pos->flags |= KERNFS_REMOVING;
        if (kernfs_active(pos))
            atomic_add(KN_DEACTIVATED_BIAS, &pos->active);
    }
    kernfs_node *pos;
    do {
        pos = kernfs_leftmost_descendant(kn);
        kernfs_get(pos);
        kernfs_drain(pos);
        kernfs_node *parent = pos->parent;
        if (!parent || kernfs_unlink_sibling(pos)) {
            if (parent)
                kernfs_iattrs_touch(parent);
            kernfs_put(pos);
        }
        kernfs_put(pos);
    } while (pos != kn);
}

kernfs_node *__kernfs_new_node(kernfs_root *root, kernfs_node *parent, const char *name, umode_t mode,
                               kuid_t uid, kgid_t gid, unsigned short flags)
{
    const char *dup = kstrdup_const(name, GFP_KERNEL);
    if (!dup)
        return nullptr;
    auto *kn = static_cast<kernfs_node *>(kmem_cache_zalloc(kernfs_node_cache, GFP_KERNEL));
    if (!kn) {
        kfree_const(dup);
        return nullptr;
    }
    spin_lock(&kernfs_idr_lock);
    int ret = idr_alloc_cyclic(&root->ino_idr, kn, 1, 0, GFP_ATOMIC);
    if (ret >= 0 && static_cast<u32>(ret) < root->last_id_lowbits)
        root->id_highbits++;
    const u32 id_highbits = root->id_highbits;
    root->last_id_lowbits = static_cast<u32>(ret);
    spin_unlock(&kernfs_idr_lock);
    if (ret < 0) {
        kmem_cache_free(kernfs_node_cache, kn);
        kfree_const(dup);
        return nullptr;
    }
    kn->id = (static_cast<u64>(id_highbits) << 32) | static_cast<u32>(ret);
    atomic_set(&kn->count, 1);
    atomic_set(&kn->active, KN_DEACTIVATED_BIAS);
    RB_CLEAR_NODE(&kn->rb);
    kn->name = dup;
    kn->mode = mode;
    kn->flags = flags;
    if (uid || gid) {
        kernfs_iattrs *attrs = kernfs_iattrs_get(kn, true);
        if (!attrs) {
            spin_lock(&kernfs_idr_lock);
            idr_remove(&root->ino_idr, static_cast<u32>(kn->id));
            spin_unlock(&kernfs_idr_lock);
            kmem_cache_free(kernfs_node_cache, kn);
            kfree_const(dup);
            return nullptr;
        }
        attrs->ia_uid = uid;
        attrs->ia_gid = gid;
    }
    return kn;
}

} // namespace

void kernfs_lock(kernfs_root *root) KOVRA_NO_TSA { mutex_lock(&root->kernfs_rwsem); }
void kernfs_unlock(kernfs_root *root) KOVRA_NO_TSA { mutex_unlock(&root->kernfs_rwsem); }

// A node that failed to be added may hang below a file, so climb until a
// directory answers.
kernfs_root *kernfs_root_of(const kernfs_node *kn)
{
    while (kernfs_type(kn) != KERNFS_DIR)
        kn = kn->parent;
    return kn->dir.root;
}

kernfs_node *kernfs_root_to_node(kernfs_root *root) { return root->kn; }

unsigned int kernfs_name_hash(const char *name, const void *ns)
{
    u64 hash = reinterpret_cast<unsigned long>(ns);
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++)
        hash = (hash + (static_cast<u64>(*p) << 4) + (*p >> 4)) * 11;
    unsigned int h = static_cast<unsigned int>((hash * 0x61C8864680B583EBull) >> 32) & 0x7fffffffu;
    if (h < 2)
        h += 2;
    if (h >= 0x7fffffffu)
        h = 0x7ffffffe;
    return h;
}

kernfs_node *kernfs_leftmost_descendant(kernfs_node *pos)
{
    for (;;) {
        if (kernfs_type(pos) != KERNFS_DIR)
            return pos;
        rbtree_node *first = rb_first(&pos->dir.children);
        if (!first)
            return pos;
        pos = kn_of(first);
    }
}

bool kernfs_unlink_sibling(kernfs_node *kn)
{
    if (RB_EMPTY_NODE(&kn->rb))
        return false;
    if (kernfs_type(kn) == KERNFS_DIR)
        kn->parent->dir.subdirs--;
    kn->parent->dir.rev++;
    rb_erase(&kn->rb, &kn->parent->dir.children);
    RB_CLEAR_NODE(&kn->rb);
    return true;
}

void kernfs_init()
{
    kernfs_locks_init();
    kernfs_node_cache = kmem_cache_create("kernfs_node_cache", sizeof(kernfs_node), 0, 0, nullptr);
    kernfs_iattrs_cache = kmem_cache_create("kernfs_iattrs_cache", sizeof(kernfs_iattrs), 0, 0, nullptr);
    if (!kernfs_node_cache || !kernfs_iattrs_cache)
        panic("kernfs: unable to create the node caches\n");
    kernfs_open_init();
}

kernfs_node *kernfs_get(kernfs_node *kn)
{
    if (kn) {
        WARN_ON(!atomic_read(&kn->count));
        atomic_inc(&kn->count);
    }
    return kn;
}

void kernfs_put(kernfs_node *kn)
{
    while (kn && atomic_dec_and_test(&kn->count)) {
        kernfs_node *parent = kn->parent;
        kernfs_root *root = kernfs_root_of(kn);
        WARN(atomic_read(&kn->active) != KN_DEACTIVATED_BIAS,
             "kernfs_put: %s/%s: released with incorrect active_ref %d\n", parent ? parent->name : "", kn->name,
             atomic_read(&kn->active));
        if (kernfs_type(kn) == KERNFS_LINK)
            kernfs_put(kn->symlink.target_kn);
        kfree_const(kn->name);
        if (kn->iattr)
            kmem_cache_free(kernfs_iattrs_cache, kn->iattr);
        spin_lock(&kernfs_idr_lock);
        idr_remove(&root->ino_idr, static_cast<u32>(kn->id));
        spin_unlock(&kernfs_idr_lock);
        kmem_cache_free(kernfs_node_cache, kn);
        if (!parent) {
            idr_destroy(&root->ino_idr);
            kfree(root);
        }
        kn = parent;
    }
}

kernfs_node *kernfs_get_active(kernfs_node *kn)
{
    if (!kn)
        return nullptr;
    int v = atomic_read(&kn->active);
    do {
        if (v < 0)
            return nullptr;
    } while (!atomic_try_cmpxchg(&kn->active, &v, v + 1));
    return kn;
}

void kernfs_put_active(kernfs_node *kn)
{
    if (!kn)
        return;
    if (atomic_dec_return(&kn->active) != KN_DEACTIVATED_BIAS)
        return;
    wake_up_all(&kernfs_root_of(kn)->deactivate_waitq);
}

void kernfs_break_active_protection(kernfs_node *kn) { kernfs_put_active(kn); }
void kernfs_unbreak_active_protection(kernfs_node *kn) { atomic_inc(&kn->active); }

kernfs_root *kernfs_create_root(const kernfs_dir_callbacks *scops, unsigned int flags, void *priv)
{
    kernfs_locks_init();
    auto *root = static_cast<kernfs_root *>(kzalloc(sizeof(kernfs_root), GFP_KERNEL));
    if (!root)
        return ERR_PTR<kernfs_root>(-ENOMEM);
    idr_init(&root->ino_idr);
    mutex_init(&root->kernfs_rwsem);
    INIT_LIST_HEAD(&root->supers);
    init_waitqueue_head(&root->deactivate_waitq);
    root->id_highbits = 0;
    kernfs_node *kn = __kernfs_new_node(root, nullptr, "", S_IFDIR | 0555, 0, 0, KERNFS_DIR);
    if (!kn) {
        idr_destroy(&root->ino_idr);
        kfree(root);
        return ERR_PTR<kernfs_root>(-ENOMEM);
    }
    kn->priv = priv;
    kn->dir.root = root;
    root->syscall_ops = scops;
    root->flags = flags;
    root->kn = kn;
    if (!(flags & KERNFS_ROOT_CREATE_DEACTIVATED))
        kernfs_activate(kn);
    return root;
}

void kernfs_destroy_root(kernfs_root *root)
{
    kernfs_node *kn = root->kn;
    kernfs_get(kn);
    kernfs_remove(kn);
    kernfs_put(kn);
}

kernfs_node *kernfs_new_node(kernfs_node *parent, const char *name, umode_t mode, kuid_t uid, kgid_t gid,
                             unsigned short flags)
{
    if (parent->mode & S_ISGID) {
        if (parent->iattr)
            gid = parent->iattr->ia_gid;
        if (flags & KERNFS_DIR)
            mode |= S_ISGID;
    }
    kernfs_node *kn = __kernfs_new_node(kernfs_root_of(parent), parent, name, mode, uid, gid, flags);
    if (kn) {
        kernfs_get(parent);
        kn->parent = parent;
    }
    return kn;
}

int kernfs_add_one(kernfs_node *kn)
{
    kernfs_node *parent = kn->parent;
    kernfs_root *root = kernfs_root_of(parent);
    kernfs_lock(root);
    int ret = -EINVAL;
    const bool has_ns = kernfs_ns_enabled(parent);
    if (has_ns != static_cast<bool>(kn->ns)) {
        WARN(1, "kernfs: ns %s in '%s' for '%s'\n", has_ns ? "required" : "invalid", parent->name, kn->name);
        kernfs_unlock(root);
        return ret;
    }
    if (kernfs_type(parent) != KERNFS_DIR) {
        kernfs_unlock(root);
        return ret;
    }
    if (parent->flags & (KERNFS_REMOVING | KERNFS_EMPTY_DIR)) {
        kernfs_unlock(root);
        return -ENOENT;
    }
    kn->hash = kernfs_name_hash(kn->name, kn->ns);
    ret = kernfs_link_sibling(kn);
    if (ret) {
        kernfs_unlock(root);
        return ret;
    }
    kernfs_iattrs_touch(parent);
    kernfs_unlock(root);
    if (!(root->flags & KERNFS_ROOT_CREATE_DEACTIVATED))
        kernfs_activate(kn);
    return 0;
}

kernfs_node *kernfs_find_ns(kernfs_node *parent, const char *name, const void *ns)
{
    const bool has_ns = kernfs_ns_enabled(parent);
    if (has_ns != static_cast<bool>(ns)) {
        WARN(1, "kernfs: ns %s in '%s' for '%s'\n", has_ns ? "required" : "invalid", parent->name, name);
        return nullptr;
    }
    const unsigned int hash = kernfs_name_hash(name, ns);
    rbtree_node *node = parent->dir.children.rb_node;
    while (node) {
        kernfs_node *kn = kn_of(node);
        const int result = kernfs_name_compare(hash, name, ns, kn);
        if (result < 0)
            node = node->rb_left;
        else if (result > 0)
            node = node->rb_right;
        else
            return kn;
    }
    return nullptr;
}

kernfs_node *kernfs_find_and_get_ns(kernfs_node *parent, const char *name, const void *ns)
{
    kernfs_root *root = kernfs_root_of(parent);
    kernfs_lock(root);
    kernfs_node *kn = kernfs_get(kernfs_find_ns(parent, name, ns));
    kernfs_unlock(root);
    return kn;
}

kernfs_node *kernfs_walk_and_get_ns(kernfs_node *parent, const char *path, const void *ns)
{
    kernfs_root *root = kernfs_root_of(parent);
    kernfs_lock(root);
    spin_lock(&kernfs_pr_cont_lock);
    kernfs_node *kn = parent;
    if (strscpy(kernfs_pr_cont_buf, path, sizeof(kernfs_pr_cont_buf)) < 0) {
        kn = nullptr;
    } else {
        char *p = kernfs_pr_cont_buf;
        while (kn && *p) {
            char *name = p;
            while (*p && *p != '/')
                p++;
            if (*p)
                *p++ = '\0';
            if (!*name)
                continue;
            kn = kernfs_find_ns(kn, name, ns);
        }
    }
    spin_unlock(&kernfs_pr_cont_lock);
    kernfs_get(kn);
    kernfs_unlock(root);
    return kn;
}

kernfs_node *kernfs_find_and_get_node_by_id(kernfs_root *root, u64 id)
{
    spin_lock(&kernfs_idr_lock);
    auto *kn = static_cast<kernfs_node *>(idr_find(&root->ino_idr, kernfs_id_ino(id)));
    if (kn && (kn->id != id || !kernfs_active(kn) || !atomic_read(&kn->count)))
        kn = nullptr;
    else if (kn)
        atomic_inc(&kn->count);
    spin_unlock(&kernfs_idr_lock);
    return kn;
}

kernfs_node *kernfs_get_parent(kernfs_node *kn)
{
    spin_lock(&kernfs_rename_lock);
    kernfs_node *parent = kernfs_get(kn->parent);
    spin_unlock(&kernfs_rename_lock);
    return parent;
}

int kernfs_name(kernfs_node *kn, char *buf, size_t buflen)
{
    if (!kn) {
        strscpy(buf, "(null)", buflen);
        return 6;
    }
    spin_lock(&kernfs_rename_lock);
    const char *name = kn->parent ? kn->name : "/";
    strscpy(buf, name, buflen);
    const int len = static_cast<int>(strlen(name));
    spin_unlock(&kernfs_rename_lock);
    return len;
}

int kernfs_path_from_node(kernfs_node *to, kernfs_node *from, char *buf, size_t buflen)
{
    spin_lock(&kernfs_rename_lock);
    const int ret = kernfs_path_from_node_locked(to, from, buf, buflen);
    spin_unlock(&kernfs_rename_lock);
    return ret;
}

void pr_cont_kernfs_name(kernfs_node *kn)
{
    spin_lock(&kernfs_pr_cont_lock);
    kernfs_name(kn, kernfs_pr_cont_buf, sizeof(kernfs_pr_cont_buf));
    pr_cont("%s", kernfs_pr_cont_buf);
    spin_unlock(&kernfs_pr_cont_lock);
}

void pr_cont_kernfs_path(kernfs_node *kn)
{
    spin_lock(&kernfs_pr_cont_lock);
    const int sz = kernfs_path_from_node(kn, nullptr, kernfs_pr_cont_buf, sizeof(kernfs_pr_cont_buf));
    if (sz < 0)
        pr_cont("%s", sz == -E2BIG ? "(name too long)" : "(error)");
    else
        pr_cont("%s", kernfs_pr_cont_buf);
    spin_unlock(&kernfs_pr_cont_lock);
}

void kernfs_activate(kernfs_node *kn)
{
    kernfs_root *root = kernfs_root_of(kn);
    kernfs_lock(root);
    for (kernfs_node *pos = nullptr; (pos = kernfs_next_descendant_post(pos, kn));)
        kernfs_activate_one(pos);
    kernfs_unlock(root);
}

void kernfs_show(kernfs_node *kn, bool show)
{
    if (WARN_ON_ONCE(kernfs_type(kn) == KERNFS_DIR))
        return;
    kernfs_root *root = kernfs_root_of(kn);
    kernfs_lock(root);
    if (show) {
        kn->flags &= static_cast<unsigned short>(~KERNFS_HIDDEN);
        if (kn->flags & KERNFS_ACTIVATED)
            kernfs_activate_one(kn);
    } else {
        kn->flags |= KERNFS_HIDDEN;
        if (kernfs_active(kn))
            atomic_add(KN_DEACTIVATED_BIAS, &kn->active);
        kernfs_drain(kn);
    }
    kernfs_unlock(root);
}

void kernfs_remove(kernfs_node *kn)
{
    if (!kn)
        return;
    kernfs_root *root = kernfs_root_of(kn);
    kernfs_lock(root);
    __kernfs_remove(kn);
    kernfs_unlock(root);
}

int kernfs_remove_by_name_ns(kernfs_node *parent, const char *name, const void *ns)
{
    if (!parent) {
        WARN(1, "kernfs: can not remove '%s', no directory\n", name);
        return -ENOENT;
    }
    kernfs_root *root = kernfs_root_of(parent);
    kernfs_lock(root);
    kernfs_node *kn = kernfs_find_ns(parent, name, ns);
    if (kn) {
        kernfs_get(kn);
        __kernfs_remove(kn);
        kernfs_put(kn);
    }
    kernfs_unlock(root);
    return kn ? 0 : -ENOENT;
}

bool kernfs_remove_self(kernfs_node *kn) KOVRA_NO_TSA
{
    kernfs_root *root = kernfs_root_of(kn);
    bool ret;
    kernfs_lock(root);
    kernfs_break_active_protection(kn);
    if (!(kn->flags & KERNFS_SUICIDAL)) {
        kn->flags |= KERNFS_SUICIDAL;
        __kernfs_remove(kn);
        kn->flags |= KERNFS_SUICIDED;
        ret = true;
    } else {
        for (;;) {
            if ((kn->flags & KERNFS_SUICIDED) && atomic_read(&kn->active) == KN_DEACTIVATED_BIAS)
                break;
            kernfs_unlock(root);
            wait_event(root->deactivate_waitq,
                       (kn->flags & KERNFS_SUICIDED) && atomic_read(&kn->active) == KN_DEACTIVATED_BIAS);
            kernfs_lock(root);
        }
        WARN_ON_ONCE(!RB_EMPTY_NODE(&kn->rb));
        ret = false;
    }
    kernfs_unbreak_active_protection(kn);
    kernfs_unlock(root);
    // A waiter of the other call sleeps until our removal has finished.
    wake_up_all(&root->deactivate_waitq);
    return ret;
}

int kernfs_rename_ns(kernfs_node *kn, kernfs_node *new_parent, const char *new_name, const void *new_ns)
{
    if (!kn->parent)
        return -EINVAL;
    kernfs_root *root = kernfs_root_of(kn);
    kernfs_lock(root);
    int error = -ENOENT;
    if (!kernfs_active(kn) || !kernfs_active(new_parent) || (new_parent->flags & KERNFS_EMPTY_DIR))
        goto out;
    error = 0;
    if (kn->parent == new_parent && kn->ns == new_ns && strcmp(kn->name, new_name) == 0)
        goto out;
    error = -EEXIST;
    if (kernfs_find_ns(new_parent, new_name, new_ns))
        goto out;
    {
        const char *old_name = nullptr;
        if (strcmp(kn->name, new_name) != 0) {
            error = -ENOMEM;
            const char *dup = kstrdup_const(new_name, GFP_KERNEL);
            if (!dup)
                goto out;
            old_name = kn->name;
            new_name = dup;
        } else {
            new_name = nullptr;
        }
        kernfs_unlink_sibling(kn);
        kernfs_get(new_parent);
        spin_lock(&kernfs_rename_lock);
        kernfs_node *old_parent = kn->parent;
        kn->parent = new_parent;
        kn->ns = new_ns;
        if (new_name)
            kn->name = new_name;
        spin_unlock(&kernfs_rename_lock);
        kn->hash = kernfs_name_hash(kn->name, kn->ns);
        kernfs_link_sibling(kn);
        kernfs_put(old_parent);
        kfree_const(old_name);
        error = 0;
    }
out:
    kernfs_unlock(root);
    return error;
}

kernfs_node *kernfs_create_dir_ns(kernfs_node *parent, const char *name, umode_t mode, kuid_t uid, kgid_t gid,
                                  void *priv, const void *ns)
{
    kernfs_node *kn = kernfs_new_node(parent, name, mode | S_IFDIR, uid, gid, KERNFS_DIR);
    if (!kn)
        return ERR_PTR<kernfs_node>(-ENOMEM);
    kn->dir.root = parent->dir.root;
    kn->ns = ns;
    kn->priv = priv;
    const int rc = kernfs_add_one(kn);
    if (!rc)
        return kn;
    kernfs_put(kn);
    return ERR_PTR<kernfs_node>(rc);
}

kernfs_node *kernfs_create_empty_dir(kernfs_node *parent, const char *name)
{
    kernfs_node *kn = kernfs_new_node(parent, name, 0555 | S_IFDIR, 0, 0, KERNFS_DIR);
    if (!kn)
        return ERR_PTR<kernfs_node>(-ENOMEM);
    kn->flags |= KERNFS_EMPTY_DIR;
    kn->dir.root = parent->dir.root;
    const int rc = kernfs_add_one(kn);
    if (!rc)
        return kn;
    kernfs_put(kn);
    return ERR_PTR<kernfs_node>(rc);
}

kernfs_node *kernfs_create_link(kernfs_node *parent, const char *name, kernfs_node *target)
{
    kuid_t uid = 0;
    kgid_t gid = 0;
    if (target->iattr) {
        uid = target->iattr->ia_uid;
        gid = target->iattr->ia_gid;
    }
    kernfs_node *kn = kernfs_new_node(parent, name, S_IFLNK | S_IRWXUGO, uid, gid, KERNFS_LINK);
    if (!kn)
        return ERR_PTR<kernfs_node>(-ENOMEM);
    if (kernfs_ns_enabled(parent))
        kn->ns = target->ns;
    kn->symlink.target_kn = target;
    kernfs_get(target);
    const int rc = kernfs_add_one(kn);
    if (!rc)
        return kn;
    kernfs_put(kn);
    return ERR_PTR<kernfs_node>(rc);
}
