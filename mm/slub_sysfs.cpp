/*
 * /sys/kernel/slab: one directory per cache with a file per property or
 * statistic, some of them writable, and a link per name for merged caches.
 *
 * A cache that may be merged is registered under an id made of its flags
 * and size (":t-0000064"), and every cache merged into it, its own first
 * creator included, is a link with its name pointing there. A cache that
 * can never be merged has its own name as its directory. Caches and aliases
 * made before sysfs existed are registered by slab_sysfs_init; from then on
 * (slab_state FULL) they are registered as they are created.
 */
#include "slab.h"
#include "slub_internal.h"
#include "memcontrol_internal.h"

#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kobject.h>
#include <varno/kstrtox.h>
#include <varno/memory_hotplug.h>
#include <varno/mm.h>
#include <varno/mutex.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/sysfs.h>

using namespace slub;

namespace {

struct kset *slab_kset;

/* Aliases asked for before sysfs existed, newest first. */
struct saved_alias {
	struct kmem_cache *s;
	const char *name;
	struct saved_alias *next;
};

struct saved_alias *alias_list;

/* ---------- object counts ---------- */

enum slab_stat_type {
	SL_ALL,     /* all slabs, from the node counters */
	SL_PARTIAL, /* partial slabs */
	SL_CPU,     /* processors' current slabs */
	SL_OBJECTS, /* objects in use instead of slabs */
	SL_TOTAL,   /* object slots instead of slabs */
};

constexpr unsigned long SO_ALL = 1UL << SL_ALL;
constexpr unsigned long SO_PARTIAL = 1UL << SL_PARTIAL;
constexpr unsigned long SO_CPU = 1UL << SL_CPU;
constexpr unsigned long SO_OBJECTS = 1UL << SL_OBJECTS;
constexpr unsigned long SO_TOTAL = 1UL << SL_TOTAL;

int count_inuse(struct page *page) { return page->inuse; }
int count_total(struct page *page) { return page->objects; }
int count_free(struct page *page) { return page->objects - page->inuse; }

ssize_t show_slab_objects(struct kmem_cache *s, char *buf, unsigned long flags)
{
	unsigned long total = 0;
	int node;
	int x;

	auto *nodes = (unsigned long *)kcalloc((size_t)slab_nr_node_ids, sizeof(unsigned long), GFP_KERNEL);
	if (!nodes)
		return -ENOMEM;

	if (flags & SO_CPU) {
		int cpu;

		for_each_possible_cpu(cpu) {
			struct kmem_cache_cpu *c = per_cpu_ptr(s->cpu_slab, cpu);
			struct page *page = READ_ONCE(c->page);

			if (!page)
				continue;
			node = page_to_nid(page);
			if (flags & SO_TOTAL)
				x = page->objects;
			else if (flags & SO_OBJECTS)
				x = page->inuse;
			else
				x = 1;
			total += (unsigned long)x;
			nodes[node] += (unsigned long)x;

			/* Per-processor partial lists are never filled; their slabs would count here. */
			page = READ_ONCE(c->partial);
			if (page) {
				node = page_to_nid(page);
				x = (flags & (SO_TOTAL | SO_OBJECTS)) ? 0 : page->pages;
				total += (unsigned long)x;
				nodes[node] += (unsigned long)x;
			}
		}
	}

	get_online_mems();
	if (flags & SO_ALL) {
		for (node = 0; node < slab_nr_node_ids; node++) {
			struct kmem_cache_node *n = get_node(s, node);

			if (!n)
				continue;
			unsigned long v;
			if (flags & SO_TOTAL)
				v = (unsigned long)atomic_long_read(&n->total_objects);
			else if (flags & SO_OBJECTS)
				v = (unsigned long)atomic_long_read(&n->total_objects) - count_partial(n, count_free);
			else
				v = (unsigned long)atomic_long_read(&n->nr_slabs);
			total += v;
			nodes[node] += v;
		}
	} else if (flags & SO_PARTIAL) {
		for (node = 0; node < slab_nr_node_ids; node++) {
			struct kmem_cache_node *n = get_node(s, node);

			if (!n)
				continue;
			unsigned long v;
			if (flags & SO_TOTAL)
				v = count_partial(n, count_total);
			else if (flags & SO_OBJECTS)
				v = count_partial(n, count_inuse);
			else
				v = n->nr_partial;
			total += v;
			nodes[node] += v;
		}
	}
	put_online_mems();

	int len = sprintf(buf, "%lu", total);
	for (node = 0; node < slab_nr_node_ids; node++)
		if (nodes[node])
			len += sprintf(buf + len, " N%d=%lu", node, nodes[node]);
	kfree(nodes);
	return len + sprintf(buf + len, "\n");
}

/* Some node holds object slots: the layout cannot change under them. */
bool any_slab_objects(struct kmem_cache *s)
{
	for (int node = 0; node < slab_nr_node_ids; node++) {
		struct kmem_cache_node *n = get_node(s, node);

		if (n && atomic_long_read(&n->total_objects))
			return true;
	}
	return false;
}

/* ---------- attributes ---------- */

struct slab_attribute {
	struct attribute attr;
	ssize_t (*show)(struct kmem_cache *s, char *buf);
	ssize_t (*store)(struct kmem_cache *s, const char *buf, size_t count);
};

#define SLAB_ATTR_RO(_name) \
	struct slab_attribute _name##_attr = { { #_name, 0400 }, _name##_show, nullptr }
#define SLAB_ATTR(_name) \
	struct slab_attribute _name##_attr = { { #_name, 0600 }, _name##_show, _name##_store }

ssize_t show_int(char *buf, long v) { return sprintf(buf, "%ld\n", v); }
ssize_t show_flag(struct kmem_cache *s, char *buf, unsigned long flag) { return sprintf(buf, "%d\n", !!(s->flags & flag)); }

/* The boolean flags: a value starting with "1" sets, anything else clears. */
void store_flag(struct kmem_cache *s, const char *buf, unsigned long flag)
{
	s->flags &= ~flag;
	if (buf[0] == '1')
		s->flags |= flag;
}

ssize_t slab_size_show(struct kmem_cache *s, char *buf) { return show_int(buf, s->size); }
SLAB_ATTR_RO(slab_size);

ssize_t align_show(struct kmem_cache *s, char *buf) { return show_int(buf, s->align); }
SLAB_ATTR_RO(align);

ssize_t object_size_show(struct kmem_cache *s, char *buf) { return show_int(buf, s->object_size); }
SLAB_ATTR_RO(object_size);

ssize_t objs_per_slab_show(struct kmem_cache *s, char *buf) { return show_int(buf, oo_objects(s->oo)); }
SLAB_ATTR_RO(objs_per_slab);

ssize_t order_show(struct kmem_cache *s, char *buf) { return show_int(buf, oo_order(s->oo)); }

/*
 * Changes the object layout. The shuffled free-list order names byte
 * offsets of the old layout: it is taken away first (a slab made meanwhile
 * goes unshuffled), freed once no slab being made can still read it, and
 * made again for the new layout.
 */
template <typename Change> int change_layout(struct kmem_cache *s, Change change)
{
	unsigned int *seq = s->random_seq;

	if (seq) {
		rcu_assign_pointer(s->random_seq, nullptr);
		synchronize_rcu();
		kfree(seq);
	}
	const int ret = change();
	if (seq)
		init_cache_random_seq(s);
	return ret;
}

ssize_t order_store(struct kmem_cache *s, const char *buf, size_t length)
{
	unsigned long order;
	int err = kstrtoul(buf, 10, &order);

	if (err)
		return err;
	if (order > (unsigned long)slub_max_order || order < (unsigned long)slub_min_order)
		return -EINVAL;
	return change_layout(s, [&] {
		/* An order whose slab holds no object would leave the cache unusable: keep the old one. */
		const int old = oo_order(s->oo);
		if (!calculate_sizes(s, (int)order)) {
			calculate_sizes(s, old);
			return -EINVAL;
		}
		return (int)length;
	});
}
SLAB_ATTR(order);

ssize_t min_partial_show(struct kmem_cache *s, char *buf) { return sprintf(buf, "%lu\n", s->min_partial); }

ssize_t min_partial_store(struct kmem_cache *s, const char *buf, size_t length)
{
	unsigned long min;
	int err = kstrtoul(buf, 10, &min);

	if (err)
		return err;
	set_min_partial(s, min);
	return (ssize_t)length;
}
SLAB_ATTR(min_partial);

ssize_t cpu_partial_show(struct kmem_cache *s, char *buf) { return sprintf(buf, "%u\n", (unsigned int)s->cpu_partial); }

/* Processors keep no partial slabs here: only turning them off is accepted. */
ssize_t cpu_partial_store(struct kmem_cache *s, const char *buf, size_t length)
{
	unsigned int objects;
	int err = kstrtouint(buf, 10, &objects);

	if (err)
		return err;
	if (objects)
		return -EINVAL;
	s->cpu_partial = 0;
	flush_all(s);
	return (ssize_t)length;
}
SLAB_ATTR(cpu_partial);

ssize_t ctor_show(struct kmem_cache *s, char *buf)
{
	if (!s->ctor)
		return 0;
	return sprintf(buf, "%pS\n", (void *)s->ctor);
}
SLAB_ATTR_RO(ctor);

ssize_t aliases_show(struct kmem_cache *s, char *buf) { return show_int(buf, s->refcount < 0 ? 0 : s->refcount - 1); }
SLAB_ATTR_RO(aliases);

ssize_t partial_show(struct kmem_cache *s, char *buf) { return show_slab_objects(s, buf, SO_PARTIAL); }
SLAB_ATTR_RO(partial);

ssize_t cpu_slabs_show(struct kmem_cache *s, char *buf) { return show_slab_objects(s, buf, SO_CPU); }
SLAB_ATTR_RO(cpu_slabs);

ssize_t objects_show(struct kmem_cache *s, char *buf) { return show_slab_objects(s, buf, SO_ALL | SO_OBJECTS); }
SLAB_ATTR_RO(objects);

ssize_t objects_partial_show(struct kmem_cache *s, char *buf)
{
	return show_slab_objects(s, buf, SO_PARTIAL | SO_OBJECTS);
}
SLAB_ATTR_RO(objects_partial);

ssize_t slabs_cpu_partial_show(struct kmem_cache *s, char *buf)
{
	int objects = 0, pages = 0, cpu, len;

	for_each_online_cpu(cpu) {
		struct page *page = READ_ONCE(per_cpu_ptr(s->cpu_slab, cpu)->partial);

		if (page) {
			pages += page->pages;
			objects += page->pobjects;
		}
	}
	len = sprintf(buf, "%d(%d)", objects, pages);
	for_each_online_cpu(cpu) {
		struct page *page = READ_ONCE(per_cpu_ptr(s->cpu_slab, cpu)->partial);

		if (page && len < (int)PAGE_SIZE - 20)
			len += sprintf(buf + len, " C%d=%d(%d)", cpu, page->pobjects, page->pages);
	}
	return len + sprintf(buf + len, "\n");
}
SLAB_ATTR_RO(slabs_cpu_partial);

ssize_t reclaim_account_show(struct kmem_cache *s, char *buf) { return show_flag(s, buf, SLAB_RECLAIM_ACCOUNT); }

/*
 * A slab's pages are counted as reclaimable or not by the flag when the slab
 * is made and when it is freed: changed under a slab, the free would take
 * its pages from the other counter, which then drifts and goes negative.
 */
ssize_t reclaim_account_store(struct kmem_cache *s, const char *buf, size_t length)
{
	if (any_slab_objects(s))
		return -EBUSY;
	store_flag(s, buf, SLAB_RECLAIM_ACCOUNT);
	/* New slabs come from the page blocks of the kind the flag names. */
	s->allocflags &= ~__GFP_RECLAIMABLE;
	if (s->flags & SLAB_RECLAIM_ACCOUNT)
		s->allocflags |= __GFP_RECLAIMABLE;
	return (ssize_t)length;
}
SLAB_ATTR(reclaim_account);

ssize_t hwcache_align_show(struct kmem_cache *s, char *buf) { return show_flag(s, buf, SLAB_HWCACHE_ALIGN); }
SLAB_ATTR_RO(hwcache_align);

ssize_t cache_dma_show(struct kmem_cache *s, char *buf) { return show_flag(s, buf, SLAB_CACHE_DMA); }
SLAB_ATTR_RO(cache_dma);

ssize_t destroy_by_rcu_show(struct kmem_cache *s, char *buf) { return show_flag(s, buf, SLAB_DESTROY_BY_RCU); }
SLAB_ATTR_RO(destroy_by_rcu);

ssize_t reserved_show(struct kmem_cache *s, char *buf) { return show_int(buf, s->reserved); }
SLAB_ATTR_RO(reserved);

ssize_t slabs_show(struct kmem_cache *s, char *buf) { return show_slab_objects(s, buf, SO_ALL); }
SLAB_ATTR_RO(slabs);

ssize_t total_objects_show(struct kmem_cache *s, char *buf) { return show_slab_objects(s, buf, SO_ALL | SO_TOTAL); }
SLAB_ATTR_RO(total_objects);

ssize_t sanity_checks_show(struct kmem_cache *s, char *buf) { return show_flag(s, buf, SLAB_SANITY_CHECKS); }

ssize_t sanity_checks_store(struct kmem_cache *s, const char *buf, size_t length)
{
	s->flags &= ~SLAB_SANITY_CHECKS;
	if (buf[0] == '1')
		s->flags = (s->flags & ~SLAB_CMPXCHG_DOUBLE) | SLAB_SANITY_CHECKS;
	return (ssize_t)length;
}
SLAB_ATTR(sanity_checks);

ssize_t trace_show(struct kmem_cache *s, char *buf) { return show_flag(s, buf, SLAB_TRACE); }

ssize_t trace_store(struct kmem_cache *s, const char *buf, size_t length)
{
	/* A merged cache would trace its other users' objects too. */
	if (s->refcount > 1)
		return -EINVAL;
	s->flags &= ~SLAB_TRACE;
	if (buf[0] == '1')
		s->flags = (s->flags & ~SLAB_CMPXCHG_DOUBLE) | SLAB_TRACE;
	return (ssize_t)length;
}
SLAB_ATTR(trace);

/* The flags that change where things lie in an object: only while the cache holds none. */
ssize_t store_layout_flag(struct kmem_cache *s, const char *buf, size_t length, unsigned long flag)
{
	if (any_slab_objects(s))
		return -EBUSY;
	return change_layout(s, [&] {
		store_flag(s, buf, flag);
		if ((s->flags & flag) && flag == SLAB_STORE_USER)
			s->flags &= ~SLAB_CMPXCHG_DOUBLE;
		calculate_sizes(s, -1);
		return (int)length;
	});
}

ssize_t red_zone_show(struct kmem_cache *s, char *buf) { return show_flag(s, buf, SLAB_RED_ZONE); }
ssize_t red_zone_store(struct kmem_cache *s, const char *buf, size_t length)
{
	return store_layout_flag(s, buf, length, SLAB_RED_ZONE);
}
SLAB_ATTR(red_zone);

ssize_t poison_show(struct kmem_cache *s, char *buf) { return show_flag(s, buf, SLAB_POISON); }
ssize_t poison_store(struct kmem_cache *s, const char *buf, size_t length)
{
	return store_layout_flag(s, buf, length, SLAB_POISON);
}
SLAB_ATTR(poison);

ssize_t store_user_show(struct kmem_cache *s, char *buf) { return show_flag(s, buf, SLAB_STORE_USER); }
ssize_t store_user_store(struct kmem_cache *s, const char *buf, size_t length)
{
	return store_layout_flag(s, buf, length, SLAB_STORE_USER);
}
SLAB_ATTR(store_user);

ssize_t validate_show(struct kmem_cache *s, char *buf) { return 0; }

ssize_t validate_store(struct kmem_cache *s, const char *buf, size_t length)
{
	if (buf[0] != '1')
		return -EINVAL;
	int ret = validate_slab_cache(s);
	return ret < 0 ? ret : (ssize_t)length;
}
SLAB_ATTR(validate);

ssize_t alloc_calls_show(struct kmem_cache *s, char *buf)
{
	if (!(s->flags & SLAB_STORE_USER))
		return -ENOSYS;
	return list_locations(s, buf, TRACK_ALLOC);
}
SLAB_ATTR_RO(alloc_calls);

ssize_t free_calls_show(struct kmem_cache *s, char *buf)
{
	if (!(s->flags & SLAB_STORE_USER))
		return -ENOSYS;
	return list_locations(s, buf, TRACK_FREE);
}
SLAB_ATTR_RO(free_calls);

ssize_t shrink_show(struct kmem_cache *s, char *buf) { return 0; }

ssize_t shrink_store(struct kmem_cache *s, const char *buf, size_t length)
{
	if (buf[0] != '1')
		return -EINVAL;
	kmem_cache_shrink(s);
	return (ssize_t)length;
}
SLAB_ATTR(shrink);

ssize_t remote_node_defrag_ratio_show(struct kmem_cache *s, char *buf)
{
	return show_int(buf, s->remote_node_defrag_ratio / 10);
}

/* Kept in tenths of a percent; a value above 100 is ignored. */
ssize_t remote_node_defrag_ratio_store(struct kmem_cache *s, const char *buf, size_t length)
{
	unsigned int ratio;
	int err = kstrtouint(buf, 10, &ratio);

	if (err)
		return err;
	if (ratio <= 100)
		s->remote_node_defrag_ratio = (int)ratio * 10;
	return (ssize_t)length;
}
SLAB_ATTR(remote_node_defrag_ratio);

struct attribute *slab_attrs[] = {
	&slab_size_attr.attr,
	&object_size_attr.attr,
	&objs_per_slab_attr.attr,
	&order_attr.attr,
	&min_partial_attr.attr,
	&cpu_partial_attr.attr,
	&objects_attr.attr,
	&objects_partial_attr.attr,
	&partial_attr.attr,
	&cpu_slabs_attr.attr,
	&ctor_attr.attr,
	&aliases_attr.attr,
	&align_attr.attr,
	&hwcache_align_attr.attr,
	&reclaim_account_attr.attr,
	&destroy_by_rcu_attr.attr,
	&shrink_attr.attr,
	&reserved_attr.attr,
	&slabs_cpu_partial_attr.attr,
	&total_objects_attr.attr,
	&slabs_attr.attr,
	&sanity_checks_attr.attr,
	&trace_attr.attr,
	&red_zone_attr.attr,
	&poison_attr.attr,
	&store_user_attr.attr,
	&validate_attr.attr,
	&alloc_calls_attr.attr,
	&free_calls_attr.attr,
	&cache_dma_attr.attr,
	&remote_node_defrag_ratio_attr.attr,
	nullptr,
};

const struct attribute_group slab_attr_group = {
	.name = nullptr,
	.is_visible = nullptr,
	.is_bin_visible = nullptr,
	.attrs = slab_attrs,
	.bin_attrs = nullptr,
};

inline struct slab_attribute *to_slab_attr(struct attribute *attr)
{
	return container_of(attr, struct slab_attribute, attr);
}

inline struct kmem_cache *to_slab(struct kobject *kobj)
{
	return container_of(kobj, struct kmem_cache, kobj);
}

ssize_t slab_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct slab_attribute *attribute = to_slab_attr(attr);

