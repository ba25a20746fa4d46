// Stand-ins for the start-up file operations the unpacker calls: they act
// on an in-memory model keyed by path.

#include "initramfs_env.h"

#include <kovra/errno.h>
#include <kovra/fs.h>
#include <kovra/init_syscalls.h>

#include <cstdio>
#include <cstring>

model_fs g_model;

void model_reset()
{
    g_model = model_fs{};
    auto root = std::make_shared<model_node>();
    root->mode = S_IFDIR | 0755;
    g_model.paths["/"] = root;
}

namespace {

std::string norm(const char *p)
{
    std::string s = p;
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return s.empty() || s[0] != '/' ? "/" + s : s;
}

std::string parent_of(const std::string &p)
{
    auto pos = p.rfind('/');
    return pos == 0 ? "/" : p.substr(0, pos);
}

// Creation needs an existing directory parent and a free name.
int may_create(const std::string &p)
{
    auto it = g_model.paths.find(parent_of(p));
    if (it == g_model.paths.end())
        return -ENOENT;
    if (!S_ISDIR(it->second->mode))
        return -ENOTDIR;
    return g_model.paths.count(p) ? -EEXIST : 0;
}

model_node *find(const char *p)
{
    auto it = g_model.paths.find(norm(p));
    return it == g_model.paths.end() ? nullptr : it->second.get();
}

struct model_file {
    file f;
    std::shared_ptr<model_node> node;
};

} // namespace

int init_stat_mode(const char *filename, int)
{
    model_node *n = find(filename);
    return n ? static_cast<int>(n->mode) : -ENOENT;
}

int init_rmdir(const char *pathname)
{
    std::string p = norm(pathname);
    for (auto &[k, v] : g_model.paths)
        if (k.size() > p.size() && k.compare(0, p.size(), p) == 0 && k[p.size()] == '/')
            return -ENOTEMPTY;
    return g_model.paths.erase(p) ? 0 : -ENOENT;
}

int init_unlink(const char *pathname) { return g_model.paths.erase(norm(pathname)) ? 0 : -ENOENT; }

int init_mkdir(const char *pathname, umode_t mode)
{
    std::string p = norm(pathname);
    if (int err = may_create(p))
        return err;
    auto n = std::make_shared<model_node>();
    n->mode = S_IFDIR | (mode & 07777);
    g_model.paths[p] = n;
    return 0;
}

int init_mknod(const char *filename, umode_t mode, unsigned int dev)
{
    std::string p = norm(filename);
    if (int err = may_create(p))
        return err;
    auto n = std::make_shared<model_node>();
    n->mode = mode;
    n->rdev = dev;
    g_model.paths[p] = n;
    return 0;
}

int init_symlink(const char *oldname, const char *newname)
{
    std::string p = norm(newname);
    if (int err = may_create(p))
        return err;
    auto n = std::make_shared<model_node>();
    n->mode = S_IFLNK | 0777;
    n->data = oldname;
    g_model.paths[p] = n;
    return 0;
}

int init_link(const char *oldname, const char *newname)
{
    auto it = g_model.paths.find(norm(oldname));
    if (it == g_model.paths.end())
        return -ENOENT;
    std::string p = norm(newname);
    if (int err = may_create(p))
        return err;
    g_model.paths[p] = it->second;
    return 0;
}

int init_chown(const char *filename, kuid_t user, kgid_t group, int)
{
    model_node *n = find(filename);
    if (!n)
        return -ENOENT;
    n->uid = user;
    n->gid = group;
    return 0;
}

int init_chmod(const char *filename, umode_t mode)
{
    model_node *n = find(filename);
    if (!n)
        return -ENOENT;
    n->mode = (n->mode & S_IFMT) | (mode & 07777);
    return 0;
}

int init_utimes(const char *filename, timespec64 *ts)
{
    model_node *n = find(filename);
    if (!n)
        return -ENOENT;
    n->mtime = ts[1].tv_sec;
    return 0;
}

file *filp_open(const char *filename, int flags, umode_t mode)
{
    std::string p = norm(filename);
    auto it = g_model.paths.find(p);
    std::shared_ptr<model_node> node;
    if (it == g_model.paths.end()) {
        if (int err = may_create(p))
            return ERR_PTR<file>(err);
        node = std::make_shared<model_node>();
        node->mode = S_IFREG | (mode & 07777);
        g_model.paths[p] = node;
    } else {
        node = it->second;
        if (flags & O_TRUNC)
            node->data.clear();
    }
    auto *mf = new model_file{};
    mf->node = node;
    return &mf->f;
}

static model_file *mf_of(file *f) { return reinterpret_cast<model_file *>(f); }

int vfs_fchown(file *f, kuid_t user, kgid_t group)
{
    mf_of(f)->node->uid = user;
    mf_of(f)->node->gid = group;
    return 0;
}

int vfs_fchmod(file *f, umode_t mode)
{
    auto &n = *mf_of(f)->node;
    n.mode = (n.mode & S_IFMT) | (mode & 07777);
    return 0;
}

int vfs_truncate(const path *p, loff_t length)
{
    // The path is the file's own: find it through the enclosing record.
    auto *f = reinterpret_cast<file *>(reinterpret_cast<char *>(const_cast<path *>(p)) - offsetof(file, f_path));
    mf_of(f)->node->data.resize(static_cast<size_t>(length));
    return 0;
}

ssize_t kernel_write(file *f, const void *buf, size_t count, loff_t *pos)
{
    if (g_model.write_failures_after == 0)
        return -ENOSPC;
    if (g_model.write_failures_after > 0)
        g_model.write_failures_after--;
    auto &d = mf_of(f)->node->data;
    size_t end = static_cast<size_t>(*pos) + count;
    if (d.size() < end)
        d.resize(end);
    memcpy(&d[static_cast<size_t>(*pos)], buf, count);
    *pos += static_cast<loff_t>(count);
    return static_cast<ssize_t>(count);
}

int vfs_utimes(const path *p, timespec64 *times)
{
    auto *f = reinterpret_cast<file *>(reinterpret_cast<char *>(const_cast<path *>(p)) - offsetof(file, f_path));
    mf_of(f)->node->mtime = times[1].tv_sec;
    return 0;
}

void fput(file *f) { delete mf_of(f); }

#include <cstdarg>
#include <cstdlib>

// Fatal errors end the test program loudly.
void panic(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    abort();
}
