// Kernel parameters: the table of built-in parameters the linker collects,
// the standard types' setters and printers, and parse_args, which applies
// a command line to a table. Words that name no parameter go to the
// caller's handler.

#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/kernel.h>
#include <kovra/kstrtox.h>
#include <kovra/list.h>
#include <kovra/moduleparam.h>
#include <kovra/panic.h>
#include <kovra/printk.h>
#include <kovra/slab.h>
#include <kovra/spinlock.h>
#include <kovra/string.h>
#include <kovra/vsprintf.h>
#include <asm/irqflags.h>

#ifdef KOVRA_HOST
// The host tests keep the kernel's formatter in its own namespace.
using kovra_libc::scnprintf;
using kovra_libc::vscnprintf;
#endif

namespace {

DEFINE_MUTEX(param_lock);
DEFINE_SPINLOCK(kmalloced_params_lock);
LIST_HEAD(kmalloced_params);

// A charp value copied after the allocator came up; values set before it
// point into the command line and are never freed.
struct kmalloced_param {
    list_head list;
    char val[];
};

bool slab_ready()
{
    return slab_is_available();
}

char *kmalloc_parameter(size_t size)
{
    auto *p = static_cast<kmalloced_param *>(kmalloc(sizeof(kmalloced_param) + size, GFP_KERNEL));
    if (!p)
        return nullptr;
    spin_lock(&kmalloced_params_lock);
    list_add(&p->list, &kmalloced_params);
    spin_unlock(&kmalloced_params_lock);
    return p->val;
}

void maybe_kfree_parameter(void *param)
{
    spin_lock(&kmalloced_params_lock);
    list_head *pos, *n;
    for (pos = kmalloced_params.next, n = pos->next; pos != &kmalloced_params;
         pos = n, n = pos->next) {
        kmalloced_param *p = list_entry(pos, kmalloced_param, list);
        if (p->val == param) {
            list_del(&p->list);
            kfree(p);
            break;
        }
    }
    spin_unlock(&kmalloced_params_lock);
}

char dash2underscore(char c)
{
    return c == '-' ? '_' : c;
}

bool param_check_unsafe(const kernel_param *kp)
{
    // Lockdown of hardware parameters comes with the security layer.
    if (kp->flags & PARAM_FLAG_UNSAFE) {
        pr_notice("Setting dangerous option %s - tainting kernel\n", kp->name);
        add_taint(TAINT_USER, LOCKDEP_STILL_OK);
    }
    return true;
}

int parse_one(char *param, char *val, const char *doing, const kernel_param *params,
              unsigned num_params, s16 min_level, s16 max_level, void *arg,
              parse_unknown_fn handle_unknown)
{
    for (unsigned i = 0; i < num_params; i++) {
        if (!parameq(param, params[i].name))
            continue;
        if (params[i].level < min_level || params[i].level > max_level)
            return 0;
        if (!val && !(params[i].ops->flags & PARAM_OPS_NOARG))
            return -EINVAL;
        kernel_param_lock(params[i].mod);
        int err = -EPERM;
        if (param_check_unsafe(&params[i]))
            err = params[i].ops->set(val, &params[i]);
        kernel_param_unlock(params[i].mod);
        return err;
    }
    if (handle_unknown)
        return handle_unknown(param, val, doing, arg);
    return -ENOENT;
}

template <typename T>
T *arg_of(const kernel_param *kp)
{
    return static_cast<T *>(kp->arg);
}

} // namespace

bool parameqn(const char *a, const char *b, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (dash2underscore(a[i]) != dash2underscore(b[i]))
            return false;
    return true;
}

bool parameq(const char *a, const char *b)
{
    return parameqn(a, b, strlen(a) + 1);
}

char *parse_args(const char *doing, char *args, const kernel_param *params, unsigned num,
                 s16 min_level, s16 max_level, void *arg, parse_unknown_fn unknown)
{
    char *err = nullptr;
    args = skip_spaces(args);
    while (*args) {
        char *param, *val;
        args = next_arg(args, &param, &val);
        if (!val && !strcmp(param, "--"))
            return err ? err : args;
        const bool irq_was_disabled = irqs_disabled();
        const int ret =
            parse_one(param, val, doing, params, num, min_level, max_level, arg, unknown);
        if (irq_was_disabled && !irqs_disabled())
            pr_warn("%s: option '%s' enabled irq's!\n", doing, param);
        switch (ret) {
        case 0:
            continue;
        case -ENOENT:
            pr_err("%s: Unknown parameter `%s'\n", doing, param);
            break;
        case -ENOSPC:
            pr_err("%s: `%s' too large for parameter `%s'\n", doing, val ? val : "", param);
            break;
        default:
            pr_err("%s: `%s' invalid for parameter `%s'\n", doing, val ? val : "", param);
            break;
        }
        err = ERR_PTR<char>(ret);
    }
    return err;
}

