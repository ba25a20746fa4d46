// The dentry cache: allocation and naming of dentries, the global hash that
// path walks search, attaching inodes, and the last-reference release.

#include <kovra/dcache.h>
#include <kovra/fs.h>
#include <kovra/mount.h>
#include <kovra/namei.h>
#include <kovra/bug.h>
#include <kovra/kernel.h>
#include <kovra/preempt.h>
#include <kovra/panic.h>
#include <kovra/printk.h>
#include <kovra/slab.h>
#include <kovra/string.h>

namespace {

kmem_cache *dentry_cache;

// The hash keeps the top bits of the 32-bit name hash: with a shift s the
// table has 2^s buckets and the bucket is hash >> (32 - s).
constexpr unsigned int D_HASH_SHIFT_DEFAULT = 14;
unsigned int d_hash_shift;
hlist_bl_head *dentry_hashtable;

hlist_bl_head *d_hash(unsigned int hash)
{
    return dentry_hashtable + (hash >> d_hash_shift);
}

// Chain lock: bit 0 of the head pointer, held with preemption off.
void hlist_bl_lock(hlist_bl_head *b)
{
    preempt_disable();
    auto *word = reinterpret_cast<unsigned long *>(&b->first);
    while (__atomic_fetch_or(word, 1UL, __ATOMIC_ACQUIRE) & 1UL) {
        while (__atomic_load_n(word, __ATOMIC_RELAXED) & 1UL)
            seq_cpu_relax();
    }
}

void hlist_bl_unlock(hlist_bl_head *b)
{
    auto *word = reinterpret_cast<unsigned long *>(&b->first);
    __atomic_fetch_and(word, ~1UL, __ATOMIC_RELEASE);
    preempt_enable();
}

hlist_node *hlist_bl_first(hlist_bl_head *b)
{
    auto v = __atomic_load_n(reinterpret_cast<unsigned long *>(&b->first), __ATOMIC_ACQUIRE);
    return reinterpret_cast<hlist_node *>(v & ~1UL);
}

// Callers hold the chain lock, so bit 0 of the head is set and must stay so.
void hlist_bl_add_head(hlist_node *n, hlist_bl_head *b)
{
    hlist_node *first = hlist_bl_first(b);
    n->next = first;
    if (first)
        first->pprev = &n->next;
    n->pprev = &b->first;
    __atomic_store_n(reinterpret_cast<unsigned long *>(&b->first), reinterpret_cast<unsigned long>(n) | 1UL,
                     __ATOMIC_RELEASE);
}

void hlist_bl_del(hlist_node *n)
{
    hlist_node *next = n->next;
    auto *pprev = reinterpret_cast<unsigned long *>(n->pprev);
    // The head keeps its lock bit; an inner link has none.
    unsigned long lockbit = __atomic_load_n(pprev, __ATOMIC_RELAXED) & 1UL;
    __atomic_store_n(pprev, reinterpret_cast<unsigned long>(next) | lockbit, __ATOMIC_RELEASE);
    if (next)
        next->pprev = n->pprev;
}

dentry *d_of_hash(hlist_node *n) { return member_container(n, dentry, d_hash); }

bool dname_external(const dentry *d) { return d->d_name.name != d->d_iname; }

external_name *external_name_of(const dentry *d)
{
    return member_container(const_cast<unsigned char *>(d->d_name.name), external_name, name[0]);
}

void __d_free(rcu_callback *head)
{
    dentry *d = member_container(head, dentry, d_u.d_rcu);
    kmem_cache_free(dentry_cache, d);
}

void __d_free_external(rcu_callback *head)
{
    dentry *d = member_container(head, dentry, d_u.d_rcu);
    kfree(external_name_of(d));
    kmem_cache_free(dentry_cache, d);
}

void dentry_free(dentry *d)
{
    WARN_ON(!hlist_unhashed(&d->d_u.d_alias));
    if (dname_external(d)) {
        external_name *p = external_name_of(d);
        if (__atomic_sub_fetch(&p->u.count, 1, __ATOMIC_ACQ_REL) == 0) {
            call_rcu(&d->d_u.d_rcu, __d_free_external);
            return;
        }
    }
    if (d->d_flags & D_NORCU)
        __d_free(&d->d_u.d_rcu);
    else
        call_rcu(&d->d_u.d_rcu, __d_free);
}

// Byte comparison of a dentry name with a component, a word at a time.
bool dentry_string_cmp_equal(const unsigned char *cs, const unsigned char *ct, unsigned int tcount)
{
    while (tcount >= sizeof(unsigned long)) {
        unsigned long a, b;
        memcpy(&a, cs, sizeof(a));
        memcpy(&b, ct, sizeof(b));
        if (a != b)
            return false;
        cs += sizeof(unsigned long);
        ct += sizeof(unsigned long);
        tcount -= sizeof(unsigned long);
    }
    return tcount == 0 || memcmp(cs, ct, tcount) == 0;
}

void d_set_type(dentry *d, unsigned int type)
{
    d->d_flags = (d->d_flags & ~(D_ENTRY_TYPE | D_FALLTHRU)) | type;
}

} // namespace

