/*
 * Refault detection. A clean file page that reclaim evicts leaves a shadow
 * entry in its page-cache slot recording the LRU vector's eviction clock.
 * When the page is read in again, the evictions and activations since then
 * (the refault distance) say whether it would have stayed cached had the
 * active file list been that much smaller: if the distance fits in the
 * active list, the page goes straight to the active list.
 *
 * Tree nodes that hold only shadows are listed and reclaimed by a shrinker,
 * so that shadows cannot pin unbounded memory.
 */
#include <varno/bug.h>
#include <varno/init.h>
#include <varno/list_lru.h>
#include <varno/locallock.h>
#include <varno/memcontrol.h>
#include <varno/mm.h>
#include <varno/mm_inline.h>
#include <varno/mmzone.h>
#include <varno/pagemap.h>
#include <varno/printk.h>
#include <varno/radix-tree.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/shrinker.h>
#include <varno/swap.h>
#include <varno/vmstat.h>


namespace {

constexpr unsigned SHADOW_NODE_BITS = 6;
constexpr unsigned SHADOW_MEMCG_BITS = 16;
constexpr unsigned SHADOW_TAG_BITS = RADIX_TREE_EXCEPTIONAL_SHIFT + SHADOW_NODE_BITS + SHADOW_MEMCG_BITS;
constexpr unsigned TIMESTAMP_BITS = 64 - SHADOW_TAG_BITS;
constexpr unsigned long TIMESTAMP_MASK = (1UL << TIMESTAMP_BITS) - 1;

/* Low bits of the clock dropped so that the rest spans all of memory in 40 bits. */
unsigned int bucket_order;

void *pack_shadow(int memcgid, struct pglist_data *pgdat, unsigned long eviction)
{
	eviction >>= bucket_order;
	eviction = (eviction << SHADOW_MEMCG_BITS) | (unsigned long)memcgid;
	eviction = (eviction << SHADOW_NODE_BITS) | (unsigned long)pgdat->node_id;
	eviction = (eviction << RADIX_TREE_EXCEPTIONAL_SHIFT) | RADIX_TREE_EXCEPTIONAL_ENTRY;
	return (void *)eviction;
}

void unpack_shadow(void *shadow, int *memcgidp, struct pglist_data **pgdat, unsigned long *evictionp)
{
	unsigned long entry = (unsigned long)shadow;

	entry >>= RADIX_TREE_EXCEPTIONAL_SHIFT;
	const int nid = (int)(entry & ((1UL << SHADOW_NODE_BITS) - 1));
	entry >>= SHADOW_NODE_BITS;
	const int memcgid = (int)(entry & ((1UL << SHADOW_MEMCG_BITS) - 1));
	entry >>= SHADOW_MEMCG_BITS;

	*memcgidp = memcgid;
	*pgdat = NODE_DATA(nid);
	*evictionp = entry << bucket_order;
}

/* Pages on one of a vector's lists, all zones. */
unsigned long lruvec_lru_size(struct lruvec *lruvec, enum lru_list lru)
{
	unsigned long size = 0;

	for (int zid = 0; zid < MAX_NR_ZONES; zid++)
		size += (unsigned long)READ_ONCE(lruvec->lru_zone_size[zid][lru]);
	return size;
}

/* File pages of a vector on its node, both lists. */
unsigned long lruvec_file_pages(struct lruvec *lruvec, struct pglist_data *pgdat, struct mem_cgroup *memcg)
{
	if (memcg)
		return lruvec_lru_size(lruvec, LRU_ACTIVE_FILE) + lruvec_lru_size(lruvec, LRU_INACTIVE_FILE);
	return node_page_state(pgdat, NR_ACTIVE_FILE) + node_page_state(pgdat, NR_INACTIVE_FILE);
}

unsigned long count_shadow_nodes(struct shrinker *shrinker, struct shrink_control *sc)
{
	unsigned long shadow_nodes;

	local_lock(workingset_shadow_lock);
	shadow_nodes = list_lru_shrink_count(&__workingset_shadow_nodes, sc);
	local_unlock(workingset_shadow_lock);

	struct pglist_data *pgdat = NODE_DATA(sc->nid);
	const unsigned long pages =
		lruvec_file_pages(mem_cgroup_lruvec(pgdat, sc->memcg), pgdat, sc->memcg);

	/*
	 * A shadow node covers up to 64 slots; allowing one for every 16 file
	 * pages keeps shadows for a large share of the cache without letting
	 * them grow past it.
	 */
	const unsigned long max_nodes = pages >> 4;
	return shadow_nodes > max_nodes ? shadow_nodes - max_nodes : 0;
}

enum lru_status shadow_lru_isolate(struct list_head *item, struct list_lru_one *lru, spinlock_t *lru_lock,
				   void *arg)
{
	struct radix_tree_node *node = container_of(item, struct radix_tree_node, private_list);
	auto *mapping = static_cast<struct address_space *>(node->private_data);
	enum lru_status ret;

	/* The usual order is tree_lock, then the list's lock: here only a try. */
	if (!spin_trylock(&mapping->tree_lock)) {
		spin_unlock(lru_lock);
		ret = LRU_RETRY;
		goto out;
	}

	list_lru_isolate(lru, item);
	spin_unlock(lru_lock);

	/* Listed nodes hold shadows only; a page here means the lists were not kept. */
	BUG_ON(workingset_node_pages(node));
	BUG_ON(!workingset_node_shadows(node));

	for (unsigned i = 0; i < RADIX_TREE_MAP_SIZE; i++) {
		if (node->slots[i]) {
			BUG_ON(!radix_tree_exceptional_entry(node->slots[i]));
			node->slots[i] = nullptr;
			workingset_node_shadows_dec(node);
			BUG_ON(!mapping->nrexceptional);
			mapping->nrexceptional--;
		}
	}
	BUG_ON(workingset_node_shadows(node));
	inc_node_state(page_pgdat(virt_to_page(node)), WORKINGSET_NODERECLAIM);
	if (!__radix_tree_delete_node(&mapping->page_tree, node))
		BUG();

	spin_unlock(&mapping->tree_lock);
	ret = LRU_REMOVED_RETRY;
out:
	local_unlock(workingset_shadow_lock);
	local_lock(workingset_shadow_lock);
	spin_lock(lru_lock);
	return ret;
}

unsigned long scan_shadow_nodes(struct shrinker *shrinker, struct shrink_control *sc)
{
	unsigned long ret;

	local_lock(workingset_shadow_lock);
	ret = list_lru_shrink_walk(&__workingset_shadow_nodes, sc, shadow_lru_isolate, nullptr);
	local_unlock(workingset_shadow_lock);
	return ret;
}

struct shrinker workingset_shadow_shrinker = {
	count_shadow_nodes, scan_shadow_nodes, 2, 0, SHRINKER_PER_NODE | SHRINKER_PER_MEMCG, {}, nullptr,
};

/* Pages no group was charged for (the page cache is not charged) age with the root group. */
struct mem_cgroup *workingset_memcg(struct mem_cgroup *memcg)
{
	return memcg || mem_cgroup_disabled() ? memcg : root_mem_cgroup;
}

} // namespace