	if (!attribute->show)
		return -EIO;
	return attribute->show(to_slab(kobj), buf);
}

ssize_t slab_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t len)
{
	struct slab_attribute *attribute = to_slab_attr(attr);
	struct kmem_cache *s = to_slab(kobj);

	if (!attribute->store)
		return -EIO;
	ssize_t err = attribute->store(s, buf, len);
	if (slab_state >= FULL && err >= 0 && is_root_cache(s)) {
		MutexGuard guard(slab_mutex);
		if (s->max_attr_size < (int)len)
			s->max_attr_size = (int)len;
		/* A setting of a cache holds for its groups' copies too. */
		struct kmem_cache *c;

		list_for_each_entry(c, &s->memcg_params.list, memcg_params.list) {
			/*
			 * The copies of a group gone offline keep no empty slabs:
			 * each such slab would hold the group from being freed.
			 */
			if (attribute == &min_partial_attr && c->memcg_params.memcg->kmem_state != KMEM_ONLINE)
				continue;
			/*
			 * The copies' shrink runs without kmem_cache_shrink's hotplug
			 * locks, which come before slab_mutex; holding slab_mutex keeps
			 * the hotplug steps off the caches' processors and nodes.
			 */
			if (attribute == &shrink_attr)
				__kmem_cache_shrink(c);
			else
				attribute->store(c, buf, len);
		}
	}
	return err;
}

