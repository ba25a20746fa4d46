// The initial RAM file system: unpacks "newc" cpio archives (plain or in
// compressed segments) into rootfs.

#include <kovra/decompress/generic.h>
#include <kovra/fs.h>
#include <kovra/init.h>
#include <kovra/init_syscalls.h>
#include <kovra/kernel.h>
#include <kovra/kstrtox.h>
#include <kovra/list.h>
#include <kovra/panic.h>
#include <kovra/printk.h>
#include <kovra/slab.h>
#include <kovra/string.h>
#include <kovra/vsprintf.h>

#define N_ALIGN(len) ((((len) + 1) & ~3UL) + 2)

namespace {

constexpr unsigned long CPIO_HEADER_SIZE = 110;
constexpr unsigned long PATH_MAX_NAME = PATH_MAX;

struct cpio_link_entry {
    cpio_link_entry *next;
    int ino, minor, major;
    umode_t mode;
    char name[N_ALIGN(PATH_MAX_NAME)];
};

struct cpio_dir_entry {
    list_head list;
    s64 mtime;
    char name[];
};

enum cpio_state {
    Start,
    Collect,
    GotHeader,
    SkipIt,
    GotName,
    CopyFile,
    GotSymlink,
    Reset,
};

struct cpio_unpacker {
    const char *message;
    const char *input;
    unsigned long bytes_left;
    unsigned long header_offset;
    cpio_state state;
    cpio_state next_state;
    const char *collected;
    char *collect_dest;
    unsigned long collect_left;
    unsigned long next_header;
    unsigned long name_len, body_len;
    unsigned long uid, gid, nlink, major, minor, ino, rdev, header_checksum;
    s64 mtime;
    umode_t mode;
    bool checksumming;
    file *out_file;
    loff_t out_pos;
    unsigned long running_checksum;
    char *header_buf, *symlink_buf, *name_buf;
    cpio_link_entry *link_hash[32];
    list_head dir_list;
    char msg_buf[64];
};

cpio_unpacker u;

void error(const char *x)
{
    if (!u.message)
        u.message = x;
}

int hash_link(int major, int minor, int ino)
{
    unsigned long tmp = static_cast<unsigned long>(ino) + static_cast<unsigned long>(minor) +
                        (static_cast<unsigned long>(major) << 3);
    tmp += tmp >> 5;
    return static_cast<int>(tmp & 31);
}

void free_hash()
{
    for (cpio_link_entry *&head : u.link_hash) {
        while (head) {
            cpio_link_entry *q = head;
            head = q->next;
            kfree(q);
        }
    }
}

void clean_path(const char *path, umode_t fmode)
{
    int mode = init_stat_mode(path, AT_SYMLINK_NOFOLLOW);
    if (mode < 0)
        return;
    if ((static_cast<umode_t>(mode) ^ fmode) & S_IFMT) {
        if (S_ISDIR(static_cast<umode_t>(mode)))
            init_rmdir(path);
        else
            init_unlink(path);
    }
}

// Links records of an inode seen before; 1: linked, -1: linking failed.
int maybe_link()
{
    if (u.nlink < 2)
        return 0;
    int h = hash_link(static_cast<int>(u.major), static_cast<int>(u.minor), static_cast<int>(u.ino));
    cpio_link_entry **p;
    for (p = &u.link_hash[h]; *p; p = &(*p)->next) {
        cpio_link_entry *q = *p;
        if (q->ino != static_cast<int>(u.ino) || q->minor != static_cast<int>(u.minor) ||
            q->major != static_cast<int>(u.major))
            continue;
        if (((q->mode ^ u.mode) & S_IFMT) != 0)
            continue;
        clean_path(u.name_buf, 0);
        return init_link(q->name, u.name_buf) ? -1 : 1;
    }
    auto *q = static_cast<cpio_link_entry *>(kmalloc(sizeof(cpio_link_entry), GFP_KERNEL));
    if (!q)
        panic("can't allocate link hash entry");
    q->major = static_cast<int>(u.major);
    q->minor = static_cast<int>(u.minor);
    q->ino = static_cast<int>(u.ino);
    q->mode = u.mode;
    strcpy(q->name, u.name_buf);
    q->next = nullptr;
    *p = q;
    return 0;
}

void dir_add(const char *name, s64 mtime)
{
    size_t nlen = strlen(name) + 1;
    auto *de = static_cast<cpio_dir_entry *>(kmalloc(sizeof(cpio_dir_entry) + nlen, GFP_KERNEL));
    if (!de)
        panic("can't allocate dir_entry buffer");
    INIT_LIST_HEAD(&de->list);
    strscpy(de->name, name, nlen);
    de->mtime = mtime;
    list_add(&de->list, &u.dir_list);
}

void do_utime(const char *filename, s64 mtime)
{
    timespec64 t[2] = {{mtime, 0}, {mtime, 0}};
    init_utimes(filename, t);
}

void do_utime_file(file *f, s64 mtime)
{
    timespec64 t[2] = {{mtime, 0}, {mtime, 0}};
    vfs_utimes(&f->f_path, t);
}

void dir_utime()
{
    while (!list_empty(&u.dir_list)) {
        cpio_dir_entry *de = member_container(u.dir_list.next, cpio_dir_entry, list);
        list_del(&de->list);
        do_utime(de->name, de->mtime);
        kfree(de);
    }
}

// Parses the 13 hex fields after the magic; each stops at its first non-hex
// character.
void parse_header(const char *s)
{
    unsigned long parsed[13];
    char buf[9];
    buf[8] = 0;
    for (int i = 0; i < 13; i++, s += 8) {
        memcpy(buf, s, 8);
        parsed[i] = simple_strtoul(buf, nullptr, 16);
    }
    u.ino = parsed[0];
    u.mode = static_cast<umode_t>(parsed[1]);
    u.uid = parsed[2];
    u.gid = parsed[3];
    u.nlink = parsed[4];
    u.mtime = static_cast<s64>(parsed[5]);
    u.body_len = parsed[6];
    u.major = parsed[7];
    u.minor = parsed[8];
    u.rdev = new_encode_dev(static_cast<unsigned>(parsed[9]), static_cast<unsigned>(parsed[10]));
    u.name_len = parsed[11];
    u.header_checksum = parsed[12];
}

void eat(unsigned long n)
{
    u.input += n;
    u.header_offset += n;
    u.bytes_left -= n;
}

void read_into(char *buf, unsigned long size, cpio_state next)
{
    if (u.bytes_left >= size) {
        u.collected = u.input;
        eat(size);
        u.state = next;
    } else {
        u.collect_dest = buf;
        u.collected = buf;
        u.collect_left = size;
        u.next_state = next;
        u.state = Collect;
    }
}

int do_start()
{
    read_into(u.header_buf, CPIO_HEADER_SIZE, GotHeader);
    return 0;
}

int do_collect()
{
    unsigned long n = min(u.collect_left, u.bytes_left);
    memcpy(u.collect_dest, u.input, n);
    u.collect_dest += n;
    u.collect_left -= n;
    eat(n);
    if (u.collect_left != 0)
        return 1;
    u.state = u.next_state;
    return 0;
}

int do_header()
{
    if (!memcmp(u.collected, "070701", 6)) {
        u.checksumming = false;
    } else if (!memcmp(u.collected, "070702", 6)) {
        u.checksumming = true;
    } else {
        if (!memcmp(u.collected, "070707", 6))
            error("incorrect cpio method used: use -H newc option");
        else
            error("no cpio magic");
        return 1;
    }
    parse_header(u.collected + 6);
    u.next_header = u.header_offset + N_ALIGN(u.name_len) + u.body_len;
    u.next_header = (u.next_header + 3) & ~3UL;
    u.state = SkipIt;
    if (u.name_len == 0 || u.name_len > PATH_MAX_NAME)
        return 0;
    if (S_ISLNK(u.mode)) {
        if (u.body_len > PATH_MAX_NAME)
            return 0;
        u.collect_dest = u.symlink_buf;
        read_into(u.symlink_buf, N_ALIGN(u.name_len) + u.body_len, GotSymlink);
        return 0;
    }
    if (S_ISREG(u.mode) || !u.body_len)
        read_into(u.name_buf, N_ALIGN(u.name_len), GotName);
    return 0;
}

int do_skip()
{
    if (u.header_offset + u.bytes_left < u.next_header) {
        eat(u.bytes_left);
        return 1;
    }
    eat(u.next_header - u.header_offset);
    u.state = u.next_state;
    return 0;
}

int do_reset()
{
    while (u.bytes_left && *u.input == 0)
        eat(1);
    if (u.bytes_left && (u.header_offset & 3))
        error("broken padding");
    return 1;
}

bool xwrite(file *f, const char *p, unsigned long count, loff_t *pos)
{
    while (count) {
        ssize_t rv = kernel_write(f, p, count, pos);
        if (rv < 0) {
            if (rv == -EINTR || rv == -EAGAIN)
                continue;
            return false;
        }
        if (rv == 0)
            return false;
        if (u.checksumming)
            for (ssize_t i = 0; i < rv; i++)
                u.running_checksum += static_cast<unsigned char>(p[i]);
        p += rv;
        count -= static_cast<unsigned long>(rv);
    }
    return true;
}

int do_name()
{
    u.state = SkipIt;
    u.next_state = Reset;
    if (u.collected[u.name_len - 1] != '\0') {
        pr_err("initramfs name without nulterm: %.*s\n", static_cast<int>(u.name_len), u.collected);
        error("malformed archive");
        return 1;
    }
    if (strcmp(u.collected, "TRAILER!!!") == 0) {
        free_hash();
        return 0;
    }
    // The name may still sit in the input buffer: keep a stable copy.
    if (u.collected != u.name_buf)
        memcpy(u.name_buf, u.collected, u.name_len);
    const char *name = u.name_buf;
    clean_path(name, u.mode);
    if (S_ISREG(u.mode)) {
        int ml = maybe_link();
        if (ml >= 0) {
            int openflags = O_WRONLY | O_CREAT | O_LARGEFILE;
            if (ml != 1)
                openflags |= O_TRUNC;
            u.out_file = filp_open(name, openflags, u.mode);
            if (!IS_ERR(u.out_file)) {
                vfs_fchown(u.out_file, static_cast<kuid_t>(u.uid), static_cast<kgid_t>(u.gid));
                vfs_fchmod(u.out_file, u.mode);
                if (u.body_len)
                    vfs_truncate(&u.out_file->f_path, static_cast<loff_t>(u.body_len));
                u.out_pos = 0;
                u.running_checksum = 0;
                u.state = CopyFile;
            }
        }
    } else if (S_ISDIR(u.mode)) {
        init_mkdir(name, u.mode);
        init_chown(name, static_cast<kuid_t>(u.uid), static_cast<kgid_t>(u.gid), 0);
        init_chmod(name, u.mode);
        dir_add(name, u.mtime);
    } else if (S_ISBLK(u.mode) || S_ISCHR(u.mode) || S_ISFIFO(u.mode) || S_ISSOCK(u.mode)) {
        if (maybe_link() == 0) {
            init_mknod(name, u.mode, static_cast<unsigned>(u.rdev));
            init_chown(name, static_cast<kuid_t>(u.uid), static_cast<kgid_t>(u.gid), 0);
            init_chmod(name, u.mode);
            do_utime(name, u.mtime);
        }
    }
    return 0;
}

int do_copy()
{
    if (u.bytes_left >= u.body_len) {
        if (!xwrite(u.out_file, u.input, u.body_len, &u.out_pos))
            error("write error");
        do_utime_file(u.out_file, u.mtime);
        fput(u.out_file);
        u.out_file = nullptr;
        if (u.checksumming && (u.running_checksum & 0xffffffffUL) != u.header_checksum)
            error("bad data checksum");
        eat(u.body_len);
        u.state = SkipIt;
        return 0;
    }
    if (!xwrite(u.out_file, u.input, u.bytes_left, &u.out_pos))
        error("write error");
    u.body_len -= u.bytes_left;
    eat(u.bytes_left);
    return 1;
}

int do_symlink()
{
    if (u.collected[u.name_len - 1] != '\0') {
        pr_err("initramfs symlink without nulterm: %.*s\n", static_cast<int>(u.name_len), u.collected);
        error("malformed archive");
        return 1;
    }
    // Copy out of the input before terminating the target.
    if (u.collected != u.symlink_buf)
        memcpy(u.symlink_buf, u.collected, N_ALIGN(u.name_len) + u.body_len);
    u.symlink_buf[N_ALIGN(u.name_len) + u.body_len] = '\0';
    clean_path(u.symlink_buf, 0);
    init_symlink(u.symlink_buf + N_ALIGN(u.name_len), u.symlink_buf);
    init_chown(u.symlink_buf, static_cast<kuid_t>(u.uid), static_cast<kgid_t>(u.gid), AT_SYMLINK_NOFOLLOW);
    do_utime(u.symlink_buf, u.mtime);
    u.state = SkipIt;
    u.next_state = Reset;
    return 0;
}

int run_action()
{
    switch (u.state) {
    case Start:
        return do_start();
    case Collect:
        return do_collect();
    case GotHeader:
        return do_header();
    case SkipIt:
        return do_skip();
    case GotName:
        return do_name();
    case CopyFile:
        return do_copy();
    case GotSymlink:
        return do_symlink();
    case Reset:
        return do_reset();
    }
    return 1;
}

// Stops early once an error is recorded, so nothing after it is unpacked.
unsigned long write_buffer(const char *buf, unsigned long len)
{
    u.input = buf;
    u.bytes_left = len;
    while (!u.message && !run_action())
        ;
    return len - u.bytes_left;
}

long flush_buffer(void *bufv, unsigned long len)
{
    const char *buf = static_cast<const char *>(bufv);
    if (u.message)
        return -1;
    const unsigned long origLen = len;
    unsigned long written;
    while ((written = write_buffer(buf, len)) < len && !u.message) {
        char c = buf[written];
        buf += written;
        len -= written;
        if (c == '0') {
            u.state = Start;
        } else if (c == 0) {
            u.state = Reset;
        } else {
            error("junk within compressed archive");
        }
    }
    return static_cast<long>(origLen);
}

void decompress_error(const char *x) { error(x); }

} // namespace

