/*
 * Copies of accounted caches made for memory groups. A root cache keeps
 * an array of its copies indexed by the groups' kmemcg_id, read without
 * locks on the allocation path and replaced under RCU when it grows; a
 * copy is an ordinary cache that charges its slab pages to its group,
 * listed on its root and in the root's "cgroup" directory in sysfs, but
 * never merged and never shown in /proc/slabinfo on its own.
 */
#include "slab.h"
#include "slabinfo.h"
#include <varno/memcontrol.h>
#include <varno/cgroup.h>
#include <varno/kernfs.h>
#include <varno/slab.h>
#include <varno/cpu.h>
#include <varno/memory_hotplug.h>
#include <varno/rcupdate.h>
#include <varno/string.h>
#include <varno/string_helpers.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/bug.h>
#include <varno/seq_file.h>
#include "memcontrol_internal.h"

extern "C" struct list_head slab_caches;

namespace {

struct memcg_cache_array *alloc_cache_array(int n)
{
	return (struct memcg_cache_array *)kzalloc(
		sizeof(struct memcg_cache_array) + (size_t)n * sizeof(struct kmem_cache *), GFP_KERNEL);
}

/* The copy of a root cache for a group index, or none; under RCU or slab_mutex. */
struct kmem_cache *cache_at(struct kmem_cache *root, int idx)
{
	struct memcg_cache_array *arr = rcu_dereference(root->memcg_params.memcg_caches);

	return arr && idx >= 0 ? arr->entries[idx] : nullptr;
}

void kfree_cache_array(struct callback_head *head)
{
	kfree(container_of(head, struct memcg_cache_array, rcu));
}

/* The cgroup's name, for the copy's name. */
char memcg_name_buf[256];

} // namespace

extern "C" {

void memcg_create_kmem_cache(struct mem_cgroup *memcg, struct kmem_cache *root_cache)
{
	struct cgroup_subsys_state *css = &memcg->css;
	int idx = memcg_cache_id(memcg);
	struct kmem_cache *s;
	char *cache_name;

	get_online_cpus();
	get_online_mems();
	mutex_lock(&slab_mutex);

	/* Of several queued requests only the first makes the copy; none for a group gone offline. */
	if (memcg->kmem_state != KMEM_ONLINE || idx < 0 || cache_at(root_cache, idx))
		goto out_unlock;

	kernfs_name(css->cgroup->kn, memcg_name_buf, sizeof(memcg_name_buf));
	cache_name = kasprintf(GFP_KERNEL, "%s(%llu:%s)", root_cache->name, (unsigned long long)css->serial_nr,
			       memcg_name_buf);
	if (!cache_name)
		goto out_unlock;

	s = create_cache(cache_name, (size_t)root_cache->object_size, (size_t)root_cache->size,
			 (size_t)root_cache->align, root_cache->flags & CACHE_CREATE_MASK, root_cache->ctor, memcg,
			 root_cache);
	if (IS_ERR(s)) {
		/* Allocations keep using the root. */
		kfree(cache_name);
		goto out_unlock;
	}
	list_add(&s->memcg_params.list, &root_cache->memcg_params.list);
	/* Published only once linked and built: the allocation path reads the array without locks. */
	smp_wmb();
	root_cache->memcg_params.memcg_caches->entries[idx] = s;

out_unlock:
	mutex_unlock(&slab_mutex);
	put_online_mems();
	put_online_cpus();
}

int memcg_update_all_caches(int num_memcgs)
{
	struct kmem_cache *s;

	MutexGuard guard(slab_mutex);
	list_for_each_entry(s, &slab_caches, list) {
		if (!is_root_cache(s))
			continue;
		struct memcg_cache_array *old = s->memcg_params.memcg_caches;
		struct memcg_cache_array *arr = alloc_cache_array(num_memcgs);

		if (!arr)
			return -ENOMEM;
		if (old)
			memcpy(arr->entries, old->entries, sizeof(struct kmem_cache *) * (size_t)memcg_nr_cache_ids);
		rcu_assign_pointer(s->memcg_params.memcg_caches, arr);
		if (old)
			call_rcu(&old->rcu, kfree_cache_array);
	}
	return 0;
}

void memcg_deactivate_kmem_caches(struct mem_cgroup *memcg)
{
	int idx = memcg_cache_id(memcg);
	struct kmem_cache *s;

	get_online_cpus();
	get_online_mems();
	mutex_lock(&slab_mutex);
	list_for_each_entry(s, &slab_caches, list) {
		if (!is_root_cache(s))
			continue;
		struct kmem_cache *c = cache_at(s, idx);

		/* Empty slabs are given back at once from now on. */
		if (c) {
			c->cpu_partial = 0;
			c->min_partial = 0;
		}
	}
	mutex_unlock(&slab_mutex);
	/* Frees that saw the old settings have finished. */
	synchronize_sched();
	mutex_lock(&slab_mutex);
	list_for_each_entry(s, &slab_caches, list) {
		if (!is_root_cache(s))
			continue;
		struct kmem_cache *c = cache_at(s, idx);

		if (!c)
			continue;
		__kmem_cache_shrink(c);
		s->memcg_params.memcg_caches->entries[idx] = nullptr;
	}
	mutex_unlock(&slab_mutex);
	put_online_mems();
	put_online_cpus();
}

void memcg_destroy_kmem_caches(struct mem_cgroup *memcg)
{
	LIST_HEAD(release);
	bool need_rcu_barrier = false;
	struct kmem_cache *s, *s2;

	get_online_cpus();
	get_online_mems();
	mutex_lock(&slab_mutex);
	list_for_each_entry_safe(s, s2, &slab_caches, list) {
		if (is_root_cache(s) || s->memcg_params.memcg != memcg)
			continue;
		/* Every slab page holds the group: a freed group's copies are empty. */
		BUG_ON(shutdown_cache(s, &release, &need_rcu_barrier));
		list_del_init(&s->memcg_params.list);
	}
	mutex_unlock(&slab_mutex);
	put_online_mems();
	put_online_cpus();
	release_caches(&release, need_rcu_barrier);
}

void memcg_accumulate_slabinfo(struct kmem_cache *s, struct slabinfo *info)
{
	struct kmem_cache *c;

	if (!is_root_cache(s))
		return;
	list_for_each_entry(c, &s->memcg_params.list, memcg_params.list) {
		struct slabinfo sinfo = {};

		get_slabinfo(c, &sinfo);
		info->active_slabs += sinfo.active_slabs;
		info->num_slabs += sinfo.num_slabs;
		info->shared_avail += sinfo.shared_avail;
		info->active_objs += sinfo.active_objs;
		info->num_objs += sinfo.num_objs;
	}
}

} // extern "C"
