/*
 * Bios: allocation, pages, advancing, splitting, chaining and completion.
 *
 * A bio set's front pad lets a stacking user keep its own structure in front
 * of each bio; the vector array follows the bio in the same allocation.
 */
#include <varno/bio.h>
#include <varno/bio_pages.h>
#include <varno/highmem.h>
#include <varno/blkdev.h>
#include <varno/slab.h>
#include <varno/mm.h>
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/completion.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <varno/cgroup.h>
#include <varno/blk-cgroup.h>
#include <varno/blk-integrity.h>
#include <varno/mempool.h>
#include <varno/mempool_inline.h>
#include <varno/printk.h>
#include <varno/pagemap.h>
#include <varno/page-flags.h>
#include <varno/workqueue.h>
#include <varno/spinlock.h>
#include "blk.h"
#include <varno/mutex.h>
#include <varno/sched.h>
#include <varno/sprintf.h>

namespace {

/* The size classes of vector arrays: the two smallest have no cache of their own. */
struct biovec_slab {
	int nr_vecs;
	const char *name;
	struct kmem_cache *slab;
};

constexpr int BVEC_POOL_NR = 6;
constexpr int BVEC_POOL_MAX = BVEC_POOL_NR - 1;
/* Vectors a bio from the heap may have. */
constexpr unsigned int BIO_HEAP_MAX_VECS = 1024;

constinit struct biovec_slab bvec_slabs[BVEC_POOL_NR] = {
	{1, "biovec-1", nullptr}, {4, "biovec-4", nullptr}, {16, "biovec-16", nullptr},
	{64, "biovec-64", nullptr}, {128, "biovec-128", nullptr}, {BIO_MAX_PAGES, "biovec-256", nullptr},
};

/*
 * The caches of bio objects, one per object size (front pad, bio and the
 * inline vectors), shared by every set of that size and destroyed with its
 * last user.
 */
struct bio_slab {
	struct kmem_cache *slab;
	unsigned int slab_ref;
	unsigned int slab_size;
	char name[8];
};

DEFINE_MUTEX(bio_slab_lock);
struct bio_slab *bio_slabs;
unsigned int bio_slab_nr, bio_slab_max;

constexpr unsigned int bio_object_size(unsigned int front_pad)
{
	return front_pad + (unsigned int)sizeof(struct bio) + BIO_INLINE_VECS * (unsigned int)sizeof(struct bio_vec);
}

struct kmem_cache *bio_find_or_create_slab(unsigned int extra_size)
{
	const unsigned int sz = bio_object_size(extra_size);
	struct bio_slab *bslab = nullptr;
	unsigned int entry = ~0u;

