// The security-module registry: which modules run and in which order, how
// much of each shared blob every module gets, and the hook lists the modules
// fill. Everything here runs once, on the boot CPU, before user tasks exist.

#include "lsm_registry.h"

#include <kovra/bug.h>
#include <kovra/errno.h>
#include <kovra/gfp.h>
#include <kovra/panic.h>
#include <kovra/printk.h>
#include <kovra/slab.h>
#include <kovra/string.h>

hlist_head lsm_hook_heads[LSM_HOOK_COUNT];
lsm_blob_sizes blob_sizes;
char *lsm_names;
lsm_registry_state lsm_state;
int lsm_enabled_true = 1;
int lsm_enabled_false = 0;

namespace {

constexpr const char builtin_lsm_order[] =
    "landlock,lockdown,yama,loadpin,safesetid,integrity,apparmor,sekovra,smack,tomoyo,bpf";

// The inode blob opens with the record that defers its freeing past readers.
constexpr int inode_blob_head = 16;

#define init_debug(...)                                                                            \
    do {                                                                                           \
        if (lsm_state.debug)                                                                       \
            pr_info(__VA_ARGS__);                                                                  \
    } while (0)

bool is_enabled(const lsm_definition *lsm)
{
    return lsm->enabled && *lsm->enabled;
}

void set_enabled(lsm_definition *lsm, bool enabled)
{
    if (!lsm->enabled)
        lsm->enabled = enabled ? &lsm_enabled_true : &lsm_enabled_false;
    else if (lsm->enabled == &lsm_enabled_true || lsm->enabled == &lsm_enabled_false)
        lsm->enabled = enabled ? &lsm_enabled_true : &lsm_enabled_false;
    else
        *lsm->enabled = enabled ? 1 : 0;
}

bool exists_ordered_lsm(const lsm_definition *lsm)
{
    for (int i = 0; i < lsm_state.last_lsm; i++)
        if (lsm_state.ordered_lsms[i] == lsm)
            return true;
    return false;
}

void append_ordered_lsm(lsm_definition *lsm, const char *from)
{
    if (exists_ordered_lsm(lsm))
        return;
    if (WARN(lsm_state.last_lsm == static_cast<int>(lsm_modules_count), "%s: out of LSM slots!?\n",
             from))
        return;
    if (!lsm->enabled)
        lsm->enabled = &lsm_enabled_true;
    lsm_state.ordered_lsms[lsm_state.last_lsm++] = lsm;
    init_debug("LSM: %s ordering: %s (%sabled)\n", from, lsm->name, is_enabled(lsm) ? "en" : "dis");
}

bool lsm_allowed(const lsm_definition *lsm)
{
    if (!is_enabled(lsm))
        return false;
    if ((lsm->flags & LSM_FLAG_EXCLUSIVE) && lsm_state.exclusive) {
        init_debug("LSM: exclusive disabled: %s\n", lsm->name);
        return false;
    }
    return true;
}

// A positive demand becomes the module's offset into the blob.
void lsm_set_blob_size(int *need, int *lbs)
{
    if (*need <= 0)
        return;
    const int offset = *lbs;
    *lbs += *need;
    *need = offset;
}

void lsm_set_blob_sizes(lsm_blob_sizes *needed)
{
    if (!needed)
        return;
    lsm_set_blob_size(&needed->lbs_cred, &blob_sizes.lbs_cred);
    lsm_set_blob_size(&needed->lbs_file, &blob_sizes.lbs_file);
    if (needed->lbs_inode > 0 && blob_sizes.lbs_inode == 0)
        blob_sizes.lbs_inode = inode_blob_head;
    lsm_set_blob_size(&needed->lbs_inode, &blob_sizes.lbs_inode);
    lsm_set_blob_size(&needed->lbs_ipc, &blob_sizes.lbs_ipc);
    lsm_set_blob_size(&needed->lbs_msg_msg, &blob_sizes.lbs_msg_msg);
    lsm_set_blob_size(&needed->lbs_sock, &blob_sizes.lbs_sock);
    lsm_set_blob_size(&needed->lbs_superblock, &blob_sizes.lbs_superblock);
    lsm_set_blob_size(&needed->lbs_task, &blob_sizes.lbs_task);
}

void prepare_lsm(lsm_definition *lsm)
{
    const bool enabled = lsm_allowed(lsm);
    set_enabled(lsm, enabled);
    if (!enabled)
        return;
    if ((lsm->flags & LSM_FLAG_EXCLUSIVE) && !lsm_state.exclusive) {
        init_debug("LSM: exclusive chosen: %s\n", lsm->name);
        lsm_state.exclusive = lsm;
    }
    lsm_set_blob_sizes(lsm->blobs);
}

void initialize_lsm(lsm_definition *lsm)
{
    if (!is_enabled(lsm))
        return;
    init_debug("LSM: initializing %s\n", lsm->name);
    const int ret = lsm->init();
    WARN(ret, "%s failed to initialize: %d\n", lsm->name, ret);
}

void ordered_lsm_parse(const char *order, const char *origin)
{
    for (size_t i = 0; i < lsm_modules_count; i++)
        if (lsm_modules[i].order == LSM_ORDER_FIRST)
            append_ordered_lsm(&lsm_modules[i], "first");

    const char *major = lsm_state.chosen_major_lsm;
    if (major) {
        for (size_t i = 0; i < lsm_modules_count; i++) {
            lsm_definition *lsm = &lsm_modules[i];
            if ((lsm->flags & LSM_FLAG_LEGACY_MAJOR) && strcmp(lsm->name, major) != 0) {
                set_enabled(lsm, false);
                init_debug("LSM: security=%s disabled: %s\n", major, lsm->name);
            }
        }
    }

    const size_t len = strlen(order) + 1;
    char *sep = static_cast<char *>(kmalloc(len, GFP_KERNEL));
    if (!sep)
        panic("%s - Cannot get early memory.\n", __func__);
    memcpy(sep, order, len);
    char *next = sep;
    while (char *name = strsep(&next, ",")) {
        bool found = false;
        for (size_t i = 0; i < lsm_modules_count; i++) {
            lsm_definition *lsm = &lsm_modules[i];
            if (lsm->order == LSM_ORDER_MUTABLE && strcmp(lsm->name, name) == 0) {
                append_ordered_lsm(lsm, origin);
                found = true;
            }
        }
        if (!found)
            init_debug("LSM: %s ignored: %s\n", origin, name);
    }

    if (major) {
        for (size_t i = 0; i < lsm_modules_count; i++) {
            lsm_definition *lsm = &lsm_modules[i];
            if (!exists_ordered_lsm(lsm) && strcmp(lsm->name, major) == 0)
                append_ordered_lsm(lsm, "security=");
        }
    }

    for (size_t i = 0; i < lsm_modules_count; i++) {
        lsm_definition *lsm = &lsm_modules[i];
        if (exists_ordered_lsm(lsm))
            continue;
        set_enabled(lsm, false);
        init_debug("LSM: %s disabled: %s\n", origin, lsm->name);
    }
    kfree(sep);
}

void report_lsm_order()
{
    init_debug("LSM: cred blob size       = %d\n", blob_sizes.lbs_cred);
    init_debug("LSM: file blob size       = %d\n", blob_sizes.lbs_file);
    init_debug("LSM: inode blob size      = %d\n", blob_sizes.lbs_inode);
    init_debug("LSM: ipc blob size        = %d\n", blob_sizes.lbs_ipc);
    init_debug("LSM: msg_msg blob size    = %d\n", blob_sizes.lbs_msg_msg);
    init_debug("LSM: sock blob size       = %d\n", blob_sizes.lbs_sock);
    init_debug("LSM: superblock blob size = %d\n", blob_sizes.lbs_superblock);
    init_debug("LSM: task blob size       = %d\n", blob_sizes.lbs_task);
}

void ordered_lsm_init()
{
    lsm_state.ordered_lsms = static_cast<lsm_definition **>(
        kcalloc(LSM_MAX_ORDERED + 1, sizeof(lsm_definition *), GFP_KERNEL));
    if (!lsm_state.ordered_lsms)
        panic("%s - Cannot get early memory.\n", __func__);
    lsm_state.last_lsm = 0;

    if (lsm_state.chosen_lsm_order) {
        if (lsm_state.chosen_major_lsm) {
            pr_info("LSM: security= is ignored because it is superseded by lsm=\n");
            lsm_state.chosen_major_lsm = nullptr;
        }
        ordered_lsm_parse(lsm_state.chosen_lsm_order, "cmdline");
    } else {
        ordered_lsm_parse(builtin_lsm_order, "builtin");
    }

    for (int i = 0; i < lsm_state.last_lsm; i++)
        prepare_lsm(lsm_state.ordered_lsms[i]);
    report_lsm_order();

    if (blob_sizes.lbs_file)
        lsm_state.lsm_file_cache =
            kmem_cache_create("lsm_file_cache", blob_sizes.lbs_file, 0, SLAB_PANIC, nullptr);
    if (blob_sizes.lbs_inode)
        lsm_state.lsm_inode_cache =
            kmem_cache_create("lsm_inode_cache", blob_sizes.lbs_inode, 0, SLAB_PANIC, nullptr);

    for (int i = 0; i < lsm_state.last_lsm; i++)
        initialize_lsm(lsm_state.ordered_lsms[i]);
    kfree(lsm_state.ordered_lsms);
    lsm_state.ordered_lsms = nullptr;
}

// Published with a release store: dispatchers walk the lists without locks.
void hook_list_add_tail(lsm_hook_entry *e)
{
    hlist_node **link = &e->head->first;
    while (*link)
        link = &(*link)->next;
    e->list.next = nullptr;
    e->list.pprev = link;
    __atomic_store_n(link, &e->list, __ATOMIC_RELEASE);
}

} // namespace

