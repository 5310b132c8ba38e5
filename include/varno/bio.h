/*
 * Bios: allocation from bio sets, pages, iteration, splitting, chaining and
 * completion.
 */
#pragma once
#include <varno/blk_types.h>
#include <varno/gfp.h>
#include <varno/spinlock.h>
#include <varno/workqueue.h>

struct page;

#define BIO_MAX_PAGES		256
#define BIO_INLINE_VECS		4
#define BIO_POOL_SIZE		2

struct mempool_s;
struct kmem_cache;
struct request_queue;

/* A singly linked list of bios through bi_next. */
struct bio_list {
	struct bio *head;
	struct bio *tail;
};

/*
 * A source of bios with a reserve for memory pressure. A bio lies front_pad
 * bytes into its pool element, behind its owner's per-I/O structure; the
 * rescuer resubmits the set's bios parked on an allocating task's pending
 * list, so an allocation that waits for the pool is not waiting on itself.
 */
struct bio_set {
	struct kmem_cache *bio_slab;	/* bio objects of this size, shared between sets */
	unsigned int front_pad;
	struct mempool_s *bio_pool;
	struct mempool_s *bvec_pool;		/* 256-vector arrays, the largest class; none for a nobvec set */
	struct mempool_s *bio_integrity_pool;	/* integrity payloads with inline vectors */
	struct mempool_s *bvec_integrity_pool;	/* 256-vector arrays for integrity payloads */
	spinlock_t rescue_lock;
	struct bio_list rescue_list;
	struct work_struct rescue_work;
	struct workqueue_struct *rescue_workqueue;
};

static inline void bio_list_init(struct bio_list *bl) { bl->head = bl->tail = nullptr; }
static inline bool bio_list_empty(const struct bio_list *bl) { return !bl->head; }
static inline void bio_list_add(struct bio_list *bl, struct bio *bio)
{
	bio->bi_next = nullptr;
	if (bl->tail)
		bl->tail->bi_next = bio;
	else
		bl->head = bio;
	bl->tail = bio;
}
/* Appends the bios of bl2 to bl, in their order. */
static inline void bio_list_merge(struct bio_list *bl, struct bio_list *bl2)
{
	if (!bl2->head)
		return;
	if (bl->tail)
		bl->tail->bi_next = bl2->head;
	else
		bl->head = bl2->head;
	bl->tail = bl2->tail;
}

static inline struct bio *bio_list_pop(struct bio_list *bl)
{
	struct bio *bio = bl->head;

	if (bio) {
		bl->head = bio->bi_next;
		if (!bl->head)
			bl->tail = nullptr;
		bio->bi_next = nullptr;
	}
	return bio;
}

static inline bool bio_flagged(const struct bio *bio, unsigned int bit) { return bio->bi_flags & (1U << bit); }
static inline void bio_set_flag(struct bio *bio, unsigned int bit) { bio->bi_flags |= (unsigned short)(1U << bit); }
static inline void bio_clear_flag(struct bio *bio, unsigned int bit) { bio->bi_flags &= (unsigned short)~(1U << bit); }

static inline unsigned int bio_sectors(const struct bio *bio) { return bio->bi_iter.bi_size >> 9; }
static inline sector_t bio_end_sector(const struct bio *bio) { return bio->bi_iter.bi_sector + bio_sectors(bio); }
static inline bool bio_has_data(const struct bio *bio)
{
	return bio && bio->bi_iter.bi_size && bio_op(bio) != REQ_OP_DISCARD &&
	       bio_op(bio) != REQ_OP_SECURE_ERASE;
}
static inline int bio_data_dir(const struct bio *bio) { return op_is_write(bio_op(bio)) ? 1 : 0; }

/* The current piece of the vector array bvec at iter. */
static inline struct bio_vec bvec_iter_bvec(const struct bio_vec *bvec, struct bvec_iter iter)
{
	const struct bio_vec *bv = &bvec[iter.bi_idx];
	struct bio_vec r;
	unsigned int left = bv->bv_len - iter.bi_bvec_done;

	r.bv_page = bv->bv_page;
	r.bv_offset = bv->bv_offset + iter.bi_bvec_done;
	r.bv_len = left < iter.bi_size ? left : iter.bi_size;
	return r;
}

/* The current piece of the bio at iter. */
static inline struct bio_vec bio_iter_iovec(const struct bio *bio, struct bvec_iter iter)
{
	return bvec_iter_bvec(bio->bi_io_vec, iter);
}

static inline void bvec_iter_advance(const struct bio_vec *bv, struct bvec_iter *iter, unsigned int bytes)
{
	iter->bi_size -= bytes;
	bytes += iter->bi_bvec_done;
	while (bytes && bytes >= bv[iter->bi_idx].bv_len) {
		bytes -= bv[iter->bi_idx].bv_len;
		iter->bi_idx++;
	}
	iter->bi_bvec_done = bytes;
}