/* A new group copy starts with the settings written to its root cache. */
void memcg_propagate_slab_attrs(struct kmem_cache *s)
{
	struct kmem_cache *root = s->memcg_params.root_cache;
	char mbuf[64];
	char *buffer = nullptr;

	if (!root->max_attr_size)
		return;
	for (struct attribute **a = slab_attrs; *a; a++) {
		struct slab_attribute *attr = to_slab_attr(*a);
		char *buf;

		if (!attr->show || !attr->store)
			continue;
		if (root->max_attr_size < (int)sizeof(mbuf)) {
			buf = mbuf;
		} else {
			if (!buffer)
				buffer = (char *)get_zeroed_page(GFP_KERNEL);
			if (WARN_ON(!buffer))
				continue;
			buf = buffer;
		}
		ssize_t len = attr->show(root, buf);

		if (len > 0)
			attr->store(s, buf, (size_t)len);
	}
	if (buffer)
		free_page((unsigned long)buffer);
}

void kmem_cache_release(struct kobject *k)
{
	slab_kmem_cache_release(to_slab(k));
}

constinit const struct sysfs_ops slab_sysfs_ops = {
	.show = slab_attr_show,
	.store = slab_attr_store,
};

constinit const struct kobj_type slab_ktype = {
	.release = kmem_cache_release,
	.sysfs_ops = &slab_sysfs_ops,
	.default_attrs = nullptr,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
};

