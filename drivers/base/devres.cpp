// Managed device resources: the node list of a device, groups of nodes and
// the release of everything a driver acquired when it goes away.

#include <kovra/bug.h>
#include <kovra/device.h>
#include <kovra/device/devres.h>
#include <kovra/errno.h>
#include <kovra/kernel.h>
#include <kovra/list.h>
#include <kovra/mm.h>
#include <kovra/percpu.h>
#include <kovra/slab.h>
#include <kovra/spinlock.h>
#include <kovra/string.h>
#include <kovra/vsprintf.h>

namespace {

struct devres_node {
    list_head entry;
    dr_release_t release;
    const char *name;
    size_t size;
};
static_assert(sizeof(devres_node) <= DEVRES_HEADER_SIZE);

// A group is bracketed by two payload-less markers; the opening one comes
// first so that freeing its node frees the whole record.
struct devres_group {
    devres_node node[2];
    void *id;
    int color;
};
static_assert(offsetof(devres_group, node) == 0);

void group_open_release(device *, void *) {}
void group_close_release(device *, void *) {}

void *node_payload(devres_node *node) { return reinterpret_cast<char *>(node) + DEVRES_HEADER_SIZE; }

devres_node *payload_node(const void *res)
{
    return reinterpret_cast<devres_node *>(const_cast<char *>(static_cast<const char *>(res)) -
                                           DEVRES_HEADER_SIZE);
}

devres_node *entry_node(list_head *entry) { return container_of(entry, &devres_node::entry); }

devres_group *node_to_group(devres_node *node)
{
    if (node->release == group_open_release)
        return reinterpret_cast<devres_group *>(node);
    if (node->release == group_close_release)
        return reinterpret_cast<devres_group *>(node - 1);
    return nullptr;
}

// The header is always zeroed; zero_payload decides for the rest.
devres_node *alloc_node(dr_release_t release, size_t size, gfp_t gfp, int nid, const char *name)
{
    size_t total;
    if (__builtin_add_overflow(size, DEVRES_HEADER_SIZE, &total))
        return nullptr;
    auto *node = static_cast<devres_node *>(kmalloc_node(total, gfp, nid));
    if (!node)
        return nullptr;
    if (!(gfp & __GFP_ZERO))
        memset(node, 0, DEVRES_HEADER_SIZE);
    INIT_LIST_HEAD(&node->entry);
    node->release = release;
    node->name = name;
    node->size = size;
    return node;
}

void free_node(devres_node *node)
{
    if (devres_group *grp = node_to_group(node)) {
        if (node == &grp->node[0])
            kfree(grp);
        return;
    }
    kfree(node);
}

void add_node(device *dev, devres_node *node)
{
    BUG_ON(!list_empty(&node->entry));
    list_add_tail(&node->entry, &dev->devres_head);
}

void replace_node(devres_node *old, devres_node *n)
{
    list_head *entry = &n->entry;
    entry->next = old->entry.next;
    entry->next->prev = entry;
    entry->prev = old->entry.prev;
    entry->prev->next = entry;
    INIT_LIST_HEAD(&old->entry);
}

devres_node *find_node(device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
    for (list_head *p = dev->devres_head.prev; p != &dev->devres_head; p = p->prev) {
        devres_node *node = entry_node(p);
        if (node->release != release)
            continue;
        if (match && !match(dev, node_payload(node), match_data))
            continue;
        return node;
    }
    return nullptr;
}

devres_group *find_group(device *dev, void *id)
{
    for (list_head *p = dev->devres_head.prev; p != &dev->devres_head; p = p->prev) {
        devres_node *node = entry_node(p);
        if (node->release != group_open_release)
            continue;
        devres_group *grp = node_to_group(node);
        if (id ? grp->id == id : list_empty(&grp->node[1].entry))
            return grp;
    }
    return nullptr;
}

// Moves the ordinary nodes of [first, end) and the groups lying wholly
// inside it to todo; groups only partly inside keep their markers.
int remove_nodes(list_head *first, list_head *end, list_head *todo)
{
    int cnt = 0, nr_groups = 0;
    for (list_head *cur = first; cur != end;) {
        devres_node *node = entry_node(cur);
        cur = cur->next;
        if (devres_group *grp = node_to_group(node)) {
            grp->color = 0;
            nr_groups++;
            continue;
        }
        if (&node->entry == first)
            first = first->next;
        list_move_tail(&node->entry, todo);
        cnt++;
    }
    if (!nr_groups)
        return cnt;

    for (list_head *cur = first; cur != end;) {
        devres_node *node = entry_node(cur);
        cur = cur->next;
        devres_group *grp = node_to_group(node);
        BUG_ON(!grp || list_empty(&grp->node[0].entry));
        grp->color++;
        if (list_empty(&grp->node[1].entry))
            grp->color++;
        BUG_ON(grp->color <= 0 || grp->color > 2);
        if (grp->color == 2) {
            list_move_tail(&grp->node[0].entry, todo);
            list_del_init(&grp->node[1].entry);
        }
    }
    return cnt;
}

// Newest first, outside the lock: release callbacks may sleep.
void release_nodes(device *dev, list_head *todo)
{
    while (!list_empty(todo)) {
        devres_node *node = entry_node(todo->prev);
        list_del_init(&node->entry);
        node->release(dev, node_to_group(node) ? nullptr : node_payload(node));
        free_node(node);
    }
}

} // namespace

