// Uevents: the environment of an event, its fixed variables and limits, the
// sequence number, and synthetic events written to "uevent" files. Netlink
// delivery goes to the sockets of the network namespaces; with no socket
// registered an event still takes its sequence number.

#include <kovra/bug.h>
#include <kovra/errno.h>
#include <kovra/kobject.h>
#include <kovra/printk.h>
#include <kovra/slab.h>
#include <kovra/string.h>
#include <kovra/uuid.h>
#include <kovra/vsprintf.h>

u64 uevent_seqnum;
static DEFINE_MUTEX(uevent_lock);

static const char *const kobject_actions[] = {
    "add", "remove", "change", "move", "online", "offline", "bind", "unbind",
};

int add_uevent_var(uevent_env_record *env, const char *format, ...)
{
    if (env->envp_idx >= UEVENT_NUM_ENVP) {
        WARN(1, KERN_ERR "add_uevent_var: too many keys\n");
        return -ENOMEM;
    }
    va_list args;
    va_start(args, format);
    int len = vsnprintf(&env->buf[env->buflen], sizeof(env->buf) - static_cast<size_t>(env->buflen), format, args);
    va_end(args);
    if (len >= static_cast<int>(sizeof(env->buf)) - env->buflen) {
        WARN(1, KERN_ERR "add_uevent_var: buffer size too small\n");
        return -ENOMEM;
    }
    env->envp[env->envp_idx++] = &env->buf[env->buflen];
    env->buflen += len + 1;
    return 0;
}

void zap_modalias_env(uevent_env_record *env)
{
    static const char modalias_prefix[] = "MODALIAS=";
    for (int i = 0; i < env->envp_idx;) {
        if (strncmp(env->envp[i], modalias_prefix, sizeof(modalias_prefix) - 1)) {
            i++;
            continue;
        }
        int len = static_cast<int>(strlen(env->envp[i])) + 1;
        if (i != env->envp_idx - 1) {
            memmove(env->envp[i], env->envp[i + 1], static_cast<size_t>(env->buflen - (env->envp[i + 1] - env->buf)));
            for (int j = i; j < env->envp_idx - 1; j++)
                env->envp[j] = env->envp[j + 1] - len;
        }
        env->envp_idx--;
        env->buflen -= len;
    }
}

// Delivery to the per-namespace uevent sockets. They arrive with the
// network namespaces; until then no socket has listeners and every event
// counts as delivered.
static int kobject_uevent_net_broadcast(kobject *, uevent_env_record *, const char *, const char *)
{
    return 0;
}

int kobject_uevent_env(kobject *kobj, enum kobject_action action, char *envp_ext[])
{
    const char *action_string = kobject_actions[action];
    if (action == KOBJ_REMOVE)
        kobj->state_remove_uevent_sent = 1;
    pr_debug("kobject: '%s' (%p): %s\n", kobject_name(kobj), kobj, __func__);

    kobject *top_kobj = kobj;
    while (!top_kobj->kset && top_kobj->parent)
        top_kobj = top_kobj->parent;
    if (!top_kobj->kset) {
        pr_debug("kobject: '%s' (%p): %s: attempted to send uevent without kset!\n", kobject_name(kobj), kobj,
                 __func__);
        return -EINVAL;
    }
    kset *k = top_kobj->kset;
    const kset_uevent_hooks *uevent_ops = k->uevent_ops;
    if (kobj->uevent_suppress) {
        pr_debug("kobject: '%s' (%p): %s: uevent_suppress caused the event to drop!\n", kobject_name(kobj), kobj,
                 __func__);
        return 0;
    }
    if (uevent_ops && uevent_ops->filter && !uevent_ops->filter(kobj)) {
        pr_debug("kobject: '%s' (%p): %s: filter function caused the event to drop!\n", kobject_name(kobj), kobj,
                 __func__);
        return 0;
    }
    const char *subsystem = uevent_ops && uevent_ops->name ? uevent_ops->name(kobj) : kobject_name(&k->kobj);
    if (!subsystem) {
        pr_debug("kobject: '%s' (%p): %s: unset subsystem caused the event to drop!\n", kobject_name(kobj), kobj,
                 __func__);
        return 0;
    }

    auto *env = static_cast<uevent_env_record *>(kzalloc(sizeof(uevent_env_record), GFP_KERNEL));
    if (!env)
        return -ENOMEM;
    char *devpath = kobject_get_path(kobj, GFP_KERNEL);
    int retval = -ENOENT;
    if (!devpath)
        goto exit;
    retval = add_uevent_var(env, "ACTION=%s", action_string);
    if (!retval)
        retval = add_uevent_var(env, "DEVPATH=%s", devpath);
    if (!retval)
        retval = add_uevent_var(env, "SUBSYSTEM=%s", subsystem);
    for (int i = 0; !retval && envp_ext && envp_ext[i]; i++)
        retval = add_uevent_var(env, "%s", envp_ext[i]);
    if (retval)
        goto exit;
    if (uevent_ops && uevent_ops->uevent) {
        retval = uevent_ops->uevent(kobj, env);
        if (retval) {
            pr_debug("kobject: '%s' (%p): %s: uevent() returned %d\n", kobject_name(kobj), kobj, __func__, retval);
            goto exit;
        }
    }
    if (action == KOBJ_ADD)
        kobj->state_add_uevent_sent = 1;
    else if (action == KOBJ_UNBIND)
        zap_modalias_env(env);
    {
        mutex_guard g(&uevent_lock);
        retval = add_uevent_var(env, "SEQNUM=%llu", ++uevent_seqnum);
        if (!retval)
            retval = kobject_uevent_net_broadcast(kobj, env, action_string, devpath);
    }
exit:
    kfree(devpath);
    kfree(env);
    return retval;
}

