/*
 * zswap: the frontswap back end that compresses each page into a zpool
 * and finds it again by swap slot in one red-black tree per swap area.
 * When the pool reaches its share of memory, its oldest object is
 * decompressed into the swap cache and written to the real device.
 */
#define MODULE_PARAM_PREFIX "zswap."
#include "swap_internal.h"
#include <varno/bug.h>
#include <varno/debugfs.h>
#include <varno/errno.h>
#include <varno/frontswap.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/crypto/algapi.h>
#include <varno/err.h>
#include <varno/migrate_disable.h>
#include <varno/mm.h>
#include <varno/moduleparam.h>
#include <varno/mutex.h>
#include <varno/pagemap.h>
#include <varno/percpu.h>
#include <varno/cpu.h>
#include <varno/topology.h>
#include <varno/printk.h>
#include <varno/rbtree.h>
#include <varno/kref.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/workqueue.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/writeback.h>
#include <varno/zpool.h>

namespace {

/* ---- parameters ---- */
bool zswap_enabled;
char zswap_compressor_default[] = "lzo";
char *zswap_compressor = zswap_compressor_default;
char zswap_zpool_default[] = "zbud";
char *zswap_zpool_type = zswap_zpool_default;
unsigned int zswap_max_pool_percent = 20;
bool zswap_init_started, zswap_init_failed;

/* ---- statistics ---- */
u64 zswap_pool_total_size;
atomic_t zswap_stored_pages;
u64 zswap_pool_limit_hit, zswap_written_back_pages, zswap_reject_reclaim_fail, zswap_reject_alloc_fail,
	zswap_reject_kmemcache_fail, zswap_reject_compress_poor, zswap_duplicate_entry;

/* Any compressor of the crypto API, found by name. */
bool compressor_exists(const char *name) { return crypto_has_alg(name, CRA_TYPE_COMPRESS, CRA_TYPE_MASK); }

struct zswap_pool {
	struct zpool *zpool;
	struct crypto_comp **tfm; /* per processor */
	struct kref kref;	/* 1 while current, and 1 per entry and per user */
	struct list_head list;
	struct work_struct work;	/* the release, after readers of the list are done */
	struct notifier_block notifier;	/* a transform for each processor that comes up */
	char tfm_name[64];
};

struct zswap_entry {
	struct rb_node rbnode;
	pgoff_t offset;
	int refcount;
	unsigned int length;
	struct zswap_pool *pool;
	unsigned long handle;
};

struct zswap_header {
	swp_entry_t swpentry;
};

struct zswap_tree {
	struct rb_root rbroot;
	spinlock_t lock;
};

struct zswap_tree *zswap_trees[MAX_SWAP_AREAS];
/*
 * Write-backs at work on each type's entries. A store to one area may
 * evict an entry of another that is being switched off: the area's tree
 * is freed only once none of them still holds it (or one of its entries).
 */
atomic_t zswap_writebacks[MAX_SWAP_AREAS];
DECLARE_WAIT_QUEUE_HEAD(zswap_writeback_done);
LIST_HEAD(zswap_pools);
DEFINE_SPINLOCK(zswap_pools_lock);
atomic_t zswap_pools_count;
struct kmem_cache *zswap_entry_cache;

/* Per processor: the output buffer (two pages). */
DEFINE_PER_CPU(u8 *, zswap_dstmem);
/* Another task may run on the processor meanwhile: the buffers are held under this. */
DEFINE_PER_CPU(struct mutex, zswap_buffer_mutex);

/* Results of finding a swap-cache page for a written-back entry. */
enum zswap_get_swap_ret {
	ZSWAP_SWAPCACHE_NEW,	/* a new locked page in the swap cache */
	ZSWAP_SWAPCACHE_EXIST,	/* the slot's page is in the swap cache already */
	ZSWAP_SWAPCACHE_FAIL,	/* no memory, or the slot is being freed */
};

void update_total_size()
{
	u64 total = 0;
	struct zswap_pool *pool;
	rcu_read_lock();
	list_for_each_entry_rcu(pool, &zswap_pools, list)
		total += zpool_get_total_size(pool->zpool);
	rcu_read_unlock();
	zswap_pool_total_size = total;
}

bool zswap_is_full()
{
	return totalram_pages * zswap_max_pool_percent / 100 < DIV_ROUND_UP(zswap_pool_total_size, PAGE_SIZE);
}

/* ---- pools ---- */

/* A pool whose count reached 0 is on its way out and never taken again. */
bool zswap_pool_get(struct zswap_pool *pool)
{
	return kref_get_unless_zero(&pool->kref);
}

/* The pool new stores go to: the first of the list. Under RCU or zswap_pools_lock. */
struct zswap_pool *__zswap_pool_current()
{
	struct list_head *first = READ_ONCE(zswap_pools.next);