seqcount_t rename_lock_seq;

dentry *__d_alloc(super_block *sb, const qstr *name)
{
    auto *d = static_cast<dentry *>(kmem_cache_alloc(dentry_cache, GFP_KERNEL));
    if (!d)
        return nullptr;
    static const qstr slash = QSTR_INIT("/", 1);
    if (!name)
        name = &slash;
    d->d_iname[DNAME_INLINE_LEN - 1] = 0;
    unsigned char *dname;
    if (name->len > DNAME_INLINE_LEN - 1) {
        auto *p = static_cast<external_name *>(kmalloc(sizeof(external_name) + name->len + 1, GFP_KERNEL));
        if (!p) {
            kmem_cache_free(dentry_cache, d);
            return nullptr;
        }
        p->u.count = 1;
        dname = p->name;
    } else {
        dname = d->d_iname;
    }
    memcpy(dname, name->name, name->len);
    dname[name->len] = 0;
    d->d_name.hash_len = name->hash_len;
    __atomic_store_n(&d->d_name.name, dname, __ATOMIC_RELEASE);

    d->d_lockref.count = 1;
    spin_lock_init(&d->d_lockref.lock);
    d->d_flags = 0;
    seqcount_init(&d->d_seq);
    d->d_hash.next = nullptr;
    d->d_hash.pprev = nullptr;
    d->d_inode = nullptr;
    d->d_parent = d;
    d->d_sb = sb;
    d->d_op = nullptr;
    d->d_fsdata = nullptr;
    d->d_time = 0;
    INIT_LIST_HEAD(&d->d_lru);
    INIT_LIST_HEAD(&d->d_subdirs);
    INIT_LIST_HEAD(&d->d_child);
    INIT_HLIST_NODE(&d->d_u.d_alias);
    d_set_d_op(d, sb->s_d_op);
    if (d->d_op && d->d_op->d_init) {
        if (d->d_op->d_init(d)) {
            if (dname_external(d))
                kfree(external_name_of(d));
            kmem_cache_free(dentry_cache, d);
            return nullptr;
        }
    }
    return d;
}

dentry *d_alloc(dentry *parent, const qstr *name)
{
    dentry *d = __d_alloc(parent->d_sb, name);
    if (!d)
        return nullptr;
    spin_guard g(&parent->d_lockref.lock);
    parent->d_lockref.count++;
    d->d_parent = parent;
    list_add(&d->d_child, &parent->d_subdirs);
    d->d_flags |= parent->d_flags & D_DISCONNECTED;
    return d;
}

dentry *d_alloc_anon(super_block *sb) { return __d_alloc(sb, nullptr); }

dentry *d_alloc_name(dentry *parent, const char *name)
{
    qstr q;
    q.name = reinterpret_cast<const unsigned char *>(name);
    q.hash_len = hashlen_string(parent, name);
    return d_alloc(parent, &q);
}

dentry *d_alloc_pseudo(super_block *sb, const qstr *name)
{
    dentry *d = __d_alloc(sb, name);
    if (d)
        d->d_flags |= D_NORCU;
    return d;
}

dentry *d_alloc_cursor(dentry *parent)
{
    dentry *d = d_alloc_anon(parent->d_sb);
    if (d) {
        d->d_flags |= D_CURSOR;
        d->d_parent = dget(parent);
    }
    return d;
}

