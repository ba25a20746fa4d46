// Mount contexts: creation for a type, parameter feeding (the source and the
// old comma-separated option text), and release.

#include <kovra/fs_context.h>
#include <kovra/errno.h>
#include <kovra/printk.h>
#include <kovra/slab.h>
#include <kovra/string.h>

namespace {

// The old mount(2) flags that arrive as words in option text.
struct sb_flag_name {
    const char *name;
    unsigned int flag;
};
constexpr sb_flag_name common_set_sb_flag[] = {
    {"dirsync", SBF_DIRSYNC}, {"lazytime", SBF_LAZYTIME}, {"mand", SBF_MANDLOCK},
    {"ro", SBF_RDONLY},       {"sync", SBF_SYNCHRONOUS},
};
constexpr sb_flag_name common_clear_sb_flag[] = {
    {"async", SBF_SYNCHRONOUS}, {"nolazytime", SBF_LAZYTIME}, {"nomand", SBF_MANDLOCK}, {"rw", SBF_RDONLY},
};

int vfs_parse_sb_flag(fs_context *fc, const char *key)
{
    for (const sb_flag_name &p : common_set_sb_flag) {
        if (strcmp(key, p.name) == 0) {
            fc->sb_flags |= p.flag;
            fc->sb_flags_mask |= p.flag;
            return 0;
        }
    }
    for (const sb_flag_name &p : common_clear_sb_flag) {
        if (strcmp(key, p.name) == 0) {
            fc->sb_flags &= ~p.flag;
            fc->sb_flags_mask |= p.flag;
            return 0;
        }
    }
    return -ENOPARAM;
}

int legacy_init_fs_context(fs_context *) { return -ENODEV; }

} // namespace

int invalf(fs_context *fc, const char *msg)
{
    if (fc && fc->fs_type)
        pr_err("%s: %s\n", fc->fs_type->name, msg);
    else
        pr_err("%s\n", msg);
    return -EINVAL;
}

fs_context *fs_context_for_mount(file_system_type *fs_type, unsigned int sb_flags)
{
    auto *fc = static_cast<fs_context *>(kzalloc(sizeof(fs_context), GFP_KERNEL));
    if (!fc)
        return ERR_PTR<fs_context>(-ENOMEM);
    fc->purpose = FS_CONTEXT_FOR_MOUNT;
    fc->sb_flags = sb_flags;
    fc->sb_flags_mask = 0;
    fc->fs_type = fs_type;
    fc->phase = FS_CONTEXT_CREATE_PARAMS;
    mutex_init(&fc->uapi_mutex);
    int (*init_fs_context)(fs_context *) = fs_type->init_fs_context;
    if (!init_fs_context)
        init_fs_context = legacy_init_fs_context;
    int ret = init_fs_context(fc);
    if (ret < 0) {
        put_fs_context(fc);
        return ERR_PTR<fs_context>(ret);
    }
    fc->need_free = true;
    return fc;
}

void put_fs_context(fs_context *fc)
{
    if (fc->root) {
        super_block *sb = fc->root->d_sb;
        dput(fc->root);
        fc->root = nullptr;
        deactivate_super(sb);
    }
    if (fc->need_free && fc->ops && fc->ops->free)
        fc->ops->free(fc);
    kfree(fc->source);
    kfree(fc->subtype);
    kfree(fc);
}

int vfs_parse_fs_param_source(fs_context *fc, fs_param *param)
{
    if (strcmp(param->key, "source") != 0)
        return -ENOPARAM;
    if (param->type != fs_value_is_string)
        return invalf(fc, "Non-string source");
    if (fc->source)
        return invalf(fc, "Multiple sources");
    fc->source = param->string;
    param->string = nullptr;
    return 0;
}

int vfs_parse_fs_param(fs_context *fc, fs_param *param)
{
    if (!param->key)
        return invalf(fc, "Unnamed parameter\n");
    int ret = vfs_parse_sb_flag(fc, param->key);
    if (ret != -ENOPARAM)
        return ret;
    if (fc->ops && fc->ops->parse_param) {
        ret = fc->ops->parse_param(fc, param);
        if (ret != -ENOPARAM)
            return ret;
    }
    ret = vfs_parse_fs_param_source(fc, param);
    if (ret != -ENOPARAM)
        return ret;
    pr_err("%s: Unknown parameter '%s'\n", fc->fs_type->name, param->key);
    return -EINVAL;
}

int vfs_parse_fs_string(fs_context *fc, const char *key, const char *value, size_t v_size)
{
    fs_param param = {};
    param.key = key;
    param.type = fs_value_is_flag;
    if (value) {
        param.string = kmemdup_nul(value, v_size, GFP_KERNEL);
        if (!param.string)
            return -ENOMEM;
        param.type = fs_value_is_string;
    }
    int ret = vfs_parse_fs_param(fc, &param);
    kfree(param.string);
    return ret;
}

// Splits "a=b,c" at commas and feeds each option.
int generic_parse_monolithic(fs_context *fc, void *data)
{
    char *options = static_cast<char *>(data);
    if (!options)
        return 0;
    while (options) {
        char *key = options;
        char *comma = strchr(options, ',');
        if (comma)
            *comma++ = 0;
        options = comma;
        if (!*key)
            continue;
        char *value = strchr(key, '=');
        size_t v_len = 0;
        if (value) {
            if (value == key)
                continue;
            *value++ = 0;
            v_len = strlen(value);
        }
        int ret = vfs_parse_fs_string(fc, key, value, v_len);
        if (ret < 0)
            return ret;
    }
    return 0;
}

int parse_monolithic_mount_data(fs_context *fc, void *data)
{
    if (fc->ops && fc->ops->parse_monolithic)
        return fc->ops->parse_monolithic(fc, data);
    return generic_parse_monolithic(fc, data);
}
