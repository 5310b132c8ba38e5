/*
 * The slab tests run without memory groups: no group accounts kernel
 * memory, and a test that turns the switch on (to take the paths that look
 * up an object's own cache) finds every cache to be its own group's copy,
 * but for the one root a test gives a copy of its own (memcg_host_root,
 * memcg_host_copy). Charges succeed up to memcg_host_charge_max_order.
 */
#include <varno/errno.h>
#include <varno/memcontrol.h>

struct kmem_cache *memcg_host_root, *memcg_host_copy;
int memcg_host_charge_max_order = 64;

int memcg_kmem_enabled_key;
int memcg_nr_cache_ids;
void memcg_get_cache_ids(void) {}
void memcg_put_cache_ids(void) {}
struct kmem_cache *memcg_kmem_get_cache(struct kmem_cache *cachep)
{
	return cachep == memcg_host_root && memcg_host_copy ? memcg_host_copy : cachep;
}
void memcg_kmem_put_cache(struct kmem_cache *) {}
void memcg_kmem_flush_cache_create(void) {}
int memcg_kmem_charge_memcg(struct page *, gfp_t, int order, struct mem_cgroup *)
{
	return order > memcg_host_charge_max_order ? -ENOMEM : 0;
}
void memcg_kmem_uncharge(struct page *, int) {}
void memcg_kmem_update_page_stat(struct page *, enum mem_cgroup_stat_index, int) {}
