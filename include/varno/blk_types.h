/*
 * The unit of block I/O: a bio moves a run of 512-byte sectors of one block
 * device to or from a vector of page pieces.
 */
#pragma once
#include <varno/types.h>
#include <varno/bvec.h>

struct block_device;
struct bio;
struct bio_set;
struct io_context;
struct cgroup_subsys_state;

typedef u64 sector_t;
typedef void(bio_end_io_t)(struct bio *);

/* The cookie a make-request function returns: tag | hardware queue << 16. */
typedef unsigned int blk_qc_t;
/* All bits set, which would decode as tag 65535 of queue 65535. Ask blk_qc_t_valid() before
   splitting a cookie. */
#define BLK_QC_T_NONE		(-1U)
#define BLK_QC_T_SHIFT		16
static inline bool blk_qc_t_valid(blk_qc_t cookie) { return cookie != BLK_QC_T_NONE; }
/* Cookie 0x00020007 gives queue 2 here and tag 7 from blk_qc_t_to_tag(). */
static inline unsigned int blk_qc_t_to_queue_num(blk_qc_t cookie) { return cookie >> BLK_QC_T_SHIFT; }
static inline unsigned int blk_qc_t_to_tag(blk_qc_t cookie) { return cookie & ((1U << BLK_QC_T_SHIFT) - 1); }

/* Values must stay within REQ_OP_BITS, so 7 is the highest possible. REQ_OP_READ has to remain the
   only operation that is not a write, as op_is_write() compares with it alone. */
enum req_op {
	REQ_OP_READ = 0,
	REQ_OP_WRITE = 1,
	REQ_OP_DISCARD = 2,
	REQ_OP_SECURE_ERASE = 3,
	REQ_OP_WRITE_SAME = 4,
	REQ_OP_FLUSH = 5,
};

/* Flag bits of bi_opf and request cmd_flags (the operation is in bits 29-31). */
enum rq_flag_bits {
	__REQ_FAILFAST_DEV,
	__REQ_FAILFAST_TRANSPORT,
	__REQ_FAILFAST_DRIVER,
	__REQ_SYNC,
	__REQ_META,
	__REQ_PRIO,
	__REQ_NOIDLE,
	__REQ_INTEGRITY,
	__REQ_FUA,
	__REQ_PREFLUSH,
	__REQ_RAHEAD,
	/* request-only bits */
	__REQ_NOMERGE,
	__REQ_STARTED,
	__REQ_DONTPREP,
	__REQ_QUEUED,
	__REQ_ELVPRIV,
	__REQ_FAILED,
	__REQ_QUIET,
	__REQ_PREEMPT,
	__REQ_ALLOCED,
	__REQ_COPY_USER,
	__REQ_FLUSH_SEQ,
	__REQ_IO_STAT,
	__REQ_MIXED_MERGE,
	__REQ_PM,
	__REQ_HASHED,
	__REQ_MQ_INFLIGHT,
	__REQ_SOFTBARRIER,
	__REQ_SORTED,
	/* Counts the flags above: 29, bits 0 to 28. That fills the space below the operation, so one
	   more flag makes the static_assert on REQ_OP_SHIFT fail. */
	__REQ_NR_BITS,
};

#define REQ_SYNC		(1U << __REQ_SYNC)
#define REQ_NOIDLE		(1U << __REQ_NOIDLE)
#define REQ_META		(1U << __REQ_META)
#define REQ_PRIO		(1U << __REQ_PRIO)
#define REQ_FUA			(1U << __REQ_FUA)
#define REQ_PREFLUSH		(1U << __REQ_PREFLUSH)
#define REQ_RAHEAD		(1U << __REQ_RAHEAD)
#define REQ_NOMERGE		(1U << __REQ_NOMERGE)
#define REQ_STARTED		(1U << __REQ_STARTED)
#define REQ_SOFTBARRIER		(1U << __REQ_SOFTBARRIER)
#define REQ_FLUSH_SEQ		(1U << __REQ_FLUSH_SEQ)
#define REQ_IO_STAT		(1U << __REQ_IO_STAT)
#define REQ_MQ_INFLIGHT		(1U << __REQ_MQ_INFLIGHT)
#define REQ_HASHED		(1U << __REQ_HASHED)
#define REQ_SORTED		(1U << __REQ_SORTED)
#define REQ_ELVPRIV		(1U << __REQ_ELVPRIV)
#define REQ_QUIET		(1U << __REQ_QUIET)
#define REQ_DONTPREP		(1U << __REQ_DONTPREP)
#define REQ_PM			(1U << __REQ_PM)
#define REQ_QUEUED		(1U << __REQ_QUEUED)
#define REQ_MIXED_MERGE		(1U << __REQ_MIXED_MERGE)
#define REQ_FAILFAST_MASK	((1U << __REQ_FAILFAST_DEV) | (1U << __REQ_FAILFAST_TRANSPORT) | (1U << __REQ_FAILFAST_DRIVER))
/* Flags that keep a bio from merging. */
#define REQ_NOMERGE_FLAGS	(REQ_NOMERGE | REQ_STARTED | REQ_SOFTBARRIER | REQ_FLUSH_SEQ | REQ_FUA | REQ_PREFLUSH)

