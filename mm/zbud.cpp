/*
 * zbud: at most two compressed objects ("buddies") per page, one packed
 * against its start (after the header chunk) and one against its end.
 * Pages with one buddy sit on the unbuddied list of their free chunks;
 * every page is on an LRU from which reclaim evicts the oldest through the
 * pool user's callback.
 */
#include <varno/zpool.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/mm.h>
#include <varno/printk.h>
#include <varno/slab.h>

namespace {

// Hands out space in 64-byte chunks and offers it to zpool through a driver whose wrappers cast
// the opaque pool and call the zbud functions. A handle is the object's own kernel address, so
// mapping returns it unchanged and masking it finds the page's header. The pool lock guards the
// lists, the chunk counts and the page count, but is dropped while a page is allocated and while
// the evict callback runs. A shrink passes through zbud_reclaim_page to the pool user's callback,
// and the page is freed only if zbud_free has cleared both chunk counts by then.
constexpr int NCHUNKS = ZBUD_DATA_CHUNKS;
constexpr size_t ZHDR_SIZE_ALIGNED = ZBUD_CHUNK_SIZE;
// One chunk is held back besides the header. The largest object, 3968 bytes or 62 chunks, starts
// at offset 128 when placed last, so it can never share offset 64 with a first buddy, and
// zbud_free can tell the two apart by address.
constexpr size_t MAX_OBJECT = PAGE_SIZE - ZHDR_SIZE_ALIGNED - ZBUD_CHUNK_SIZE;
static_assert(sizeof(struct zbud_header) <= ZHDR_SIZE_ALIGNED);
static_assert(MAX_OBJECT == 3968);

enum buddy { FIRST, LAST };

// Rounds up: 100 bytes give (100 + 63) >> 6 = 2 chunks, 64 bytes give 1.
int size_to_chunks(size_t size) { return (int)((size + ZBUD_CHUNK_SIZE - 1) >> ZBUD_CHUNK_SHIFT); }

struct zbud_header *init_zbud_page(struct page *page)
{
	struct zbud_header *zhdr = static_cast<struct zbud_header *>(page_address(page));
	zhdr->first_chunks = 0;
	zhdr->last_chunks = 0;
	// Self-linked nodes read as empty, which lets zbud_alloc see that a new page is not on the LRU
	// yet.
	INIT_LIST_HEAD(&zhdr->buddy);
	INIT_LIST_HEAD(&zhdr->lru);
	zhdr->under_reclaim = false;
	return zhdr;
}

// For LAST the address depends on last_chunks, so the count must be set before encoding and still
// be intact: 2 chunks give 4096 - 128, offset 3968.
unsigned long encode_handle(struct zbud_header *zhdr, enum buddy bud)
{
	unsigned long handle = (unsigned long)zhdr;
	if (bud == FIRST)
		handle += ZHDR_SIZE_ALIGNED;
	else
		handle += PAGE_SIZE - ((unsigned long)zhdr->last_chunks << ZBUD_CHUNK_SHIFT);
	return handle;
}

struct zbud_header *handle_to_zbud_header(unsigned long handle)
{
	return reinterpret_cast<struct zbud_header *>(handle & PAGE_MASK);
}

int num_free_chunks(struct zbud_header *zhdr)
{
	return NCHUNKS - (int)zhdr->first_chunks - (int)zhdr->last_chunks;
}

/* ---- the zpool driver ---- */

int zbud_zpool_evict(struct zbud_pool *pool, unsigned long handle)
{
	if (pool->zpool && pool->zpool_ops && pool->zpool_ops->evict)
		return pool->zpool_ops->evict(pool->zpool, handle);
	// An error here makes zbud_reclaim_page skip the page's other buddy and put the page back.
	return -ENOENT;
}

constinit const struct zbud_ops zbud_zpool_ops = {
	.evict = zbud_zpool_evict,
};

void *zbud_zpool_create(const char *name, gfp_t gfp, const struct zpool_ops *zpool_ops, struct zpool *zpool)
{
	// Without zpool_ops the pool gets no ops, and zbud_reclaim_page then refuses with -EINVAL.
	struct zbud_pool *pool = zbud_create_pool(gfp, zpool_ops ? &zbud_zpool_ops : nullptr);
	if (pool) {
		pool->zpool = zpool;
		pool->zpool_ops = zpool_ops;
	}
	return pool;
}

void zbud_zpool_destroy(void *pool) { zbud_destroy_pool(static_cast<struct zbud_pool *>(pool)); }

int zbud_zpool_malloc(void *pool, size_t size, gfp_t gfp, unsigned long *handle)
{
	return zbud_alloc(static_cast<struct zbud_pool *>(pool), size, gfp, handle);
}

void zbud_zpool_free(void *pool, unsigned long handle) { zbud_free(static_cast<struct zbud_pool *>(pool), handle); }

// Each pass must free a whole page. If the third of three fails, *reclaimed is 2 and the error is
// returned, so a caller that wants partial progress has to read the count. With pages at 0 the
// loop is skipped and -EINVAL comes back.
int zbud_zpool_shrink(void *pool, unsigned int pages, unsigned int *reclaimed)
{
	unsigned int total = 0;
	int ret = -EINVAL;

	while (total < pages) {
		ret = zbud_reclaim_page(static_cast<struct zbud_pool *>(pool), 8);
		if (ret < 0)
			break;
		total++;
	}
	if (reclaimed)
		*reclaimed = total;
	return ret;
}

void *zbud_zpool_map(void *pool, unsigned long handle, enum zpool_mapmode mm)
{
	return zbud_map(static_cast<struct zbud_pool *>(pool), handle);
}

void zbud_zpool_unmap(void *pool, unsigned long handle) { zbud_unmap(static_cast<struct zbud_pool *>(pool), handle); }

u64 zbud_zpool_total_size(void *pool)
{
	// Counts whole pages, including the free chunks inside them.
	return zbud_get_pool_size(static_cast<struct zbud_pool *>(pool)) * PAGE_SIZE;
}

struct zpool_driver zbud_zpool_driver = {
	.type = "zbud",
	.owner = nullptr,
	.refcount = ATOMIC_INIT(0),
	.list = LIST_HEAD_INIT(zbud_zpool_driver.list),
	.create = zbud_zpool_create,
	.destroy = zbud_zpool_destroy,
	.malloc = zbud_zpool_malloc,
	.free = zbud_zpool_free,
	.shrink = zbud_zpool_shrink,
	.map = zbud_zpool_map,
	.unmap = zbud_zpool_unmap,
	.total_size = zbud_zpool_total_size,
};

int init_zbud(void)
{
	pr_info("zbud: loaded\n");
	zpool_register_driver(&zbud_zpool_driver);
	return 0;
}
device_initcall(init_zbud);

/* zbud is built in and stays: only a loadable zbud would be stopped. */
[[maybe_unused]] void __exit exit_zbud(void)
{
	zpool_unregister_driver(&zbud_zpool_driver);
	pr_info("zbud: unloaded\n");
}

} // namespace