struct list_lru __workingset_shadow_nodes;
DEFINE_LOCAL_IRQ_LOCK(workingset_shadow_lock);

extern "C" {

void *workingset_eviction(struct address_space *mapping, struct page *page)
{
	struct mem_cgroup *memcg = workingset_memcg(page_memcg(page));
	struct pglist_data *pgdat = page_pgdat(page);
	const int memcgid = mem_cgroup_id(memcg);

	VM_BUG_ON_PAGE(PageLRU(page), page);
	VM_BUG_ON_PAGE(page_count(page), page);
	VM_BUG_ON_PAGE(!PageLocked(page), page);

	struct lruvec *lruvec = mem_cgroup_lruvec(pgdat, memcg);
	const unsigned long eviction = (unsigned long)atomic_long_inc_return(&lruvec->inactive_age);
	return pack_shadow(memcgid, pgdat, eviction);
}

bool workingset_refault(void *shadow)
{
	struct pglist_data *pgdat;
	unsigned long eviction;
	int memcgid;

	unpack_shadow(shadow, &memcgid, &pgdat, &eviction);

	rcu_read_lock();
	struct mem_cgroup *memcg = mem_cgroup_from_id((unsigned short)memcgid);
	if (!mem_cgroup_disabled() && !memcg) {
		rcu_read_unlock();
		return false;
	}
	struct lruvec *lruvec = mem_cgroup_lruvec(pgdat, memcg);
	const unsigned long refault = (unsigned long)atomic_long_read(&lruvec->inactive_age);
	const unsigned long active_file = lruvec_lru_size(lruvec, LRU_ACTIVE_FILE);
	rcu_read_unlock();

	/* Masked: a clock that wrapped between eviction and refault still gives the right distance. */
	const unsigned long refault_distance = (refault - eviction) & TIMESTAMP_MASK;

	inc_node_state(pgdat, WORKINGSET_REFAULT);
	if (refault_distance <= active_file) {
		inc_node_state(pgdat, WORKINGSET_ACTIVATE);
		return true;
	}
	return false;
}

void workingset_activation(struct page *page)
{
	rcu_read_lock();
	struct mem_cgroup *memcg = workingset_memcg(page_memcg_rcu(page));
	if (mem_cgroup_disabled() || memcg)
		atomic_long_add(1, &mem_cgroup_lruvec(page_pgdat(page), memcg)->inactive_age);
	rcu_read_unlock();
}

/* For tests: the bucket order computed for a machine of this many pages. */
unsigned int workingset_bucket_order_for(unsigned long pages)
{
	const unsigned max_order = pages > 1 ? (unsigned)fls64(pages - 1) : 0;
	return max_order > TIMESTAMP_BITS ? max_order - TIMESTAMP_BITS : 0;
}

int workingset_init(void)
{
	const unsigned max_order = totalram_pages > 1 ? (unsigned)fls64(totalram_pages - 1) : 0;

	bucket_order = workingset_bucket_order_for(totalram_pages);
	pr_info("workingset: timestamp_bits=%d max_order=%d bucket_order=%u\n", (int)TIMESTAMP_BITS,
		(int)max_order, bucket_order);

	int ret = __list_lru_init(&__workingset_shadow_nodes, true, nullptr);
	if (ret)
		return ret;
	ret = register_shrinker(&workingset_shadow_shrinker);
	if (ret)
		list_lru_destroy(&__workingset_shadow_nodes);
	return ret;
}

} // extern "C"

device_initcall(workingset_init);
