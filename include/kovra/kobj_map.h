// Device-number maps: which object serves a device number, with a fall-back
// probe for numbers nobody has claimed yet.
#pragma once

#include <kovra/fs.h>
#include <kovra/kobject.h>
#include <kovra/spinlock.h>
#include <kovra/types.h>

typedef kobject *(*kobj_probe_t)(dev_t dev, int *index, void *data);
typedef int (*kobj_lock_t)(dev_t dev, void *data);

struct kobj_map;

int kobj_map(struct kobj_map *domain, dev_t dev, unsigned long range, void *owner, kobj_probe_t probe,
             kobj_lock_t lock, void *data);
void kobj_unmap(struct kobj_map *domain, dev_t dev, unsigned long range);
kobject *kobj_lookup(struct kobj_map *domain, dev_t dev, int *index);
struct kobj_map *kobj_map_init(kobj_probe_t base_probe, struct mutex *lock);