void *__devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int nid, const char *name)
{
    devres_node *node = alloc_node(release, size, gfp | __GFP_ZERO, nid, name);
    return node ? node_payload(node) : nullptr;
}

void devres_free(void *res)
{
    if (!res)
        return;
    devres_node *node = payload_node(res);
    BUG_ON(!list_empty(&node->entry));
    kfree(node);
}

void devres_add(device *dev, void *res)
{
    spin_guard g(&dev->devres_lock);
    add_node(dev, payload_node(res));
}

void *devres_find(device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
    spin_guard g(&dev->devres_lock);
    devres_node *node = find_node(dev, release, match, match_data);
    return node ? node_payload(node) : nullptr;
}

void *devres_get(device *dev, void *new_res, dr_match_t match, void *match_data)
{
    devres_node *new_node = payload_node(new_res);
    devres_node *node;
    {
        spin_guard g(&dev->devres_lock);
        node = find_node(dev, new_node->release, match, match_data);
        if (!node) {
            add_node(dev, new_node);
            return new_res;
        }
    }
    devres_free(new_res);
    return node_payload(node);
}

void *devres_remove(device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
    spin_guard g(&dev->devres_lock);
    devres_node *node = find_node(dev, release, match, match_data);
    if (!node)
        return nullptr;
    list_del_init(&node->entry);
    return node_payload(node);
}

int devres_destroy(device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
    void *res = devres_remove(dev, release, match, match_data);
    if (!res)
        return -ENOENT;
    devres_free(res);
    return 0;
}

int devres_release(device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
    void *res = devres_remove(dev, release, match, match_data);
    if (!res)
        return -ENOENT;
    release(dev, res);
    devres_free(res);
    return 0;
}

void devres_for_each_res(device *dev, dr_release_t release, dr_match_t match, void *match_data,
                         void (*fn)(device *, void *, void *), void *data)
{
    if (!fn)
        return;
    spin_guard g(&dev->devres_lock);
    for (list_head *p = dev->devres_head.prev; p != &dev->devres_head; p = p->prev) {
        devres_node *node = entry_node(p);
        if (node->release != release)
            continue;
        if (match && !match(dev, node_payload(node), match_data))
            continue;
        fn(dev, node_payload(node), data);
    }
}

int devres_release_all(device *dev)
{
    // A device that never went through device_initialize has no list.
    if (WARN_ON(!dev->devres_head.next))
        return -ENODEV;
    if (list_empty(&dev->devres_head))
        return 0;
    list_head todo;
    INIT_LIST_HEAD(&todo);
    int cnt;
    {
        spin_guard g(&dev->devres_lock);
        cnt = remove_nodes(dev->devres_head.next, &dev->devres_head, &todo);
    }
    release_nodes(dev, &todo);
    return cnt;
}

// ---- Groups ----

void *devres_open_group(device *dev, void *id, gfp_t gfp)
{
    auto *grp = static_cast<devres_group *>(kmalloc(sizeof(devres_group), gfp));
    if (!grp)
        return nullptr;
    constexpr const char *names[2] = {"grp<", "grp>"};
    constexpr dr_release_t releases[2] = {group_open_release, group_close_release};
    for (int i = 0; i < 2; i++) {
        INIT_LIST_HEAD(&grp->node[i].entry);
        grp->node[i].release = releases[i];
        grp->node[i].name = names[i];
        grp->node[i].size = 0;
    }
    grp->id = id ? id : grp;
    grp->color = 0;
    spin_guard g(&dev->devres_lock);
    add_node(dev, &grp->node[0]);
    return grp->id;
}