	MutexGuard guard(bio_slab_lock);
	for (unsigned int i = 0; i < bio_slab_nr; i++) {
		struct bio_slab *bs = &bio_slabs[i];

		if (!bs->slab && entry == ~0u)
			entry = i;
		else if (bs->slab && bs->slab_size == sz) {
			bs->slab_ref++;
			return bs->slab;
		}
	}
	if (entry == ~0u) {
		if (bio_slab_nr == bio_slab_max) {
			const unsigned int new_max = bio_slab_max << 1;
			auto *grown = (struct bio_slab *)krealloc(bio_slabs, new_max * sizeof(struct bio_slab), GFP_KERNEL);

			if (!grown)
				return nullptr;
			memset(grown + bio_slab_max, 0, (new_max - bio_slab_max) * sizeof(struct bio_slab));
			bio_slab_max = new_max;
			bio_slabs = grown;
		}
		entry = bio_slab_nr++;
	}
	bslab = &bio_slabs[entry];
	snprintf(bslab->name, sizeof(bslab->name), "bio-%u", entry);
	struct kmem_cache *slab = kmem_cache_create(bslab->name, sz, 0, SLAB_HWCACHE_ALIGN, nullptr);
	if (!slab)
		return nullptr;
	bslab->slab = slab;
	bslab->slab_ref = 1;
	bslab->slab_size = sz;
	return slab;
}

void bio_put_slab(struct bio_set *bs)
{
	MutexGuard guard(bio_slab_lock);
	struct bio_slab *bslab = nullptr;

	for (unsigned int i = 0; i < bio_slab_nr; i++) {
		if (bs->bio_slab == bio_slabs[i].slab) {
			bslab = &bio_slabs[i];
			break;
		}
	}
	if (WARN(!bslab, KERN_ERR "bio: unable to find slab!\n"))
		return;
	WARN_ON(!bslab->slab_ref);
	if (bslab->slab_ref && --bslab->slab_ref)
		return;
	kmem_cache_destroy(bslab->slab);
	bslab->slab = nullptr;
}

/* Drops what a bio holds besides its memory: its associations and its integrity payload. */
__always_inline void __bio_free_inline(struct bio *bio)
{
	bio_disassociate_task_inline(bio);
	if (bio_integrity(bio))
		bio_integrity_free(bio);
}

/* bio_free's body, in line where a completed direct read's bio is put. */
__always_inline void bio_free_inline(struct bio *bio)
{
	struct bio_set *bs = bio->bi_pool;

	__bio_free_inline(bio);
	if (bs) {
		/* Vectors inline in the bio (pool index 0) have nothing to free. */
		if (BVEC_POOL_IDX(bio))
			bvec_free(bs->bvec_pool, bio->bi_io_vec, BVEC_POOL_IDX(bio));
		mempool_free_inline((char *)bio - bs->front_pad, bs->bio_pool);
	} else {
		kfree(bio);
	}
}

void bio_free(struct bio *bio)
{
	bio_free_inline(bio);
}


void bio_chain_endio(struct bio *bio)
{
	struct bio *parent = (struct bio *)bio->bi_private;

	/*
	 * Bios of one chain end on any processor at once: a success stores
	 * nothing, so it can never overwrite an error another one just passed
	 * on, and of two errors the first stays.
	 */
	if (bio->bi_error) {
		int none = 0;

		__atomic_compare_exchange_n(&parent->bi_error, &none, bio->bi_error, false, __ATOMIC_RELAXED,
					    __ATOMIC_RELAXED);
	}
	bio_put(bio);
	bio_endio(parent);
}

/* What a task waiting in submit_bio_wait keeps on its stack. */
struct submit_bio_ret {
	struct completion event;
	int error;
};

void submit_bio_wait_endio(struct bio *bio)
{
	auto *ret = static_cast<struct submit_bio_ret *>(bio->bi_private);

	ret->error = bio->bi_error;
	complete(&ret->event);
}

} // namespace

