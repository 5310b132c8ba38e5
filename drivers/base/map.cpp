/*
 * Device-number maps. Each of the 255 chains (major % 255) holds mappings
 * sorted by range, smallest first, so a look-up meets the most specific
 * mapping that covers a number before the wider ones; every chain ends in
 * the base mapping that covers all numbers.
 */
#include <varno/kobj_map.h>
#include <varno/kobject.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/slab.h>
#include <varno/errno.h>
#include <varno/export.h>

namespace {

constexpr unsigned int CHAINS = 255;

struct probe {
	struct probe *next;
	dev_t dev;
	unsigned long range;
	struct module *owner;
	kobj_probe_t *get;
	int (*lock)(dev_t dev, void *data);
	void *data;
};

} // namespace

struct kobj_map {
	struct probe *probes[CHAINS];
	struct mutex *lock;
};

int kobj_map(struct kobj_map *domain, dev_t dev, unsigned long range, struct module *module,
	     kobj_probe_t *probe, int (*lock)(dev_t dev, void *data), void *data)
{
	unsigned int n = MAJOR(dev + range - 1) - MAJOR(dev) + 1;
	if (n > CHAINS)
		n = CHAINS;

	auto *p = static_cast<struct probe *>(kmalloc_array(n, sizeof(struct probe), GFP_KERNEL));
	if (!p)
		return -ENOMEM;
	for (unsigned int i = 0; i < n; i++) {
		p[i].owner = module;
		p[i].get = probe;
		p[i].lock = lock;
		p[i].dev = dev;
		p[i].range = range;
		p[i].data = data;
		p[i].next = nullptr;
	}

	MutexGuard guard(*domain->lock);
	unsigned int index = MAJOR(dev);
	for (unsigned int i = 0; i < n; i++, index++) {
		struct probe **s = &domain->probes[index % CHAINS];
		while (*s && (*s)->range < range)
			s = &(*s)->next;
		p[i].next = *s;
		*s = &p[i];
	}
	return 0;
}
EXPORT_SYMBOL(kobj_map);

void kobj_unmap(struct kobj_map *domain, dev_t dev, unsigned long range)
{
	unsigned int n = MAJOR(dev + range - 1) - MAJOR(dev) + 1;
	if (n > CHAINS)
		n = CHAINS;

	struct probe *found = nullptr;
	{
		MutexGuard guard(*domain->lock);
		unsigned int index = MAJOR(dev);
		for (unsigned int i = 0; i < n; i++, index++) {
			for (struct probe **s = &domain->probes[index % CHAINS]; *s; s = &(*s)->next) {
				struct probe *p = *s;
				if (p->dev == dev && p->range == range) {
					*s = p->next;
					if (!found)
						found = p;
					break;
				}
			}
		}
	}
	/* The records were allocated as one array; the first unlinked is its start. */
	kfree(found);
}
EXPORT_SYMBOL(kobj_unmap);

struct kobject *kobj_lookup(struct kobj_map *domain, dev_t dev, int *index)
{
	unsigned long best = ~0UL;

	for (;;) {
		struct module *owner = nullptr;
		kobj_probe_t *probe = nullptr;
		void *data = nullptr;

		mutex_lock(domain->lock);
		for (struct probe *p = domain->probes[MAJOR(dev) % CHAINS]; p; p = p->next) {
			if (p->dev > dev || p->dev + p->range - 1 < dev)
				continue;
			if (p->range - 1 >= best)
				break;
			if (!try_module_get(p->owner))
				continue;
			owner = p->owner;
			data = p->data;
			probe = p->get;
			best = p->range - 1;
			*index = (int)(dev - p->dev);
			if (p->lock && p->lock(dev, data) < 0) {
				module_put(owner);
				probe = nullptr;
				continue;
			}
			break;
		}
		mutex_unlock(domain->lock);
		if (!probe)
			return nullptr;
		struct kobject *kobj = probe(dev, index, data);
		/* The module reference only guarded the call. */
		module_put(owner);
		if (kobj)
			return kobj;
	}
}
EXPORT_SYMBOL(kobj_lookup);

struct kobj_map *kobj_map_init(kobj_probe_t *base_probe, struct mutex *lock)
{
	auto *p = static_cast<struct kobj_map *>(kmalloc(sizeof(struct kobj_map), GFP_KERNEL));
	auto *base = static_cast<struct probe *>(kzalloc(sizeof(struct probe), GFP_KERNEL));
	if (!p || !base) {
		kfree(p);
		kfree(base);
		return nullptr;
	}
	base->dev = 1;
	base->range = ~0UL;
	base->get = base_probe;
	for (unsigned int i = 0; i < CHAINS; i++)
		p->probes[i] = base;
	p->lock = lock;
	return p;
}
