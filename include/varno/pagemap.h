/*
 * The page cache: a file's pages in its address_space, found lock-free and
 * locked, waited on, read, written and removed.
 */
#pragma once
#include <varno/types.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/page-flags.h>
#include <varno/radix-tree.h>
#include <varno/wait.h>

struct page;
struct mm_struct;
struct vm_area_struct;
struct vm_fault;
struct fault_env;
struct file_ra_state;
struct iov_iter;
struct kiocb;
struct pagevec;

/* Page-cache tags in the page tree. */
#define TAG_DIRTY	0
#define TAG_WRITEBACK	1
#define TAG_TOWRITE	2

/* pagecache_get_page flags. */
#define GETPAGE_ACCESSED	0x01
#define GETPAGE_LOCK		0x02
#define GETPAGE_CREAT		0x04
#define GETPAGE_WRITE		0x08
#define GETPAGE_NOFS		0x10
#define GETPAGE_NOWAIT		0x20

typedef int filler_t(void *, struct page *);

static inline gfp_t mapping_gfp_mask(struct address_space *mapping) { return mapping->gfp_mask; }
static inline gfp_t mapping_gfp_constraint(struct address_space *mapping, gfp_t gfp)
{
	return mapping->gfp_mask & gfp;
}
static inline void mapping_set_gfp_mask(struct address_space *m, gfp_t mask) { m->gfp_mask = mask; }
static inline void mapping_set_unevictable(struct address_space *m) { set_bit(AS_UNEVICTABLE, &m->flags); }
static inline void mapping_clear_unevictable(struct address_space *m) { clear_bit(AS_UNEVICTABLE, &m->flags); }
static inline bool mapping_unevictable(struct address_space *m) { return m && test_bit(AS_UNEVICTABLE, &m->flags); }
static inline void mapping_set_exiting(struct address_space *m) { set_bit(AS_EXITING, &m->flags); }
static inline bool mapping_exiting(struct address_space *m) { return test_bit(AS_EXITING, &m->flags); }
static inline void mapping_set_no_writeback_tags(struct address_space *m)
{
	set_bit(AS_NO_WRITEBACK_TAGS, &m->flags);
}
static inline bool mapping_use_writeback_tags(struct address_space *m)
{
	return !test_bit(AS_NO_WRITEBACK_TAGS, &m->flags);
}
/* Records a failed asynchronous write on the mapping, for the next fsync. */
static inline void mapping_set_error(struct address_space *mapping, int error)
{
	if (error) {
		if (error == -ENOSPC)
			set_bit(AS_ENOSPC, &mapping->flags);
		else
			set_bit(AS_EIO, &mapping->flags);
	}
}

static inline pgoff_t page_index(struct page *page) { return page->index; }
/* The byte offset of the page in its file. */
static inline loff_t page_offset(struct page *page) { return (loff_t)page->index << PAGE_SHIFT; }