extern "C" {

struct bio_set *fs_bio_set;
EXPORT_SYMBOL(fs_bio_set);

/* Pulls this set's bios off the task's pending list and has the set's rescuer submit them. */
void punt_bios_to_rescuer(struct bio_set *bs)
{
	struct bio_list punt, nopunt;
	struct bio *bio;

	if (WARN_ON_ONCE(!bs->rescue_workqueue))
		return;
	bio_list_init(&punt);
	/* Both of the task's lists: what the running call submitted and what waited before it. */
	for (int i = 0; i < 2; i++) {
		bio_list_init(&nopunt);
		while ((bio = bio_list_pop(&current->bio_list[i])))
			bio_list_add(bio->bi_pool == bs ? &punt : &nopunt, bio);
		current->bio_list[i] = nopunt;
	}
	if (bio_list_empty(&punt))
		return;
	{
		SpinLock guard(bs->rescue_lock);
		bio_list_merge(&bs->rescue_list, &punt);
	}
	queue_work(bs->rescue_workqueue, &bs->rescue_work);
}
EXPORT_SYMBOL(punt_bios_to_rescuer);

/* The set's rescuer: submits what punt_bios_to_rescuer parked, until none is left. */
void bio_alloc_rescue(struct work_struct *work)
{
	struct bio_set *bs = container_of(work, struct bio_set, rescue_work);

	for (;;) {
		struct bio *bio;
		{
			SpinLock guard(bs->rescue_lock);
			bio = bio_list_pop(&bs->rescue_list);
		}
		if (!bio)
			break;
		generic_make_request(bio);
	}
}

/*
 * A vector array for nr vectors from the smallest class that holds them;
 * idx gets the class plus one. The largest class comes from the caller's
 * pool, and so does any class whose cache fails a caller that may wait.
 */
struct bio_vec *bvec_alloc(gfp_t gfp_mask, int nr, unsigned long *idx, struct mempool_s *pool)
{
	struct bio_vec *bvl;
	unsigned long i;

	if (nr < 1 || nr > BIO_MAX_PAGES)
		return nullptr;
	for (i = 0; bvec_slabs[i].nr_vecs < nr; i++)
		;
	if (i == BVEC_POOL_MAX) {
fallback:
		bvl = pool ? (struct bio_vec *)mempool_alloc(pool, gfp_mask) : nullptr;
	} else {
		const gfp_t light = (gfp_mask & ~(__GFP_DIRECT_RECLAIM | __GFP_IO)) | __GFP_NOMEMALLOC | __GFP_NORETRY |
				    __GFP_NOWARN;

		/* The inline classes have no cache: a plain allocation of their size. */
		bvl = bvec_slabs[i].slab ? (struct bio_vec *)kmem_cache_alloc(bvec_slabs[i].slab, light)
					 : (struct bio_vec *)kmalloc(bvec_slabs[i].nr_vecs * sizeof(struct bio_vec), light);
		if (!bvl && (gfp_mask & __GFP_DIRECT_RECLAIM)) {
			i = BVEC_POOL_MAX;
			goto fallback;
		}
	}
	*idx = i + 1;
	return bvl;
}
EXPORT_SYMBOL(bvec_alloc);

void bvec_free(struct mempool_s *pool, struct bio_vec *bv, unsigned int idx)
{
	if (!idx)
		return;
	idx--;
	BUG_ON(idx >= BVEC_POOL_NR);
	if (idx == BVEC_POOL_MAX)
		mempool_free(bv, pool);
	else if (bvec_slabs[idx].slab)
		kmem_cache_free(bvec_slabs[idx].slab, bv);
	else
		kfree(bv);
}
EXPORT_SYMBOL(bvec_free);

unsigned int bvec_nr_vecs(unsigned short idx)
{
	BUG_ON(!idx || idx > BVEC_POOL_NR);
	return (unsigned int)bvec_slabs[idx - 1].nr_vecs;
}
EXPORT_SYMBOL(bvec_nr_vecs);

struct mempool_s *biovec_create_pool(int pool_entries)
{
	return mempool_create_slab_pool(pool_entries, bvec_slabs[BVEC_POOL_MAX].slab);
}
EXPORT_SYMBOL(biovec_create_pool);

struct bio_set *__bioset_create(unsigned int pool_size, unsigned int front_pad, bool create_bvec_pool)
{
	auto *bs = (struct bio_set *)kzalloc(sizeof(struct bio_set), GFP_KERNEL);

	if (!bs)
		return nullptr;
	bs->front_pad = front_pad;
	spin_lock_init(&bs->rescue_lock);
	bio_list_init(&bs->rescue_list);
	INIT_WORK(&bs->rescue_work, bio_alloc_rescue);
	bs->bio_slab = bio_find_or_create_slab(front_pad);
	if (!bs->bio_slab) {
		kfree(bs);
		return nullptr;
	}
	bs->bio_pool = mempool_create_slab_pool((int)pool_size, bs->bio_slab);
	if (!bs->bio_pool)
		goto bad;
	if (create_bvec_pool) {
		bs->bvec_pool = biovec_create_pool((int)pool_size);
		if (!bs->bvec_pool)
			goto bad;
	}
	bs->rescue_workqueue = alloc_workqueue("bioset", WQ_MEM_RECLAIM, 0);
	if (!bs->rescue_workqueue)
		goto bad;
	return bs;
bad:
	bioset_free(bs);
	return nullptr;
}
EXPORT_SYMBOL(__bioset_create);

struct bio_set *bioset_create(unsigned int pool_size, unsigned int front_pad)
{
	return __bioset_create(pool_size, front_pad, true);
}
EXPORT_SYMBOL(bioset_create);

/* A set for bios without vectors of their own, such as fast clones. */
struct bio_set *bioset_create_nobvec(unsigned int pool_size, unsigned int front_pad)
{
	return __bioset_create(pool_size, front_pad, false);
}
EXPORT_SYMBOL(bioset_create_nobvec);

void bioset_free(struct bio_set *bs)
{
	if (bs->rescue_workqueue)
		destroy_workqueue(bs->rescue_workqueue);
	if (bs->bio_pool)
		mempool_destroy(bs->bio_pool);
	if (bs->bvec_pool)
		mempool_destroy(bs->bvec_pool);
	bioset_integrity_free(bs);
	bio_put_slab(bs);
	kfree(bs);
}
EXPORT_SYMBOL(bioset_free);

/*
 * A new bio's fields, field by field: a few stores, where clearing the
 * whole head with a string store costs its set-up and one step a word.
 * A field added to the bio is cleared here too (the size check).
 */
static __always_inline void bio_init_fields(struct bio *bio)
{
	static_assert(sizeof(struct bio) == 136, "every field of a bio is set in bio_init_fields()");
	bio->bi_next = nullptr;
	bio->bi_bdev = nullptr;
	bio->bi_error = 0;
	bio->bi_opf = 0;
	bio->bi_flags = 0;
	bio->bi_ioprio = 0;
	bio->bi_iter.bi_sector = 0;
	bio->bi_iter.bi_size = 0;
	bio->bi_iter.bi_idx = 0;
	bio->bi_iter.bi_bvec_done = 0;
	bio->bi_phys_segments = 0;
	bio->bi_seg_front_size = 0;
	bio->bi_seg_back_size = 0;
	bio->__bi_remaining = 1;
	bio->bi_end_io = nullptr;
	bio->bi_private = nullptr;
	bio->bi_ioc = nullptr;
	bio->bi_css = nullptr;
	bio->bi_integrity = nullptr;
	bio->bi_vcnt = 0;
	bio->bi_max_vecs = 0;
	bio->__bi_cnt = 1;
	bio->bi_io_vec = nullptr;
	bio->bi_pool = nullptr;
}

void bio_init(struct bio *bio)
{
	bio_init_fields(bio);
}
EXPORT_SYMBOL(bio_init);

void __bio_free(struct bio *bio)
{
	__bio_free_inline(bio);
}
EXPORT_SYMBOL(__bio_free);

/* Clears a bio for reuse, keeping its vectors, its reference count and the set it came from. */
void bio_reset(struct bio *bio)
{
	const unsigned short flags = (unsigned short)(bio->bi_flags & ~((1U << BIO_RESET_BITS) - 1));

	__bio_free(bio);
	__builtin_memset(bio, 0, __builtin_offsetof(struct bio, bi_max_vecs));
	bio->bi_flags = flags;
	__atomic_store_n(&bio->__bi_remaining, 1, __ATOMIC_RELAXED);
}
EXPORT_SYMBOL(bio_reset);

/*
 * A bio with room for nr_iovecs vectors. Without a set it comes whole from
 * the heap. From a set, a task inside generic_make_request with bios still
 * pending first tries without waiting: those bios may be the very ones that
 * would give their memory back, so on failure they are handed to the set's
 * rescuer and only then does the allocation wait for the reserve.
 */
struct bio *bio_alloc_bioset(gfp_t gfp_mask, unsigned int nr_iovecs, struct bio_set *bs)
{
	const gfp_t saved_gfp = gfp_mask;
	unsigned int front_pad, inline_vecs;
	struct bio_vec *bvl = nullptr;
	void *p;

	if (!bs) {
		if (nr_iovecs > BIO_HEAP_MAX_VECS)
			return nullptr;
		p = kmalloc(sizeof(struct bio) + nr_iovecs * sizeof(struct bio_vec), gfp_mask);
		front_pad = 0;
		inline_vecs = nr_iovecs;
	} else {
		if (WARN_ON_ONCE(!bs->bvec_pool && nr_iovecs > 0))
			return nullptr;
		if (current->bio_list &&
		    (!bio_list_empty(&current->bio_list[0]) || !bio_list_empty(&current->bio_list[1])))
			gfp_mask &= ~__GFP_DIRECT_RECLAIM;
		p = mempool_alloc_inline(bs->bio_pool, gfp_mask);
		if (!p && gfp_mask != saved_gfp) {
			punt_bios_to_rescuer(bs);
			gfp_mask = saved_gfp;
			p = mempool_alloc(bs->bio_pool, gfp_mask);
		}
		front_pad = bs->front_pad;
		inline_vecs = BIO_INLINE_VECS;
	}
	if (!p)
		return nullptr;

	struct bio *bio = (struct bio *)((char *)p + front_pad);
	bio_init_fields(bio);
	if (nr_iovecs > inline_vecs) {
		unsigned long idx = 0;

		bvl = bvec_alloc(gfp_mask, (int)nr_iovecs, &idx, bs->bvec_pool);
		if (!bvl && gfp_mask != saved_gfp) {
			punt_bios_to_rescuer(bs);
			gfp_mask = saved_gfp;
			bvl = bvec_alloc(gfp_mask, (int)nr_iovecs, &idx, bs->bvec_pool);
		}
		if (!bvl) {
			mempool_free(p, bs->bio_pool);
			return nullptr;
		}
		bio->bi_flags |= (unsigned short)(idx << BVEC_POOL_OFFSET);
	} else if (nr_iovecs) {
		bvl = bio->bi_inline_vecs;
	}
	bio->bi_pool = bs;
	bio->bi_max_vecs = (unsigned short)nr_iovecs;
	bio->bi_io_vec = bvl;
	return bio;
}
EXPORT_SYMBOL(bio_alloc_bioset);

struct bio *bio_kmalloc(gfp_t gfp_mask, unsigned int nr_iovecs)
{
	return bio_alloc_bioset(gfp_mask, nr_iovecs, nullptr);
}
EXPORT_SYMBOL(bio_kmalloc);

void bio_get(struct bio *bio)
{
	bio_set_flag(bio, BIO_REFFED);
	__atomic_add_fetch(&bio->__bi_cnt, 1, __ATOMIC_RELAXED);
}
EXPORT_SYMBOL(bio_get);

} // extern "C"