int uevent_filter(struct kset *kset, struct kobject *kobj)
{
	return get_ktype(kobj) == &slab_ktype;
}

constinit const struct kset_uevent_ops slab_uevent_ops = {
	.filter = uevent_filter,
	.name = nullptr,
	.uevent = nullptr,
};

/* ---------- registration ---------- */

constexpr size_t ID_STR_LENGTH = 64;

/* ":" + the flags that keep caches apart + "-" + the size: one directory per geometry. */
char *create_unique_id(struct kmem_cache *s)
{
	char *name = (char *)kmalloc(ID_STR_LENGTH, GFP_KERNEL);
	char *p = name;

	if (!name)
		return nullptr;
	*p++ = ':';
	if (s->flags & SLAB_CACHE_DMA)
		*p++ = 'd';
	if (s->flags & SLAB_RECLAIM_ACCOUNT)
		*p++ = 'a';
	if (s->flags & SLAB_SANITY_CHECKS)
		*p++ = 'F';
	*p++ = 't';
	if (s->flags & SLAB_ACCOUNT)
		*p++ = 'A';
	*p++ = '-';
	sprintf(p, "%07d", s->size);
	return name;
}

/* Takes a cache out of sysfs after a failed registration; the caller still owns (and frees) it. */
void sysfs_slab_unwind(struct kmem_cache *s, bool added)
{
	if (s->memcg_kset) {
		kset_unregister(s->memcg_kset);
		s->memcg_kset = nullptr;
	}
	if (added)
		kobject_del(&s->kobj);
	kfree_const(s->kobj.name);
	s->kobj.name = nullptr;
}

} // namespace