/* Moves iter on by bytes; operations without data move only the size. */
static inline void bio_advance_iter(const struct bio *bio, struct bvec_iter *iter, unsigned int bytes)
{
	if (bio_op(bio) == REQ_OP_DISCARD || bio_op(bio) == REQ_OP_SECURE_ERASE || bio_op(bio) == REQ_OP_WRITE_SAME)
		iter->bi_size -= bytes;
	else
		bvec_iter_advance(bio->bi_io_vec, iter, bytes);
}

/* The last piece of the bio's remaining data (also of a clone or split), or an empty vector. */
static inline void bio_get_last_bvec(const struct bio *bio, struct bio_vec *bv)
{
	struct bvec_iter iter = bio->bi_iter;

	*bv = {};
	/* A discard carries no vector; a write-same repeats its one vector over all its size. */
	if (bio_op(bio) == REQ_OP_DISCARD || bio_op(bio) == REQ_OP_SECURE_ERASE)
		return;
	if (bio_op(bio) == REQ_OP_WRITE_SAME) {
		if (iter.bi_size)
			*bv = bio->bi_io_vec[iter.bi_idx];
		return;
	}
	while (iter.bi_size) {
		*bv = bvec_iter_bvec(bio->bi_io_vec, iter);
		bvec_iter_advance(bio->bi_io_vec, &iter, bv->bv_len);
	}
}

#define bio_for_each_segment(bvl, bio, iter)                                                   \
	for (iter = (bio)->bi_iter; (iter).bi_size && ((bvl = bio_iter_iovec((bio), (iter))), 1); \
	     bvec_iter_advance((bio)->bi_io_vec, &(iter), (bvl).bv_len))

#ifdef __cplusplus
extern "C" {
#endif
extern struct bio_set *fs_bio_set;

struct bio_set *bioset_create(unsigned int pool_size, unsigned int front_pad);
struct bio_set *bioset_create_nobvec(unsigned int pool_size, unsigned int front_pad);
struct bio_set *__bioset_create(unsigned int pool_size, unsigned int front_pad, bool create_bvec_pool);
struct mempool_s *biovec_create_pool(int pool_entries);
void bioset_free(struct bio_set *bs);
struct bio *bio_alloc_bioset(gfp_t gfp_mask, unsigned int nr_iovecs, struct bio_set *bs);
struct bio *bio_kmalloc(gfp_t gfp_mask, unsigned int nr_iovecs);
void bio_init(struct bio *bio);
void bio_reset(struct bio *bio);
void bio_get(struct bio *bio);
void bio_put(struct bio *bio);
int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset);
struct request_queue;
int bio_add_pc_page(struct request_queue *q, struct bio *bio, struct page *page, unsigned int len,
		    unsigned int offset);
void bio_advance(struct bio *bio, unsigned int bytes);
void bio_endio(struct bio *bio);
void bio_io_error(struct bio *bio);
void zero_fill_bio(struct bio *bio);
void *bio_data(struct bio *bio);
void bio_chain(struct bio *bio, struct bio *parent);
struct bio *bio_clone_fast(struct bio *bio, gfp_t gfp_mask, struct bio_set *bs);
struct bio *bio_split(struct bio *bio, int sectors, gfp_t gfp, struct bio_set *bs);
void bio_trim(struct bio *bio, int offset, int size);
int bio_phys_segments(struct request_queue *q, struct bio *bio);
void __bio_free(struct bio *bio);
void __bio_clone_fast(struct bio *bio, struct bio *bio_src);
struct bio *bio_clone_bioset(struct bio *bio_src, gfp_t gfp_mask, struct bio_set *bs);
void bio_alloc_rescue(struct work_struct *work);
void punt_bios_to_rescuer(struct bio_set *bs);
struct bio_vec *bvec_alloc(gfp_t gfp_mask, int nr, unsigned long *idx, struct mempool_s *pool);
void bvec_free(struct mempool_s *pool, struct bio_vec *bv, unsigned int idx);
unsigned int bvec_nr_vecs(unsigned short idx);
int init_bio(void);

blk_qc_t generic_make_request(struct bio *bio);
blk_qc_t submit_bio(struct bio *bio);
int submit_bio_wait(struct bio *bio);
void bio_set_pages_dirty(struct bio *bio);
int bio_alloc_pages(struct bio *bio, gfp_t gfp_mask);
void bio_free_pages(struct bio *bio);
void bio_copy_data(struct bio *dst, struct bio *src);
void bio_check_pages_dirty(struct bio *bio);
#ifdef __cplusplus
}
#endif

static inline struct bio *bio_alloc(gfp_t gfp_mask, unsigned int nr_iovecs)
{
	return bio_alloc_bioset(gfp_mask, nr_iovecs, fs_bio_set);
}