int kobject_uevent(kobject *kobj, enum kobject_action action) { return kobject_uevent_env(kobj, action, nullptr); }

static int kobject_action_type(const char *buf, size_t count, enum kobject_action *type, const char **args)
{
    if (count && (buf[count - 1] == '\n' || buf[count - 1] == '\0'))
        count--;
    if (!count)
        return -EINVAL;
    const char *args_start = static_cast<const char *>(memchr(buf, ' ', count));
    size_t count_first = args_start ? static_cast<size_t>(args_start++ - buf) : count;
    for (int action = 0; action < static_cast<int>(ARRAY_SIZE(kobject_actions)); action++) {
        if (strncmp(kobject_actions[action], buf, count_first) != 0)
            continue;
        if (kobject_actions[action][count_first] != '\0')
            continue;
        if (args)
            *args = args_start;
        *type = static_cast<enum kobject_action>(action);
        return 0;
    }
    return -EINVAL;
}

static bool is_key_or_value_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

static const char *action_arg_word_end(const char *buf, const char *buf_end, char delim)
{
    const char *next = buf;
    while (next <= buf_end && *next != delim)
        if (!is_key_or_value_char(*next++))
            return nullptr;
    if (next == buf)
        return nullptr;
    return next;
}

#define UUID_STRING_LEN 36

static int kobject_action_args(const char *buf, size_t count, uevent_env_record **ret_env)
{
    if (count && (buf[count - 1] == '\n' || buf[count - 1] == '\0'))
        count--;
    if (!count)
        return -EINVAL;
    auto *env = static_cast<uevent_env_record *>(kzalloc(sizeof(uevent_env_record), GFP_KERNEL));
    if (!env)
        return -ENOMEM;
    const char *next, *buf_end = buf + count - 1;
    char uuid[UUID_STRING_LEN + 1];
    int r = -EINVAL;
    if (count < UUID_STRING_LEN)
        goto out;
    memcpy(uuid, buf, UUID_STRING_LEN);
    uuid[UUID_STRING_LEN] = '\0';
    if (!uuid_is_valid(uuid))
        goto out;
    if (add_uevent_var(env, "SYNTH_UUID=%.*s", UUID_STRING_LEN, buf))
        goto out;
    buf += UUID_STRING_LEN;
    while (buf <= buf_end) {
        if (*buf != ' ')
            goto out;
        const char *key = ++buf;
        if (key > buf_end)
            goto out;
        buf = next = action_arg_word_end(key, buf_end, '=');
        if (!next || next > buf_end || *next != '=')
            goto out;
        int key_len = static_cast<int>(next - key);
        const char *value = ++buf;
        if (value > buf_end)
            goto out;
        buf = next = action_arg_word_end(value, buf_end, ' ');
        if (!next)
            goto out;
        if (add_uevent_var(env, "SYNTH_ARG_%.*s=%.*s", key_len, key, static_cast<int>(next - value), value))
            goto out;
    }
    r = 0;
out:
    if (r)
        kfree(env);
    else
        *ret_env = env;
    return r;
}

int kobject_synth_uevent(kobject *kobj, const char *buf, size_t count)
{
    char *no_uuid_envp[] = {const_cast<char *>("SYNTH_UUID=0"), nullptr};
    enum kobject_action action;
    const char *action_args = nullptr;
    const char *msg = nullptr;
    uevent_env_record *env = nullptr;
    int r = kobject_action_type(buf, count, &action, &action_args);
    if (r) {
        msg = "unknown uevent action string";
        goto out;
    }
    if (!action_args) {
        r = kobject_uevent_env(kobj, action, no_uuid_envp);
        goto out;
    }
    r = kobject_action_args(action_args, count - static_cast<size_t>(action_args - buf), &env);
    if (r == -EINVAL) {
        msg = "incorrect uevent action arguments";
        goto out;
    }
    if (r)
        goto out;
    // The variable list needs its terminating slot; an event this large
    // could not be sent anyway.
    if (env->envp_idx >= UEVENT_NUM_ENVP) {
        kfree(env);
        r = -ENOMEM;
        goto out;
    }
    env->envp[env->envp_idx] = nullptr;
    r = kobject_uevent_env(kobj, action, env->envp);
    kfree(env);
out:
    if (r) {
        char *devpath = kobject_get_path(kobj, GFP_KERNEL);
        pr_warn("synth uevent: %s: %s\n", devpath ?: "unknown device", msg ?: "failed to send uevent");
        kfree(devpath);
    }
    return r;
}