#ifdef __cplusplus
extern "C" {
#endif

/* ---- the page lock and page waits ---- */
void __lock_page(struct page *page);
int __lock_page_killable(struct page *page);
void lock_page(struct page *page);
/* True when the lock was free and is now held. */
bool trylock_page(struct page *page);
int lock_page_killable(struct page *page);
void unlock_page(struct page *page);
/*
 * Locks the page for a fault. 1 when locked; 0 when the fault may not wait
 * here (FAULT_FLAG_ALLOW_RETRY): mmap_sem has then been released unless
 * FAULT_FLAG_RETRY_NOWAIT was given.
 */
int __lock_page_or_retry(struct page *page, struct mm_struct *mm, unsigned int flags);
wait_queue_head_t *page_waitqueue(struct page *page);
void wait_on_page_bit(struct page *page, int bit_nr);
int wait_on_page_bit_killable(struct page *page, int bit_nr);
int wait_on_page_bit_killable_timeout(struct page *page, int bit_nr, unsigned long timeout);
void add_page_wait_queue(struct page *page, wait_queue_t *waiter);
void wait_on_page_locked(struct page *page);
int wait_on_page_locked_killable(struct page *page);
void wait_on_page_writeback(struct page *page);
void end_page_writeback(struct page *page);
void page_endio(struct page *page, bool is_write, int err);

/* ---- insertion, removal and lookup ---- */
struct page *__page_cache_alloc(gfp_t gfp);
static inline struct page *page_cache_alloc(struct address_space *x) { return __page_cache_alloc(x->gfp_mask); }
static inline struct page *page_cache_alloc_cold(struct address_space *x)
{
	return __page_cache_alloc(x->gfp_mask | __GFP_COLD);
}
int add_to_page_cache_locked(struct page *page, struct address_space *mapping, pgoff_t offset, gfp_t gfp_mask);
int __add_to_page_cache_locked(struct page *page, struct address_space *mapping, pgoff_t offset,
			       gfp_t gfp_mask, void **shadowp);
int add_to_page_cache_lru(struct page *page, struct address_space *mapping, pgoff_t offset, gfp_t gfp_mask);
void __delete_from_page_cache(struct page *page, void *shadow);
void delete_from_page_cache(struct page *page);
int replace_page_cache_page(struct page *old, struct page *newpage, gfp_t gfp_mask);
int try_to_release_page(struct page *page, gfp_t gfp_mask);
/* Drops the buffer heads of a locked page; 1 when it holds none any more. */
int try_to_free_buffers(struct page *page);

struct page *find_get_entry(struct address_space *mapping, pgoff_t offset);
struct page *find_lock_entry(struct address_space *mapping, pgoff_t offset);
struct page *pagecache_get_page(struct address_space *mapping, pgoff_t offset, int fgp_flags, gfp_t gfp_mask);
unsigned find_get_entries(struct address_space *mapping, pgoff_t start, unsigned int nr_entries,
			  struct page **entries, pgoff_t *indices);
unsigned find_get_pages(struct address_space *mapping, pgoff_t start, unsigned int nr_pages, struct page **pages);
unsigned find_get_pages_contig(struct address_space *mapping, pgoff_t index, unsigned int nr_pages,
			       struct page **pages);
unsigned find_get_pages_tag(struct address_space *mapping, pgoff_t *index, int tag, unsigned int nr_pages,
			    struct page **pages);
unsigned find_get_entries_tag(struct address_space *mapping, pgoff_t start, int tag, unsigned int nr_entries,
			      struct page **entries, pgoff_t *indices);
pgoff_t page_cache_next_hole(struct address_space *mapping, pgoff_t index, unsigned long max_scan);
pgoff_t page_cache_prev_hole(struct address_space *mapping, pgoff_t index, unsigned long max_scan);

static inline struct page *find_get_page(struct address_space *mapping, pgoff_t offset)
{
	return pagecache_get_page(mapping, offset, 0, 0);
}
static inline struct page *find_get_page_flags(struct address_space *mapping, pgoff_t offset, int fgp_flags)
{
	return pagecache_get_page(mapping, offset, fgp_flags, 0);
}
static inline struct page *find_lock_page(struct address_space *mapping, pgoff_t offset)
{
	return pagecache_get_page(mapping, offset, GETPAGE_LOCK, 0);
}
static inline struct page *find_or_create_page(struct address_space *mapping, pgoff_t offset, gfp_t gfp)
{
	return pagecache_get_page(mapping, offset, GETPAGE_LOCK | GETPAGE_ACCESSED | GETPAGE_CREAT, gfp);
}
static inline struct page *grab_cache_page_nowait(struct address_space *mapping, pgoff_t index)
{
	return pagecache_get_page(mapping, index, GETPAGE_LOCK | GETPAGE_CREAT | GETPAGE_NOFS | GETPAGE_NOWAIT,
				  mapping_gfp_mask(mapping));
}
static inline struct page *grab_cache_page(struct address_space *mapping, pgoff_t index)
{
	return find_or_create_page(mapping, index, mapping_gfp_mask(mapping));
}
struct page *grab_cache_page_write_begin(struct address_space *mapping, pgoff_t index, unsigned flags);

/* ---- reading pages in ---- */
struct page *read_cache_page(struct address_space *mapping, pgoff_t index, filler_t *filler, void *data);
struct page *read_cache_page_gfp(struct address_space *mapping, pgoff_t index, gfp_t gfp);
static inline struct page *read_mapping_page(struct address_space *mapping, pgoff_t index, void *data)
{
	return read_cache_page(mapping, index, reinterpret_cast<filler_t *>(mapping->a_ops->readpage), data);
}

/* ---- range writeback and waits ---- */
int __filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end, int sync_mode);
int filemap_fdatawrite(struct address_space *mapping);
int filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end);
int filemap_flush(struct address_space *mapping);
int filemap_fdatawait(struct address_space *mapping);
void filemap_fdatawait_keep_errors(struct address_space *mapping);
/* Waits for the range's pages under writeback; -EIO when one had failed (its PG_error is cleared). */
int __filemap_fdatawait_range(struct address_space *mapping, loff_t start_byte, loff_t end_byte);
int filemap_fdatawait_range(struct address_space *mapping, loff_t start_byte, loff_t end_byte);
int filemap_write_and_wait(struct address_space *mapping);
int filemap_write_and_wait_range(struct address_space *mapping, loff_t lstart, loff_t lend);
int filemap_check_errors(struct address_space *mapping);

