// Kernel and module parameters and the command-line parser that applies them.
#pragma once

#include <kovra/compiler.h>
#include <kovra/types.h>

struct kernel_param;
struct module;

typedef int (*parse_unknown_fn)(char *param, char *val, const char *doing, void *arg);

// The operations of one parameter type.
struct param_ops {
    unsigned int flags;
    int (*set)(const char *val, const kernel_param *kp);
    int (*get)(char *buffer, const kernel_param *kp);
    void (*free)(void *arg);
};

#define PARAM_OPS_NOARG 1U    // may be given without "=value"
#define PARAM_FLAG_UNSAFE 1U  // setting it taints the kernel
#define PARAM_FLAG_HW 2U      // configures hardware: refused under lockdown

struct kernel_param {
    const char *name;
    module *mod;
    const param_ops *ops;
    u16 perm;
    s8 level;
    u8 flags;
    // The variable itself, a param_string_desc or a param_array_desc.
    void *arg;
};
static_assert(sizeof(kernel_param) == 40);

struct param_string_desc {
    unsigned int maxlen;
    char *string;
};

struct param_array_desc {
    unsigned int max;
    unsigned int elemsize;
    unsigned int *num;
    const param_ops *ops;
    void *elem;
};

extern const kernel_param __start___param[], __stop___param[];

char *parse_args(const char *doing, char *args, const kernel_param *params, unsigned num,
                 s16 min_level, s16 max_level, void *arg, parse_unknown_fn unknown);
bool parameq(const char *a, const char *b);
bool parameqn(const char *a, const char *b, size_t n);

void kernel_param_lock(module *mod);
void kernel_param_unlock(module *mod);
void module_destroy_params(const kernel_param *params, unsigned int num);

// The common word splitter: see lib/cmdline.cpp.
char *next_arg(char *args, char **param, char **val);
int get_option(char **str, int *pint);

#define __PARAM_TYPES(X)                                                                      \
    X(byte) X(short) X(ushort) X(int) X(uint) X(hexint) X(long) X(ulong) X(ullong) X(charp)   \
    X(bool) X(invbool) X(bint)
#define __PARAM_DECLARE(type)                                                                 \
    extern const param_ops param_ops_##type;                                                  \
    int param_set_##type(const char *val, const kernel_param *kp);                            \
    int param_get_##type(char *buffer, const kernel_param *kp);
__PARAM_TYPES(__PARAM_DECLARE)
#undef __PARAM_DECLARE

extern const param_ops param_ops_string;
extern const param_ops param_ops_bool_enable_only;
extern const param_ops param_array_ops;
int param_set_bool_enable_only(const char *val, const kernel_param *kp);
int param_set_copystring(const char *val, const kernel_param *kp);
int param_get_string(char *buffer, const kernel_param *kp);
int param_set_uint_minmax(const char *val, const kernel_param *kp, unsigned int min,
                          unsigned int max);
void param_free_charp(void *arg);

// The variable type behind each parameter type name.
typedef char *charp;
typedef u8 byte;
typedef bool invbool;
typedef int bint;
typedef unsigned int hexint;
typedef unsigned short ushort;
typedef unsigned long ulong;
typedef unsigned long long ullong;

// Built-in code names its parameters "<prefix><name>"; define the prefix
// (e.g. "printk.") before including this header. Without one, parameters
// belong to the pseudo-module "kernel".
#ifndef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX ""
#endif

#define __param_entry(id, prefix, pname, ops, arg, perm, level, flags)                        \
    static const char __param_str_##id[] = prefix #pname;                                     \
    static const kernel_param __param_##id __used __section("__param")                        \
        __aligned(sizeof(void *)) = {__param_str_##id, nullptr, ops, (perm), (level), (flags), \
                                     (void *)(arg)}

#define module_param_cb(name, ops, arg, perm)                                                 \
    __param_entry(name, MODULE_PARAM_PREFIX, name, ops, arg, perm, -1, 0)
#define module_param_cb_unsafe(name, ops, arg, perm)                                          \
    __param_entry(name, MODULE_PARAM_PREFIX, name, ops, arg, perm, -1, PARAM_FLAG_UNSAFE)
#define module_param_named(name, value, type, perm)                                           \
    static_assert(__is_same(__typeof__(value), type));                                        \
    module_param_cb(name, &param_ops_##type, &(value), perm)
#define module_param(name, type, perm) module_param_named(name, name, type, perm)
#define module_param_string(name, string, len, perm)                                          \
    static const param_string_desc __param_string_##name = {len, string};                    \
    module_param_cb(name, &param_ops_string, &__param_string_##name, perm)
#define module_param_array_named(name, array, type, nump, perm)                               \
    static const param_array_desc __param_arr_##name = {                                      \
        ARRAY_SIZE(array), sizeof(array[0]), nump, &param_ops_##type, array};                 \
    module_param_cb(name, &param_array_ops, &__param_arr_##name, perm)
#define module_param_array(name, type, nump, perm)                                            \
    module_param_array_named(name, name, type, nump, perm)

// Parameters applied only by the parse of one start-up level.
#define __level_param_cb(name, ops, arg, perm, level)                                         \
    __param_entry(name, MODULE_PARAM_PREFIX, name, ops, arg, perm, level, 0)
#define core_param_cb(name, ops, arg, perm) __level_param_cb(name, ops, arg, perm, 1)

// Built-in parameters without a module prefix.
#define core_param(name, var, type, perm)                                                     \
    static_assert(__is_same(__typeof__(var), type));                                          \
    __param_entry(name, "", name, &param_ops_##type, &(var), perm, -1, 0)
#define core_param_unsafe(name, var, type, perm)                                              \
    static_assert(__is_same(__typeof__(var), type));                                          \
    __param_entry(name, "", name, &param_ops_##type, &(var), perm, -1, PARAM_FLAG_UNSAFE)