extern "C" {

struct zbud_pool *zbud_create_pool(gfp_t gfp, const struct zbud_ops *ops)
{
	struct zbud_pool *pool = static_cast<struct zbud_pool *>(kzalloc(sizeof(struct zbud_pool), gfp));
	if (!pool)
		return nullptr;
	spin_lock_init(&pool->lock);
	for (struct list_head &l : pool->unbuddied)
		INIT_LIST_HEAD(&l);
	INIT_LIST_HEAD(&pool->buddied);
	INIT_LIST_HEAD(&pool->lru);
	pool->pages_nr = 0;
	pool->ops = ops;
	return pool;
}

// Releases only the pool structure; pages go back through zbud_free or reclaim, so the objects
// must be gone first.
void zbud_destroy_pool(struct zbud_pool *pool) { kfree(pool); }

int zbud_alloc(struct zbud_pool *pool, size_t size, gfp_t gfp, unsigned long *handle)
{
	struct zbud_header *zhdr = nullptr;
	enum buddy bud;

	// Handles are used directly as addresses, so the page must have a permanent kernel mapping,
	// which highmem lacks.
	if (!size || (gfp & __GFP_HIGHMEM))
		return -EINVAL;
	if (size > MAX_OBJECT)
		return -ENOSPC;
	const int chunks = size_to_chunks(size);

	spin_lock(&pool->lock);
	// List i holds pages with exactly i free chunks, so searching upward from the needed size
	// takes the tightest fit first.
	for (int i = chunks; i < NCHUNKS; i++) {
		if (!list_empty(&pool->unbuddied[i])) {
			zhdr = list_first_entry(&pool->unbuddied[i], struct zbud_header, buddy);
			list_del(&zhdr->buddy);
			// A page whose first buddy was freed while its last remains gets its first place
			// filled again.
			bud = zhdr->first_chunks == 0 ? FIRST : LAST;
			goto found;
		}
	}
	// The allocation may sleep, depending on gfp, so it cannot run under the spinlock.
	spin_unlock(&pool->lock);
	{
		struct page *page = alloc_page(gfp);
		if (!page)
			return -ENOMEM;
		spin_lock(&pool->lock);
		pool->pages_nr++;
		zhdr = init_zbud_page(page);
		bud = FIRST;
	}
found:
	if (bud == FIRST)
		zhdr->first_chunks = (unsigned int)chunks;
	else
		zhdr->last_chunks = (unsigned int)chunks;

	if (zhdr->first_chunks == 0 || zhdr->last_chunks == 0)
		list_add(&zhdr->buddy, &pool->unbuddied[num_free_chunks(zhdr)]);
	else
		list_add(&zhdr->buddy, &pool->buddied);

	// A reused page is moved to the LRU's head, so a new buddy makes the whole page young again;
	// reclaim takes from the tail.
	if (!list_empty(&zhdr->lru))
		list_del(&zhdr->lru);
	list_add(&zhdr->lru, &pool->lru);

	*handle = encode_handle(zhdr, bud);
	spin_unlock(&pool->lock);
	return 0;
}

void zbud_free(struct zbud_pool *pool, unsigned long handle)
{
	spin_lock(&pool->lock);
	struct zbud_header *zhdr = handle_to_zbud_header(handle);

	// A first buddy sits exactly one chunk into the page, so the subtraction leaves offset 0. A
	// last buddy at offset 3968 leaves 3904.
	if ((handle - ZHDR_SIZE_ALIGNED) & ~PAGE_MASK)
		zhdr->last_chunks = 0;
	else
		zhdr->first_chunks = 0;

	// Reclaim has already taken the page off both lists, so the list_del below must not run; the
	// cleared count is what tells reclaim the buddy is gone.
	if (zhdr->under_reclaim) {
		/* Reclaim frees the page when it is done with it. */
		spin_unlock(&pool->lock);
		return;
	}
	list_del(&zhdr->buddy);
	if (zhdr->first_chunks == 0 && zhdr->last_chunks == 0) {
		list_del(&zhdr->lru);
		__free_page(virt_to_page(zhdr));
		pool->pages_nr--;
	} else {
		list_add(&zhdr->buddy, &pool->unbuddied[num_free_chunks(zhdr)]);
	}
	spin_unlock(&pool->lock);
}

int zbud_reclaim_page(struct zbud_pool *pool, unsigned int retries)
{
	spin_lock(&pool->lock);
	// One check for an empty LRU is enough for the whole loop, because a failed pass puts its page
	// back before the next one starts under the same lock.
	if (!pool->ops || !pool->ops->evict || list_empty(&pool->lru) || retries == 0) {
		spin_unlock(&pool->lock);
		return -EINVAL;
	}
	for (unsigned int i = 0; i < retries; i++) {
		struct zbud_header *zhdr = list_last_entry(&pool->lru, struct zbud_header, lru);
		// Off both lists, the page can be neither chosen by zbud_alloc nor picked by a second
		// reclaim while the lock is dropped.
		list_del(&zhdr->lru);
		list_del(&zhdr->buddy);
		zhdr->under_reclaim = true;
		unsigned long first_handle = 0, last_handle = 0;
		// Both handles are worked out under the lock, since a free during eviction clears the
		// counts they come from.
		if (zhdr->first_chunks)
			first_handle = encode_handle(zhdr, FIRST);
		if (zhdr->last_chunks)
			last_handle = encode_handle(zhdr, LAST);
		// The callback may call zbud_free, which takes this lock.
		spin_unlock(&pool->lock);

		int ret = 0;
		if (first_handle)
			ret = pool->ops->evict(pool, first_handle);
		if (!ret && last_handle)
			ret = pool->ops->evict(pool, last_handle);

		spin_lock(&pool->lock);
		zhdr->under_reclaim = false;
		// The counts decide, not ret: a page emptied by someone else's free counts as reclaimed
		// even if evict failed, and a successful evict that left its object in place does not.
		if (zhdr->first_chunks == 0 && zhdr->last_chunks == 0) {
			__free_page(virt_to_page(zhdr));
			pool->pages_nr--;
			spin_unlock(&pool->lock);
			return 0;
		}
		if (zhdr->first_chunks == 0 || zhdr->last_chunks == 0)
			list_add(&zhdr->buddy, &pool->unbuddied[num_free_chunks(zhdr)]);
		else
			list_add(&zhdr->buddy, &pool->buddied);
		// Back at the head, so the next try takes a different page if there is one.
		list_add(&zhdr->lru, &pool->lru);
	}
	spin_unlock(&pool->lock);
	return -EAGAIN;
}

void *zbud_map(struct zbud_pool *pool, unsigned long handle) { return reinterpret_cast<void *>(handle); }

void zbud_unmap(struct zbud_pool *pool, unsigned long handle) {}

u64 zbud_get_pool_size(struct zbud_pool *pool) { return pool->pages_nr; }

} // extern "C"