namespace {

/* bio_put's body: in line, with the free's, in bio_check_pages_dirty, where each direct read's bio ends. */
__always_inline void bio_put_inline(struct bio *bio)
{
	if (!bio_flagged(bio, BIO_REFFED)) {
		bio_free_inline(bio);
		return;
	}
	BUG_ON(__atomic_load_n(&bio->__bi_cnt, __ATOMIC_RELAXED) <= 0);
	if (__atomic_sub_fetch(&bio->__bi_cnt, 1, __ATOMIC_ACQ_REL) == 0)
		bio_free(bio);
}

} // namespace

extern "C" {

void bio_put(struct bio *bio)
{
	bio_put_inline(bio);
}
EXPORT_SYMBOL(bio_put);

/* The bio's physical segment count, counted again when its vectors changed. */
int bio_phys_segments(struct request_queue *q, struct bio *bio)
{
	if (unlikely(!bio_flagged(bio, BIO_SEG_VALID)))
		blk_recount_segments(q, bio);
	return (int)bio->bi_phys_segments;
}
EXPORT_SYMBOL(bio_phys_segments);

int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset)
{
	return bio_add_page_inline(bio, page, len, offset);
}
EXPORT_SYMBOL(bio_add_page);

/*
 * Adds a piece to a pass-through bio, within the queue's limits: no more
 * than max_hw_sectors in all, no gap a virtual boundary forbids and no
 * more segments than the queue takes. Returns len, or 0 when refused.
 */
