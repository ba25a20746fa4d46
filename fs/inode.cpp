// The inode cache: allocation, the hash by super block and number, the
// new-inode protocol, link counts and the last-reference release.

#include <kovra/pipe_fs_i.h>
#include <kovra/cdev.h>
#include <kovra/fs.h>
#include <kovra/bug.h>
#include <kovra/errno.h>
#include <kovra/kernel.h>
#include <kovra/panic.h>
#include <kovra/printk.h>
#include <kovra/slab.h>
#include <kovra/string.h>
#include <kovra/timekeeping.h>

namespace {

kmem_cache *inode_cachep;

constexpr unsigned int I_HASH_SHIFT_DEFAULT = 14;
unsigned int i_hash_shift;
unsigned long i_hash_mask;
hlist_head *inode_hashtable;
DEFINE_SPINLOCK(inode_hash_lock);

// Mixes the super block address and the number; G is the golden-ratio word.
unsigned long hash(super_block *sb, unsigned long hashval)
{
    constexpr u64 G = 0x61C8864680B583EBULL;
    u64 tmp = (hashval * reinterpret_cast<u64>(sb)) ^ ((G + hashval) >> 6);
    tmp = tmp ^ ((tmp ^ G) >> i_hash_shift);
    return tmp & i_hash_mask;
}

const inode_operations empty_iops = {};
const aops empty_aops = {};

int no_open(inode *, file *) { return -ENXIO; }

void i_callback(rcu_callback *head)
{
    inode *inode = member_container(head, struct inode, i_rcu);
    if (inode->free_inode)
        inode->free_inode(inode);
    else
        kmem_cache_free(inode_cachep, inode);
}

void inode_init_once_ctor(void *p) { inode_init_once(static_cast<inode *>(p)); }

void destroy_inode(inode *inode)
{
    const super_block_ops *ops = inode->i_sb->s_op;
    BUG_ON(!list_empty(&inode->i_lru));
    if (inode->i_nlink == 0) {
        WARN_ON(atomic_long_read(&inode->i_sb->s_remove_count) == 0);
        atomic_long_dec(&inode->i_sb->s_remove_count);
    }
    if (ops && ops->destroy_inode) {
        ops->destroy_inode(inode);
        if (!ops->free_inode)
            return;
    }
    inode->free_inode = ops ? ops->free_inode : nullptr;
    call_rcu(&inode->i_rcu, i_callback);
}

inode *alloc_inode(super_block *sb)
{
    const super_block_ops *ops = sb->s_op;
    inode *inode;
    if (ops && ops->alloc_inode)
        inode = ops->alloc_inode(sb);
    else
        inode = static_cast<struct inode *>(kmem_cache_alloc(inode_cachep, GFP_KERNEL));
    if (!inode)
        return nullptr;
    if (inode_init_always(sb, inode)) {
        if (ops && ops->destroy_inode) {
            ops->destroy_inode(inode);
            if (!ops->free_inode)
                return nullptr;
        }
        inode->free_inode = ops ? ops->free_inode : nullptr;
        i_callback(&inode->i_rcu);
        return nullptr;
    }
    return inode;
}

// Caller holds the hash lock.
inode *find_inode_fast(super_block *sb, hlist_head *head, unsigned long ino) KOVRA_NO_TSA
{
    for (hlist_node *n = head->first; n; n = n->next) {
        inode *inode = member_container(n, struct inode, i_hash);
        if (inode->i_ino != ino || inode->i_sb != sb)
            continue;
        spin_lock(&inode->i_lock);
        if (inode->i_state & (I_FREEING | I_WILL_FREE)) {
            // Being evicted: its number is free again once it is gone.
            spin_unlock(&inode->i_lock);
            continue;
        }
        if (inode->i_state & I_BEING_CREATED) {
            spin_unlock(&inode->i_lock);
            return ERR_PTR<struct inode>(-ESTALE);
        }
        __iget(inode);
        spin_unlock(&inode->i_lock);
        return inode;
    }
    return nullptr;
}

void inode_sb_list_del(inode *inode)
{
    if (list_empty(&inode->i_sb_list))
        return;
    spin_guard g(&inode->i_sb->s_inode_list_lock);
    list_del_init(&inode->i_sb_list);
}

void evict(inode *inode)
{
    const super_block_ops *op = inode->i_sb->s_op;
    inode_sb_list_del(inode);
    if (op && op->evict_inode) {
        op->evict_inode(inode);
    } else {
        truncate_inode_pages(&inode->i_data, 0);
        clear_inode(inode);
    }
    __remove_inode_hash(inode);
    // A device inode must not stay on its driver's list once it is gone.
    if (S_ISCHR(inode->i_mode) && inode->i_cdev)
        cd_forget(inode);
    destroy_inode(inode);
}

} // namespace

