// The registry of file-system types: a singly linked list searched by name.

#include <kovra/fs.h>
#include <kovra/errno.h>
#include <kovra/spinlock.h>
#include <kovra/string.h>

namespace {

file_system_type *file_systems;
DEFINE_RWLOCK(file_systems_lock);

file_system_type **find_filesystem(const char *name, unsigned len)
{
    file_system_type **p;
    for (p = &file_systems; *p; p = &(*p)->next)
        if (strncmp((*p)->name, name, len) == 0 && !(*p)->name[len])
            break;
    return p;
}

} // namespace

int register_filesystem(file_system_type *fs)
{
    if (fs->next)
        return -EBUSY;
    write_lock(&file_systems_lock);
    file_system_type **p = find_filesystem(fs->name, strlen(fs->name));
    int res = 0;
    if (*p)
        res = -EBUSY;
    else
        *p = fs;
    write_unlock(&file_systems_lock);
    return res;
}

int unregister_filesystem(file_system_type *fs)
{
    write_lock(&file_systems_lock);
    for (file_system_type **tmp = &file_systems; *tmp; tmp = &(*tmp)->next) {
        if (*tmp == fs) {
            *tmp = fs->next;
            fs->next = nullptr;
            write_unlock(&file_systems_lock);
            return 0;
        }
    }
    write_unlock(&file_systems_lock);
    return -EINVAL;
}

// A name "type.subtype" finds "type" when that type takes subtypes.
file_system_type *get_fs_type(const char *name)
{
    const char *dot = strchr(name, '.');
    unsigned len = dot ? static_cast<unsigned>(dot - name) : static_cast<unsigned>(strlen(name));
    read_lock(&file_systems_lock);
    file_system_type *fs = *find_filesystem(name, len);
    read_unlock(&file_systems_lock);
    if (fs && dot && !(fs->fs_flags & FS_HAS_SUBTYPE))
        fs = nullptr;
    return fs;
}

void put_filesystem(file_system_type *) {}
