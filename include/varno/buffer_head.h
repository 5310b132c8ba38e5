/*
 * Buffer heads: one block of a block device (or a block-sized piece of a
 * file) inside a page of the page cache; the buffers of a page form a ring.
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <varno/spinlock_types.h>

struct page;
struct block_device;
struct address_space;
struct buffer_head;
struct writeback_control;
typedef u64 sector_t;

typedef void(bh_end_io_t)(struct buffer_head *bh, int uptodate);

/* b_state bits */
enum bh_state_bits {
	BH_Uptodate,
	BH_Dirty,
	BH_Lock,
	BH_Req,
	BH_Uptodate_Lock,
	BH_Mapped,	/* b_blocknr names a block on the device */
	BH_New,
	BH_Async_Read,
	BH_Async_Write,
	BH_Delay,
	BH_Boundary,
	BH_Write_EIO,
	BH_Unwritten,
	BH_Quiet,
	BH_Meta,
	BH_Prio,
	BH_Defer_Completion,
	BH_PrivateStart,
};

struct buffer_head {
	unsigned long b_state;
	struct buffer_head *b_this_page;
	struct page *b_page;
	u64 b_blocknr;	/* first device block of the run */
	size_t b_size;	/* in: the most wanted; out: bytes of the run */
	char *b_data;
	struct block_device *b_bdev;
	bh_end_io_t *b_end_io;
	void *b_private;
	struct list_head b_assoc_buffers;
	struct address_space *b_assoc_map;
	int b_count;
	spinlock_t b_uptodate_lock;
};

#define BUFFER_FNS(bit, name)                                                                              \
	static inline void set_buffer_##name(struct buffer_head *bh)                                        \
	{                                                                                                  \
		__atomic_or_fetch(&bh->b_state, 1UL << BH_##bit, __ATOMIC_RELEASE);                        \
	}                                                                                                  \
	static inline void clear_buffer_##name(struct buffer_head *bh)                                      \
	{                                                                                                  \
		__atomic_and_fetch(&bh->b_state, ~(1UL << BH_##bit), __ATOMIC_RELEASE);                    \
	}                                                                                                  \
	static inline bool buffer_##name(const struct buffer_head *bh)                                      \
	{                                                                                                  \
		return __atomic_load_n(&bh->b_state, __ATOMIC_ACQUIRE) & (1UL << BH_##bit);                 \
	}
#define TAS_BUFFER_FNS(bit, name)                                                                          \
	static inline bool test_set_buffer_##name(struct buffer_head *bh)                                   \
	{                                                                                                  \
		return __atomic_fetch_or(&bh->b_state, 1UL << BH_##bit, __ATOMIC_ACQ_REL) & (1UL << BH_##bit); \
	}                                                                                                  \
	static inline bool test_clear_buffer_##name(struct buffer_head *bh)                                 \
	{                                                                                                  \
		return __atomic_fetch_and(&bh->b_state, ~(1UL << BH_##bit), __ATOMIC_ACQ_REL) &            \
		       (1UL << BH_##bit);                                                                  \
	}

BUFFER_FNS(Uptodate, uptodate)
BUFFER_FNS(Dirty, dirty)
TAS_BUFFER_FNS(Dirty, dirty)
BUFFER_FNS(Lock, locked)
BUFFER_FNS(Req, req)
TAS_BUFFER_FNS(Req, req)
BUFFER_FNS(Mapped, mapped)
BUFFER_FNS(New, new)
BUFFER_FNS(Async_Read, async_read)
BUFFER_FNS(Async_Write, async_write)
BUFFER_FNS(Delay, delay)
BUFFER_FNS(Boundary, boundary)
BUFFER_FNS(Write_EIO, write_io_error)
BUFFER_FNS(Unwritten, unwritten)
BUFFER_FNS(Meta, meta)
BUFFER_FNS(Prio, prio)

static inline void get_bh(struct buffer_head *bh) { __atomic_add_fetch(&bh->b_count, 1, __ATOMIC_RELAXED); }
static inline void put_bh(struct buffer_head *bh) { __atomic_sub_fetch(&bh->b_count, 1, __ATOMIC_RELEASE); }

#define page_buffers(page) ((struct buffer_head *)page_private(page))
#define page_has_buffers(page) PagePrivate(page)

#ifdef __cplusplus
extern "C" {
#endif
void buffer_init(void);
struct buffer_head *alloc_buffer_head(gfp_t gfp_flags);
void free_buffer_head(struct buffer_head *bh);
void init_buffer(struct buffer_head *bh, bh_end_io_t *handler, void *priv);
void set_bh_page(struct buffer_head *bh, struct page *page, unsigned long offset);
struct buffer_head *alloc_page_buffers(struct page *page, unsigned long size, int retry);
void create_empty_buffers(struct page *page, unsigned long blocksize, unsigned long b_state);
void __lock_buffer(struct buffer_head *bh);
void unlock_buffer(struct buffer_head *bh);
void __wait_on_buffer(struct buffer_head *bh);
void __brelse(struct buffer_head *bh);
struct buffer_head *__find_get_block(struct block_device *bdev, sector_t block, unsigned size);
struct buffer_head *__getblk_gfp(struct block_device *bdev, sector_t block, unsigned size, gfp_t gfp);
struct buffer_head *__bread_gfp(struct block_device *bdev, sector_t block, unsigned size, gfp_t gfp);
int submit_bh(int op, int op_flags, struct buffer_head *bh);
void ll_rw_block(int op, int op_flags, int nr, struct buffer_head *bhs[]);
void end_buffer_read_sync(struct buffer_head *bh, int uptodate);
void end_buffer_write_sync(struct buffer_head *bh, int uptodate);
void mark_buffer_dirty(struct buffer_head *bh);
int sync_dirty_buffer(struct buffer_head *bh);
int try_to_free_buffers(struct page *page);
void block_invalidatepage(struct page *page, unsigned int offset, unsigned int length);
int __set_page_dirty_buffers(struct page *page);
int sync_mapping_buffers(struct address_space *mapping);
#ifdef __cplusplus
}
#endif

static inline bool trylock_buffer(struct buffer_head *bh)
{
	return !(__atomic_fetch_or(&bh->b_state, 1UL << BH_Lock, __ATOMIC_ACQUIRE) & (1UL << BH_Lock));
}
static inline void lock_buffer(struct buffer_head *bh)
{
	if (!trylock_buffer(bh))
		__lock_buffer(bh);
}
static inline void wait_on_buffer(struct buffer_head *bh)
{
	if (buffer_locked(bh))
		__wait_on_buffer(bh);
}
static inline void brelse(struct buffer_head *bh)
{
	if (bh)
		__brelse(bh);
}