void kernel_param_lock(module *) KOVRA_NO_TSA
{
    // Module parameters get their module's own lock with the module loader.
    mutex_lock(&param_lock);
}

void kernel_param_unlock(module *) KOVRA_NO_TSA
{
    mutex_unlock(&param_lock);
}

// ---- Standard types ----

#define STANDARD_PARAM_DEF(name, type, format, strtolfn)                                      \
    int param_set_##name(const char *val, const kernel_param *kp)                             \
    {                                                                                         \
        return strtolfn(val, 0, arg_of<type>(kp));                                            \
    }                                                                                         \
    int param_get_##name(char *buffer, const kernel_param *kp)                                \
    {                                                                                         \
        return scnprintf(buffer, 4096, format "\n", *arg_of<type>(kp));                       \
    }                                                                                         \
    const param_ops param_ops_##name = {0, param_set_##name, param_get_##name, nullptr};

STANDARD_PARAM_DEF(byte, unsigned char, "%hhu", kstrtou8)
STANDARD_PARAM_DEF(short, short, "%hi", kstrtos16)
STANDARD_PARAM_DEF(ushort, unsigned short, "%hu", kstrtou16)
STANDARD_PARAM_DEF(int, int, "%i", kstrtoint)
STANDARD_PARAM_DEF(uint, unsigned int, "%u", kstrtouint)
STANDARD_PARAM_DEF(long, long, "%li", kstrtol)
STANDARD_PARAM_DEF(ulong, unsigned long, "%lu", kstrtoul)
STANDARD_PARAM_DEF(ullong, unsigned long long, "%llu", kstrtoull)

int param_set_hexint(const char *val, const kernel_param *kp)
{
    return param_set_uint(val, kp);
}

int param_get_hexint(char *buffer, const kernel_param *kp)
{
    return scnprintf(buffer, 4096, "%#08x\n", *arg_of<unsigned int>(kp));
}
const param_ops param_ops_hexint = {0, param_set_hexint, param_get_hexint, nullptr};

int param_set_uint_minmax(const char *val, const kernel_param *kp, unsigned int min,
                          unsigned int max)
{
    if (!val)
        return -EINVAL;
    unsigned int num;
    const int ret = kstrtouint(val, 0, &num);
    if (ret)
        return ret;
    if (num < min || num > max)
        return -EINVAL;
    *arg_of<unsigned int>(kp) = num;
    return 0;
}

int param_set_charp(const char *val, const kernel_param *kp)
{
    const size_t len = strlen(val);
    if (len > 1024) {
        pr_err("%s: string parameter too long\n", kp->name);
        return -ENOSPC;
    }
    char **slot = arg_of<char *>(kp);
    maybe_kfree_parameter(*slot);
    if (slab_ready()) {
        char *copy = kmalloc_parameter(len + 1);
        if (!copy)
            return -ENOMEM;
        memcpy(copy, val, len + 1);
        *slot = copy;
    } else {
        *slot = const_cast<char *>(val);
    }
    return 0;
}

int param_get_charp(char *buffer, const kernel_param *kp)
{
    return scnprintf(buffer, 4096, "%s\n", *arg_of<char *>(kp));
}

void param_free_charp(void *arg)
{
    maybe_kfree_parameter(*static_cast<char **>(arg));
}
const param_ops param_ops_charp = {0, param_set_charp, param_get_charp, param_free_charp};

int param_set_bool(const char *val, const kernel_param *kp)
{
    // A name without a value switches the option on.
    if (!val)
        val = "1";
    return kstrtobool(val, arg_of<bool>(kp));
}

int param_get_bool(char *buffer, const kernel_param *kp)
{
    return sprintf(buffer, "%c\n", *arg_of<bool>(kp) ? 'Y' : 'N');
}
const param_ops param_ops_bool = {PARAM_OPS_NOARG, param_set_bool, param_get_bool, nullptr};

int param_set_bool_enable_only(const char *val, const kernel_param *kp)
{
    bool *slot = arg_of<bool>(kp);
    const bool orig = *slot;
    bool value;
    kernel_param dummy = *kp;
    dummy.arg = &value;
    const int err = param_set_bool(val, &dummy);
    if (err)
        return err;
    if (value == orig)
        return 0;
    if (value) {
        *slot = true;
        return 0;
    }
    return -EROFS;
}
const param_ops param_ops_bool_enable_only = {PARAM_OPS_NOARG, param_set_bool_enable_only,
                                              param_get_bool, nullptr};

