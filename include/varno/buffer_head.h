/*
 * Buffer heads: one block of a block device (or a block-sized piece of a
 * file) inside a page of the page cache; the buffers of a page form a ring.
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <varno/spinlock_types.h>
#include <varno/fiemap.h>

struct page;
struct block_device;
struct address_space;
struct buffer_head;
struct writeback_control;
struct bio;
struct file;
struct inode;
struct notifier_block;
struct vm_area_struct;
struct vm_fault;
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
	spinlock_t b_uptodate_lock;	/* serialises the page's asynchronous completions */
	spinlock_t b_state_lock;
	spinlock_t b_journal_head_lock;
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
BUFFER_FNS(Defer_Completion, defer_completion)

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
int _submit_bh(int op, int op_flags, struct buffer_head *bh, unsigned long bio_flags);
void __bforget(struct buffer_head *bh);
void __breadahead(struct block_device *bdev, sector_t block, unsigned size);
int bh_submit_read(struct buffer_head *bh);
int bh_uptodate_or_lock(struct buffer_head *bh);
void __end_buffer_read_notouch(struct buffer_head *bh, int uptodate);
void ll_rw_block(int op, int op_flags, int nr, struct buffer_head *bhs[]);
void end_buffer_read_sync(struct buffer_head *bh, int uptodate);
void end_buffer_write_sync(struct buffer_head *bh, int uptodate);
void mark_buffer_dirty(struct buffer_head *bh);
int sync_dirty_buffer(struct buffer_head *bh);
int try_to_free_buffers(struct page *page);
void block_invalidatepage(struct page *page, unsigned int offset, unsigned int length);
int __set_page_dirty_buffers(struct page *page);
void __set_page_dirty(struct page *page, struct address_space *mapping, int warn);
int sync_mapping_buffers(struct address_space *mapping);

/* Set when the buffer heads of all processors exceed their share of memory (approximate). */
extern int buffer_heads_over_limit;
struct buffer_head *create_page_buffers(struct page *page, struct inode *inode, unsigned int b_state);
sector_t init_page_buffers(struct page *page, struct block_device *bdev, sector_t block, int size);
void touch_buffer(struct buffer_head *bh);
void mark_buffer_dirty_inode(struct buffer_head *bh, struct inode *inode);
int inode_has_buffers(struct inode *inode);
void __remove_assoc_queue(struct buffer_head *bh);
void invalidate_inode_buffers(struct inode *inode);
int remove_inode_buffers(struct inode *inode);
void buffer_check_dirty_writeback(struct page *page, bool *dirty, bool *writeback);
bool has_bh_in_lru(int cpu, void *dummy);
void invalidate_bh_lru(void *arg);
void invalidate_bh_lrus(void);
int buffer_cpu_notify(struct notifier_block *self, unsigned long action, void *hcpu);
void free_more_memory(void);
struct buffer_head *__find_get_block_slow(struct block_device *bdev, sector_t block);

int submit_bh_wbc(int op, int op_flags, struct buffer_head *bh, unsigned long bio_flags,
		  struct writeback_control *wbc);
void guard_bio_eod(int op, struct bio *bio);
void end_buffer_read_nobh(struct buffer_head *bh, int uptodate);
void end_buffer_async_read(struct buffer_head *bh, int uptodate);
void end_buffer_async_write(struct buffer_head *bh, int uptodate);
void buffer_io_error(struct buffer_head *bh, const char *msg);
void write_dirty_buffer(struct buffer_head *bh, int op_flags);
void mark_buffer_async_write(struct buffer_head *bh);
int __sync_dirty_buffer(struct buffer_head *bh, int op_flags);
void write_boundary_block(struct block_device *bdev, sector_t bblock, unsigned blocksize);
void unmap_underlying_metadata(struct block_device *bdev, sector_t block);
int block_read_full_page(struct page *page, get_block_t *get_block);
int __block_write_full_page(struct inode *inode, struct page *page, get_block_t *get_block,
			    struct writeback_control *wbc, bh_end_io_t *handler);
int block_write_full_page(struct page *page, get_block_t *get_block, struct writeback_control *wbc);

int __block_write_begin(struct page *page, loff_t pos, unsigned len, get_block_t *get_block);
int block_write_begin(struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
		      struct page **pagep, get_block_t *get_block);
int block_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
		    unsigned copied, struct page *page, void *fsdata);
int generic_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
		      unsigned copied, struct page *page, void *fsdata);
int block_commit_write(struct page *page, unsigned from, unsigned to);
void page_zero_new_buffers(struct page *page, unsigned from, unsigned to);
int cont_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
		     unsigned flags, struct page **pagep, void **fsdata, get_block_t *get_block, loff_t *bytes);
int generic_cont_expand_simple(struct inode *inode, loff_t size);
int block_page_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf, get_block_t *get_block);
int block_truncate_page(struct address_space *mapping, loff_t from, get_block_t *get_block);
int block_is_partially_uptodate(struct page *page, unsigned long from, unsigned long count);
u64 generic_block_bmap(struct address_space *mapping, u64 block, get_block_t *get_block);
void attach_nobh_buffers(struct page *page, struct buffer_head *head);
int nobh_write_begin(struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
		     struct page **pagep, void **fsdata, get_block_t *get_block);
int nobh_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
		   struct page *page, void *fsdata);
int nobh_writepage(struct page *page, get_block_t *get_block, struct writeback_control *wbc);
int nobh_truncate_page(struct address_space *mapping, loff_t from, get_block_t *get_block);

/* Page-mapped reads and writes of block-mapped files (fs/mpage.cpp). */
int mpage_readpages(struct address_space *mapping, struct list_head *pages, unsigned nr_pages,
		    get_block_t *get_block);
int mpage_readpage(struct page *page, get_block_t *get_block);
int mpage_writepages(struct address_space *mapping, struct writeback_control *wbc, get_block_t *get_block);
int mpage_writepage(struct page *page, get_block_t *get_block, struct writeback_control *wbc);
void clean_buffers(struct page *page, unsigned first_unmapped);
void clean_page_buffers(struct page *page);
void mpage_end_io(struct bio *bio);
struct bio *mpage_bio_submit(int op, int op_flags, struct bio *bio);
struct bio *mpage_alloc(struct block_device *bdev, sector_t first_sector, int nr_vecs, gfp_t gfp_flags);
struct bio *do_mpage_readpage(struct bio *bio, struct page *page, unsigned nr_pages, sector_t *last_block_in_bio,
			      struct buffer_head *map_bh, unsigned long *first_logical_block,
			      get_block_t *get_block, gfp_t gfp);
int __mpage_writepage(struct page *page, struct writeback_control *wbc, void *data);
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