const file_operations no_open_fops = {.open = no_open};

void inode_init_once(inode *inode)
{
    memset(static_cast<void *>(inode), 0, sizeof(*inode));
    INIT_HLIST_NODE(&inode->i_hash);
    INIT_LIST_HEAD(&inode->i_devices);
    INIT_LIST_HEAD(&inode->i_io_list);
    INIT_LIST_HEAD(&inode->i_wb_list);
    INIT_LIST_HEAD(&inode->i_lru);
    INIT_LIST_HEAD(&inode->i_sb_list);
    xa_init(&inode->i_data.i_pages);
}

int inode_init_always(super_block *sb, inode *inode)
{
    inode->i_sb = sb;
    inode->i_blkbits = sb->s_blocksize_bits;
    inode->i_flags = 0;
    inode->i_sequence = 0;
    atomic_set(&inode->i_count, 1);
    inode->i_op = &empty_iops;
    inode->i_fop = &no_open_fops;
    inode->i_ino = 0;
    const_cast<unsigned int &>(inode->i_nlink) = 1;
    inode->i_opflags = 0;
    inode->i_uid = 0;
    inode->i_gid = 0;
    atomic_set(&inode->i_writecount, 0);
    inode->i_size = 0;
    inode->i_write_hint = 0;
    inode->i_blocks = 0;
    inode->i_bytes = 0;
    inode->i_generation = 0;
    inode->i_pipe = nullptr;
    inode->i_rdev = 0;
    inode->dirtied_when = 0;
    spin_lock_init(&inode->i_lock);
    mutex_init(&inode->i_rwsem);
    atomic_set(&inode->i_dio_count, 0);
    address_space *mapping = &inode->i_data;
    mapping->a_ops = &empty_aops;
    mapping->host = inode;
    mapping->flags = 0;
    mapping->wb_err = 0;
    mapping->gfp_mask = GFP_HIGHUSER_MOVABLE;
    mapping->private_data = nullptr;
    mapping->nrpages = 0;
    inode->i_private = nullptr;
    inode->i_mapping = mapping;
    inode->i_dentry.first = nullptr;
    inode->i_acl = inode->i_default_acl = reinterpret_cast<void *>(~0UL);
    inode->i_fsnotify_mask = 0;
    inode->i_flctx = nullptr;
    return 0;
}

inode *new_inode_pseudo(super_block *sb)
{
    inode *inode = alloc_inode(sb);
    if (inode) {
        spin_guard g(&inode->i_lock);
        inode->i_state = 0;
    }
    return inode;
}

void inode_sb_list_add(inode *inode)
{
    spin_guard g(&inode->i_sb->s_inode_list_lock);
    list_add(&inode->i_sb_list, &inode->i_sb->s_inodes);
}

inode *new_inode(super_block *sb)
{
    inode *inode = new_inode_pseudo(sb);
    if (inode)
        inode_sb_list_add(inode);
    return inode;
}

void __insert_inode_hash(inode *inode, unsigned long hashval)
{
    hlist_head *b = inode_hashtable + hash(inode->i_sb, hashval);
    spin_guard hg(&inode_hash_lock);
    spin_guard ig(&inode->i_lock);
    hlist_add_head(&inode->i_hash, b);
}

void __remove_inode_hash(inode *inode)
{
    spin_guard hg(&inode_hash_lock);
    spin_guard ig(&inode->i_lock);
    hlist_del_init(&inode->i_hash);
}

inode *ilookup(super_block *sb, unsigned long ino)
{
    hlist_head *head = inode_hashtable + hash(sb, ino);
    inode *inode;
    {
        spin_guard g(&inode_hash_lock);
        inode = find_inode_fast(sb, head, ino);
    }
    if (IS_ERR(inode))
        return nullptr;
    return inode;
}

