/*
 * Device-number maps: which object serves a device number. A map holds
 * mappings of number ranges; a look-up finds the most specific range that
 * covers the number and asks its owner for the object. Character and block
 * devices each have one map.
 */
#pragma once
#include <varno/types.h>
#include <varno/kdev_t.h>

struct kobject;
struct module;
struct mutex;
struct kobj_map;

typedef struct kobject *kobj_probe_t(dev_t dev, int *index, void *data);

extern "C" {
/* A map whose every chain ends in base_probe, guarded by lock; null on allocation failure. */
struct kobj_map *kobj_map_init(kobj_probe_t *base_probe, struct mutex *lock);
/* Maps [dev, dev + range) to probe/data; 0 or -ENOMEM. */
int kobj_map(struct kobj_map *domain, dev_t dev, unsigned long range, struct module *module,
	     kobj_probe_t *probe, int (*lock)(dev_t dev, void *data), void *data);
void kobj_unmap(struct kobj_map *domain, dev_t dev, unsigned long range);
/* The object serving dev (with the reference its lock took), or null; *index = dev - first. */
struct kobject *kobj_lookup(struct kobj_map *domain, dev_t dev, int *index);
}