/* ---- pagecache_write_begin/end: a file system writing through another's page cache ---- */
int pagecache_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
			  unsigned flags, struct page **pagep, void **fsdata);
int pagecache_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
			unsigned copied, struct page *page, void *fsdata);

/* ---- dirtying ---- */
/* Marks the page dirty; 1 when it was clean. */
int set_page_dirty(struct page *page);
int set_page_dirty_lock(struct page *page);
int __set_page_dirty_nobuffers(struct page *page);
int __set_page_dirty_no_writeback(struct page *page);
int clear_page_dirty_for_io(struct page *page);
void cancel_dirty_page(struct page *page);
void account_page_dirtied(struct page *page, struct address_space *mapping);
void account_page_cleaned(struct page *page, struct address_space *mapping, struct bdi_writeback *wb);
void account_page_redirty(struct page *page);
int redirty_page_for_writepage(struct writeback_control *wbc, struct page *page);
int test_clear_page_writeback(struct page *page);
int __test_set_page_writeback(struct page *page, bool keep_write);
static inline int set_page_writeback(struct page *page) { return __test_set_page_writeback(page, false); }
static inline int set_page_writeback_keepwrite(struct page *page) { return __test_set_page_writeback(page, true); }

/* ---- LRU placement (the per-processor batches) ---- */
void mark_page_accessed(struct page *page);
void lru_cache_add(struct page *page);
void lru_cache_add_anon(struct page *page);
void lru_cache_add_file(struct page *page);
/* A newly mapped page joins the active (or the unevictable) LRU list. */
void lru_cache_add_active_or_unevictable(struct page *page, struct vm_area_struct *vma);
void activate_page(struct page *page);
void deactivate_file_page(struct page *page);
void deactivate_page(struct page *page);
void rotate_reclaimable_page(struct page *page);
void lru_add_drain(void);
void lru_add_drain_cpu(int cpu);
void lru_add_drain_all(void);
void release_pages(struct page **pages, int nr, bool cold);

/* ---- readahead ---- */
void page_cache_sync_readahead(struct address_space *mapping, struct file_ra_state *ra, struct file *filp,
			       pgoff_t offset, unsigned long req_size);
void page_cache_async_readahead(struct address_space *mapping, struct file_ra_state *ra, struct file *filp,
				struct page *page, pgoff_t offset, unsigned long req_size);