	return first == &zswap_pools ? nullptr : list_entry(first, struct zswap_pool, list);
}

/*
 * A processor's transform comes with it and goes with it. Users pin
 * themselves to a processor (migrate_disable) while they use its
 * transform, and a processor is not taken down under a pinned task.
 */
int __zswap_cpu_comp_notifier(struct zswap_pool *pool, unsigned long action, unsigned long cpu)
{
	struct crypto_comp *tfm;

	switch (action & ~(unsigned long)CPU_TASKS_FROZEN) {
	case CPU_UP_PREPARE:
		if (WARN_ON(*per_cpu_ptr(pool->tfm, cpu)))
			break;
		tfm = crypto_alloc_comp(pool->tfm_name, 0, 0);
		if (IS_ERR_OR_NULL(tfm)) {
			pr_err("zswap: could not alloc crypto comp %s : %ld\n", pool->tfm_name, PTR_ERR(tfm));
			return NOTIFIER_RESULT_BAD;
		}
		*per_cpu_ptr(pool->tfm, cpu) = tfm;
		break;
	case CPU_DEAD:
	case CPU_UP_CANCELED:
		tfm = *per_cpu_ptr(pool->tfm, cpu);
		if (!IS_ERR_OR_NULL(tfm))
			crypto_free_comp(tfm);
		*per_cpu_ptr(pool->tfm, cpu) = nullptr;
		break;
	default:
		break;
	}
	return NOTIFIER_RESULT_OK;
}

int zswap_cpu_comp_notifier(struct notifier_block *nb, unsigned long action, void *pcpu)
{
	struct zswap_pool *pool = container_of(nb, struct zswap_pool, notifier);

	return __zswap_cpu_comp_notifier(pool, action, (unsigned long)pcpu);
}

void zswap_pool_free_tfms(struct zswap_pool *pool)
{
	int cpu;
	if (!pool->tfm)
		return;
	for_each_possible_cpu(cpu) {
		struct crypto_comp *tfm = *per_cpu_ptr(pool->tfm, cpu);
		if (!IS_ERR_OR_NULL(tfm))
			crypto_free_comp(tfm);
	}
	free_percpu(pool->tfm);
	pool->tfm = nullptr;
}

/* A transform for every online processor, and the notifier for those that come later. */
bool zswap_pool_alloc_tfms(struct zswap_pool *pool)
{
	int cpu;
	pool->tfm = alloc_percpu(struct crypto_comp *);
	if (!pool->tfm) {
		pr_err("zswap: percpu alloc failed\n");
		return false;
	}
	pool->notifier.notifier_call = zswap_cpu_comp_notifier;
	cpu_maps_update_begin();
	for_each_online_cpu(cpu) {
		if (__zswap_cpu_comp_notifier(pool, CPU_UP_PREPARE, (unsigned long)cpu) == NOTIFIER_RESULT_BAD) {
			for_each_online_cpu(cpu)
				__zswap_cpu_comp_notifier(pool, CPU_UP_CANCELED, (unsigned long)cpu);
			cpu_maps_update_done();
			return false;
		}
	}
	__register_cpu_notifier(&pool->notifier);
	cpu_maps_update_done();
	return true;
}

void zswap_pool_destroy(struct zswap_pool *pool)
{
	pr_debug("zswap: %s pool %s/%s\n", "destroying", pool->tfm_name, zpool_get_type(pool->zpool));
	unregister_cpu_notifier(&pool->notifier);
	zswap_pool_free_tfms(pool);
	zpool_destroy_pool(pool->zpool);
	kfree(pool);
}

/*
 * The work of releasing an empty pool: readers of the list may still look
 * at it until a grace period has passed; destroying it sleeps, which the
 * last put (an entry freed under its tree's lock) may not.
 */
void __zswap_pool_release(struct work_struct *work)
{
	struct zswap_pool *pool = container_of(work, struct zswap_pool, work);

	synchronize_rcu();
	/* Nobody may take it again now. */
	WARN_ON(kref_get_unless_zero(&pool->kref));
	zswap_pool_destroy(pool);
}

/* The last reference went: off the list, and released from the work queue. */
void __zswap_pool_empty(struct kref *kref)
{
	struct zswap_pool *pool = container_of(kref, struct zswap_pool, kref);

	SpinLock guard(zswap_pools_lock);
	WARN_ON(pool == __zswap_pool_current());
	list_del_rcu(&pool->list);
	INIT_WORK(&pool->work, __zswap_pool_release);
	schedule_work(&pool->work);
}

void zswap_pool_put(struct zswap_pool *pool)
{
	kref_put(&pool->kref, __zswap_pool_empty);
}

struct zswap_pool *zswap_pool_current_get()
{
	rcu_read_lock();
	struct zswap_pool *pool = __zswap_pool_current();
	WARN_ON(!pool);
	if (pool && !zswap_pool_get(pool))
		pool = nullptr;
	rcu_read_unlock();
	return pool;
}

/* The oldest pool, the first to give up a page when the limit is reached. */
struct zswap_pool *zswap_pool_last_get()
{
	struct zswap_pool *pool = nullptr, *p;
	rcu_read_lock();
	list_for_each_entry_rcu(p, &zswap_pools, list)
		pool = p;
	WARN_ONCE(!pool, "zswap: no page store pool to shrink\n");
	if (pool && !zswap_pool_get(pool))
		pool = nullptr;
	rcu_read_unlock();
	return pool;
}

/* Under zswap_pools_lock. */
struct zswap_pool *zswap_pool_find_get(const char *type, const char *compressor)
{
	struct zswap_pool *pool;
	list_for_each_entry(pool, &zswap_pools, list) {
		if (strcmp(pool->tfm_name, compressor) || strcmp(zpool_get_type(pool->zpool), type))
			continue;
		if (zswap_pool_get(pool))
			return pool;
	}
	return nullptr;
}

int zswap_writeback_entry(struct zpool *pool, unsigned long handle);
constinit const struct zpool_ops zswap_zpool_ops = {
	.evict = zswap_writeback_entry,
};

struct zswap_pool *zswap_pool_create(const char *type, const char *compressor)
{
	char name[38];
	const gfp_t gfp = __GFP_NORETRY | __GFP_NOWARN | __GFP_KSWAPD_RECLAIM;