// New inodes are filled by the one caller that hashed them before anyone
// else uses them; until a bit-wait service exists, a lookup that meets I_NEW
// returns the inode and its user must not touch the contents before the
// creator is done (only the creator can see it on this path today).
inode *iget_locked(super_block *sb, unsigned long ino)
{
    hlist_head *head = inode_hashtable + hash(sb, ino);
    inode *old = ilookup(sb, ino);
    if (old)
        return old;
    inode *inode = alloc_inode(sb);
    if (!inode)
        return nullptr;
    spin_lock(&inode_hash_lock);
    old = find_inode_fast(sb, head, ino);
    if (!old) {
        inode->i_ino = ino;
        spin_lock(&inode->i_lock);
        inode->i_state = I_NEW;
        hlist_add_head(&inode->i_hash, head);
        spin_unlock(&inode->i_lock);
        spin_unlock(&inode_hash_lock);
        inode_sb_list_add(inode);
        return inode;
    }
    spin_unlock(&inode_hash_lock);
    destroy_inode(inode);
    return IS_ERR(old) ? nullptr : old;
}

int insert_inode_locked(inode *inode)
{
    super_block *sb = inode->i_sb;
    unsigned long ino = inode->i_ino;
    hlist_head *head = inode_hashtable + hash(sb, ino);
    spin_guard g(&inode_hash_lock);
    for (hlist_node *n = head->first; n; n = n->next) {
        struct inode *old = member_container(n, struct inode, i_hash);
        if (old->i_ino != ino || old->i_sb != sb)
            continue;
        if (old->i_state & (I_FREEING | I_WILL_FREE))
            continue;
        return -EBUSY;
    }
    spin_guard ig(&inode->i_lock);
    inode->i_state |= I_NEW | I_BEING_CREATED;
    hlist_add_head(&inode->i_hash, head);
    return 0;
}

