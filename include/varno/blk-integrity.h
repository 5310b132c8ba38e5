/*
 * Protection information kept next to the data of a disk: the disk's
 * integrity description, the profiles that generate and verify the tuples,
 * and the payload a bio carries them in.
 */
#pragma once
#include <varno/types.h>
#include <varno/blk_types.h>
#include <varno/bvec.h>
#include <varno/workqueue.h>

struct request_queue;
struct request;
struct gendisk;
struct bio;
struct bio_set;
struct scatterlist;

/* What a profile function works on: one call's data and the tuples that go with it. */
struct blk_integrity_iter {
	void *prot_buf;
	void *data_buf;
	sector_t seed;
	unsigned int data_size;
	unsigned short interval;
	const char *disk_name;
};

typedef int(integrity_processing_fn)(struct blk_integrity_iter *);

struct blk_integrity_profile {
	integrity_processing_fn *generate_fn;
	integrity_processing_fn *verify_fn;
	const char *name;
};

enum blk_integrity_flags {
	BLK_INTEGRITY_VERIFY = 1 << 0,
	BLK_INTEGRITY_GENERATE = 1 << 1,
	BLK_INTEGRITY_DEVICE_CAPABLE = 1 << 2,
	BLK_INTEGRITY_IP_CHECKSUM = 1 << 3,
};

struct blk_integrity {
	const struct blk_integrity_profile *profile;
	unsigned char flags;
	unsigned char tuple_size;
	unsigned char interval_exp;
	unsigned char tag_size;
};

enum bip_flags {
	BIP_BLOCK_INTEGRITY = 1 << 0,	/* the protection buffer is ours: freed with the payload */
	BIP_MAPPED_INTEGRITY = 1 << 1,
	BIP_CTRL_NOCHECK = 1 << 2,
	BIP_DISK_NOCHECK = 1 << 3,
	BIP_IP_CHECKSUM = 1 << 4,
};

#define BIP_INLINE_VECS 4

struct bio_integrity_payload {
	struct bio *bip_bio;
	struct bvec_iter bip_iter;
	bio_end_io_t *bip_end_io;
	unsigned short bip_slab;
	unsigned short bip_vcnt;
	unsigned short bip_max_vcnt;
	unsigned short bip_flags;
	struct work_struct bip_work;
	struct bvec_iter bio_iter;	/* the bio's data as prepared: completion has advanced the bio past it */
	struct bio_vec *bip_vec;
	struct bio_vec bip_inline_vecs[];
};

/* The 8-byte T10 protection tuple, big-endian. */
struct t10_pi_tuple {
	__be16 guard_tag;
	__be16 app_tag;
	__be32 ref_tag;
};

#define APP_ESCAPE ((__be16)0xffff)
#define REF_ESCAPE ((__be32)0xffffffff)

static inline struct bio_integrity_payload *bio_integrity(struct bio *bio)
{
	return (bio->bi_opf & (1U << __REQ_INTEGRITY)) ? (struct bio_integrity_payload *)bio->bi_integrity : nullptr;
}

#ifdef __cplusplus
extern "C" {
#endif
extern const struct blk_integrity_profile t10_pi_type1_crc;
extern const struct blk_integrity_profile t10_pi_type1_ip;
extern const struct blk_integrity_profile t10_pi_type3_crc;
extern const struct blk_integrity_profile t10_pi_type3_ip;

bool bio_integrity_enabled(struct bio *bio);
int bio_integrity_prep(struct bio *bio);
struct bio_integrity_payload *bio_integrity_alloc(struct bio *bio, gfp_t gfp_mask, unsigned int nr_vecs);
int bio_integrity_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset);
void bio_integrity_free(struct bio *bio);
void bio_integrity_endio(struct bio *bio);
void bio_integrity_advance(struct bio *bio, unsigned int bytes_done);
void bio_integrity_trim(struct bio *bio, unsigned int offset, unsigned int sectors);
int bio_integrity_clone(struct bio *bio, struct bio *bio_src, gfp_t gfp_mask);
int bioset_integrity_create(struct bio_set *bs, int pool_size);
void bioset_integrity_free(struct bio_set *bs);
void blk_flush_integrity(void);
void bio_integrity_init(void);

void blk_integrity_register(struct gendisk *disk, struct blk_integrity *template_);
void blk_integrity_unregister(struct gendisk *disk);
int blk_integrity_compare(struct gendisk *gd1, struct gendisk *gd2);
bool blk_integrity_merge_rq(struct request_queue *q, struct request *req, struct request *next);
bool blk_integrity_merge_bio(struct request_queue *q, struct request *req, struct bio *bio);
void blk_integrity_add(struct gendisk *disk);
void blk_integrity_del(struct gendisk *disk);
int blk_rq_count_integrity_sg(struct request_queue *q, struct bio *bio);
int blk_rq_map_integrity_sg(struct request_queue *q, struct bio *bio, struct scatterlist *sglist);
#ifdef __cplusplus
}
#endif