	struct zswap_pool *pool = static_cast<struct zswap_pool *>(kzalloc(sizeof(*pool), GFP_KERNEL));
	if (!pool) {
		pr_err("zswap: pool alloc failed\n");
		return nullptr;
	}
	snprintf(name, sizeof(name), "zswap%x", atomic_inc_return(&zswap_pools_count));
	pool->zpool = zpool_create_pool(type, name, gfp, &zswap_zpool_ops);
	if (!pool->zpool) {
		pr_err("zswap: %s zpool not available\n", type);
		kfree(pool);
		return nullptr;
	}
	pr_debug("zswap: using %s zpool\n", zpool_get_type(pool->zpool));
	strscpy(pool->tfm_name, compressor, sizeof(pool->tfm_name));
	if (!zswap_pool_alloc_tfms(pool)) {
		zswap_pool_free_tfms(pool);
		zpool_destroy_pool(pool->zpool);
		kfree(pool);
		return nullptr;
	}
	pr_debug("zswap: using %s compressor\n", pool->tfm_name);
	kref_init(&pool->kref);
	INIT_LIST_HEAD(&pool->list);
	pr_debug("zswap: %s pool %s/%s\n", "created", pool->tfm_name, zpool_get_type(pool->zpool));
	return pool;
}

/* ---- entries and trees ---- */

struct zswap_entry *zswap_rb_search(struct rb_root *root, pgoff_t offset)
{
	struct rb_node *node = root->rb_node;
	while (node) {
		struct zswap_entry *entry = rb_entry(node, struct zswap_entry, rbnode);
		if (entry->offset > offset)
			node = node->rb_left;
		else if (entry->offset < offset)
			node = node->rb_right;
		else
			return entry;
	}
	return nullptr;
}

int zswap_rb_insert(struct rb_root *root, struct zswap_entry *entry, struct zswap_entry **dupentry)
{
	struct rb_node **link = &root->rb_node, *parent = nullptr;
	while (*link) {
		parent = *link;
		struct zswap_entry *myentry = rb_entry(parent, struct zswap_entry, rbnode);
		if (myentry->offset > entry->offset) {
			link = &(*link)->rb_left;
		} else if (myentry->offset < entry->offset) {
			link = &(*link)->rb_right;
		} else {
			*dupentry = myentry;
			return -EEXIST;
		}
	}
	rb_link_node(&entry->rbnode, parent, link);
	rb_insert_color(&entry->rbnode, root);
	return 0;
}

void zswap_rb_erase(struct rb_root *root, struct zswap_entry *entry)
{
	if (!RB_EMPTY_NODE(&entry->rbnode)) {
		rb_erase(&entry->rbnode, root);
		RB_CLEAR_NODE(&entry->rbnode);
	}
}

void zswap_free_entry(struct zswap_entry *entry)
{
	zpool_free(entry->pool->zpool, entry->handle);
	zswap_pool_put(entry->pool);
	kmem_cache_free(zswap_entry_cache, entry);
	atomic_dec(&zswap_stored_pages);
	update_total_size();
}

/* Caller holds the tree lock. */
void zswap_entry_put(struct zswap_tree *tree, struct zswap_entry *entry)
{
	int refcount = --entry->refcount;
	BUG_ON(refcount < 0);
	if (refcount == 0) {
		zswap_rb_erase(&tree->rbroot, entry);
		zswap_free_entry(entry);
	}
}

struct zswap_entry *zswap_entry_find_get(struct rb_root *root, pgoff_t offset)
{
	struct zswap_entry *entry = zswap_rb_search(root, offset);
	if (entry)
		entry->refcount++;
	return entry;
}

/* Decompresses entry into page with this processor's transform: 0, or the compressor's error. */
int decompress(struct zswap_entry *entry, struct page *page)
{
	u8 *src = static_cast<u8 *>(zpool_map_handle(entry->pool->zpool, entry->handle, ZPOOL_MM_RO)) +
		  sizeof(struct zswap_header);
	unsigned int dlen = PAGE_SIZE;
	migrate_disable();
	int ret = crypto_comp_decompress(*this_cpu_ptr(entry->pool->tfm), src, entry->length,
					 static_cast<u8 *>(page_address(page)), &dlen);
	migrate_enable();
	zpool_unmap_handle(entry->pool->zpool, entry->handle);
	return ret || dlen != PAGE_SIZE ? -EINVAL : 0;
}

/* ---- the back end ---- */

void zswap_frontswap_init(unsigned type)
{
	struct zswap_tree *tree = static_cast<struct zswap_tree *>(kzalloc(sizeof(*tree), GFP_KERNEL));
	if (!tree) {
		pr_err("zswap: alloc failed, zswap disabled for swap type %d\n", type);
		return;
	}
	tree->rbroot = RB_ROOT;
	spin_lock_init(&tree->lock);
	zswap_trees[type] = tree;
}

/* One page of the oldest pool goes on to the disk. */
int zswap_shrink()
{
	struct zswap_pool *pool = zswap_pool_last_get();

	if (!pool)
		return -ENOENT;
	int ret = zpool_shrink(pool->zpool, 1, nullptr);
	zswap_pool_put(pool);
	return ret;
}

int zswap_frontswap_store(unsigned type, pgoff_t offset, struct page *page)
{
	struct zswap_tree *tree = zswap_trees[type];
	struct zswap_entry *entry, *dupentry;
	unsigned long handle;
	int ret;

	if (!zswap_enabled || !tree)
		return -ENODEV;

	if (zswap_is_full()) {
		zswap_pool_limit_hit++;
		if (zswap_shrink()) {
			zswap_reject_reclaim_fail++;
			return -ENOMEM;
		}
	}

	entry = static_cast<struct zswap_entry *>(kmem_cache_alloc(zswap_entry_cache, GFP_KERNEL));
	if (!entry) {
		zswap_reject_kmemcache_fail++;
		return -ENOMEM;
	}
	entry->refcount = 1;
	RB_CLEAR_NODE(&entry->rbnode);

	entry->pool = zswap_pool_current_get();
	if (!entry->pool) {
		kmem_cache_free(zswap_entry_cache, entry);
		return -EINVAL;
	}

	/* One processor's buffers for the whole step. */
	migrate_disable();
	struct mutex *buffers = this_cpu_ptr(&zswap_buffer_mutex);
	mutex_lock(buffers);
	u8 *dst = *this_cpu_ptr(&zswap_dstmem);
	/* The buffer's real room: a compressor may need more than the page it is given. */
	unsigned int dlen = 2 * PAGE_SIZE;
	ret = crypto_comp_compress(*this_cpu_ptr(entry->pool->tfm), static_cast<const u8 *>(page_address(page)),
				   PAGE_SIZE, dst, &dlen);
	if (ret) {
		mutex_unlock(buffers);
		migrate_enable();
		ret = -EINVAL;
		goto put_dstmem;
	}
	ret = zpool_malloc(entry->pool->zpool, dlen + sizeof(struct zswap_header),
			   __GFP_NORETRY | __GFP_NOWARN | __GFP_KSWAPD_RECLAIM, &handle);
	if (ret) {
		mutex_unlock(buffers);
		migrate_enable();
		if (ret == -ENOSPC)
			zswap_reject_compress_poor++;
		else
			zswap_reject_alloc_fail++;
		goto put_dstmem;
	}
	{
		struct zswap_header *zhdr =
			static_cast<struct zswap_header *>(zpool_map_handle(entry->pool->zpool, handle, ZPOOL_MM_RW));
		zhdr->swpentry = swp_entry(type, offset);
		memcpy(zhdr + 1, dst, dlen);
		zpool_unmap_handle(entry->pool->zpool, handle);
	}
	mutex_unlock(buffers);
	migrate_enable();

	entry->offset = offset;
	entry->handle = handle;
	entry->length = (unsigned int)dlen;

	spin_lock(&tree->lock);
	do {
		ret = zswap_rb_insert(&tree->rbroot, entry, &dupentry);
		if (ret == -EEXIST) {
			zswap_duplicate_entry++;
			zswap_rb_erase(&tree->rbroot, dupentry);
			zswap_entry_put(tree, dupentry);
		}
	} while (ret == -EEXIST);
	spin_unlock(&tree->lock);

	atomic_inc(&zswap_stored_pages);
	update_total_size();
	return 0;

put_dstmem:
	zswap_pool_put(entry->pool);
	kmem_cache_free(zswap_entry_cache, entry);
	return ret;
}

int zswap_frontswap_load(unsigned type, pgoff_t offset, struct page *page)
{
	struct zswap_tree *tree = zswap_trees[type];
	if (!tree)
		return -1;

	spin_lock(&tree->lock);
	struct zswap_entry *entry = zswap_entry_find_get(&tree->rbroot, offset);
	spin_unlock(&tree->lock);
	if (!entry)
		return -1;

	int ret = decompress(entry, page);
	BUG_ON(ret);

	spin_lock(&tree->lock);
	zswap_entry_put(tree, entry);
	spin_unlock(&tree->lock);
	return 0;
}

void zswap_frontswap_invalidate_page(unsigned type, pgoff_t offset)
{
	struct zswap_tree *tree = zswap_trees[type];
	if (!tree)
		return;
	spin_lock(&tree->lock);
	struct zswap_entry *entry = zswap_rb_search(&tree->rbroot, offset);
	if (entry) {
		zswap_rb_erase(&tree->rbroot, entry);
		zswap_entry_put(tree, entry);
	}
	spin_unlock(&tree->lock);
}

void zswap_frontswap_invalidate_area(unsigned type)
{
	struct zswap_tree *tree = zswap_trees[type];
	if (!tree)
		return;
	/*
	 * Write-backs that start from now on find no tree; those at work hold
	 * it and an entry reference, which freeing the entries below would
	 * pull from under them.
	 */
	WRITE_ONCE(zswap_trees[type], nullptr);
	smp_mb();
	wait_event(zswap_writeback_done, !atomic_read(&zswap_writebacks[type]));
	spin_lock(&tree->lock);
	struct rb_node *node = rb_first_postorder(&tree->rbroot);
	while (node) {
		struct rb_node *next = rb_next_postorder(node);
		zswap_free_entry(rb_entry(node, struct zswap_entry, rbnode));
		node = next;
	}
	tree->rbroot = RB_ROOT;
	spin_unlock(&tree->lock);
	kfree(tree);
}

struct frontswap_ops zswap_frontswap_ops = {
	.init = zswap_frontswap_init,
	.store = zswap_frontswap_store,
	.load = zswap_frontswap_load,
	.invalidate_page = zswap_frontswap_invalidate_page,
	.invalidate_area = zswap_frontswap_invalidate_area,
	.next = nullptr,
};

/* A swap-cache page for entry in *retpage (none for ZSWAP_SWAPCACHE_FAIL). */
int zswap_get_swap_cache_page(swp_entry_t entry, struct page **retpage)
{
	bool page_was_allocated;

	*retpage = __read_swap_cache_async(entry, GFP_KERNEL, nullptr, 0, &page_was_allocated);
	if (page_was_allocated)
		return ZSWAP_SWAPCACHE_NEW;
	if (!*retpage)
		return ZSWAP_SWAPCACHE_FAIL;
	return ZSWAP_SWAPCACHE_EXIST;
}

int __zswap_writeback_entry(struct zswap_tree *tree, swp_entry_t swpentry, unsigned long handle)
{
	const pgoff_t offset = swp_offset(swpentry);
	int ret;

	spin_lock(&tree->lock);
	struct zswap_entry *entry = zswap_entry_find_get(&tree->rbroot, offset);
	if (entry && entry->handle != handle) {
		/*
		 * The slot's entry lives in another object: this one was freed
		 * meanwhile, or is still being stored and its header is not
		 * written yet. Either way it holds nothing of the slot's to write.
		 */
		zswap_entry_put(tree, entry);
		entry = nullptr;
	}
	spin_unlock(&tree->lock);
	if (!entry) {
		/* Invalidated meanwhile: nothing to write. */
		return 0;
	}
	BUG_ON(offset != entry->offset);

	struct page *page;
	switch (zswap_get_swap_cache_page(swpentry, &page)) {
	case ZSWAP_SWAPCACHE_FAIL:
		ret = -ENOMEM;
		goto fail;
	case ZSWAP_SWAPCACHE_EXIST:
		/* Read back (or being written) meanwhile: it needs no writeback from here. */
		put_page(page);
		ret = -EEXIST;
		goto fail;
	case ZSWAP_SWAPCACHE_NEW:
		break;
	}
	ret = decompress(entry, page);
	BUG_ON(ret);
	SetPageUptodate(page);
	SetPageReclaim(page);
	{
		struct writeback_control wbc = {};
		wbc.sync_mode = WB_SYNC_NONE;
		__swap_writepage(page, &wbc, end_swap_bio_write);
	}
	put_page(page);
	zswap_written_back_pages++;

	spin_lock(&tree->lock);
	zswap_entry_put(tree, entry);
	/* Still the tree's entry (not invalidated meanwhile): the page lives on the device now. */
	if (entry == zswap_rb_search(&tree->rbroot, offset))
		zswap_entry_put(tree, entry);
	spin_unlock(&tree->lock);
	return 0;
fail:
	spin_lock(&tree->lock);
	zswap_entry_put(tree, entry);
	spin_unlock(&tree->lock);
	return ret;
}

/* The pool's oldest object goes to the swap cache and on to the device. */
int zswap_writeback_entry(struct zpool *pool, unsigned long handle)
{
	struct zswap_header *zhdr = static_cast<struct zswap_header *>(zpool_map_handle(pool, handle, ZPOOL_MM_RO));
	swp_entry_t swpentry = zhdr->swpentry;
	zpool_unmap_handle(pool, handle);
	const unsigned long type = swp_type(swpentry);
	int ret = 0;

	/*
	 * An object is on the pool's LRU from its allocation on, before its
	 * store has written the header: what is read then is whatever the page
	 * held before, and may name no area at all, or a slot not its own.
	 */
	if (type >= MAX_SWAP_AREAS)
		return 0;
	/* Counted before the tree is looked at: swapoff waits for us, or we see its area gone. */
	atomic_inc(&zswap_writebacks[type]);
	smp_mb();
	struct zswap_tree *tree = READ_ONCE(zswap_trees[type]);
	if (tree)
		ret = __zswap_writeback_entry(tree, swpentry, handle);
	if (atomic_dec_and_test(&zswap_writebacks[type]))
		wake_up(&zswap_writeback_done);
	return ret;
}

/* ---- parameter changes ---- */

int __zswap_param_set(const char *val, const struct kernel_param *kp, const char *type, const char *compressor)
{
	char *s = strim(const_cast<char *>(val));
	struct zswap_pool *pool, *put_pool = nullptr;
	int ret;

	if (zswap_init_failed) {
		pr_err("zswap: can't set param, initialization failed\n");
		return -ENODEV;
	}
	if (!strcmp(s, *static_cast<char **>(kp->arg)))
		return 0;
	if (!zswap_init_started)
		return param_set_charp(s, kp);

	if (!type) {
		if (!zpool_has_pool(s)) {
			pr_err("zswap: zpool %s not available\n", s);
			return -ENOENT;
		}
		type = s;
	} else if (!compressor) {
		if (!compressor_exists(s)) {
			pr_err("zswap: compressor %s not available\n", s);
			return -ENOENT;
		}
		compressor = s;
	} else {
		WARN_ON(1);
		return -EINVAL;
	}

	spin_lock(&zswap_pools_lock);
	pool = zswap_pool_find_get(type, compressor);
	if (pool) {
		pr_debug("zswap: %s pool %s/%s\n", "using existing", pool->tfm_name, zpool_get_type(pool->zpool));
		/* Only a pool that is not the current one is looked for. */
		WARN_ON(pool == __zswap_pool_current());
		list_del_rcu(&pool->list);
	}
	spin_unlock(&zswap_pools_lock);
	if (!pool)
		pool = zswap_pool_create(type, compressor);
	if (!pool)
		return -EINVAL;

	ret = param_set_charp(s, kp);
	spin_lock(&zswap_pools_lock);
	if (!ret) {
		put_pool = __zswap_pool_current();
		list_add_rcu(&pool->list, &zswap_pools);
	} else {
		/* A fresh pool goes when its reference is dropped. */
		list_add_tail_rcu(&pool->list, &zswap_pools);
		put_pool = pool;
	}
	spin_unlock(&zswap_pools_lock);
	if (put_pool)
		zswap_pool_put(put_pool);
	return ret;
}

int zswap_compressor_param_set(const char *val, const struct kernel_param *kp)
{
	return __zswap_param_set(val, kp, zswap_zpool_type, nullptr);
}

int zswap_zpool_param_set(const char *val, const struct kernel_param *kp)
{
	return __zswap_param_set(val, kp, nullptr, zswap_compressor);
}

int zswap_enabled_param_set(const char *val, const struct kernel_param *kp)
{
	if (zswap_init_failed) {
		pr_err("zswap: can't enable, initialization failed\n");
		return -ENODEV;
	}
	return param_set_bool(val, kp);
}

constinit const struct kernel_param_ops zswap_enabled_param_ops = {
	.flags = 0,
	.set = zswap_enabled_param_set,
	.get = param_get_bool,
	.free = nullptr,
};
constinit const struct kernel_param_ops zswap_compressor_param_ops = {
	.flags = 0,
	.set = zswap_compressor_param_set,
	.get = param_get_charp,
	.free = param_free_charp,
};
constinit const struct kernel_param_ops zswap_zpool_param_ops = {
	.flags = 0,
	.set = zswap_zpool_param_set,
	.get = param_get_charp,
	.free = param_free_charp,
};

} // namespace

