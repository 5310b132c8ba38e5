/*
 * I/O iterators: the data of one request as a sequence of segments (user
 * memory, kernel memory or pages) and a position in it. Operations consume
 * the iterator and return the bytes they handled; user copies stop at the
 * first fault.
 */
#pragma once
#include <varno/types.h>
#include <varno/gfp.h>
#include <varno/bvec.h>
#include <uapi/varno/uio.h>
#include <asm/checksum_64.h>
#include <varno/uaccess.h>
#include <varno/errno.h>

struct page;
struct pipe_inode_info;

struct kvec {
	void *iov_base;
	size_t iov_len;
};

#ifndef READ
#define READ  0
#define WRITE 1
#endif

enum {
	ITER_IOVEC = 0,
	ITER_KVEC = 2,
	ITER_BVEC = 4,
	ITER_PIPE = 8,
};

struct iov_iter {
	int type; /* bit 0: WRITE (the iterator is the source); kind bits above */
	size_t iov_offset;
	size_t count;
	union {
		const struct iovec *iov;
		const struct kvec *kvec;
		const struct bio_vec *bvec;
		struct pipe_inode_info *pipe;
	};
	union {
		unsigned long nr_segs;
		struct {
			int idx;
			int start_idx;
		};
	};
};

/* The longest single user range: 2 GiB less one page. */
#define MAX_RW_COUNT (0x7fffffffUL & ~(4096UL - 1))

/* A vector entry of a 32-bit caller. */
typedef u32 compat_uptr_t;
typedef u32 compat_size_t;
struct compat_iovec {
	compat_uptr_t iov_base;
	compat_size_t iov_len;
};
static_assert(sizeof(struct compat_iovec) == 8);

/* rw_copy_check_uvector's direction that checks the lengths only, not the addresses. */
#define CHECK_IOVEC_ONLY -1

static inline size_t iov_iter_count(const struct iov_iter *i) { return i->count; }
static inline int iov_iter_rw(const struct iov_iter *i) { return i->type & (READ | WRITE); }

/*
 * iov_iter_init(), inline for the read and write of one buffer. A task
 * allowed kernel pointers as user pointers gets kernel segments (the same
 * array seen as kvecs).
 */
static __always_inline void iov_iter_init_user(struct iov_iter *i, int direction, const struct iovec *iov,
					       unsigned long nr_segs, size_t count)
{
	i->type = direction;
	i->nr_segs = nr_segs;
	i->iov_offset = 0;
	i->count = count;
	i->iov = iov;
	if (__builtin_expect(uaccess_kernel(), 0)) {
		/* Rare: a branch (the empty asm keeps it one), not arithmetic on the limit in every call. */
		asm("");
		i->type = direction | ITER_KVEC;
	}
}

/* import_single_range(), inline in the submissions of one buffer. */
static __always_inline int import_single_range_inline(int rw, void *buf, size_t len, struct iovec *iov,
						      struct iov_iter *i)
{
	if (len > MAX_RW_COUNT)
		len = MAX_RW_COUNT;
	if (__builtin_expect(!access_ok(!rw, buf, len), 0))
		return -EFAULT;

	iov->iov_base = buf;
	iov->iov_len = len;
	iov_iter_init_user(i, rw, iov, 1, len);
	return 0;
}

/*
 * Whether n bytes (already cut to the iterator's count) lie within the
 * current segment of a user iterator, as with every read or write of one
 * buffer: then a copy is one step, without the general walk.
 */
static __always_inline bool iov_iter_in_user_segment(const struct iov_iter *i, size_t n)
{
	return !(i->type & (ITER_KVEC | ITER_BVEC | ITER_PIPE)) && i->nr_segs && n &&
	       n <= i->iov->iov_len - i->iov_offset;
}

/* The walk's advance after done bytes of the current segment: a consumed segment is stepped over. */
static __always_inline void iov_iter_advance_in_segment(struct iov_iter *i, size_t done)
{
	size_t skip = i->iov_offset + done;

	if (skip == i->iov->iov_len) {
		i->iov++;
		i->nr_segs--;
		skip = 0;
	}
	i->iov_offset = skip;
	i->count -= done;
}

/*
 * Undo the part of an advance of n > 0 bytes within the current segment
 * that the copy could not make: the last left bytes. A segment stepped over
 * (the only way the offset reads 0 after such an advance) is current again.
 */
static __always_inline void iov_iter_unadvance_in_segment(struct iov_iter *i, size_t left)
{
	if (!i->iov_offset) {
		i->iov--;
		i->nr_segs++;
		i->iov_offset = i->iov->iov_len;
	}
	i->iov_offset -= left;
	i->count += left;
}

/*
 * The copy of n bytes into (out of) the current user segment when it holds
 * them all (iov_iter_in_user_segment): the range check of copy_to_user()
 * (copy_from_user()) in line, the advance, the copy; the bytes copied. The
 * iterator moves past all n bytes before the copy, from the fields the
 * checks have just read (the copy's call would make them be read again),
 * and a fault gives the bytes it left back.
 */