void d_set_d_op(dentry *d, const dentry_operations *op)
{
    WARN_ON_ONCE(d->d_op);
    WARN_ON_ONCE(d->d_flags & (D_OP_HASH | D_OP_COMPARE | D_OP_REVALIDATE | D_OP_WEAK_REVALIDATE | D_OP_DELETE |
                               D_OP_REAL));
    d->d_op = op;
    if (!op)
        return;
    if (op->hash)
        d->d_flags |= D_OP_HASH;
    if (op->compare)
        d->d_flags |= D_OP_COMPARE;
    if (op->revalidate)
        d->d_flags |= D_OP_REVALIDATE;
    if (op->weak_revalidate)
        d->d_flags |= D_OP_WEAK_REVALIDATE;
    if (op->d_delete)
        d->d_flags |= D_OP_DELETE;
    if (op->d_prune)
        d->d_flags |= D_OP_PRUNE;
    if (op->d_real)
        d->d_flags |= D_OP_REAL;
}

unsigned int d_flags_for_inode(inode *inode)
{
    if (!inode)
        return D_MISS_TYPE;
    unsigned int add_flags = D_REGULAR_TYPE;
    if (S_ISDIR(inode->i_mode)) {
        add_flags = D_DIRECTORY_TYPE;
        if (!(inode->i_opflags & IOPF_LOOKUP)) {
            if (!inode->i_op->lookup)
                add_flags = D_AUTODIR_TYPE;
            else
                inode->i_opflags |= IOPF_LOOKUP;
        }
        goto type_determined;
    }
    if (!(inode->i_opflags & IOPF_NOFOLLOW)) {
        if (inode->i_op->get_link) {
            add_flags = D_SYMLINK_TYPE;
            goto type_determined;
        }
        inode->i_opflags |= IOPF_NOFOLLOW;
    }
    if (!S_ISREG(inode->i_mode))
        add_flags = D_SPECIAL_TYPE;
type_determined:
    if (inode->i_flags & IFLAG_AUTOMOUNT)
        add_flags |= D_NEED_AUTOMOUNT;
    return add_flags;
}

bool d_same_name(const dentry *d, const dentry *parent, const qstr *name)
{
    if (!(parent->d_flags & D_OP_COMPARE)) {
        if (d->d_name.len != name->len)
            return false;
        return dentry_string_cmp_equal(d->d_name.name, name->name, name->len);
    }
    return parent->d_op->compare(d, d->d_name.len, reinterpret_cast<const char *>(d->d_name.name), name) == 0;
}

dentry *__d_lookup_rcu(const dentry *parent, const qstr *name, unsigned int *seqp)
{
    u64 hashlen = name->hash_len;
    hlist_bl_head *b = d_hash(hashlen_hash(hashlen));
    for (hlist_node *n = hlist_bl_first(b); n; n = READ_ONCE(n->next)) {
        dentry *d = d_of_hash(n);
        unsigned int seq = raw_read_seqcount(&d->d_seq);
        if (seq & 1) {
            spin_lock(&d->d_lockref.lock);
            spin_unlock(&d->d_lockref.lock);
            seq = raw_read_seqcount(&d->d_seq);
        }
        if (__atomic_load_n(&d->d_parent, __ATOMIC_ACQUIRE) != parent)
            continue;
        if (d_unhashed(d))
            continue;
        if (parent->d_flags & D_OP_COMPARE) {
            if (d->d_name.hash != hashlen_hash(hashlen))
                continue;
            if (parent->d_op->compare(d, d->d_name.len, reinterpret_cast<const char *>(d->d_name.name), name))
                continue;
        } else {
            if (d->d_name.hash_len != hashlen)
                continue;
            if (!dentry_string_cmp_equal(d->d_name.name, name->name, hashlen_len(hashlen)))
                continue;
        }
        *seqp = seq & ~1U;
        return d;
    }
    return nullptr;
}