module_param_cb(enabled, &zswap_enabled_param_ops, &zswap_enabled, 0644);
module_param_cb(compressor, &zswap_compressor_param_ops, &zswap_compressor, 0644);
module_param_cb(zpool, &zswap_zpool_param_ops, &zswap_zpool_type, 0644);
module_param_named(max_pool_percent, zswap_max_pool_percent, uint, 0644);

namespace {

struct dentry *zswap_debugfs_root;

void zswap_debugfs_init()
{
	if (!debugfs_initialized())
		return;
	zswap_debugfs_root = debugfs_create_dir("zswap", nullptr);
	if (!zswap_debugfs_root) {
		pr_warn("zswap: debugfs initialization failed\n");
		return;
	}
	debugfs_create_u64("pool_limit_hit", 0444, zswap_debugfs_root, &zswap_pool_limit_hit);
	debugfs_create_u64("reject_reclaim_fail", 0444, zswap_debugfs_root, &zswap_reject_reclaim_fail);
	debugfs_create_u64("reject_alloc_fail", 0444, zswap_debugfs_root, &zswap_reject_alloc_fail);
	debugfs_create_u64("reject_kmemcache_fail", 0444, zswap_debugfs_root, &zswap_reject_kmemcache_fail);
	debugfs_create_u64("reject_compress_poor", 0444, zswap_debugfs_root, &zswap_reject_compress_poor);
	debugfs_create_u64("written_back_pages", 0444, zswap_debugfs_root, &zswap_written_back_pages);
	debugfs_create_u64("duplicate_entry", 0444, zswap_debugfs_root, &zswap_duplicate_entry);
	debugfs_create_u64("pool_total_size", 0444, zswap_debugfs_root, &zswap_pool_total_size);
	debugfs_create_atomic_t("stored_pages", 0444, zswap_debugfs_root, &zswap_stored_pages);
}

/* zswap is built in and stays: only a loadable zswap would remove its directory. */
[[maybe_unused]] void __exit zswap_debugfs_exit()
{
	debugfs_remove_recursive(zswap_debugfs_root);
}

/* A processor's output buffer comes and goes with it, as its transforms do. */
int __zswap_cpu_dstmem_notifier(unsigned long action, unsigned long cpu)
{
	switch (action & ~(unsigned long)CPU_TASKS_FROZEN) {
	case CPU_UP_PREPARE: {
		u8 *dst = static_cast<u8 *>(kmalloc_node(2 * PAGE_SIZE, GFP_KERNEL, cpu_to_node((int)cpu)));
		if (!dst) {
			pr_err("zswap: can't allocate compressor buffer\n");
			return NOTIFIER_RESULT_BAD;
		}
		per_cpu(zswap_dstmem, cpu) = dst;
		break;
	}
	case CPU_DEAD:
	case CPU_UP_CANCELED:
		kfree(per_cpu(zswap_dstmem, cpu));
		per_cpu(zswap_dstmem, cpu) = nullptr;
		break;
	default:
		break;
	}
	return NOTIFIER_RESULT_OK;
}

int zswap_cpu_dstmem_notifier(struct notifier_block *nb, unsigned long action, void *pcpu)
{
	return __zswap_cpu_dstmem_notifier(action, (unsigned long)pcpu);
}

constinit struct notifier_block zswap_dstmem_notifier = {
	.notifier_call = zswap_cpu_dstmem_notifier,
	.next = nullptr,
	.priority = 0,
};

void free_cpu_buffers()
{
	int cpu;
	cpu_maps_update_begin();
	for_each_online_cpu(cpu)
		__zswap_cpu_dstmem_notifier(CPU_UP_CANCELED, (unsigned long)cpu);
	__unregister_cpu_notifier(&zswap_dstmem_notifier);
	cpu_maps_update_done();
}

int init_zswap(void)
{
	struct zswap_pool *pool;
	int cpu;

	zswap_init_started = true;
	zswap_entry_cache = kmem_cache_create("zswap_entry", sizeof(struct zswap_entry), 8, 0, nullptr);
	if (!zswap_entry_cache) {
		pr_err("zswap: entry cache creation failed\n");
		goto cache_fail;
	}
	for_each_possible_cpu(cpu)
		mutex_init(&per_cpu(zswap_buffer_mutex, cpu));
	/* Buffers for the processors on line now; the notifier brings them to those that come later. */
	cpu_maps_update_begin();
	for_each_online_cpu(cpu) {
		if (__zswap_cpu_dstmem_notifier(CPU_UP_PREPARE, (unsigned long)cpu) == NOTIFIER_RESULT_BAD) {
			for_each_online_cpu(cpu)
				__zswap_cpu_dstmem_notifier(CPU_UP_CANCELED, (unsigned long)cpu);
			cpu_maps_update_done();
			pr_err("zswap: dstmem alloc failed\n");
			goto cache_fail_dstmem;
		}
	}
	__register_cpu_notifier(&zswap_dstmem_notifier);
	cpu_maps_update_done();
	if (!compressor_exists(zswap_compressor)) {
		if (!strcmp(zswap_compressor, zswap_compressor_default)) {
			pr_err("zswap: default compressor %s not available\n", zswap_compressor);
			goto dstmem_fail;
		}
		pr_err("zswap: compressor %s not available, using default %s\n", zswap_compressor,
		       zswap_compressor_default);
		param_free_charp(&zswap_compressor);
		zswap_compressor = zswap_compressor_default;
	}
	if (!zpool_has_pool(zswap_zpool_type)) {
		if (!strcmp(zswap_zpool_type, zswap_zpool_default)) {
			pr_err("zswap: default zpool %s not available\n", zswap_zpool_type);
			goto dstmem_fail;
		}
		pr_err("zswap: zpool %s not available, using default %s\n", zswap_zpool_type, zswap_zpool_default);
		param_free_charp(&zswap_zpool_type);
		zswap_zpool_type = zswap_zpool_default;
	}
	pool = zswap_pool_create(zswap_zpool_type, zswap_compressor);
	if (!pool) {
		pr_err("zswap: pool creation failed\n");
		goto dstmem_fail;
	}
	pr_info("zswap: loaded using pool %s/%s\n", pool->tfm_name, zpool_get_type(pool->zpool));
	list_add_rcu(&pool->list, &zswap_pools);
	frontswap_register_ops(&zswap_frontswap_ops);
	zswap_debugfs_init();
	return 0;

dstmem_fail:
	free_cpu_buffers();
cache_fail_dstmem:
	kmem_cache_destroy(zswap_entry_cache);
cache_fail:
	zswap_init_failed = true;
	zswap_enabled = false;
	return -ENOMEM;
}
late_initcall(init_zswap);

} // namespace