int bio_add_pc_page(struct request_queue *q, struct bio *bio, struct page *page, unsigned int len,
		    unsigned int offset)
{
	if (bio_flagged(bio, BIO_CLONED))
		return 0;
	if (((bio->bi_iter.bi_size + len) >> 9) > queue_max_hw_sectors(q))
		return 0;
	if (bio->bi_vcnt > 0) {
		struct bio_vec *prev = &bio->bi_io_vec[bio->bi_vcnt - 1];

		if (page == prev->bv_page && offset == prev->bv_offset + prev->bv_len) {
			prev->bv_len += len;
			bio->bi_iter.bi_size += len;
			return (int)len;
		}
		/* A device that cannot take gaps inside its virtual pages. */
		if (q->limits.virt_boundary_mask &&
		    (offset || ((prev->bv_offset + prev->bv_len) & q->limits.virt_boundary_mask)))
			return 0;
	}
	if (bio->bi_vcnt >= bio->bi_max_vecs)
		return 0;
	struct bio_vec *bv = &bio->bi_io_vec[bio->bi_vcnt];

	bv->bv_page = page;
	bv->bv_len = len;
	bv->bv_offset = offset;
	bio->bi_vcnt++;
	bio->bi_phys_segments++;
	bio->bi_iter.bi_size += len;
	/* Too many segments: counted again (pieces may join), and if still too many, taken back. */
	if (bio->bi_phys_segments > queue_max_segments(q)) {
		blk_recount_segments(q, bio);
		if (bio->bi_phys_segments > queue_max_segments(q)) {
			bv->bv_page = nullptr;
			bv->bv_len = 0;
			bv->bv_offset = 0;
			bio->bi_vcnt--;
			bio->bi_iter.bi_size -= len;
			blk_recount_segments(q, bio);
			return 0;
		}
	}
	/* A piece physically continuing the previous one may merge with it: the count is redone later. */
	if (bio->bi_vcnt > 1) {
		struct bio_vec *prev = &bio->bi_io_vec[bio->bi_vcnt - 2];

		if (page_to_phys(prev->bv_page) + prev->bv_offset + prev->bv_len == page_to_phys(page) + offset)
			bio_clear_flag(bio, BIO_SEG_VALID);
	}
	return (int)len;
}
EXPORT_SYMBOL(bio_add_pc_page);

/*
 * Moves the bio's position on by bytes. Discard, secure erase and
 * write-same carry no per-byte vectors (a write-same bio has one block
 * for the whole range), so only their size shrinks; a move past the end
 * stops at the end.
 */
unsigned int bio_advance_past_end(struct bio *bio)
{
	WARN_ONCE(1, "Attempted to advance past end of bvec iter\n");
	return bio->bi_iter.bi_size;
}