static __always_inline size_t copy_to_user_segment(const char *from, size_t n, struct iov_iter *i)
{
	char __user *dst = static_cast<char __user *>(i->iov->iov_base) + i->iov_offset;

	/* A refused range ends the copy apart, so the check stays two tests and their branches. */
	if (unlikely(copy_overflows(from, n)) || unlikely(!access_ok(VERIFY_WRITE, dst, n))) {
		iov_iter_advance_in_segment(i, 0);
		return 0;
	}
	check_object_size(from, n, true);
	iov_iter_advance_in_segment(i, n);
	size_t left = __copy_to_user(dst, from, n);
	if (unlikely(left))
		iov_iter_unadvance_in_segment(i, left);
	return n - left;
}

/* FreshTask: the range check reads the address limit from the running task read afresh (get_fs_fresh). */
template <bool FreshTask = false>
static __always_inline size_t copy_from_user_segment(char *to, size_t n, struct iov_iter *i)
{
	const char __user *src = static_cast<const char __user *>(i->iov->iov_base) + i->iov_offset;

	if (unlikely(__range_not_ok(src, n, FreshTask ? get_fs_fresh().seg : user_addr_max()))) {
		iov_iter_advance_in_segment(i, 0);
		return 0;
	}
	iov_iter_advance_in_segment(i, n);
	size_t left = __copy_from_user(to, src, n);
	if (unlikely(left))
		iov_iter_unadvance_in_segment(i, left);
	return n - left;
}

#ifdef __cplusplus
extern "C" {
#endif
void iov_iter_init(struct iov_iter *i, int direction, const struct iovec *iov,
		   unsigned long nr_segs, size_t count);
void iov_iter_kvec(struct iov_iter *i, int direction, const struct kvec *kvec,
		   unsigned long nr_segs, size_t count);
void iov_iter_bvec(struct iov_iter *i, int direction, const struct bio_vec *bvec,
		   unsigned long nr_segs, size_t count);
void iov_iter_pipe(struct iov_iter *i, int direction, struct pipe_inode_info *pipe, size_t count);
int import_single_range(int rw, void *buf, size_t len, struct iovec *iov, struct iov_iter *i);
int import_iovec(int type, const struct iovec *uvector, unsigned nr_segs, unsigned fast_segs,
		 struct iovec **iov, struct iov_iter *i);
int compat_import_iovec(int type, const struct compat_iovec *uvector, unsigned nr_segs,
			unsigned fast_segs, struct iovec **iov, struct iov_iter *i);
const void *dup_iter(struct iov_iter *new_, struct iov_iter *old, gfp_t flags);

size_t copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i);
size_t copy_from_iter(void *addr, size_t bytes, struct iov_iter *i);
size_t copy_from_iter_nocache(void *addr, size_t bytes, struct iov_iter *i);
size_t copy_page_to_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i);
size_t copy_page_from_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i);
size_t iov_iter_copy_from_user_atomic(struct page *page, struct iov_iter *i,
				      unsigned long offset, size_t bytes);
size_t iov_iter_zero(size_t bytes, struct iov_iter *i);
size_t csum_and_copy_to_iter(const void *addr, size_t bytes, __wsum *csum, struct iov_iter *i);
size_t csum_and_copy_from_iter(void *addr, size_t bytes, __wsum *csum, struct iov_iter *i);

void iov_iter_advance(struct iov_iter *i, size_t size);
void iov_iter_revert(struct iov_iter *i, size_t unroll);
size_t iov_iter_single_seg_count(const struct iov_iter *i);
unsigned long iov_iter_alignment(const struct iov_iter *i);
unsigned long iov_iter_gap_alignment(const struct iov_iter *i);
int iov_iter_npages(const struct iov_iter *i, int maxpages);
ssize_t iov_iter_get_pages(struct iov_iter *i, struct page **pages, size_t maxsize,
			   unsigned maxpages, size_t *start);
ssize_t iov_iter_get_pages_alloc(struct iov_iter *i, struct page ***pages, size_t maxsize,
				 size_t *start);
int iov_iter_fault_in_readable(struct iov_iter *i, size_t bytes);

/*
 * Copy a user's I/O vector into fast_pointer (when it has room for nr_segs
 * entries) or a new array, check it and report the array used through
 * ret_pointer, also on failure (an allocated array is the caller's to
 * free). The total length (each entry cut so that it never passes
 * MAX_RW_COUNT) or -EINVAL, -EFAULT, -ENOMEM. (fs/read_write.cpp)
 */
ssize_t rw_copy_check_uvector(int type, const struct iovec *uvector, unsigned long nr_segs,
			      unsigned long fast_segs, struct iovec *fast_pointer,
			      struct iovec **ret_pointer);
ssize_t compat_rw_copy_check_uvector(int type, const struct compat_iovec *uvector,
				     unsigned long nr_segs, unsigned long fast_segs,
				     struct iovec *fast_pointer, struct iovec **ret_pointer);
#ifdef __cplusplus
}
#endif