#define REQ_OP_BITS		3
#define REQ_OP_SHIFT		(8 * sizeof(unsigned int) - REQ_OP_BITS)
static_assert(__REQ_NR_BITS <= REQ_OP_SHIFT, "request flag bits overlap the operation");

/* bio state bits (bi_flags). */
enum {
	/* Bit numbers, used as 1 << BIO_CLONED and the like. Those listed lie below BIO_RESET_BITS, so
	   a bio_reset clears them. */
	BIO_SEG_VALID = 1,
	BIO_CLONED = 2,
	BIO_BOUNCED = 3,
	BIO_USER_MAPPED = 4,
	BIO_NULL_MAPPED = 5,
	BIO_QUIET = 6,
	BIO_CHAIN = 7,
	BIO_REFFED = 8,
	BIO_THROTTLED = 9,	/* charged by throttling on its way through this queue */
};
#define BVEC_POOL_OFFSET	12
#define BVEC_POOL_BITS		4
/* Bits from here up survive a bio_reset: among them the vector-pool index. */
#define BIO_RESET_BITS		10
/* Needs no mask because bi_flags is 16 bits wide and the index takes its top four: 0x3002 gives 3.
   In a wider bi_flags, higher bits would leak into the result. */
#define BVEC_POOL_IDX(bio)	((unsigned int)(bio)->bi_flags >> BVEC_POOL_OFFSET)

/* A position in a bio's data, kept apart from the vector: advancing changes only these fields, so
   a saved copy is enough to walk the same data again. bi_size is in bytes and bi_sector in
   512-byte units, so 4096 bytes move the sector by 8. */
struct bvec_iter {
	sector_t bi_sector;
	unsigned int bi_size;
	unsigned int bi_idx;
	unsigned int bi_bvec_done;
};

struct bio {
	struct bio *bi_next;
	struct block_device *bi_bdev;
	int bi_error;
	unsigned int bi_opf;
	unsigned short bi_flags;
	unsigned short bi_ioprio;
	struct bvec_iter bi_iter;
	unsigned int bi_phys_segments;
	unsigned int bi_seg_front_size;
	unsigned int bi_seg_back_size;
	int __bi_remaining;
	bio_end_io_t *bi_end_io;
	void *bi_private;
	struct io_context *bi_ioc;
	struct cgroup_subsys_state *bi_css;
	void *bi_integrity;
	unsigned short bi_vcnt;
	unsigned short bi_max_vecs;
	int __bi_cnt;
	struct bio_vec *bi_io_vec;
	struct bio_set *bi_pool;
	/* Flexible array, so it must stay the last member, and its entries exist only if room for them
	   was allocated behind the bio. */
	struct bio_vec bi_inline_vecs[];
};

static inline unsigned int bio_op(const struct bio *bio) { return bio->bi_opf >> REQ_OP_SHIFT; }
static inline void bio_set_op_attrs(struct bio *bio, unsigned int op, unsigned int flags)
{
	/* Replaces the whole word: flags set earlier are lost unless passed again. Flags must stay
	   below bit 29 or they alter the operation. A write with REQ_SYNC becomes 0x20000008. */
	bio->bi_opf = (op << REQ_OP_SHIFT) | flags;
}
/* Takes a bare operation. Discards and flushes count as writes too. */
static inline bool op_is_write(unsigned int op) { return op != REQ_OP_READ; }
static inline bool op_is_sync(unsigned int opf)
{
	/* Takes the full word, not a bare operation: REQ_OP_WRITE alone, 1, would shift to 0 and pass
	   for a read. Reads are synchronous whatever their flags; other operations need REQ_SYNC. */
	return (opf >> REQ_OP_SHIFT) == REQ_OP_READ || (opf & REQ_SYNC);
}
