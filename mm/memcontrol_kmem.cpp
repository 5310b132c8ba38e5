/*
 * Kernel memory charged to memory groups. Objects of accounted slab
 * caches come from a copy of the cache made for the allocating task's
 * group, so that every slab page belongs to one group and is charged to
 * it when the allocator gets it; whole pages asked for with
 * __GFP_ACCOUNT are charged directly and carry the kernel-memory mark.
 *
 * A group's copies, and its lists in every group-aware list_lru, are
 * found by its kmemcg_id. The index is handed back when the group goes
 * offline, its descendants and list entries fall to the parent, and the
 * copies live on (emptying) until the group is freed.
 */
#include "memcontrol_internal.h"
#include <varno/slab.h>
#include <varno/list_lru.h>
#include <varno/idr.h>
#include <varno/rwsem.h>
#include <varno/workqueue.h>
#include <varno/sched.h>
#include <varno/mm.h>
#include <varno/mm_space.h>
#include <varno/page-flags.h>
#include <varno/preempt.h>
#include <varno/init.h>
#include <varno/rcupdate.h>
#include <varno/errno.h>
#include <varno/bug.h>
#include <varno/printk.h>
#include "slab.h"
#include <varno/slab_fast.h>

extern "C" {

/* Groups whose kernel memory is accounted (online, or offline and not yet freed). */
int memcg_kmem_enabled_key;
/* The length of every array indexed by kmemcg_id; it only grows. */
int memcg_nr_cache_ids;

} // extern "C"

namespace {

constexpr int MEMCG_CACHES_MIN_SIZE = 4;
constexpr int MEMCG_CACHES_MAX_SIZE = 65535;

DEFINE_IDA(memcg_cache_ida);
DECLARE_RWSEM(memcg_cache_ids_sem);
struct workqueue_struct *memcg_kmem_cache_create_wq;

struct memcg_kmem_cache_create_work {
	struct mem_cgroup *memcg;
	struct kmem_cache *cachep;
	struct work_struct work;
};

int memcg_alloc_cache_id(void)
{
	int id = ida_simple_get(&memcg_cache_ida, 0, MEMCG_CACHES_MAX_SIZE, GFP_KERNEL);

	if (id < 0)
		return id;
	if (id < memcg_nr_cache_ids)
		return id;

	down_write(&memcg_cache_ids_sem);
	int size = 2 * (id + 1);

	if (size < MEMCG_CACHES_MIN_SIZE)
		size = MEMCG_CACHES_MIN_SIZE;
	else if (size > MEMCG_CACHES_MAX_SIZE)
		size = MEMCG_CACHES_MAX_SIZE;
	int err = memcg_update_all_caches(size);

	if (!err)
		err = memcg_update_all_list_lrus(size);
	if (!err)
		memcg_nr_cache_ids = size;
	up_write(&memcg_cache_ids_sem);
	if (err) {
		ida_simple_remove(&memcg_cache_ida, (unsigned int)id);
		return err;
	}
	return id;
}

void memcg_kmem_cache_create_func(struct work_struct *w)
{
	auto *cw = container_of(w, struct memcg_kmem_cache_create_work, work);

	memcg_create_kmem_cache(cw->memcg, cw->cachep);
	css_put(&cw->memcg->css);
	kfree(cw);
}

/* Interrupts, kernel threads and tasks without an address space allocate for nobody. */
bool kmem_bypass(void) { return in_interrupt() || !current->mm || (current->flags & PF_KTHREAD); }

void schedule_cache_create(struct mem_cgroup *memcg, struct kmem_cache *cachep)
{
	/* The work item's own allocation must not come back here. */
	current->memcg_kmem_skip_account = 1;
	auto *cw = (struct memcg_kmem_cache_create_work *)kmalloc(sizeof(struct memcg_kmem_cache_create_work),
								   GFP_NOWAIT);

	current->memcg_kmem_skip_account = 0;
	if (!cw)
		return;
	css_get(&memcg->css);
	cw->memcg = memcg;
	cw->cachep = cachep;
	INIT_WORK(&cw->work, memcg_kmem_cache_create_func);
	queue_work(memcg_kmem_cache_create_wq, &cw->work);
}

int __init memcg_kmem_init(void)
{
	memcg_kmem_cache_create_wq = alloc_ordered_workqueue("memcg_kmem_cache_create", 0);
	BUG_ON(!memcg_kmem_cache_create_wq);
	return 0;
}

} // namespace

subsys_initcall(memcg_kmem_init);