void bio_advance(struct bio *bio, unsigned int bytes)
{
	bio_advance_inline(bio, bytes);
}
EXPORT_SYMBOL(bio_advance);

void bio_endio(struct bio *bio)
{
	bio_endio_inline(bio);
}
EXPORT_SYMBOL(bio_endio);

/* The address of the bio's current byte, for single-segment bios of mapped pages; none without data. */
void *bio_data(struct bio *bio)
{
	if (!bio_has_data(bio))
		return nullptr;
	struct bio_vec bv = bio_iter_iovec(bio, bio->bi_iter);
	return (char *)page_address(bv.bv_page) + bv.bv_offset;
}
EXPORT_SYMBOL(bio_data);

/*
 * Zeroes what is left of the bio, from its current position. A write-same
 * bio's position stays on its one block while its size runs down, as the
 * bio's own advance moves it.
 */
void zero_fill_bio(struct bio *bio)
{
	struct bio_vec bv;

	for (struct bvec_iter iter = bio->bi_iter; iter.bi_size; bio_advance_iter(bio, &iter, bv.bv_len)) {
		bv = bio_iter_iovec(bio, iter);
		char *data = (char *)kmap_atomic(bv.bv_page);

		memset(data + bv.bv_offset, 0, bv.bv_len);
		kunmap_atomic(data);
	}
}
EXPORT_SYMBOL(zero_fill_bio);

void bio_io_error(struct bio *bio)
{
	bio->bi_error = -EIO;
	bio_endio(bio);
}
EXPORT_SYMBOL(bio_io_error);

/* The parent completes only after bio has too; bio's own callback is taken over. */
void bio_chain(struct bio *bio, struct bio *parent)
{
	BUG_ON(bio->bi_private || bio->bi_end_io);
	bio->bi_private = parent;
	bio->bi_end_io = bio_chain_endio;
	if (!bio_flagged(parent, BIO_CHAIN)) {
		bio_set_flag(parent, BIO_CHAIN);
		__atomic_store_n(&parent->__bi_remaining, 1, __ATOMIC_RELAXED);
	}
	__atomic_add_fetch(&parent->__bi_remaining, 1, __ATOMIC_RELAXED);
}
EXPORT_SYMBOL(bio_chain);

/*
 * Makes bio a clone of bio_src sharing its vectors (the source must outlive
 * it); bio must not own a pooled vector array of its own.
 */
void __bio_clone_fast(struct bio *bio, struct bio *bio_src)
{
	BUG_ON(bio->bi_pool && BVEC_POOL_IDX(bio));
	bio->bi_bdev = bio_src->bi_bdev;
	bio_set_flag(bio, BIO_CLONED);
	bio->bi_opf = bio_src->bi_opf;
	bio->bi_ioprio = bio_src->bi_ioprio;
	bio->bi_iter = bio_src->bi_iter;
	bio->bi_io_vec = bio_src->bi_io_vec;
	bio->bi_vcnt = bio_src->bi_vcnt;
	bio_clone_blkcg_association(bio, bio_src);
}
EXPORT_SYMBOL(__bio_clone_fast);

struct bio *bio_clone_fast(struct bio *bio, gfp_t gfp_mask, struct bio_set *bs)
{
	struct bio *b = bio_alloc_bioset(gfp_mask, 0, bs);

	if (!b)
		return nullptr;
	__bio_clone_fast(b, bio);
	if (bio_integrity(bio)) {
		b->bi_opf &= ~(1U << __REQ_INTEGRITY);
		if (bio_integrity_clone(b, bio, gfp_mask) < 0) {
			bio_put(b);
			return nullptr;
		}
	}
	return b;
}
EXPORT_SYMBOL(bio_clone_fast);

/*
 * A clone with a vector array of its own, holding the source's remaining
 * segments from its current position: the source may go before it.
 */
struct bio *bio_clone_bioset(struct bio *bio_src, gfp_t gfp_mask, struct bio_set *bs)
{
	struct bvec_iter iter;
	struct bio_vec bv;
	unsigned int nr = 0;
	const unsigned int op = bio_op(bio_src);

	if (op == REQ_OP_DISCARD || op == REQ_OP_SECURE_ERASE || op == REQ_OP_WRITE_SAME)
		nr = 1;
	else
		bio_for_each_segment(bv, bio_src, iter)
			nr++;