void devres_close_group(device *dev, void *id)
{
    spin_guard g(&dev->devres_lock);
    devres_group *grp = find_group(dev, id);
    if (grp)
        add_node(dev, &grp->node[1]);
    else
        WARN_ON(1);
}

void devres_remove_group(device *dev, void *id)
{
    devres_group *grp;
    {
        spin_guard g(&dev->devres_lock);
        grp = find_group(dev, id);
        if (grp) {
            list_del_init(&grp->node[0].entry);
            list_del_init(&grp->node[1].entry);
        }
    }
    if (grp)
        kfree(grp);
    else
        WARN_ON(1);
}

int devres_release_group(device *dev, void *id)
{
    list_head todo;
    INIT_LIST_HEAD(&todo);
    int cnt = 0;
    bool found;
    {
        spin_guard g(&dev->devres_lock);
        devres_group *grp = find_group(dev, id);
        found = grp != nullptr;
        if (grp) {
            list_head *first = &grp->node[0].entry;
            list_head *end = &dev->devres_head;
            if (!list_empty(&grp->node[1].entry))
                end = grp->node[1].entry.next;
            cnt = remove_nodes(first, end, &todo);
        }
    }
    if (!found) {
        WARN_ON(1);
        return 0;
    }
    release_nodes(dev, &todo);
    return cnt;
}

// ---- Managed memory ----

extern "C" char __start_rodata[], __end_rodata[];

namespace {

// Strings of the read-only image are handed out as they are and never freed.
bool in_rodata(const void *p)
{
    const auto a = reinterpret_cast<unsigned long>(p);
    return a >= reinterpret_cast<unsigned long>(__start_rodata) &&
           a < reinterpret_cast<unsigned long>(__end_rodata);
}

// The node is the memory, so there is nothing to undo but the free.
void devm_kmalloc_release(device *, void *) {}

int devm_kmalloc_match(device *, void *res, void *data) { return res == data; }

} // namespace

void *devm_kmalloc(device *dev, size_t size, gfp_t gfp)
{
    if (!size)
        return ZERO_SIZE_PTR;
    devres_node *node = alloc_node(devm_kmalloc_release, size, gfp, dev_to_node(dev), "devm_kzalloc_release");
    if (!node)
        return nullptr;
    void *res = node_payload(node);
    devres_add(dev, res);
    return res;
}

void devm_kfree(device *dev, const void *p)
{
    if (ZERO_OR_NULL_PTR(p) || in_rodata(p))
        return;
    const int rc = devres_destroy(dev, devm_kmalloc_release, devm_kmalloc_match, const_cast<void *>(p));
    WARN_ON(rc);
}

void *devm_krealloc(device *dev, void *ptr, size_t new_size, gfp_t gfp)
{
    if (!new_size) {
        devm_kfree(dev, ptr);
        return ZERO_SIZE_PTR;
    }
    if (ZERO_OR_NULL_PTR(ptr))
        return devm_kmalloc(dev, new_size, gfp);
    if (WARN_ON(in_rodata(ptr)))
        return nullptr;
    size_t total;
    if (__builtin_add_overflow(new_size, DEVRES_HEADER_SIZE, &total))
        return nullptr;

    devres_node *old = payload_node(ptr);
    const size_t usable = ksize(old);
    if (!usable) {
        WARN(1, "Pointer doesn't point to dynamically allocated memory.");
        return nullptr;
    }
    if (usable >= total)
        return ptr;

    devres_node *node = alloc_node(devm_kmalloc_release, new_size, gfp, dev_to_node(dev), "devm_krealloc_release");
    if (!node)
        return nullptr;
    {
        spin_guard g(&dev->devres_lock);
        old = find_node(dev, devm_kmalloc_release, devm_kmalloc_match, ptr);
        if (old)
            // Taking the old node's place keeps the release order.
            replace_node(old, node);
    }
    if (!old) {
        kfree(node);
        WARN(1, "Memory chunk not managed or managed by a different device.");
        return nullptr;
    }
    memcpy(node_payload(node), ptr, usable - DEVRES_HEADER_SIZE);
    kfree(old);
    return node_payload(node);
}

char *devm_kstrdup(device *dev, const char *s, gfp_t gfp)
{
    if (!s)
        return nullptr;
    return static_cast<char *>(devm_kmemdup(dev, s, strlen(s) + 1, gfp));
}

