#include "security_env.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../../../security/lsm_registry.h"

#include <kovra/panic.h>

#include <kovra/slab.h>

std::vector<std::string> init_calls;
int sekovra_enabled = 1, tomoyo_enabled = 1, apparmor_enabled = 1;

namespace {

// Each stand-in module answers getprocattr with its name, so the order of
// the hook list can be read back.
template <const char *Name> int name_attr(task_struct *, const char *, char **value)
{
    *value = const_cast<char *>(Name);
    return 0;
}

template <const char *Name> int record_init()
{
    static lsm_hook_entry hooks[] = {LSM_HOOK_INIT(getprocattr, name_attr<Name>)};
    init_calls.emplace_back(Name);
    security_add_hooks(hooks, 1, Name);
    return 0;
}

int capability_stub()
{
    init_calls.emplace_back("capability");
    return capability_init();
}

constexpr char n_sekovra[] = "sekovra", n_tomoyo[] = "tomoyo", n_apparmor[] = "apparmor",
               n_yama[] = "yama", n_bpf[] = "bpf", n_landlock[] = "landlock",
               n_integrity[] = "integrity", n_lockdown[] = "lockdown";

constexpr lsm_blob_sizes sekovra_blobs{24, 16, 72, 32, 96, 8, 4, 0};
constexpr lsm_blob_sizes tomoyo_blobs{0, 0, 0, 0, 0, 0, 0, 16};
constexpr lsm_blob_sizes apparmor_blobs{8, 48, 0, 16, 0, 0, 0, 32};
constexpr lsm_blob_sizes bpf_blobs{0, 0, 8, 0, 0, 0, 0, 0};
constexpr lsm_blob_sizes landlock_blobs{8, 0, 8, 0, 8, 0, 0, 0};
lsm_blob_sizes blobs[5];

const lsm_definition pristine[] = {
    {"capability", LSM_ORDER_FIRST, 0, nullptr, capability_stub, nullptr},
    {"sekovra", LSM_ORDER_MUTABLE, LSM_FLAG_LEGACY_MAJOR | LSM_FLAG_EXCLUSIVE, &sekovra_enabled,
     record_init<n_sekovra>, &blobs[0]},
    {"tomoyo", LSM_ORDER_MUTABLE, LSM_FLAG_LEGACY_MAJOR, &tomoyo_enabled, record_init<n_tomoyo>,
     &blobs[1]},
    {"apparmor", LSM_ORDER_MUTABLE, LSM_FLAG_LEGACY_MAJOR | LSM_FLAG_EXCLUSIVE, &apparmor_enabled,
     record_init<n_apparmor>, &blobs[2]},
    {"yama", LSM_ORDER_MUTABLE, 0, nullptr, record_init<n_yama>, nullptr},
    {"bpf", LSM_ORDER_MUTABLE, 0, nullptr, record_init<n_bpf>, &blobs[3]},
    {"landlock", LSM_ORDER_MUTABLE, 0, nullptr, record_init<n_landlock>, &blobs[4]},
    {"integrity", LSM_ORDER_MUTABLE, 0, nullptr, record_init<n_integrity>, nullptr},
};


} // namespace

lsm_definition lsm_modules[8];
const size_t lsm_modules_count = 8;
lsm_definition early_lsm_modules[1];
const size_t early_lsm_modules_count = 1;
cred init_cred;

void registry_reset()
{
    for (hlist_head &h : lsm_hook_heads)
        h.first = nullptr;
    kfree(lsm_names);
    lsm_names = nullptr;
    blob_sizes = {};
    if (lsm_state.lsm_file_cache)
        kmem_cache_destroy(lsm_state.lsm_file_cache);
    if (lsm_state.lsm_inode_cache)
        kmem_cache_destroy(lsm_state.lsm_inode_cache);
    lsm_state = {};
    lsm_enabled_true = 1;
    lsm_enabled_false = 0;
    sekovra_enabled = tomoyo_enabled = apparmor_enabled = 1;
    blobs[0] = sekovra_blobs;
    blobs[1] = tomoyo_blobs;
    blobs[2] = apparmor_blobs;
    blobs[3] = bpf_blobs;
    blobs[4] = landlock_blobs;
    std::memcpy(static_cast<void *>(lsm_modules), pristine, sizeof(pristine));
    early_lsm_modules[0] = {"lockdown", LSM_ORDER_MUTABLE, 0, nullptr, record_init<n_lockdown>,
                            nullptr};
    init_calls.clear();
}

void registry_boot(const char *lsm, const char *security, bool debug)
{
    early_security_init();
    static char lsm_buf[128], security_buf[128];
    if (lsm)
        choose_lsm_order(std::strcpy(lsm_buf, lsm));
    if (security)
        choose_major_lsm(std::strcpy(security_buf, security));
    if (debug)
        enable_debug(nullptr);
    security_init();
}

lsm_definition *find_module(const char *name)
{
    for (lsm_definition &d : lsm_modules)
        if (std::strcmp(d.name, name) == 0)
            return &d;
    return nullptr;
}

cred make_cred(kuid_t uid, kernel_cap_t permitted, kernel_cap_t effective, kernel_cap_t inheritable,
               kernel_cap_t bset)
{
    cred c{};
    c.usage.counter = 1;
    c.uid = c.euid = c.suid = c.fsuid = uid;
    c.gid = c.egid = c.sgid = c.fsgid = uid;
    c.cap_permitted = permitted;
    c.cap_effective = effective;
    c.cap_inheritable = inheritable;
    c.cap_bset = bset;
    return c;
}


void panic(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::abort();
}