	struct bio *bio = bio_alloc_bioset(gfp_mask, nr, bs);
	if (!bio)
		return nullptr;
	bio->bi_bdev = bio_src->bi_bdev;
	bio->bi_opf = bio_src->bi_opf & ~(1U << __REQ_INTEGRITY);
	bio->bi_ioprio = bio_src->bi_ioprio;
	bio->bi_iter.bi_sector = bio_src->bi_iter.bi_sector;
	bio->bi_iter.bi_size = bio_src->bi_iter.bi_size;
	if (op == REQ_OP_WRITE_SAME) {
		bio->bi_io_vec[bio->bi_vcnt++] = bio_src->bi_io_vec[0];
	} else if (op != REQ_OP_DISCARD && op != REQ_OP_SECURE_ERASE) {
		bio_for_each_segment(bv, bio_src, iter)
			bio->bi_io_vec[bio->bi_vcnt++] = bv;
	}
	if (bio_integrity(bio_src) && bio_integrity_clone(bio, bio_src, gfp_mask) < 0) {
		bio_put(bio);
		return nullptr;
	}
	bio_clone_blkcg_association(bio, bio_src);
	return bio;
}
EXPORT_SYMBOL(bio_clone_bioset);

/*
 * Splits the first sectors off bio: the returned clone covers them and bio
 * is advanced past them. Discards get a full clone, every other operation
 * one that shares the vectors.
 */
struct bio *bio_split(struct bio *bio, int sectors, gfp_t gfp, struct bio_set *bs)
{
	BUG_ON(sectors <= 0);
	BUG_ON((unsigned int)sectors >= bio_sectors(bio));

	struct bio *split = bio_op(bio) == REQ_OP_DISCARD || bio_op(bio) == REQ_OP_SECURE_ERASE
				    ? bio_clone_bioset(bio, gfp, bs)
				    : bio_clone_fast(bio, gfp, bs);
	if (!split)
		return nullptr;
	split->bi_iter.bi_size = (unsigned int)sectors << 9;
	if (bio_integrity(split))
		bio_integrity_trim(split, 0, (unsigned int)sectors);
	bio_advance(bio, split->bi_iter.bi_size);
	return split;
}
EXPORT_SYMBOL(bio_split);

/*
 * Keeps size sectors from offset sectors on. Only a bio that already is
 * exactly that range is left alone: a size with a partial sector at its end
 * still has to be cut to whole sectors.
 */
void bio_trim(struct bio *bio, int offset, int size)
{
	if (offset == 0 && ((unsigned int)size << 9) == bio->bi_iter.bi_size)
		return;
	bio_clear_flag(bio, BIO_SEG_VALID);
	bio_advance(bio, (unsigned int)offset << 9);
	bio->bi_iter.bi_size = (unsigned int)size << 9;
	if (bio_integrity(bio))
		bio_integrity_trim(bio, 0, (unsigned int)size);
}
EXPORT_SYMBOL(bio_trim);

int submit_bio_wait(struct bio *bio)
{
	struct submit_bio_ret ret;

	init_completion(&ret.event);
	ret.error = 0;
	bio->bi_private = &ret;
	bio->bi_end_io = submit_bio_wait_endio;
	bio->bi_opf |= REQ_SYNC;
	submit_bio(bio);
	wait_for_completion_io(&ret.event);
	return ret.error;
}
EXPORT_SYMBOL(submit_bio_wait);

/* Gives every vector of the bio a fresh page; on failure the pages given so far are freed. */
int bio_alloc_pages(struct bio *bio, gfp_t gfp_mask)
{
	for (unsigned int i = 0; i < bio->bi_vcnt; i++) {
		struct page *page = alloc_page(gfp_mask);

		if (!page) {
			while (i--)
				__free_page(bio->bi_io_vec[i].bv_page);
			return -ENOMEM;
		}
		bio->bi_io_vec[i].bv_page = page;
	}
	return 0;
}
EXPORT_SYMBOL(bio_alloc_pages);

void bio_free_pages(struct bio *bio)
{
	for (unsigned int i = 0; i < bio->bi_vcnt; i++)
		__free_page(bio->bi_io_vec[i].bv_page);
}
EXPORT_SYMBOL(bio_free_pages);

/*
 * Copies the data of the src chain into the dst chain (both linked through
 * bi_next), piece by piece, until either chain ends.
 */
