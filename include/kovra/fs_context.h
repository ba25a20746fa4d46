// Mount configuration: one context gathers the type, source and options of a
// mount before a super block is found or made.
#pragma once

#include <kovra/fs.h>

enum fs_context_purpose {
    FS_CONTEXT_FOR_MOUNT,
    FS_CONTEXT_FOR_SUBMOUNT,
    FS_CONTEXT_FOR_RECONFIGURE,
};

enum fs_context_phase {
    FS_CONTEXT_CREATE_PARAMS,
    FS_CONTEXT_CREATING,
    FS_CONTEXT_AWAITING_MOUNT,
    FS_CONTEXT_AWAITING_RECONF,
    FS_CONTEXT_RECONF_PARAMS,
    FS_CONTEXT_RECONFIGURING,
    FS_CONTEXT_FAILED,
};

enum fs_value_type {
    fs_value_is_undefined,
    fs_value_is_flag,
    fs_value_is_string,
    fs_value_is_blob,
    fs_value_is_filename,
    fs_value_is_file,
};

struct fs_param {
    const char *key;
    fs_value_type type : 8;
    union {
        char *string;
        void *blob;
        struct filename *name;
        file *file;
    };
    size_t size;
    int dirfd;
};

struct fs_parse_result {
    bool negated;
    union {
        bool boolean;
        int int_32;
        unsigned int uint_32;
        u64 uint_64;
    };
};

struct fs_context;
struct fs_context_callbacks {
    void (*free)(fs_context *fc);
    int (*dup)(fs_context *fc, fs_context *src_fc);
    int (*parse_param)(fs_context *fc, fs_param *param);
    int (*parse_monolithic)(fs_context *fc, void *data);
    int (*get_tree)(fs_context *fc);
    int (*reconfigure)(fs_context *fc);
};

struct fs_context {
    const fs_context_callbacks *ops;
    struct mutex uapi_mutex;
    file_system_type *fs_type;
    void *fs_private;
    void *sget_key;
    dentry *root;
    const cred *cred;
    char *source;
    char *subtype;
    void *security;
    void *s_fs_info;
    unsigned int sb_flags;
    unsigned int sb_flags_mask;
    unsigned int s_iflags;
    fs_context_purpose purpose : 8;
    fs_context_phase phase : 8;
    bool need_free : 1;
    bool global : 1;
    bool oldapi : 1;
    bool exclusive : 1;
};

fs_context *fs_context_for_mount(file_system_type *fs_type, unsigned int sb_flags);
void put_fs_context(fs_context *fc);
int vfs_parse_fs_param(fs_context *fc, fs_param *param);
int vfs_parse_fs_string(fs_context *fc, const char *key, const char *value, size_t v_size);
int vfs_parse_fs_param_source(fs_context *fc, fs_param *param);
int generic_parse_monolithic(fs_context *fc, void *data);
int parse_monolithic_mount_data(fs_context *fc, void *data);
int invalf(fs_context *fc, const char *msg);