dentry *__d_lookup(const dentry *parent, const qstr *name)
{
    hlist_bl_head *b = d_hash(name->hash);
    rcu_read_guard rg;
    for (hlist_node *n = hlist_bl_first(b); n; n = READ_ONCE(n->next)) {
        dentry *d = d_of_hash(n);
        if (d->d_name.hash != name->hash)
            continue;
        spin_guard g(&d->d_lockref.lock);
        if (d->d_parent != parent || d_unhashed(d) || !d_same_name(d, parent, name))
            continue;
        d->d_lockref.count++;
        return d;
    }
    return nullptr;
}

dentry *d_lookup(const dentry *parent, const qstr *name)
{
    dentry *d;
    unsigned int seq;
    do {
        seq = read_seqcount_begin(&rename_lock_seq);
        d = __d_lookup(parent, name);
        if (d)
            break;
    } while (read_seqcount_retry(&rename_lock_seq, seq));
    return d;
}

dentry *d_hash_and_lookup(dentry *dir, qstr *name)
{
    name->hash = full_name_hash(dir, reinterpret_cast<const char *>(name->name), name->len);
    if (dir->d_flags & D_OP_HASH) {
        int err = dir->d_op->hash(dir, name);
        if (err < 0)
            return ERR_PTR<dentry>(err);
    }
    return d_lookup(dir, name);
}

void d_rehash(dentry *d)
{
    spin_guard g(&d->d_lockref.lock);
    hlist_bl_head *b = d_hash(d->d_name.hash);
    hlist_bl_lock(b);
    hlist_bl_add_head(&d->d_hash, b);
    hlist_bl_unlock(b);
}

void __d_drop(dentry *d)
{
    if (d_unhashed(d))
        return;
    hlist_bl_head *b = d_hash(d->d_name.hash);
    hlist_bl_lock(b);
    hlist_bl_del(&d->d_hash);
    hlist_bl_unlock(b);
    d->d_hash.pprev = nullptr;
    // Readers holding an older sequence must fail validation.
    write_seqcount_begin(&d->d_seq);
    write_seqcount_end(&d->d_seq);
}

void d_drop(dentry *d)
{
    spin_guard g(&d->d_lockref.lock);
    __d_drop(d);
}

static void __d_instantiate(dentry *d, inode *inode) KOVRA_NO_TSA
{
    unsigned int add_flags = d_flags_for_inode(inode);
    WARN_ON(d->d_flags & D_IN_LOOKUP);
    spin_guard g(&d->d_lockref.lock);
    hlist_add_head(&d->d_u.d_alias, &inode->i_dentry);
    write_seqcount_begin(&d->d_seq);
    d->d_inode = inode;
    d_set_type(d, add_flags);
    write_seqcount_end(&d->d_seq);
}

void d_instantiate(dentry *d, inode *inode)
{
    WARN_ON(!hlist_unhashed(&d->d_u.d_alias));
    if (inode) {
        spin_guard g(&inode->i_lock);
        __d_instantiate(d, inode);
    }
}

