/*
 * The slab tests run without memory groups: no group accounts kernel
 * memory, and a test that turns the switch on (to take the paths that look
 * up an object's own cache) finds every cache to be its own group's copy.
 */
#include <varno/memcontrol.h>

int memcg_kmem_enabled_key;
int memcg_nr_cache_ids;
void memcg_get_cache_ids(void) {}
void memcg_put_cache_ids(void) {}
struct kmem_cache *memcg_kmem_get_cache(struct kmem_cache *cachep) { return cachep; }
void memcg_kmem_put_cache(struct kmem_cache *) {}
int memcg_kmem_charge_memcg(struct page *, gfp_t, int, struct mem_cgroup *) { return 0; }
void memcg_kmem_uncharge(struct page *, int) {}
void memcg_kmem_update_page_stat(struct page *, enum mem_cgroup_stat_index, int) {}