int lsm_append(const char *nw, char **result)
{
    const bool named = !WARN_ON(!nw);
    if (*result && named) {
        const char *last = strrchr(*result, ',');
        if (strcmp(last ? last + 1 : *result, nw) == 0)
            return 0;
    }
    const size_t old_len = *result ? strlen(*result) : 0;
    const size_t add_len = nw ? strlen(nw) : 0;
    char *cp = static_cast<char *>(kmalloc(old_len + 1 + add_len + 1, GFP_KERNEL));
    if (!cp)
        return -ENOMEM;
    size_t at = 0;
    if (*result) {
        memcpy(cp, *result, old_len);
        cp[old_len] = ',';
        at = old_len + 1;
    }
    memcpy(cp + at, nw ? nw : "", add_len + 1);
    kfree(*result);
    *result = cp;
    return 0;
}

void security_add_hooks(lsm_hook_entry *entries, int count, const char *lsm)
{
    for (int i = 0; i < count; i++) {
        entries[i].lsm = lsm;
        hook_list_add_tail(&entries[i]);
    }
    if (lsm_state.allocation_ready && lsm_append(lsm, &lsm_names) < 0)
        panic("%s - Cannot get early memory.\n", __func__);
}

int early_security_init()
{
    for (hlist_head &h : lsm_hook_heads)
        h.first = nullptr;
    for (size_t i = 0; i < early_lsm_modules_count; i++) {
        lsm_definition *lsm = &early_lsm_modules[i];
        if (!lsm->enabled)
            lsm->enabled = &lsm_enabled_true;
        prepare_lsm(lsm);
        initialize_lsm(lsm);
    }
    return 0;
}

int security_init()
{
    lsm_state.allocation_ready = true;
    pr_info("LSM: Security Framework initializing\n");
    for (size_t i = 0; i < early_lsm_modules_count; i++)
        if (early_lsm_modules[i].enabled && lsm_append(early_lsm_modules[i].name, &lsm_names) < 0)
            panic("%s - Cannot get early memory.\n", __func__);
    ordered_lsm_init();
    return 0;
}

int choose_lsm_order(char *str)
{
    lsm_state.chosen_lsm_order = str;
    return 1;
}

int choose_major_lsm(char *str)
{
    lsm_state.chosen_major_lsm = str;
    return 1;
}

int enable_debug(char *)
{
    lsm_state.debug = true;
    return 1;
}