void bio_copy_data(struct bio *dst, struct bio *src)
{
	struct bvec_iter src_iter = src->bi_iter, dst_iter = dst->bi_iter;

	for (;;) {
		if (!src_iter.bi_size) {
			src = src->bi_next;
			if (!src)
				break;
			src_iter = src->bi_iter;
		}
		if (!dst_iter.bi_size) {
			dst = dst->bi_next;
			if (!dst)
				break;
			dst_iter = dst->bi_iter;
		}
		struct bio_vec src_bv = bio_iter_iovec(src, src_iter);
		struct bio_vec dst_bv = bio_iter_iovec(dst, dst_iter);
		unsigned int bytes = src_bv.bv_len < dst_bv.bv_len ? src_bv.bv_len : dst_bv.bv_len;

		memcpy((char *)page_address(dst_bv.bv_page) + dst_bv.bv_offset,
		       (char *)page_address(src_bv.bv_page) + src_bv.bv_offset, bytes);
		bio_advance_iter(src, &src_iter, bytes);
		bio_advance_iter(dst, &dst_iter, bytes);
	}
}
EXPORT_SYMBOL(bio_copy_data);

/*
 * Pages a direct read wrote into: the reader's own memory must end up dirty,
 * but a page may have been cleaned (written out) while the I/O ran. Before
 * the I/O every page is dirtied; at completion the pages still dirty are
 * released at once and the rest are dirtied again from a work item, since
 * that takes page locks and completions cannot sleep.
 */
void bio_set_pages_dirty(struct bio *bio)
{
	bio_set_pages_dirty_inline(bio);
}
EXPORT_SYMBOL_GPL(bio_set_pages_dirty);

namespace {

/* Bios waiting to have their pages dirtied again, newest first through bi_private. */
struct bio *bio_dirty_list;
DEFINE_SPINLOCK(bio_dirty_lock);

void bio_release_pages(struct bio *bio)
{
	for (unsigned int i = 0; i < bio->bi_vcnt; i++) {
		struct page *page = bio->bi_io_vec[i].bv_page;

		if (page)
			put_page(page);
	}
}

void bio_dirty_fn(struct work_struct *work)
{
	struct bio *bio;
	unsigned long flags;

	spin_lock_irqsave(&bio_dirty_lock, flags);
	bio = bio_dirty_list;
	bio_dirty_list = nullptr;
	spin_unlock_irqrestore(&bio_dirty_lock, flags);
	while (bio) {
		struct bio *next = static_cast<struct bio *>(bio->bi_private);

		bio_set_pages_dirty(bio);
		bio_release_pages(bio);
		bio_put(bio);
		bio = next;
	}
}

DECLARE_WORK(bio_dirty_work, bio_dirty_fn);

} // namespace

void bio_check_pages_dirty(struct bio *bio)
{
	int nr_clean = 0;

	for (unsigned int i = 0; i < bio->bi_vcnt; i++) {
		struct page *page = bio->bi_io_vec[i].bv_page;

		if (PageDirty(page) || PageCompound(page)) {
			bio_page_put(page);
			bio->bi_io_vec[i].bv_page = nullptr;
		} else {
			nr_clean++;
		}
	}
	if (!nr_clean) {
		bio_put_inline(bio);
		return;
	}
	unsigned long flags;

	spin_lock_irqsave(&bio_dirty_lock, flags);
	bio->bi_private = bio_dirty_list;
	bio_dirty_list = bio;
	spin_unlock_irqrestore(&bio_dirty_lock, flags);
	schedule_work(&bio_dirty_work);
}
EXPORT_SYMBOL_GPL(bio_check_pages_dirty);

/*
 * The vector classes' caches, the integrity library and the file systems'
 * bio set, before any other part of the block layer starts.
 */
int __init init_bio(void)
{
	bio_slab_max = 2;
	bio_slab_nr = 0;
	bio_slabs = (struct bio_slab *)kzalloc(bio_slab_max * sizeof(struct bio_slab), GFP_KERNEL);
	if (!bio_slabs)
		panic("bio: can't allocate bios\n");
	bio_integrity_init();
	for (int i = 0; i < BVEC_POOL_NR; i++) {
		struct biovec_slab *bvs = &bvec_slabs[i];

		if (bvs->nr_vecs <= BIO_INLINE_VECS)
			continue;
		bvs->slab = kmem_cache_create(bvs->name, bvs->nr_vecs * sizeof(struct bio_vec), 0,
					      SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	}
	fs_bio_set = bioset_create(BIO_POOL_SIZE, 0);
	if (!fs_bio_set)
		panic("bio: can't allocate bios\n");
	if (bioset_integrity_create(fs_bio_set, BIO_POOL_SIZE))
		panic("bio: can't create integrity pool\n");
	return 0;
}
subsys_initcall(init_bio);

} // extern "C"