// Returns null on success or the first error text.
const char *unpack_to_rootfs(char *buf, unsigned long len)
{
    u.header_buf = static_cast<char *>(kmalloc(CPIO_HEADER_SIZE, GFP_KERNEL));
    u.symlink_buf = static_cast<char *>(kmalloc(PATH_MAX_NAME + N_ALIGN(PATH_MAX_NAME) + 1, GFP_KERNEL));
    u.name_buf = static_cast<char *>(kmalloc(N_ALIGN(PATH_MAX_NAME), GFP_KERNEL));
    if (!u.header_buf || !u.symlink_buf || !u.name_buf)
        panic("can't allocate buffers");
    INIT_LIST_HEAD(&u.dir_list);
    u.state = Start;
    u.message = nullptr;
    u.header_offset = 0;
    while (!u.message && len) {
        if (*buf == '0' && !(u.header_offset & 3)) {
            u.state = Start;
            unsigned long written = write_buffer(buf, len);
            buf += written;
            len -= written;
            continue;
        }
        if (!*buf) {
            buf++;
            len--;
            u.header_offset++;
            continue;
        }
        u.header_offset = 0;
        const char *compress_name;
        decompress_fn decompress = decompress_method(reinterpret_cast<const unsigned char *>(buf),
                                                     static_cast<long>(len), &compress_name);
        pr_debug("Detected %s compressed data\n", compress_name);
        long my_inptr = 0;
        if (decompress) {
            int res = decompress(reinterpret_cast<unsigned char *>(buf), static_cast<long>(len), nullptr,
                                 flush_buffer, nullptr, &my_inptr, decompress_error);
            if (res)
                error("decompressor failed");
        } else if (compress_name) {
            snprintf(u.msg_buf, sizeof(u.msg_buf), "compression method %s not configured", compress_name);
            error(u.msg_buf);
        } else {
            error("invalid magic at start of compressed archive");
        }
        if (u.state != Reset)
            error("junk at the end of compressed archive");
        // A decompressor that reports no progress must not spin here.
        if (my_inptr <= 0 || static_cast<unsigned long>(my_inptr) > len)
            my_inptr = static_cast<long>(len);
        u.header_offset += static_cast<unsigned long>(my_inptr);
        buf += my_inptr;
        len -= static_cast<unsigned long>(my_inptr);
    }
    // A record cut off by the end of the archive is not a complete unpack.
    if (!u.message && u.state != Reset && u.state != Start &&
        (u.state != SkipIt || u.next_header - u.header_offset > 3))
        error("truncated archive");
    if (u.out_file) {
        fput(u.out_file);
        u.out_file = nullptr;
    }
    dir_utime();
    kfree(u.name_buf);
    kfree(u.symlink_buf);
    kfree(u.header_buf);
    u.name_buf = u.symlink_buf = u.header_buf = nullptr;
    return u.message;
}

#ifndef KOVRA_HOST
extern "C" char __initramfs_start[], __initramfs_end[];

static bool initramfs_done;

void wait_for_initramfs()
{
    if (!initramfs_done)
        pr_warn_once("wait_for_initramfs() called before rootfs_initcalls\n");
}

static void do_populate_rootfs()
{
    const char *err = unpack_to_rootfs(__initramfs_start,
                                       static_cast<unsigned long>(__initramfs_end - __initramfs_start));
    if (err)
        panic("%s", err);
    flush_delayed_fput();
}

// The unpacking runs at once: the boot path has no asynchronous domain yet.
extern "C" int populate_rootfs()
{
    do_populate_rootfs();
    initramfs_done = true;
    return 0;
}
rootfs_initcall(populate_rootfs);
#endif