void d_instantiate_new(dentry *d, inode *inode)
{
    BUG_ON(!inode);
    WARN_ON(!hlist_unhashed(&d->d_u.d_alias));
    spin_lock(&inode->i_lock);
    __d_instantiate(d, inode);
    WARN_ON(!(inode->i_state & I_NEW));
    inode->i_state &= ~(I_NEW | I_BEING_CREATED);
    spin_unlock(&inode->i_lock);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

void d_add(dentry *d, inode *inode)
{
    if (inode) {
        spin_guard g(&inode->i_lock);
        __d_instantiate(d, inode);
    }
    d_rehash(d);
}

dentry *d_make_root(inode *root_inode)
{
    if (!root_inode)
        return nullptr;
    dentry *res = d_alloc_anon(root_inode->i_sb);
    if (res)
        d_instantiate(res, root_inode);
    else
        iput(root_inode);
    return res;
}

dentry *d_find_any_alias(inode *inode)
{
    spin_guard g(&inode->i_lock);
    if (hlist_empty(&inode->i_dentry))
        return nullptr;
    dentry *d = member_container(inode->i_dentry.first, dentry, d_u.d_alias);
    return dget(d);
}

dentry *d_find_alias(inode *inode)
{
    spin_guard g(&inode->i_lock);
    for (hlist_node *n = inode->i_dentry.first; n; n = n->next) {
        dentry *d = member_container(n, dentry, d_u.d_alias);
        if (S_ISDIR(inode->i_mode) || !d_unhashed(d))
            return dget(d);
    }
    return nullptr;
}

void d_set_fallthru(dentry *d)
{
    spin_guard g(&d->d_lockref.lock);
    d->d_flags |= D_FALLTHRU;
}

void take_dentry_name_snapshot(dentry_name_snapshot *name, dentry *d)
{
    spin_guard g(&d->d_lockref.lock);
    name->name = d->d_name;
    if (dname_external(d)) {
        __atomic_add_fetch(&external_name_of(d)->u.count, 1, __ATOMIC_RELAXED);
    } else {
        memcpy(name->inline_name, d->d_iname, d->d_name.len + 1);
        name->name.name = name->inline_name;
    }
}

static void free_external_name_rcu(rcu_callback *head)
{
    kfree(member_container(head, external_name, u.head));
}

void release_dentry_name_snapshot(dentry_name_snapshot *name)
{
    if (name->name.name == name->inline_name)
        return;
    auto *p = member_container(const_cast<unsigned char *>(name->name.name), external_name, name[0]);
    if (__atomic_sub_fetch(&p->u.count, 1, __ATOMIC_ACQ_REL) == 0)
        call_rcu(&p->u.head, free_external_name_rcu);
}

dentry *dget(dentry *d)
{
    if (d)
        lockref_get(&d->d_lockref);
    return d;
}

dentry *dget_parent(dentry *d)
{
    spin_guard g(&d->d_lockref.lock);
    return dget(d->d_parent);
}

// Tears down a dentry whose last reference went: detach it from the hash,
// the inode and the parent, free it and hand back the parent's reference.
static dentry *dentry_kill(dentry *d) KOVRA_NO_TSA
{
    inode *inode = d->d_inode;
    dentry *parent = IS_ROOT(d) ? nullptr : d->d_parent;
    if (inode)
        spin_lock(&inode->i_lock);
    if (parent)
        spin_lock(&parent->d_lockref.lock);
    spin_lock(&d->d_lockref.lock);
    d->d_lockref.count = LOCKREF_DEAD;
    d->d_flags |= D_KILLED;
    __d_drop(d);
    if (parent)
        list_del_init(&d->d_child);
    if (inode) {
        hlist_del_init(&d->d_u.d_alias);
        write_seqcount_begin(&d->d_seq);
        d->d_inode = nullptr;
        d_set_type(d, D_MISS_TYPE);
        write_seqcount_end(&d->d_seq);
    }
    spin_unlock(&d->d_lockref.lock);
    if (parent)
        spin_unlock(&parent->d_lockref.lock);
    if (inode) {
        spin_unlock(&inode->i_lock);
        if (d->d_op && d->d_op->d_iput)
            d->d_op->d_iput(d, inode);
        else
            iput(inode);
    }
    if (d->d_op && d->d_op->d_release)
        d->d_op->d_release(d);
    dentry_free(d);
    return parent;
}

static bool retain_dentry(dentry *d)
{
    if (d_unhashed(d))
        return false;
    if (d->d_flags & D_DISCONNECTED)
        return false;
    if ((d->d_flags & D_OP_DELETE) && d->d_op->d_delete(d))
        return false;
    if (d->d_flags & D_DONTCACHE)
        return false;
    d->d_flags |= D_REFERENCED;
    return true;
}

void dput(dentry *d)
{
    while (d) {
        spin_lock(&d->d_lockref.lock);
        if (d->d_lockref.count > 1) {
            d->d_lockref.count--;
            spin_unlock(&d->d_lockref.lock);
            return;
        }
        if (retain_dentry(d)) {
            d->d_lockref.count--;
            spin_unlock(&d->d_lockref.lock);
            return;
        }
        spin_unlock(&d->d_lockref.lock);
        d = dentry_kill(d);
    }
}

void d_invalidate(dentry *d)
{
    d_drop(d);
}

void d_delete(dentry *d)
{
    inode *inode = d->d_inode;
    spin_lock(&inode->i_lock);
    spin_lock(&d->d_lockref.lock);
    d->d_flags &= ~D_CANT_MOUNT;
    if (d->d_lockref.count == 1) {
        // Only we hold it: turn it negative in place.
        hlist_del_init(&d->d_u.d_alias);
        write_seqcount_begin(&d->d_seq);
        d->d_inode = nullptr;
        d_set_type(d, D_MISS_TYPE);
        write_seqcount_end(&d->d_seq);
        spin_unlock(&d->d_lockref.lock);
        spin_unlock(&inode->i_lock);
        iput(inode);
    } else {
        __d_drop(d);
        spin_unlock(&d->d_lockref.lock);
        spin_unlock(&inode->i_lock);
    }
}

// Serialises the writers of rename_lock_seq.
static DEFINE_SPINLOCK(rename_lock);

// Gives target the name of source and source the name of target (names in
// external storage change owner; inline ones are copied).
static void swap_names(dentry *d, dentry *target)
{
    if (dname_external(target)) {
        if (dname_external(d)) {
            const unsigned char *t = d->d_name.name;
            d->d_name.name = target->d_name.name;
            target->d_name.name = t;
        } else {
            memcpy(target->d_iname, d->d_name.name, d->d_name.len + 1);
            d->d_name.name = target->d_name.name;
            target->d_name.name = target->d_iname;
        }
    } else if (dname_external(d)) {
        memcpy(d->d_iname, target->d_name.name, target->d_name.len + 1);
        target->d_name.name = d->d_name.name;
        d->d_name.name = d->d_iname;
    } else {
        unsigned char tmp[DNAME_INLINE_LEN];
        memcpy(tmp, d->d_iname, DNAME_INLINE_LEN);
        memcpy(d->d_iname, target->d_iname, DNAME_INLINE_LEN);
        memcpy(target->d_iname, tmp, DNAME_INLINE_LEN);
    }
    u64 hl = d->d_name.hash_len;
    d->d_name.hash_len = target->d_name.hash_len;
    target->d_name.hash_len = hl;
}

// d takes target's name; its own storage is released once nobody shares it.
static void copy_name(dentry *d, dentry *target)
{
    external_name *old = dname_external(d) ? external_name_of(d) : nullptr;
    if (dname_external(target)) {
        __atomic_add_fetch(&external_name_of(target)->u.count, 1, __ATOMIC_RELAXED);
        d->d_name = target->d_name;
    } else {
        memcpy(d->d_iname, target->d_name.name, target->d_name.len + 1);
        d->d_name.name = d->d_iname;
        d->d_name.hash_len = target->d_name.hash_len;
    }
    if (old && __atomic_sub_fetch(&old->u.count, 1, __ATOMIC_ACQ_REL) == 0)
        call_rcu(&old->u.head, free_external_name_rcu);
}

// Moves d to target's place (and target to d's for an exchange). The
// caller holds both parents' inode locks; lookups racing with the move see
// the rename sequence change and retry.
static void __d_move(dentry *d, dentry *target, bool exchange) KOVRA_NO_TSA
{
    spin_lock(&rename_lock);
    write_seqcount_begin(&rename_lock_seq);
    dentry *old_parent = d->d_parent;
    dentry *new_parent = target->d_parent;
    __d_drop(d);
    spin_lock(&target->d_lockref.lock);
    __d_drop(target);
    spin_unlock(&target->d_lockref.lock);
    write_seqcount_begin(&d->d_seq);
    write_seqcount_begin(&target->d_seq);
    if (exchange)
        swap_names(d, target);
    else
        copy_name(d, target);
    if (old_parent != new_parent) {
        spin_lock(&old_parent->d_lockref.lock);
        list_del_init(&d->d_child);
        if (exchange) {
            list_del_init(&target->d_child);
            list_add(&target->d_child, &old_parent->d_subdirs);
        } else {
            old_parent->d_lockref.count--;
        }
        spin_unlock(&old_parent->d_lockref.lock);
        spin_lock(&new_parent->d_lockref.lock);
        list_add(&d->d_child, &new_parent->d_subdirs);
        if (!exchange)
            new_parent->d_lockref.count++;
        spin_unlock(&new_parent->d_lockref.lock);
        __atomic_store_n(&d->d_parent, new_parent, __ATOMIC_RELEASE);
        if (exchange)
            __atomic_store_n(&target->d_parent, old_parent, __ATOMIC_RELEASE);
    }
    write_seqcount_end(&target->d_seq);
    write_seqcount_end(&d->d_seq);
    d_rehash(d);
    if (exchange)
        d_rehash(target);
    write_seqcount_end(&rename_lock_seq);
    spin_unlock(&rename_lock);
}

void d_move(dentry *d, dentry *target) { __d_move(d, target, false); }
void d_exchange(dentry *d1, dentry *d2) { __d_move(d1, d2, true); }

dentry *d_ancestor(dentry *p1, dentry *p2)
{
    for (dentry *p = p2; !IS_ROOT(p); p = p->d_parent)
        if (p->d_parent == p1)
            return p;
    return nullptr;
}

bool is_subdir(dentry *new_dentry, dentry *old_dentry)
{
    if (new_dentry == old_dentry)
        return true;
    unsigned seq;
    bool res;
    do {
        seq = read_seqcount_begin(&rename_lock_seq);
        rcu_read_guard rg;
        res = d_ancestor(old_dentry, new_dentry) != nullptr;
    } while (read_seqcount_retry(&rename_lock_seq, seq));
    return res;
}

// Drops the pinning reference of every dentry below root (memory-only file
// systems pin each entry once).
void d_genocide(dentry *root)
{
    dentry *this_parent = root;
    list_head *next = root->d_subdirs.next;
    for (;;) {
        spin_lock(&this_parent->d_lockref.lock);
        dentry *descend = nullptr;
        for (; next != &this_parent->d_subdirs; next = next->next) {
            dentry *d = member_container(next, dentry, d_child);
            if (d->d_flags & D_CURSOR)
                continue;
            if (d_unhashed(d) || !d->d_inode)
                continue;
            if (!(d->d_flags & D_GENOCIDE)) {
                d->d_flags |= D_GENOCIDE;
                d->d_lockref.count--;
            }
            if (!list_empty(&d->d_subdirs)) {
                descend = d;
                break;
            }
        }
        spin_unlock(&this_parent->d_lockref.lock);
        if (descend) {
            this_parent = descend;
            next = descend->d_subdirs.next;
            continue;
        }
        if (this_parent == root)
            return;
        // Go on with the entry after the directory just finished.
        next = this_parent->d_child.next;
        this_parent = this_parent->d_parent;
    }
}

// Kills every unused dentry below parent, children first.
static void shrink_subtree(dentry *parent)
{
    for (;;) {
        dentry *victim = nullptr;
        {
            spin_guard g(&parent->d_lockref.lock);
            for (list_head *p = parent->d_subdirs.next; p != &parent->d_subdirs; p = p->next) {
                dentry *d = member_container(p, dentry, d_child);
                if (d->d_flags & D_CURSOR)
                    continue;
                victim = d;
                break;
            }
            if (victim)
                victim->d_lockref.count++;
        }
        if (!victim)
            return;
        shrink_subtree(victim);
        __d_drop(victim);
        // Drop our reference and any pin left by the file system.
        spin_lock(&victim->d_lockref.lock);
        victim->d_lockref.count = 1;
        spin_unlock(&victim->d_lockref.lock);
        dput(victim);
    }
}

void shrink_dcache_for_umount(super_block *sb)
{
    dentry *root = sb->s_root;
    if (!root)
        return;
    sb->s_root = nullptr;
    shrink_subtree(root);
    dput(root);
}

void vfs_caches_init_early()
{
    seqcount_init(&rename_lock_seq);
    d_hash_shift = 32 - D_HASH_SHIFT_DEFAULT;
    dentry_hashtable = static_cast<hlist_bl_head *>(
        kvzalloc(sizeof(hlist_bl_head) << D_HASH_SHIFT_DEFAULT, GFP_KERNEL));
    inode_init_early();
}

kmem_cache *names_cachep;

void vfs_caches_init()
{
    names_cachep = kmem_cache_create_usercopy("names_cache", PATH_MAX, 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
                                              0, PATH_MAX, nullptr);
    dentry_cache = kmem_cache_create("dentry", sizeof(dentry), alignof(dentry), SLAB_PANIC, nullptr);
    if (!dentry_hashtable)
        panic("VFS: cannot allocate the dentry hash");
    inode_init();
    files_init();
    files_maxfiles_init();
    mnt_init();
    chrdev_init();
}
