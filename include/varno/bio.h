/*
 * Bios: allocation from bio sets, pages, iteration, splitting, chaining and
 * completion.
 */
#pragma once
#include <varno/blk_types.h>
#include <varno/gfp.h>

struct page;

#define BIO_MAX_PAGES		256
#define BIO_INLINE_VECS		4

struct mempool_s;

struct bio_set {
	unsigned int front_pad;
	const char *name;
	struct mempool_s *bvec_pool;		/* 256-vector arrays, the largest class */
	struct mempool_s *bio_integrity_pool;	/* integrity payloads with inline vectors */
	struct mempool_s *bvec_integrity_pool;	/* 256-vector arrays for integrity payloads */
};

/* A singly linked list of bios through bi_next. */
struct bio_list {
	struct bio *head;
	struct bio *tail;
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

#define bio_for_each_segment(bvl, bio, iter)                                                   \
	for (iter = (bio)->bi_iter; (iter).bi_size && ((bvl = bio_iter_iovec((bio), (iter))), 1); \
	     bvec_iter_advance((bio)->bi_io_vec, &(iter), (bvl).bv_len))

#ifdef __cplusplus
extern "C" {
#endif
extern struct bio_set *fs_bio_set;

struct bio_set *bioset_create(unsigned int pool_size, unsigned int front_pad);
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
int bio_phys_segments_count(const struct bio *bio);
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
