// Kobjects: named, counted nodes of the object hierarchy; ksets: kobjects
// with a locked member list that decide how members' uevents are built.
#pragma once

#include <kovra/gfp.h>
#include <kovra/list.h>
#include <kovra/refcount.h>
#include <kovra/spinlock.h>
#include <kovra/sysfs.h>
#include <kovra/types.h>

#include <stdarg.h>

struct kset;
struct kobj_ns_type;

struct kobject {
    const char *name;
    list_head entry;
    kobject *parent;
    kset *kset;
    const struct kobj_type *ktype;
    kernfs_node *sd;
    refcount_t refcount;
    u8 state_initialized : 1;
    u8 state_in_sysfs : 1;
    u8 state_add_uevent_sent : 1;
    u8 state_remove_uevent_sent : 1;
    u8 uevent_suppress : 1;
};

struct kobj_type {
    void (*release)(kobject *kobj);
    const sysfs_ops *sysfs_ops;
    const sysfs_attr_set **default_attr_groups;
    const kobj_ns_type *(*child_namespace_type)(const kobject *kobj);
    const void *(*namespace_)(const kobject *kobj);
    void (*get_ownership)(const kobject *kobj, u32 *uid, u32 *gid);
};

#define UEVENT_NUM_ENVP 64
#define UEVENT_BUFFER_SIZE 2048

struct uevent_env_record {
    char *envp[UEVENT_NUM_ENVP];
    int envp_idx;
    char buf[UEVENT_BUFFER_SIZE];
    int buflen;
};

struct kset_uevent_hooks {
    int (*filter)(const kobject *kobj);
    const char *(*name)(const kobject *kobj);
    int (*uevent)(const kobject *kobj, uevent_env_record *env);
};

struct kset {
    list_head list;
    mutex list_lock;
    kobject kobj;
    const kset_uevent_hooks *uevent_ops;
};

struct kobj_attr {
    attribute attr;
    ssize_t (*show)(kobject *kobj, kobj_attr *attr, char *buf);
    ssize_t (*store)(kobject *kobj, kobj_attr *attr, const char *buf, size_t count);
};
extern const sysfs_ops kobj_sysfs_ops;

enum kobj_ns_type_id {
    KOBJ_NS_TYPE_NONE = 0,
    KOBJ_NS_TYPE_NET,
    KOBJ_NS_TYPES
};

struct sock;
struct kobj_ns_type {
    enum kobj_ns_type_id type;
    bool (*current_may_mount)();
    void *(*grab_current)();
    const void *(*netlink)(sock *sk);
    const void *(*initial)();
    void (*drop)(void *ns);
};

static inline const char *kobject_name(const kobject *kobj) { return kobj->name; }
static inline kset *to_kset(kobject *kobj) { return kobj ? container_of(kobj, &kset::kobj) : nullptr; }
static inline const kobj_type *get_ktype(const kobject *kobj) { return kobj->ktype; }

void kobject_init(kobject *kobj, const kobj_type *ktype);
__printf(2, 3) int kobject_set_name(kobject *kobj, const char *name, ...);
__printf(2, 0) int kobject_set_name_vargs(kobject *kobj, const char *fmt, va_list vargs);
__printf(3, 4) int kobject_add(kobject *kobj, kobject *parent, const char *fmt, ...);
__printf(4, 5) int kobject_init_and_add(kobject *kobj, const kobj_type *ktype, kobject *parent, const char *fmt, ...);
kobject *kobject_create_and_add(const char *name, kobject *parent);
kobject *kobject_get(kobject *kobj);
kobject *kobject_get_unless_zero(kobject *kobj);
void kobject_put(kobject *kobj);
void kobject_del(kobject *kobj);
char *kobject_get_path(const kobject *kobj, gfp_t flag);
int kobject_rename(kobject *kobj, const char *new_name);
int kobject_move(kobject *kobj, kobject *new_parent);
const void *kobject_namespace(const kobject *kobj);
void kobject_get_ownership(const kobject *kobj, u32 *uid, u32 *gid);

void kset_init(kset *k);
int kset_register(kset *k);
void kset_unregister(kset *k);
kset *kset_create_and_add(const char *name, const kset_uevent_hooks *u, kobject *parent_kobj);
kobject *kset_find_obj(kset *k, const char *name);

static inline kset *kset_get(kset *k) { return k ? to_kset(kobject_get(&k->kobj)) : nullptr; }
static inline void kset_put(kset *k) { kobject_put(&k->kobj); }

int kobj_ns_type_register(const kobj_ns_type *ops);
int kobj_ns_type_registered(enum kobj_ns_type_id type);
const kobj_ns_type *kobj_child_ns_ops(const kobject *parent);
const kobj_ns_type *kobj_ns_ops(const kobject *kobj);
bool kobj_ns_current_may_mount(enum kobj_ns_type_id type);
void *kobj_ns_grab_current(enum kobj_ns_type_id type);
const void *kobj_ns_netlink(enum kobj_ns_type_id type, sock *sk);
const void *kobj_ns_initial(enum kobj_ns_type_id type);
void kobj_ns_drop(enum kobj_ns_type_id type, void *ns);

// Uevents.
enum kobject_action {
    KOBJ_ADD,
    KOBJ_REMOVE,
    KOBJ_CHANGE,
    KOBJ_MOVE,
    KOBJ_ONLINE,
    KOBJ_OFFLINE,
    KOBJ_BIND,
    KOBJ_UNBIND,
};

int kobject_uevent(kobject *kobj, enum kobject_action action);
int kobject_uevent_env(kobject *kobj, enum kobject_action action, char *envp[]);
int kobject_synth_uevent(kobject *kobj, const char *buf, size_t count);
__printf(2, 3) int add_uevent_var(uevent_env_record *env, const char *format, ...);
// Drop every MODALIAS= variable (unbind events carry none).
void zap_modalias_env(uevent_env_record *env);
extern u64 uevent_seqnum;

// /sys/kernel: the parent of the kernel's own subsystem directories.
extern kobject *kernel_kobj;