extern "C" {

/* The free objects of the node's partial slabs (get_count: count_free), or any other per-slab count. */
unsigned long count_partial(struct kmem_cache_node *n, int (*get_count)(struct page *))
{
	unsigned long x = 0;
	struct page *page;

	RawSpinLockIrqSave guard(n->list_lock);
	list_for_each_entry(page, &n->partial, lru)
		x += (unsigned long)get_count(page);
	return x;
}

int sysfs_slab_add(struct kmem_cache *s)
{
	const bool unmergeable = slab_unmergeable(s);
	char *id = nullptr;
	const char *name;
	int err;

	if (unmergeable) {
		/* A link of this name may be left from a merged cache of the same name. */
		sysfs_remove_link(&slab_kset->kobj, s->name);
		name = s->name;
	} else {
		id = create_unique_id(s);
		if (!id)
			return -ENOMEM;
		name = id;
	}

	s->kobj.kset = is_root_cache(s) ? slab_kset : s->memcg_params.root_cache->memcg_kset;
	err = kobject_init_and_add(&s->kobj, &slab_ktype, nullptr, "%s", name);
	if (err) {
		sysfs_slab_unwind(s, false);
		goto out;
	}
	err = sysfs_create_group(&s->kobj, &slab_attr_group);
	if (err)
		goto out_del;
	if (is_root_cache(s)) {
		s->memcg_kset = kset_create_and_add("cgroup", nullptr, &s->kobj);
		if (!s->memcg_kset) {
			err = -ENOMEM;
			goto out_del;
		}
	}
	if (!is_root_cache(s) && slab_state >= FULL)
		memcg_propagate_slab_attrs(s);
	kobject_uevent(&s->kobj, KOBJ_ADD);
	if (!unmergeable) {
		/* Its own name is the first alias. */
		err = sysfs_slab_alias(s, s->name);
		if (err)
			goto out_del;
	}
out:
	kfree(id);
	return err;
out_del:
	sysfs_slab_unwind(s, true);
	goto out;
}

int sysfs_slab_alias(struct kmem_cache *s, const char *name)
{
	if (slab_state == FULL) {
		/* A cache of this name may have gone and left its link behind. */
		sysfs_remove_link(&slab_kset->kobj, name);
		return sysfs_create_link(&slab_kset->kobj, &s->kobj, name);
	}

	auto *al = (struct saved_alias *)kmalloc(sizeof(struct saved_alias), GFP_KERNEL);
	if (!al)
		return -ENOMEM;
	al->s = s;
	al->name = name;
	al->next = alias_list;
	alias_list = al;
	return 0;
}

void sysfs_slab_remove(struct kmem_cache *s)
{
	if (slab_state < FULL)
		return;
	/* Registration failed at start-up: nothing in sysfs holds the cache. */
	if (!s->kobj.state_in_sysfs) {
		slab_kmem_cache_release(s);
		return;
	}
	if (s->memcg_kset) {
		kset_unregister(s->memcg_kset);
		s->memcg_kset = nullptr;
	}
	kobject_uevent(&s->kobj, KOBJ_REMOVE);
	kobject_del(&s->kobj);
	/* The release frees the cache. */
	kobject_put(&s->kobj);
}

} // extern "C"

namespace {

int __init slab_sysfs_init(void)
{
	struct kmem_cache *s;

	MutexGuard guard(slab_mutex);

	slab_kset = kset_create_and_add("slab", &slab_uevent_ops, kernel_kobj);
	if (!slab_kset) {
		pr_err("Cannot register slab subsystem.\n");
		return -ENOSYS;
	}

	slab_state = FULL;

	list_for_each_entry(s, &slab_caches, list) {
		if (sysfs_slab_add(s))
			pr_err("SLUB: Unable to add boot slab %s to sysfs\n", s->name);
	}

	while (alias_list) {
		struct saved_alias *al = alias_list;

		alias_list = alias_list->next;
		if (sysfs_slab_alias(al->s, al->name))
			pr_err("SLUB: Unable to add boot slab alias %s to sysfs\n", al->name);
		kfree(al);
	}
	return 0;
}
device_initcall(slab_sysfs_init);

} // namespace
