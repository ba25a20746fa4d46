#include "chr_env.h"

#include "../../../drivers/char/mem_internal.h"
#include <kovra/ioport.h>
#include <kovra/logic_pio.h>
#include <kovra/memblock.h>

#include <kovra/random.h>
#include <kovra/device.h>
#include <kovra/fs.h>
#include <kovra/list.h>
#include <kovra/panic.h>
#include <kovra/sched.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static task_struct host_task;

// The device model is not modelled: classes and their devices are tokens.
static class_ env_class;
static device env_device;
class_ *__class_create(void *, const char *name, void *)
{
    env_class.name = name;
    return &env_class;
}
void class_destroy(const class_ *) {}
device *device_create(const class_ *, device *, dev_t, void *, const char *, ...) { return &env_device; }
device *device_create_with_groups(const class_ *, device *, dev_t, void *, const sysfs_attr_set **, const char *,
                                  ...)
{
    return &env_device;
}
void device_destroy(const class_ *, dev_t) {}
char *kstrdup(const char *s, gfp_t) { return s ? strdup(s) : nullptr; }

task_struct *get_current() { return &host_task; }
bool __fatal_signal_pending(task_struct *) { return false; }
extern "C" void schedule() {}

unsigned long copy_to_user(void *to, const void *from, unsigned long n)
{
    memcpy(to, from, n);
    return 0;
}
unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
    memcpy(to, from, n);
    return 0;
}
unsigned long clear_user(void *to, unsigned long n)
{
    memset(to, 0, n);
    return 0;
}

chr_inode::chr_inode(dev_t rdev)
{
    inode *i = get();
    i->i_mode = S_IFCHR | 0666;
    i->i_rdev = rdev;
    i->i_fop = &def_chr_fops;
    INIT_LIST_HEAD(&i->i_devices);
    i->i_mapping = &i->i_data;
}

int chr_open(chr_inode &ino, chr_file &f)
{
    file *filp = f.get();
    filp->f_inode = ino.get();
    filp->f_op = ino.get()->i_fop;
    return filp->f_op->open(ino.get(), filp);
}

void chr_env_init()
{
    static bool done;
    if (!done) {
        chrdev_init();
        done = true;
    }
}

// The rest of the user-copy family the iterator library refers to; these
// tests only move kernel buffers.
unsigned long __copy_from_user_inatomic_nocache(void *to, const void *from, unsigned long n)
{
    return copy_from_user(to, from, n);
}
unsigned long __copy_from_user_flushcache(void *to, const void *from, unsigned n)
{
    return copy_from_user(to, from, n);
}
void memcpy_flushcache(void *dst, const void *src, size_t n) { memcpy(dst, src, n); }
size_t fault_in_readable(const char *, size_t) { return 0; }
size_t fault_in_safe_writeable(const char *, size_t) { return 0; }

void panic(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    abort();
}

// The random devices have no operations here: only their slots are tested.
const file_operations random_fops = {};
const file_operations urandom_fops = {};

// The kernel log's device: only its slot is tested here.
const file_operations kmsg_fops = {};

// ---- The machine behind the memory and port devices ----

chr_machine g_machine;

bool capable(int) { return g_machine.privileged; }
int devmem_is_allowed(unsigned long pfn)
{
    const phys_addr_t addr = static_cast<phys_addr_t>(pfn) << 12;
    return !(addr >= g_machine.ram_start && addr < g_machine.ram_start + g_machine.ram_size);
}
u64 logic_pio_to_hwaddr(unsigned long pio) { return pio < g_machine.ports_backed ? pio : ~0ULL; }
u8 logic_inb(unsigned long addr) { return g_machine.ports[addr & 0xffff]; }
void logic_outb(u8 value, unsigned long addr) { g_machine.ports[addr & 0xffff] = value; }