int param_set_invbool(const char *val, const kernel_param *kp)
{
    bool value;
    kernel_param dummy = *kp;
    dummy.arg = &value;
    const int err = param_set_bool(val, &dummy);
    if (!err)
        *arg_of<bool>(kp) = !value;
    return err;
}

int param_get_invbool(char *buffer, const kernel_param *kp)
{
    return sprintf(buffer, "%c\n", *arg_of<bool>(kp) ? 'N' : 'Y');
}
const param_ops param_ops_invbool = {0, param_set_invbool, param_get_invbool, nullptr};

int param_set_bint(const char *val, const kernel_param *kp)
{
    bool value;
    kernel_param dummy = *kp;
    dummy.arg = &value;
    const int err = param_set_bool(val, &dummy);
    if (!err)
        *arg_of<int>(kp) = value;
    return err;
}

int param_get_bint(char *buffer, const kernel_param *kp)
{
    return param_get_int(buffer, kp);
}
const param_ops param_ops_bint = {PARAM_OPS_NOARG, param_set_bint, param_get_bint, nullptr};

int param_set_copystring(const char *val, const kernel_param *kp)
{
    const param_string_desc *kps = arg_of<const param_string_desc>(kp);
    const size_t len = strlen(val);
    if (len + 1 > kps->maxlen) {
        pr_err("%s: string doesn't fit in %u chars.\n", kp->name, kps->maxlen - 1);
        return -ENOSPC;
    }
    memcpy(kps->string, val, len + 1);
    return 0;
}

int param_get_string(char *buffer, const kernel_param *kp)
{
    return scnprintf(buffer, 4096, "%s\n", arg_of<const param_string_desc>(kp)->string);
}
const param_ops param_ops_string = {0, param_set_copystring, param_get_string, nullptr};

// ---- Arrays ----

namespace {

int param_array_set(const char *val, const kernel_param *kp)
{
    const param_array_desc *arr = arg_of<const param_array_desc>(kp);
    unsigned int temp_num;
    unsigned int *num = arr->num ? arr->num : &temp_num;
    if (!val)
        return -EINVAL;
    // The words are cut in place: parse_args hands out writable text.
    char *text = const_cast<char *>(val);
    kernel_param elem = *kp;
    *num = 0;
    char save;
    do {
        if (*num == arr->max) {
            pr_err("%s: can only take %i arguments\n", kp->name, static_cast<int>(arr->max));
            return -EINVAL;
        }
        const size_t len = strcspn(text, ",");
        save = text[len];
        text[len] = '\0';
        elem.arg = static_cast<char *>(arr->elem) + static_cast<size_t>(arr->elemsize) * *num;
        const int ret = arr->ops->set(text, &elem);
        if (ret != 0)
            return ret;
        (*num)++;
        text += len + 1;
    } while (save == ',');
    if (*num < 1) {
        pr_err("%s: needs at least %i arguments\n", kp->name, 1);
        return -EINVAL;
    }
    return 0;
}

int param_array_get(char *buffer, const kernel_param *kp)
{
    const param_array_desc *arr = arg_of<const param_array_desc>(kp);
    const unsigned int count = arr->num ? *arr->num : arr->max;
    kernel_param elem = *kp;
    int off = 0;
    for (unsigned int i = 0; i < count; i++) {
        // Each element's newline becomes the separator.
        if (i)
            buffer[off - 1] = ',';
        elem.arg = static_cast<char *>(arr->elem) + static_cast<size_t>(arr->elemsize) * i;
        const int ret = arr->ops->get(buffer + off, &elem);
        if (ret < 0)
            return ret;
        off += ret;
    }
    buffer[off] = '\0';
    return off;
}

void param_array_free(void *arg)
{
    const param_array_desc *arr = static_cast<const param_array_desc *>(arg);
    if (!arr->ops->free)
        return;
    for (unsigned int i = 0; i < (arr->num ? *arr->num : arr->max); i++)
        arr->ops->free(static_cast<char *>(arr->elem) + static_cast<size_t>(arr->elemsize) * i);
}

} // namespace

const param_ops param_array_ops = {0, param_array_set, param_array_get, param_array_free};

void module_destroy_params(const kernel_param *params, unsigned int num)
{
    for (unsigned int i = 0; i < num; i++)
        if (params[i].ops->free)
            params[i].ops->free(params[i].arg);
}
