// The address-space tests build the mapping code without tmpfs: a shared
// anonymous mapping finds no object to back it there.

#include <kovra/errno.h>
#include <kovra/shmem_fs.h>

int shmem_zero_setup(vm_area_struct *) { return -ENODEV; }