void file_ra_state_init(struct file_ra_state *ra, struct address_space *mapping);
/* Readahead submission: forced ranges, one window, and file systems' own page lists. */
int force_page_cache_readahead(struct address_space *mapping, struct file *filp, pgoff_t offset,
			       unsigned long nr_to_read);
int __do_page_cache_readahead(struct address_space *mapping, struct file *filp, pgoff_t offset,
			      unsigned long nr_to_read, unsigned long lookahead_size);
int read_cache_pages(struct address_space *mapping, struct list_head *pages, filler_t *filler, void *data);
void read_cache_pages_invalidate_page(struct address_space *mapping, struct page *page);
/* The readahead(2) and fadvise64(2) handlers. */
long sys_readahead(int fd, loff_t offset, size_t count);
long sys_fadvise64_64(int fd, loff_t offset, loff_t len, int advice);
long sys_fadvise64(int fd, loff_t offset, size_t len, int advice);

/* ---- file reads, writes and faults ---- */
ssize_t generic_file_read_iter(struct kiocb *iocb, struct iov_iter *iter);
ssize_t generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from);
ssize_t __generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from);
/* The sync step of a synchronous write, after the inode lock is dropped. */
ssize_t generic_write_sync(struct kiocb *iocb, ssize_t count);
ssize_t generic_perform_write(struct file *file, struct iov_iter *i, loff_t pos);
ssize_t generic_write_checks(struct kiocb *iocb, struct iov_iter *from);
int generic_file_mmap(struct file *file, struct vm_area_struct *vma);
int generic_file_readonly_mmap(struct file *file, struct vm_area_struct *vma);
int filemap_fault(struct vm_area_struct *vma, struct vm_fault *vmf);
void filemap_map_pages(struct fault_env *fe, pgoff_t start_pgoff, pgoff_t end_pgoff);
int filemap_page_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf);
int simple_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
		       unsigned flags, struct page **pagep, void **fsdata);
int simple_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
		     unsigned copied, struct page *page, void *fsdata);
int simple_readpage(struct file *file, struct page *page);

/* ---- truncation and invalidation ---- */
void truncate_inode_pages(struct address_space *mapping, loff_t lstart);
void truncate_inode_pages_range(struct address_space *mapping, loff_t lstart, loff_t lend);
void truncate_inode_pages_final(struct address_space *mapping);
void truncate_pagecache(struct inode *inode, loff_t newsize);
void truncate_setsize(struct inode *inode, loff_t newsize);
void truncate_pagecache_range(struct inode *inode, loff_t lstart, loff_t lend);
void pagecache_isize_extended(struct inode *inode, loff_t from, loff_t to);
unsigned long invalidate_mapping_pages(struct address_space *mapping, pgoff_t start, pgoff_t end);
int invalidate_inode_pages2(struct address_space *mapping);
int invalidate_inode_pages2_range(struct address_space *mapping, pgoff_t start, pgoff_t end);
int generic_error_remove_page(struct address_space *mapping, struct page *page);

/* ---- (D) the direct write, the file fault operations, single-page removal ---- */
ssize_t generic_file_direct_write(struct kiocb *iocb, struct iov_iter *from);
extern const struct vm_operations_struct generic_file_vm_ops;
/* Removes one locked page (unmapping it first): 0, or -EIO when it left the mapping. */
int truncate_inode_page(struct address_space *mapping, struct page *page);
/* Removes one locked page that is clean, unmapped and not under writeback; 1 when removed. */
int invalidate_inode_page(struct page *page);
/* Drops the private data of bytes [offset, offset + length) of a locked page. */
void do_invalidatepage(struct page *page, unsigned int offset, unsigned int length);
/* Detaches a locked clean page that only the caller and the cache hold; 1 when detached. */
int remove_mapping(struct address_space *mapping, struct page *page);
/* The invalidation of the buffer heads of a block-based page. */
void block_invalidatepage(struct page *page, unsigned int offset, unsigned int length);

#ifdef __cplusplus
}
#endif