namespace memcg {

int online_kmem(struct mem_cgroup *memcg)
{
	if (cgroup_memory_nokmem)
		return 0;
	BUG_ON(memcg->kmemcg_id >= 0 || memcg->kmem_state != KMEM_NONE);
	int id = memcg_alloc_cache_id();

	if (id < 0)
		return id;
	__atomic_add_fetch(&memcg_kmem_enabled_key, 1, __ATOMIC_RELAXED);
	slab_inline_off_inc();
	memcg->kmemcg_id = id;
	memcg->kmem_state = KMEM_ONLINE;
	return 0;
}

void memcg_offline_kmem(struct mem_cgroup *memcg)
{
	/* No copy may be made for the group once its copies are being emptied. */
	memcg->kmem_state = KMEM_ALLOCATED;
	memcg_deactivate_kmem_caches(memcg);

	struct mem_cgroup *parent = parent_of(memcg);

	if (!parent)
		parent = root_mem_cgroup;
	int kmemcg_id = memcg->kmemcg_id;

	BUG_ON(kmemcg_id < 0);
	/*
	 * The descendants (already offline, with the same index handed down
	 * to them) allocate for the parent's index from now on.
	 */
	{
		struct cgroup_subsys_state *css;

		rcu_read_lock();
		css_for_each_descendant_pre(css, &memcg->css) {
			struct mem_cgroup *child = from_css(css);

			BUG_ON(child->kmemcg_id != kmemcg_id);
			child->kmemcg_id = parent->kmemcg_id;
			if (!memcg->use_hierarchy)
				break;
		}
		rcu_read_unlock();
	}
	memcg_drain_all_list_lrus(kmemcg_id, parent->kmemcg_id);
	ida_simple_remove(&memcg_cache_ida, (unsigned int)kmemcg_id);
}

void free_kmem(struct mem_cgroup *memcg)
{
	if (memcg->kmem_state == KMEM_ONLINE)
		memcg_offline_kmem(memcg);
	if (memcg->kmem_state == KMEM_ALLOCATED) {
		memcg_destroy_kmem_caches(memcg);
		__atomic_sub_fetch(&memcg_kmem_enabled_key, 1, __ATOMIC_RELAXED);
		slab_inline_off_dec();
		WARN_ON(page_counter_read(&memcg->kmem));
	}
}

} // namespace memcg

extern "C" {

void memcg_get_cache_ids(void) { down_read(&memcg_cache_ids_sem); }

void memcg_put_cache_ids(void) { up_read(&memcg_cache_ids_sem); }

int memcg_cache_id(struct mem_cgroup *memcg) { return memcg ? memcg->kmemcg_id : -1; }

struct kmem_cache *memcg_kmem_get_cache(struct kmem_cache *cachep)
{
	if (!is_root_cache(cachep) || kmem_bypass() || current->memcg_kmem_skip_account)
		return cachep;

	struct mem_cgroup *memcg = get_mem_cgroup_from_mm(current->mm);
	int kmemcg_id = READ_ONCE(memcg->kmemcg_id);

	if (kmemcg_id < 0)
		goto out;
	{
		struct kmem_cache *copy = nullptr;

		rcu_read_lock();
		struct memcg_cache_array *arr = rcu_dereference(cachep->memcg_params.memcg_caches);

		if (arr)
			copy = READ_ONCE(arr->entries[kmemcg_id]);
		rcu_read_unlock();
		/*
		 * The reference on the group lasts until memcg_kmem_put_cache,
		 * which drops it on the copy's group. The group may have gone
		 * offline between taking the reference and reading the array:
		 * its index then names its parent's copies, or was handed back
		 * and names a new group's. Such a copy is not this group's and
		 * the allocation goes to the root cache, uncharged.
		 */
		if (copy) {
			if (likely(READ_ONCE(copy->memcg_params.memcg) == memcg))
				return copy;
			goto out;
		}
	}
	/* This allocation is served by the root cache; later ones use the copy. */
	schedule_cache_create(memcg, cachep);
out:
	css_put(&memcg->css);
	return cachep;
}

void memcg_kmem_flush_cache_create(void)
{
	/* Before the queue exists nothing can have been queued on it. */
	if (memcg_kmem_cache_create_wq)
		flush_workqueue(memcg_kmem_cache_create_wq);
}

void memcg_kmem_put_cache(struct kmem_cache *cachep)
{
	if (!is_root_cache(cachep))
		css_put(&cachep->memcg_params.memcg->css);
}

int memcg_kmem_charge_memcg(struct page *page, gfp_t gfp, int order, struct mem_cgroup *memcg)
{
	unsigned int nr_pages = 1u << order;
	struct page_counter *counter;
	int ret = memcg::charge_pages(memcg, gfp, nr_pages);

	if (ret)
		return ret;
	if (!memcg::on_dfl() && !page_counter_try_charge(&memcg->kmem, nr_pages, &counter)) {
		memcg::cancel_pages(memcg, nr_pages);
		return -ENOMEM;
	}
	page->mem_cgroup = memcg;
	return 0;
}

int memcg_kmem_charge(struct page *page, gfp_t gfp, int order)
{
	int ret = 0;

	if (kmem_bypass())
		return 0;
	struct mem_cgroup *memcg = get_mem_cgroup_from_mm(current->mm);

	if (!memcg::is_root(memcg)) {
		ret = memcg_kmem_charge_memcg(page, gfp, order, memcg);
		if (!ret)
			__SetPageKmemcg(page);
	}
	css_put(&memcg->css);
	return ret;
}

void memcg_kmem_uncharge(struct page *page, int order)
{
	struct mem_cgroup *memcg = page->mem_cgroup;
	unsigned int nr_pages = 1u << order;

	if (!memcg)
		return;
	if (!memcg::on_dfl())
		page_counter_uncharge(&memcg->kmem, nr_pages);
	page_counter_uncharge(&memcg->memory, nr_pages);
	if (memcg::memsw_accounting())
		page_counter_uncharge(&memcg->memsw, nr_pages);
	page->mem_cgroup = nullptr;
	if (PageKmemcg(page))
		__ClearPageKmemcg(page);
	while (nr_pages--)
		css_put(&memcg->css);
}

void memcg_kmem_update_page_stat(struct page *page, enum mem_cgroup_stat_index idx, int val)
{
	struct mem_cgroup *memcg = page->mem_cgroup;

	if (memcg)
		this_cpu_add(memcg->head.stat->count[idx], val);
}

} // extern "C"