void unlock_new_inode(inode *inode)
{
    spin_guard g(&inode->i_lock);
    WARN_ON(!(inode->i_state & I_NEW));
    inode->i_state &= ~(I_NEW | I_BEING_CREATED);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

void discard_new_inode(inode *inode)
{
    {
        spin_guard g(&inode->i_lock);
        WARN_ON(!(inode->i_state & I_NEW));
        inode->i_state &= ~I_NEW;
    }
    iput(inode);
}

void __iget(inode *inode) { atomic_inc(&inode->i_count); }

void ihold(inode *inode) { WARN_ON(atomic_inc_return(&inode->i_count) < 2); }

inode *igrab(inode *inode)
{
    spin_guard g(&inode->i_lock);
    if (inode->i_state & (I_FREEING | I_WILL_FREE))
        return nullptr;
    __iget(inode);
    return inode;
}

int generic_delete_inode(inode *) { return 1; }

void clear_inode(inode *inode)
{
    BUG_ON(inode->i_data.nrpages);
    BUG_ON(!(inode->i_state & I_FREEING));
    BUG_ON(inode->i_state & I_CLEAR);
    inode->i_state = I_FREEING | I_CLEAR;
}

// Keeps an unused inode only while it still has links and its super block
// is alive; memory-only file systems always let go.
static void iput_final(inode *inode) KOVRA_NO_TSA
{
    const super_block_ops *op = inode->i_sb->s_op;
    int drop;
    if (op && op->drop_inode)
        drop = op->drop_inode(inode);
    else
        drop = !inode->i_nlink || hlist_unhashed(&inode->i_hash);
    if (!drop && !(inode->i_state & I_NO_CACHE) && (inode->i_sb->s_flags & SBF_ACTIVE)) {
        spin_unlock(&inode->i_lock);
        return;
    }
    inode->i_state |= I_FREEING;
    spin_unlock(&inode->i_lock);
    evict(inode);
}

void iput(inode *inode) KOVRA_NO_TSA
{
    if (!inode)
        return;
    BUG_ON(inode->i_state & I_CLEAR);
    spin_lock(&inode->i_lock);
    if (atomic_dec_return(&inode->i_count) != 0) {
        spin_unlock(&inode->i_lock);
        return;
    }
    iput_final(inode);
}

// Evicts every unused inode of a super block being shut down.
void evict_inodes(super_block *sb)
{
again:
    spin_lock(&sb->s_inode_list_lock);
    for (list_head *p = sb->s_inodes.next; p != &sb->s_inodes; p = p->next) {
        inode *inode = member_container(p, struct inode, i_sb_list);
        if (atomic_read(&inode->i_count))
            continue;
        spin_lock(&inode->i_lock);
        if (inode->i_state & (I_NEW | I_FREEING | I_WILL_FREE)) {
            spin_unlock(&inode->i_lock);
            continue;
        }
        inode->i_state |= I_FREEING;
        spin_unlock(&inode->i_lock);
        spin_unlock(&sb->s_inode_list_lock);
        evict(inode);
        goto again;
    }
    spin_unlock(&sb->s_inode_list_lock);
}

void set_nlink(inode *inode, unsigned int nlink)
{
    if (!nlink) {
        clear_nlink(inode);
        return;
    }
    if (inode->i_nlink == 0)
        atomic_long_dec(&inode->i_sb->s_remove_count);
    const_cast<unsigned int &>(inode->i_nlink) = nlink;
}

void clear_nlink(inode *inode)
{
    if (inode->i_nlink) {
        const_cast<unsigned int &>(inode->i_nlink) = 0;
        atomic_long_inc(&inode->i_sb->s_remove_count);
    }
}

void drop_nlink(inode *inode)
{
    WARN_ON(inode->i_nlink == 0);
    const_cast<unsigned int &>(inode->i_nlink)--;
    if (!inode->i_nlink)
        atomic_long_inc(&inode->i_sb->s_remove_count);
}

void inc_nlink(inode *inode)
{
    if (inode->i_nlink == 0) {
        WARN_ON(!(inode->i_state & I_RELINKABLE));
        atomic_long_dec(&inode->i_sb->s_remove_count);
    }
    const_cast<unsigned int &>(inode->i_nlink)++;
}

// Numbers for inodes without a backing store. A shared counter hands out
// batches; a batch is per CPU in spirit, here per caller under a lock.
unsigned int get_next_ino()
{
    constexpr unsigned int LAST_INO_BATCH = 1024;
    static unsigned int shared_last_ino;
    static unsigned int last_ino;
    static DEFINE_SPINLOCK(ino_lock);
    spin_guard g(&ino_lock);
    unsigned int res = last_ino;
    if ((res & (LAST_INO_BATCH - 1)) == 0)
        res = __atomic_add_fetch(&shared_last_ino, LAST_INO_BATCH, __ATOMIC_RELAXED) - LAST_INO_BATCH;
    res++;
    if (res == 0)
        res++;
    last_ino = res;
    return res;
}

void init_special_inode(inode *inode, umode_t mode, dev_t rdev)
{
    inode->i_mode = mode;
    if (S_ISCHR(mode)) {
        inode->i_fop = &def_chr_fops;
        inode->i_rdev = rdev;
    } else if (S_ISBLK(mode)) {
        // Block device opens arrive with the block device layer.
        inode->i_rdev = rdev;
    } else if (S_ISFIFO(mode)) {
        inode->i_fop = &pipefifo_fops;
    } else if (S_ISSOCK(mode)) {
    } else {
        pr_debug("init_special_inode: bogus i_mode (%o) for inode %s:%lu\n", mode, inode->i_sb->s_id,
                 inode->i_ino);
    }
}

void inode_init_owner(mnt_idmap *, inode *inode, const struct inode *dir, umode_t mode)
{
    inode->i_uid = 0;
    if (dir && (dir->i_mode & S_ISGID)) {
        inode->i_gid = dir->i_gid;
        if (S_ISDIR(mode))
            mode |= S_ISGID;
    } else {
        inode->i_gid = 0;
    }
    inode->i_mode = mode;
}

void inode_nohighmem(inode *inode) { inode->i_mapping->gfp_mask = GFP_USER; }

timespec64 current_time(inode *)
{
    timespec64 now;
    ktime_get_real_ts64(&now);
    return now;
}

// No writeback exists for memory-only files: dirtiness is only recorded.
void mark_inode_dirty(inode *inode)
{
    spin_guard g(&inode->i_lock);
    inode->i_state |= I_DIRTY_SYNC | I_DIRTY_DATASYNC;
}

void inode_init_early()
{
    i_hash_shift = I_HASH_SHIFT_DEFAULT;
    i_hash_mask = (1UL << i_hash_shift) - 1;
    inode_hashtable = static_cast<hlist_head *>(kvzalloc(sizeof(hlist_head) << i_hash_shift, GFP_KERNEL));
}

void inode_init()
{
    inode_cachep = kmem_cache_create("inode_cache", sizeof(inode), alignof(inode), SLAB_PANIC,
                                     inode_init_once_ctor);
    if (!inode_hashtable)
        panic("VFS: cannot allocate the inode hash");
}