const char *devm_kstrdup_const(device *dev, const char *s, gfp_t gfp)
{
    if (in_rodata(s))
        return s;
    return devm_kstrdup(dev, s, gfp);
}

void *devm_kmemdup(device *dev, const void *src, size_t len, gfp_t gfp)
{
    void *p = devm_kmalloc(dev, len, gfp);
    if (p && len)
        memcpy(p, src, len);
    return p;
}

char *devm_kvasprintf(device *dev, gfp_t gfp, const char *fmt, va_list ap)
{
    va_list aq;
    va_copy(aq, ap);
    const int len = vsnprintf(nullptr, 0, fmt, aq);
    va_end(aq);
    auto *p = static_cast<char *>(devm_kmalloc(dev, static_cast<size_t>(len) + 1, gfp));
    if (!p)
        return nullptr;
    vsnprintf(p, static_cast<size_t>(len) + 1, fmt, ap);
    return p;
}

char *devm_kasprintf(device *dev, gfp_t gfp, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *p = devm_kvasprintf(dev, gfp, fmt, ap);
    va_end(ap);
    return p;
}

// ---- Managed actions ----

namespace {

struct action_devres {
    void *data;
    void (*action)(void *);
};

void devm_action_release(device *, void *res)
{
    auto *dr = static_cast<action_devres *>(res);
    dr->action(dr->data);
}

int devm_action_match(device *, void *res, void *p)
{
    auto *dr = static_cast<action_devres *>(res);
    auto *want = static_cast<action_devres *>(p);
    return dr->action == want->action && dr->data == want->data;
}

} // namespace

int devm_add_action(device *dev, void (*action)(void *), void *data)
{
    auto *dr = static_cast<action_devres *>(devres_alloc(devm_action_release, sizeof(action_devres), GFP_KERNEL));
    if (!dr)
        return -ENOMEM;
    dr->action = action;
    dr->data = data;
    devres_add(dev, dr);
    return 0;
}

void devm_remove_action(device *dev, void (*action)(void *), void *data)
{
    action_devres want = {data, action};
    WARN_ON(devres_destroy(dev, devm_action_release, devm_action_match, &want));
}

void devm_release_action(device *dev, void (*action)(void *), void *data)
{
    action_devres want = {data, action};
    WARN_ON(devres_release(dev, devm_action_release, devm_action_match, &want));
}

// ---- Managed pages and per-CPU areas ----

namespace {

struct pages_devres {
    unsigned long addr;
    unsigned int order;
};

void devm_pages_release(device *, void *res)
{
    auto *dr = static_cast<pages_devres *>(res);
    free_pages(dr->addr, dr->order);
}

int devm_pages_match(device *, void *res, void *p)
{
    return static_cast<pages_devres *>(res)->addr == *static_cast<unsigned long *>(p);
}

void devm_percpu_release(device *, void *res) { free_percpu(*static_cast<void **>(res)); }

int devm_percpu_match(device *, void *res, void *p) { return *static_cast<void **>(res) == p; }

} // namespace

unsigned long devm_get_free_pages(device *dev, gfp_t gfp, unsigned int order)
{
    const unsigned long addr = __get_free_pages(gfp, order);
    if (!addr)
        return 0;
    auto *dr = static_cast<pages_devres *>(devres_alloc(devm_pages_release, sizeof(pages_devres), GFP_KERNEL));
    if (!dr) {
        free_pages(addr, order);
        return 0;
    }
    dr->addr = addr;
    dr->order = order;
    devres_add(dev, dr);
    return addr;
}

void devm_free_pages(device *dev, unsigned long addr)
{
    WARN_ON(devres_release(dev, devm_pages_release, devm_pages_match, &addr));
}

void *__devm_alloc_percpu(device *dev, size_t size, size_t align)
{
    void *pcpu = __alloc_percpu(size, align);
    if (!pcpu)
        return nullptr;
    auto *p = static_cast<void **>(devres_alloc(devm_percpu_release, sizeof(void *), GFP_KERNEL));
    if (!p) {
        free_percpu(pcpu);
        return nullptr;
    }
    *p = pcpu;
    devres_add(dev, p);
    return pcpu;
}

void devm_free_percpu(device *dev, void *pdata)
{
    WARN_ON(devres_release(dev, devm_percpu_release, devm_percpu_match, pdata));
}
