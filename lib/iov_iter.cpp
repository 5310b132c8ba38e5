/*
 * I/O iterators over user memory, kernel memory and pages.
 *
 * Every operation is one walk over the segments from the current position:
 * a step function handles one piece and reports the bytes it could not
 * handle (a user fault), which ends the walk. Operations that consume the
 * iterator then move it past the bytes handled.
 *
 * A pipe iterator is a destination only: it appends buffers to the pipe's
 * ring as data comes, and gives back what an advance or revert leaves
 * behind.
 */
#include <varno/uio.h>
#include <varno/pipe_fs_i.h>
#include <varno/printk.h>
#include <varno/uaccess.h>
#include <varno/highmem.h>
#include <varno/kernel.h>
#include <varno/string.h>
#include <varno/slab.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>

namespace {

size_t seg_len(const struct iovec &s) { return s.iov_len; }
size_t seg_len(const struct kvec &s) { return s.iov_len; }
size_t seg_len(const struct bio_vec &s) { return s.bv_len; }

char *seg_base(const struct iovec &s) { return static_cast<char *>(s.iov_base); }
char *seg_base(const struct kvec &s) { return static_cast<char *>(s.iov_base); }

/* Page pieces are reached through the atomic mapping, one bio_vec at a time. */
template <typename Fn>
size_t with_bvec_mapped(const struct bio_vec &bv, size_t skip, Fn fn)
{
	char *kaddr = static_cast<char *>(kmap_atomic(bv.bv_page));
	size_t left = fn(kaddr + bv.bv_offset + skip);

	kunmap_atomic(kaddr);
	return left;
}

/*
 * Walk up to n bytes (cut to count) from the position of *i. step(seg, skip,
 * len, off) handles len bytes of seg from skip, off bytes into the
 * operation, and returns how many it could not handle. With advance the
 * iterator ends where the walk stopped; a segment consumed to its end is
 * stepped over.
 */
template <typename Seg, typename Step>
size_t walk(struct iov_iter *i, const Seg *&segs, size_t n, bool advance, Step step)
{
	const Seg *p = segs;
	unsigned long nr = i->nr_segs;
	size_t skip = i->iov_offset, done = 0;

	n = min(n, i->count);
	if (!n)
		return 0;

	if (likely(nr && n <= seg_len(*p) - skip)) {
		/* All of it within the current segment, as with every single buffer: one step. */
		done = n - step(*p, skip, n, 0);
		skip += done;
	} else {
		while (done < n && nr) {
			size_t avail = seg_len(*p) - skip;

			if (!avail) {
				p++;
				nr--;
				skip = 0;
				continue;
			}
			size_t len = min(n - done, avail);
			size_t left = step(*p, skip, len, done);

			skip += len - left;
			done += len - left;
			if (left)
				break;
		}
	}
	if (nr && skip == seg_len(*p)) {
		p++;
		nr--;
		skip = 0;
	}

	if (advance) {
		segs = p;
		i->nr_segs = nr;
		i->iov_offset = skip;
		i->count -= done;
	}
	return done;
}

/* Dispatch on the kind: one step function per kind of segment. */
template <typename U, typename K, typename B>
__always_inline size_t iterate(struct iov_iter *i, size_t n, bool advance, U user, K kern, B pages)
{
	/* The pipe kind has paths of its own; reading from a pipe is refused. */
	if (WARN(i->type & ITER_PIPE, "iov_iter: a pipe iterator is a destination only\n"))
		return 0;
	if (i->type & ITER_BVEC)
		return walk(i, i->bvec, n, advance, pages);
	if (i->type & ITER_KVEC)
		return walk(i, i->kvec, n, advance, kern);
	return walk(i, i->iov, n, advance, user);
}

/* The same walk over a copy, for inspection without moving. */
template <typename U, typename K, typename B>
__always_inline size_t iterate_const(const struct iov_iter *i, size_t n, U user, K kern, B pages)
{
	struct iov_iter tmp = *i;

	return iterate(&tmp, n, false, user, kern, pages);
}

/* The fields every kind of segment array starts with. */
void init_segs(struct iov_iter *i, int type, unsigned long nr_segs, size_t count)
{
	i->type = type;
	i->nr_segs = nr_segs;
	i->iov_offset = 0;
	i->count = count;
}

} // namespace

void iov_iter_init(struct iov_iter *i, int direction, const struct iovec *iov,
		   unsigned long nr_segs, size_t count)
{
	iov_iter_init_user(i, direction, iov, nr_segs, count);
}
EXPORT_SYMBOL(iov_iter_init);

void iov_iter_kvec(struct iov_iter *i, int direction, const struct kvec *kvec,
		   unsigned long nr_segs, size_t count)
{
	BUG_ON(!(direction & ITER_KVEC));
	init_segs(i, direction, nr_segs, count);
	i->kvec = kvec;
}
EXPORT_SYMBOL(iov_iter_kvec);

void iov_iter_bvec(struct iov_iter *i, int direction, const struct bio_vec *bvec,
		   unsigned long nr_segs, size_t count)
{
	BUG_ON(!(direction & ITER_BVEC));
	init_segs(i, direction, nr_segs, count);
	i->bvec = bvec;
}
EXPORT_SYMBOL(iov_iter_bvec);

int import_single_range(int rw, void *buf, size_t len, struct iovec *iov, struct iov_iter *i)
{
	return import_single_range_inline(rw, buf, len, iov, i);
}
EXPORT_SYMBOL(import_single_range);

namespace {
/*
 * Build the iterator over a vector checked by check(fast array, &array used),
 * which returns the total or an error. *iov is the caller's fast array on
 * entry and the array the caller must free (or null) on return.
 */
template <typename Check>
int import_checked(int type, unsigned nr_segs, struct iovec **iov, struct iov_iter *i, Check check)
{
	struct iovec *p;
	ssize_t n = check(*iov, &p);

	if (n < 0) {
		if (p != *iov)
			kfree(p);
		*iov = nullptr;
		return (int)n;
	}
	iov_iter_init(i, type, p, nr_segs, (size_t)n);
	*iov = p == *iov ? nullptr : p;
	return 0;
}
} // namespace

int import_iovec(int type, const struct iovec *uvector, unsigned nr_segs, unsigned fast_segs,
		 struct iovec **iov, struct iov_iter *i)
{
	return import_checked(type, nr_segs, iov, i, [&](struct iovec *fast, struct iovec **used) {
		return rw_copy_check_uvector(type, uvector, nr_segs, fast_segs, fast, used);
	});
}
EXPORT_SYMBOL(import_iovec);

int compat_import_iovec(int type, const struct compat_iovec *uvector, unsigned nr_segs,
			unsigned fast_segs, struct iovec **iov, struct iov_iter *i)
{
	return import_checked(type, nr_segs, iov, i, [&](struct iovec *fast, struct iovec **used) {
		return compat_rw_copy_check_uvector(type, uvector, nr_segs, fast_segs, fast, used);
	});
}

const void *dup_iter(struct iov_iter *new_, struct iov_iter *old, gfp_t flags)
{
	*new_ = *old;
	if (WARN(new_->type & ITER_PIPE, "dup_iter: a pipe iterator cannot be duplicated\n"))
		return nullptr;
	/* Every kind of segment is 16 bytes. */
	static_assert(sizeof(struct iovec) == 16 && sizeof(struct kvec) == 16 &&
		      sizeof(struct bio_vec) == 16);
	const void *copy = kmemdup(new_->iov, new_->nr_segs * 16, flags);
	new_->iov = static_cast<const struct iovec *>(copy);
	return copy;
}
EXPORT_SYMBOL(dup_iter);

/* Pipe destinations. */
namespace {

int next_idx(int idx, const struct pipe_inode_info *pipe)
{
	return (idx + 1) & (pipe->buffers - 1);
}

bool allocated(const struct pipe_buffer *buf)
{
	return buf->ops == &default_pipe_buf_ops;
}

/* The position must be the end of the last buffer, or the first free slot. */
bool sanity(const struct iov_iter *i)
{
	struct pipe_inode_info *pipe = i->pipe;
	int idx = i->idx;
	int next = pipe->curbuf + pipe->nrbufs;

	if (i->iov_offset) {
		if (unlikely(!pipe->nrbufs))
			goto bad;
		if (unlikely(idx != ((next - 1) & (int)(pipe->buffers - 1))))
			goto bad;
		const struct pipe_buffer *p = &pipe->bufs[idx];
		if (unlikely(p->offset + p->len != i->iov_offset))
			goto bad;
	} else if (idx != (next & (int)(pipe->buffers - 1))) {
		goto bad;
	}
	return true;
bad:
	printk(KERN_ERR "idx = %d, offset = %zd\n", i->idx, i->iov_offset);
	printk(KERN_ERR "curbuf = %d, nrbufs = %d, buffers = %d\n", pipe->curbuf, pipe->nrbufs,
	       pipe->buffers);
	for (idx = 0; idx < (int)pipe->buffers; idx++)
		printk(KERN_ERR "[%p %p %d %d]\n", pipe->bufs[idx].ops, pipe->bufs[idx].page,
		       pipe->bufs[idx].offset, pipe->bufs[idx].len);
	WARN(1, "iov_iter: inconsistent pipe\n");
	return false;
}

/* Where the next data goes: the partly filled buffer of ours, else the next slot. */
void data_start(const struct iov_iter *i, int *idxp, size_t *offp)
{
	size_t off = i->iov_offset;
	int idx = i->idx;

	if (off && (!allocated(&i->pipe->bufs[idx]) || off == PAGE_SIZE)) {
		idx = next_idx(idx, i->pipe);
		off = 0;
	}
	*idxp = idx;
	*offp = off;
}

/*
 * Slots from where the next data goes (idx, off from data_start) up to, not
 * including, curbuf. A free slot that is curbuf means an empty ring (all of
 * it); an occupied one means the ring is full and nothing more fits.
 */
int pipe_space(const struct iov_iter *i, int idx, size_t off)
{
	if (!off && idx == (int)i->pipe->curbuf && i->pipe->nrbufs)
		return 0;
	return ((i->pipe->curbuf - idx - 1) & (i->pipe->buffers - 1)) + 1;
}

/* Reserve up to size bytes in buffers at the end of the ring; the bytes reserved. */
size_t push_pipe(struct iov_iter *i, size_t size, int *idxp, size_t *offp)
{
	struct pipe_inode_info *pipe = i->pipe;
	size_t off;
	ssize_t left;
	int idx;

	if (unlikely(size > i->count))
		size = i->count;
	if (unlikely(!size))
		return 0;

	left = size;
	data_start(i, &idx, &off);
	*idxp = idx;
	*offp = off;
	if (off) {
		left -= PAGE_SIZE - off;
		if (left <= 0) {
			pipe->bufs[idx].len += size;
			return size;
		}
		pipe->bufs[idx].len = PAGE_SIZE;
		idx = next_idx(idx, pipe);
	}
	while (idx != (int)pipe->curbuf || !pipe->nrbufs) {
		struct page *page = alloc_page(GFP_USER);

		if (!page)
			break;
		pipe->nrbufs++;
		pipe->bufs[idx].ops = &default_pipe_buf_ops;
		pipe->bufs[idx].page = page;
		pipe->bufs[idx].offset = 0;
		/* Nothing of the slot's last buffer stays (a packet's flag would cut reads short). */
		pipe->bufs[idx].flags = 0;
		pipe->bufs[idx].private_ = 0;
		if (left <= (ssize_t)PAGE_SIZE) {
			pipe->bufs[idx].len = left;
			return size;
		}
		pipe->bufs[idx].len = PAGE_SIZE;
		left -= PAGE_SIZE;
		idx = next_idx(idx, pipe);
	}
	return size - left;
}

/* Reserve, then fill piece by piece; fill(dst, done, chunk) handles one piece. */
template <typename Fill>
size_t pipe_fill(struct iov_iter *i, size_t bytes, Fill fill)
{
	struct pipe_inode_info *pipe = i->pipe;
	size_t n, off, done = 0;
	int idx;

	if (!sanity(i))
		return 0;

	bytes = n = push_pipe(i, bytes, &idx, &off);
	if (unlikely(!n))
		return 0;
	for (; n; idx = next_idx(idx, pipe), off = 0) {
		size_t chunk = min_t(size_t, n, PAGE_SIZE - off);
		char *kaddr = static_cast<char *>(kmap_atomic(pipe->bufs[idx].page));

		fill(kaddr + off, done, chunk);
		kunmap_atomic(kaddr);
		i->idx = idx;
		i->iov_offset = off + chunk;
		n -= chunk;
		done += chunk;
	}
	i->count -= bytes;
	return bytes;
}

/* Give back every buffer after the position; the current one ends there. */
void pipe_truncate(struct iov_iter *i)
{
	struct pipe_inode_info *pipe = i->pipe;

	if (pipe->nrbufs) {
		size_t off = i->iov_offset;
		int idx = i->idx;
		unsigned int nrbufs = (idx - pipe->curbuf) & (pipe->buffers - 1);

		if (off) {
			pipe->bufs[idx].len = off - pipe->bufs[idx].offset;
			idx = next_idx(idx, pipe);
			nrbufs++;
		}
		while (pipe->nrbufs > nrbufs) {
			pipe_buf_release(pipe, &pipe->bufs[idx]);
			idx = next_idx(idx, pipe);
			pipe->nrbufs--;
		}
	}
}

void pipe_advance(struct iov_iter *i, size_t size)
{
	struct pipe_inode_info *pipe = i->pipe;

	if (unlikely(i->count < size))
		size = i->count;
	if (size) {
		const struct pipe_buffer *buf;
		size_t off = i->iov_offset, left = size;
		int idx = i->idx;

		/* Count from the start of the current buffer's data. */
		if (off)
			left += off - pipe->bufs[idx].offset;
		for (;;) {
			buf = &pipe->bufs[idx];
			if (left <= buf->len)
				break;
			left -= buf->len;
			idx = next_idx(idx, pipe);
		}
		i->idx = idx;
		i->iov_offset = buf->offset + left;
	}
	i->count -= size;
	pipe_truncate(i);
}

void pipe_revert(struct iov_iter *i, size_t unroll)
{
	struct pipe_inode_info *pipe = i->pipe;
	size_t off = i->iov_offset;
	int idx = i->idx;

	for (;;) {
		/* At a free slot nothing of it was written: start at the buffer before. */
		if (!off) {
			if (idx == i->start_idx)
				break;
			idx = (idx - 1) & (pipe->buffers - 1);
			off = pipe->bufs[idx].offset + pipe->bufs[idx].len;
		}
		size_t n = off - pipe->bufs[idx].offset;

		if (unroll < n) {
			off -= unroll;
			break;
		}
		unroll -= n;
		/* Back at the first slot of this iterator: nothing of it is left. */
		if (idx == i->start_idx) {
			off = 0;
			break;
		}
		idx = (idx - 1) & (pipe->buffers - 1);
		off = pipe->bufs[idx].offset + pipe->bufs[idx].len;
	}
	i->iov_offset = off;
	i->idx = idx;
	pipe_truncate(i);
}

/* Out of line: copy_page_to_iter's copy into user memory keeps no registers for it. */
noinline size_t copy_page_to_iter_pipe(struct page *page, size_t offset, size_t bytes,
				       struct iov_iter *i)
{
	struct pipe_inode_info *pipe = i->pipe;
	struct pipe_buffer *buf;
	size_t off;
	int idx;

	if (unlikely(bytes > i->count))
		bytes = i->count;
	if (unlikely(!bytes))
		return 0;
	if (!sanity(i))
		return 0;

	off = i->iov_offset;
	idx = i->idx;
	buf = &pipe->bufs[idx];
	if (off) {
		/* Adjacent data of the same page extends the same buffer. */
		if (offset == off && buf->page == page) {
			buf->len += bytes;
			i->iov_offset += bytes;
			i->count -= bytes;
			return bytes;
		}
		idx = next_idx(idx, pipe);
		buf = &pipe->bufs[idx];
	}
	if (idx == (int)pipe->curbuf && pipe->nrbufs)
		return 0;
	pipe->nrbufs++;
	buf->ops = &page_cache_pipe_buf_ops;
	/* Nothing of the slot's last buffer stays (a packet's flag would cut reads short). */
	buf->flags = 0;
	buf->private_ = 0;
	get_page(buf->page = page);
	buf->offset = offset;
	buf->len = bytes;
	i->iov_offset = offset + bytes;
	i->idx = idx;
	i->count -= bytes;
	return bytes;
}

ssize_t __pipe_get_pages(struct iov_iter *i, size_t maxsize, struct page **pages, int idx,
			 size_t *start)
{
	struct pipe_inode_info *pipe = i->pipe;
	ssize_t n = push_pipe(i, maxsize, &idx, start);

	if (!n)
		return -EFAULT;
	maxsize = n;
	n += *start;
	while (n > 0) {
		get_page(*pages++ = pipe->bufs[idx].page);
		idx = next_idx(idx, pipe);
		n -= PAGE_SIZE;
	}
	return maxsize;
}

} // namespace

void iov_iter_pipe(struct iov_iter *i, int direction, struct pipe_inode_info *pipe, size_t count)
{
	BUG_ON(direction != ITER_PIPE);
	WARN(pipe->nrbufs == pipe->buffers, "iov_iter_pipe: the pipe is full\n");
	i->type = direction;
	i->pipe = pipe;
	i->idx = (pipe->curbuf + pipe->nrbufs) & (pipe->buffers - 1);
	i->iov_offset = 0;
	i->count = count;
	i->start_idx = i->idx;
}
EXPORT_SYMBOL(iov_iter_pipe);

namespace {

/* The general copy out: a pipe, kernel segments, pages, or more than the current user segment. */
noinline size_t copy_to_iter_walk(const char *from, size_t bytes, struct iov_iter *i)
{
	if (i->type & ITER_PIPE)
		return pipe_fill(i, bytes, [&](char *dst, size_t off, size_t len) {
			memcpy(dst, from + off, len);
		});

	return iterate(
		i, bytes, true,
		[&](const struct iovec &s, size_t skip, size_t len, size_t off) {
			return copy_to_user(seg_base(s) + skip, from + off, len);
		},
		[&](const struct kvec &s, size_t skip, size_t len, size_t off) -> size_t {
			memcpy(seg_base(s) + skip, from + off, len);
			return 0;
		},
		[&](const struct bio_vec &s, size_t skip, size_t len, size_t off) {
			return with_bvec_mapped(s, skip, [&](char *p) -> size_t {
				memcpy(p, from + off, len);
				return 0;
			});
		});
}

} // namespace

namespace {

/* copy_to_iter(), also inline in copy_page_to_iter(): a page's bytes go out without a second call. */
__always_inline size_t copy_out(const char *from, size_t bytes, struct iov_iter *i)
{
	const size_t n = min(bytes, i->count);
	if (likely(iov_iter_in_user_segment(i, n)))
		return copy_to_user_segment(from, n, i);
	return copy_to_iter_walk(from, bytes, i);
}

} // namespace

size_t copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i)
{
	return copy_out(static_cast<const char *>(addr), bytes, i);
}
EXPORT_SYMBOL(copy_to_iter);

namespace {
/*
 * Copy into to from the iterator; from_user(dst, src, len) copies a piece
 * of a user segment whose range has been checked, and returns the bytes
 * it could not copy.
 */
template <typename FromUser>
size_t copy_in(char *to, size_t bytes, struct iov_iter *i, bool advance, FromUser from_user)
{
	return iterate(
		i, bytes, advance,
		[&](const struct iovec &s, size_t skip, size_t len, size_t off) -> size_t {
			if (!access_ok(VERIFY_READ, seg_base(s) + skip, len))
				return len;
			return from_user(to + off, seg_base(s) + skip, len);
		},
		[&](const struct kvec &s, size_t skip, size_t len, size_t off) -> size_t {
			memcpy(to + off, seg_base(s) + skip, len);
			return 0;
		},
		[&](const struct bio_vec &s, size_t skip, size_t len, size_t off) {
			/*
			 * A page spliced from a file may be the very page being
			 * written (copy_file_range within one file): the bytes are
			 * read before any of them is overwritten.
			 */
			return with_bvec_mapped(s, skip, [&](char *p) -> size_t {
				memmove(to + off, p, len);
				return 0;
			});
		});
}

/* The general copy in: kernel segments, pages, or more than the current user segment. */
noinline size_t copy_from_iter_walk(char *to, size_t bytes, struct iov_iter *i)
{
	return copy_in(to, bytes, i, true, [](char *dst, const char *src, size_t len) -> size_t {
		return __copy_from_user(dst, src, len);
	});
}

} // namespace

namespace {

/* copy_from_iter(), also inline in copy_page_from_iter(). */
__always_inline size_t copy_in_fast(void *addr, size_t bytes, struct iov_iter *i)
{
	const size_t n = min(bytes, i->count);
	if (likely(iov_iter_in_user_segment(i, n)))
		return copy_from_user_segment(static_cast<char *>(addr), n, i);
	return copy_from_iter_walk(static_cast<char *>(addr), bytes, i);
}

} // namespace

size_t copy_from_iter(void *addr, size_t bytes, struct iov_iter *i)
{
	return copy_in_fast(addr, bytes, i);
}
EXPORT_SYMBOL(copy_from_iter);

size_t copy_from_iter_nocache(void *addr, size_t bytes, struct iov_iter *i)
{
	return copy_in(static_cast<char *>(addr), bytes, i, true,
		       [](char *dst, const char *src, size_t len) -> size_t {
			       return __copy_user_nocache(dst, src, len, 0);
		       });
}
EXPORT_SYMBOL(copy_from_iter_nocache);

size_t copy_page_to_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i)
{
	/* Into a pipe the page itself moves, not its bytes. */
	if (i->type & ITER_PIPE)
		return copy_page_to_iter_pipe(page, offset, bytes, i);

	char *kaddr = static_cast<char *>(kmap(page));
	size_t wanted = copy_out(kaddr + offset, bytes, i);

	kunmap(page);
	return wanted;
}
EXPORT_SYMBOL(copy_page_to_iter);

size_t copy_page_from_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i)
{
	char *kaddr = static_cast<char *>(kmap(page));
	size_t wanted = copy_in_fast(kaddr + offset, bytes, i);

	kunmap(page);
	return wanted;
}
EXPORT_SYMBOL(copy_page_from_iter);

size_t iov_iter_copy_from_user_atomic(struct page *page, struct iov_iter *i,
				      unsigned long offset, size_t bytes)
{
	char *kaddr = static_cast<char *>(kmap_atomic(page));
	size_t copied = copy_in(kaddr + offset, bytes, i, false,
				[](char *dst, const char *src, size_t len) -> size_t {
					return __copy_from_user_inatomic(dst, src, len);
				});

	kunmap_atomic(kaddr);
	return copied;
}
EXPORT_SYMBOL(iov_iter_copy_from_user_atomic);

size_t iov_iter_zero(size_t bytes, struct iov_iter *i)
{
	if (i->type & ITER_PIPE)
		return pipe_fill(i, bytes, [](char *dst, size_t, size_t len) { memset(dst, 0, len); });
	return iterate(
		i, bytes, true,
		[&](const struct iovec &s, size_t skip, size_t len, size_t) {
			return clear_user(seg_base(s) + skip, len);
		},
		[&](const struct kvec &s, size_t skip, size_t len, size_t) -> size_t {
			memset(seg_base(s) + skip, 0, len);
			return 0;
		},
		[&](const struct bio_vec &s, size_t skip, size_t len, size_t) {
			return with_bvec_mapped(s, skip, [&](char *p) -> size_t {
				memset(p, 0, len);
				return 0;
			});
		});
}
EXPORT_SYMBOL(iov_iter_zero);

namespace {
/*
 * Add the checksum of a piece that starts off bytes into the copy. Sums are
 * of 16-bit words from the piece's own start, so a piece at an odd offset
 * has its bytes in the other halves of the words: rotating by 8 puts them
 * back in place (ones'-complement sums are unchanged by the rotation of the
 * carries).
 */
__wsum csum_block_add(__wsum sum, __wsum next, size_t off)
{
	if (off & 1)
		next = (next >> 8) | (next << 24);
	return (__wsum)add32_with_carry(sum, next);
}
} // namespace

size_t csum_and_copy_to_iter(const void *addr, size_t bytes, __wsum *csum, struct iov_iter *i)
{
	const char *from = static_cast<const char *>(addr);
	__wsum sum = *csum;

	/* A user piece that faults adds nothing and counts nothing: the sum stays true. */
	size_t done = iterate(
		i, bytes, true,
		[&](const struct iovec &s, size_t skip, size_t len, size_t off) -> size_t {
			int err = 0;

			check_object_size(from + off, len, true);
			__wsum next = csum_partial_copy_to_user(from + off, seg_base(s) + skip,
								(int)len, 0, &err);
			if (err)
				return len;
			sum = csum_block_add(sum, next, off);
			return 0;
		},
		[&](const struct kvec &s, size_t skip, size_t len, size_t off) -> size_t {
			sum = csum_block_add(sum,
					     csum_partial_copy_nocheck(from + off, seg_base(s) + skip,
								       (int)len, 0),
					     off);
			return 0;
		},
		[&](const struct bio_vec &s, size_t skip, size_t len, size_t off) {
			return with_bvec_mapped(s, skip, [&](char *p) -> size_t {
				sum = csum_block_add(sum, csum_partial_copy_nocheck(from + off, p, (int)len, 0),
						     off);
				return 0;
			});
		});
	*csum = sum;
	return done;
}
EXPORT_SYMBOL(csum_and_copy_to_iter);

size_t csum_and_copy_from_iter(void *addr, size_t bytes, __wsum *csum, struct iov_iter *i)
{
	char *to = static_cast<char *>(addr);
	__wsum sum = *csum;

	size_t done = iterate(
		i, bytes, true,
		[&](const struct iovec &s, size_t skip, size_t len, size_t off) -> size_t {
			int err = 0;

			check_object_size(to + off, len, false);
			__wsum next = csum_partial_copy_from_user(seg_base(s) + skip, to + off,
								  (int)len, 0, &err);
			if (err)
				return len;
			sum = csum_block_add(sum, next, off);
			return 0;
		},
		[&](const struct kvec &s, size_t skip, size_t len, size_t off) -> size_t {
			sum = csum_block_add(sum,
					     csum_partial_copy_nocheck(seg_base(s) + skip, to + off,
								       (int)len, 0),
					     off);
			return 0;
		},
		[&](const struct bio_vec &s, size_t skip, size_t len, size_t off) {
			return with_bvec_mapped(s, skip, [&](char *p) -> size_t {
				sum = csum_block_add(sum, csum_partial_copy_nocheck(p, to + off, (int)len, 0),
						     off);
				return 0;
			});
		});
	*csum = sum;
	return done;
}
EXPORT_SYMBOL(csum_and_copy_from_iter);

void iov_iter_advance(struct iov_iter *i, size_t size)
{
	auto skip_piece = [](const auto &, size_t, size_t, size_t) -> size_t { return 0; };

	if (i->type & ITER_PIPE) {
		pipe_advance(i, size);
		return;
	}
	iterate(i, size, true, skip_piece, skip_piece, skip_piece);
}
EXPORT_SYMBOL(iov_iter_advance);

namespace {
template <typename Seg>
void revert_segs(struct iov_iter *i, const Seg *&segs, size_t unroll)
{
	const Seg *p = segs;

	/* The caller undoes no more than it consumed, so p stays in the array. */
	for (;;) {
		size_t n = seg_len(*--p);

		i->nr_segs++;
		if (unroll <= n) {
			segs = p;
			i->iov_offset = n - unroll;
			return;
		}
		unroll -= n;
	}
}
} // namespace

void iov_iter_revert(struct iov_iter *i, size_t unroll)
{
	if (!unroll)
		return;

	i->count += unroll;
	if (i->type & ITER_PIPE) {
		pipe_revert(i, unroll);
		return;
	}
	if (unroll <= i->iov_offset) {
		i->iov_offset -= unroll;
		return;
	}
	unroll -= i->iov_offset;
	if (i->type & ITER_BVEC)
		revert_segs(i, i->bvec, unroll);
	else if (i->type & ITER_KVEC)
		revert_segs(i, i->kvec, unroll);
	else
		revert_segs(i, i->iov, unroll);
}
EXPORT_SYMBOL(iov_iter_revert);

size_t iov_iter_single_seg_count(const struct iov_iter *i)
{
	if (i->nr_segs == 1 || (i->type & ITER_PIPE))
		return i->count;
	if (i->type & ITER_BVEC)
		return min(i->count, i->bvec->bv_len - i->iov_offset);
	if (i->type & ITER_KVEC)
		return min(i->count, i->kvec->iov_len - i->iov_offset);
	return min(i->count, i->iov->iov_len - i->iov_offset);
}
EXPORT_SYMBOL(iov_iter_single_seg_count);

unsigned long iov_iter_alignment(const struct iov_iter *i)
{
	unsigned long res = 0;

	if (i->type & ITER_PIPE) {
		if (i->count && i->iov_offset && allocated(&i->pipe->bufs[i->idx]))
			return i->count | i->iov_offset;
		return i->count;
	}
	auto addr_piece = [&](const auto &s, size_t skip, size_t len, size_t) -> size_t {
		res |= (unsigned long)(seg_base(s) + skip) | len;
		return 0;
	};

	iterate_const(i, i->count, addr_piece, addr_piece,
		      [&](const struct bio_vec &s, size_t skip, size_t len, size_t) -> size_t {
			      res |= (s.bv_offset + skip) | len;
			      return 0;
		      });
	return res;
}
EXPORT_SYMBOL(iov_iter_alignment);

unsigned long iov_iter_gap_alignment(const struct iov_iter *i)
{
	unsigned long res = 0;
	size_t remaining = i->count;
	bool first = true;

	if (WARN(i->type & ITER_PIPE, "iov_iter_gap_alignment: a pipe iterator has no gaps to report\n"))
		return ~0U;

	auto gap = [&](unsigned long start, size_t len) -> size_t {
		if (!first)
			res |= start;
		first = false;
		if (len < remaining)
			res |= remaining;
		remaining -= len;
		return 0;
	};
	auto addr_piece = [&](const auto &s, size_t skip, size_t len, size_t) {
		return gap((unsigned long)(seg_base(s) + skip), len);
	};
	iterate_const(i, i->count, addr_piece, addr_piece,
		      [&](const struct bio_vec &s, size_t skip, size_t len, size_t) {
			      return gap(s.bv_offset + skip, len);
		      });
	return res;
}
EXPORT_SYMBOL(iov_iter_gap_alignment);

namespace {
/* The pipe's share of iov_iter_npages(), out of line: the segment kinds need no saved register. */
noinline int pipe_npages(const struct iov_iter *i, int maxpages)
{
	size_t off;
	int idx;

	if (!sanity(i))
		return 0;
	data_start(i, &idx, &off);
	return min(pipe_space(i, idx, off), maxpages);
}
} // namespace

int iov_iter_npages(const struct iov_iter *i, int maxpages)
{
	int npages = 0;

	if (maxpages <= 0 || !i->count)
		return 0;

	if (i->type & ITER_PIPE)
		return pipe_npages(i, maxpages);

	/* Returning the piece's length as "not handled" ends the walk at the cap. */
	auto span_piece = [&](const auto &s, size_t skip, size_t len, size_t) -> size_t {
		unsigned long p = (unsigned long)(seg_base(s) + skip);

		npages += DIV_ROUND_UP(p + len, PAGE_SIZE) - p / PAGE_SIZE;
		return npages >= maxpages ? len : 0;
	};
	iterate_const(i, i->count, span_piece, span_piece,
		      [&](const struct bio_vec &, size_t, size_t len, size_t) -> size_t {
			      npages++;
			      return npages >= maxpages ? len : 0;
		      });
	return min(npages, maxpages);
}
EXPORT_SYMBOL(iov_iter_npages);

namespace {
/*
 * The first piece of at most maxsize bytes under the position: its user
 * address, its bio_vec, or nothing for kernel memory. Nothing moves.
 */
struct first_piece {
	enum { NONE, USER, KERNEL, PAGES } kind = NONE;
	unsigned long addr = 0;
	size_t len = 0;
	const struct bio_vec *bv = nullptr;
	size_t skip = 0;
};

__always_inline first_piece find_first_piece(const struct iov_iter *i, size_t maxsize)
{
	first_piece fp;

	iterate_const(
		i, maxsize,
		[&](const struct iovec &s, size_t skip, size_t len, size_t) {
			fp = { first_piece::USER, (unsigned long)(seg_base(s) + skip), len, nullptr, 0 };
			return len;
		},
		[&](const struct kvec &, size_t, size_t len, size_t) {
			fp.kind = first_piece::KERNEL;
			return len;
		},
		[&](const struct bio_vec &s, size_t skip, size_t len, size_t) {
			fp = { first_piece::PAGES, 0, len, &s, skip };
			return len;
		});
	return fp;
}

/*
 * Where pinning pipe pages starts (*idx, *start): the bytes that may be
 * pinned, maxsize cut to the iterator; 0 for none, or a negative errno.
 */
ssize_t pipe_pages_start(struct iov_iter *i, size_t maxsize, int *idx, size_t *start)
{
	if (maxsize > i->count)
		maxsize = i->count;
	if (!maxsize)
		return 0;
	if (!sanity(i))
		return -EFAULT;
	data_start(i, idx, start);
	return maxsize;
}

struct page **get_pages_array(size_t n)
{
	return static_cast<struct page **>(kvmalloc(n * sizeof(struct page *), GFP_KERNEL));
}

/* The pinned bytes from *start: whole pages up to the last one pinned when short. */
ssize_t pinned_bytes(int res, unsigned long n, size_t len, size_t start)
{
	if (res < 0)
		return res;
	return ((unsigned long)res == n ? len : (size_t)res * PAGE_SIZE) - start;
}
} // namespace

ssize_t iov_iter_get_pages(struct iov_iter *i, struct page **pages, size_t maxsize,
			   unsigned maxpages, size_t *start)
{
	/* No room for a page: nothing to pin (and no negative "length"). */
	if (!maxpages)
		return 0;

	if (i->type & ITER_PIPE) {
		int idx;
		ssize_t n = pipe_pages_start(i, maxsize, &idx, start);

		if (n <= 0)
			return n;
		size_t capacity = (size_t)min_t(unsigned, pipe_space(i, idx, *start), maxpages) * PAGE_SIZE;

		if (!capacity)
			return -EFAULT;
		capacity -= *start;
		return __pipe_get_pages(i, min((size_t)n, capacity), pages, idx, start);
	}

	first_piece fp = find_first_piece(i, maxsize);

	switch (fp.kind) {
	case first_piece::USER: {
		unsigned long addr = fp.addr & PAGE_MASK;
		size_t len = fp.len + (*start = fp.addr & ~PAGE_MASK);

		if (len > (size_t)maxpages * PAGE_SIZE)
			len = (size_t)maxpages * PAGE_SIZE;
		unsigned long n = DIV_ROUND_UP(len, PAGE_SIZE);
		int res = get_user_pages_fast(addr, n, !(i->type & WRITE), pages);
		return pinned_bytes(res, n, len, *start);
	}
	case first_piece::PAGES:
		get_page(*pages = fp.bv->bv_page);
		*start = fp.bv->bv_offset + fp.skip;
		return fp.len;
	case first_piece::KERNEL:
		return -EFAULT;
	default:
		return 0;
	}
}
EXPORT_SYMBOL(iov_iter_get_pages);

ssize_t iov_iter_get_pages_alloc(struct iov_iter *i, struct page ***pages, size_t maxsize,
				 size_t *start)
{
	struct page **p;

	if (i->type & ITER_PIPE) {
		int idx, npages;
		ssize_t got = pipe_pages_start(i, maxsize, &idx, start);

		if (got <= 0)
			return got;
		maxsize = got;
		npages = pipe_space(i, idx, *start);
		if (!npages)
			return -EFAULT;
		size_t n = (size_t)npages * PAGE_SIZE - *start;
		if (maxsize > n)
			maxsize = n;
		else
			npages = DIV_ROUND_UP(maxsize + *start, PAGE_SIZE);
		p = get_pages_array(npages);
		if (!p)
			return -ENOMEM;
		got = __pipe_get_pages(i, maxsize, p, idx, start);
		if (got > 0)
			*pages = p;
		else
			kvfree(p);
		return got;
	}

	first_piece fp = find_first_piece(i, maxsize);

	switch (fp.kind) {
	case first_piece::USER: {
		unsigned long addr = fp.addr & PAGE_MASK;
		size_t len = fp.len + (*start = fp.addr & ~PAGE_MASK);
		unsigned long n = DIV_ROUND_UP(len, PAGE_SIZE);

		p = get_pages_array(n);
		if (!p)
			return -ENOMEM;
		int res = get_user_pages_fast(addr, n, !(i->type & WRITE), p);
		if (res < 0) {
			kvfree(p);
			return res;
		}
		*pages = p;
		return pinned_bytes(res, n, len, *start);
	}
	case first_piece::PAGES:
		p = get_pages_array(1);
		if (!p)
			return -ENOMEM;
		get_page(*p = fp.bv->bv_page);
		*pages = p;
		*start = fp.bv->bv_offset + fp.skip;
		return fp.len;
	case first_piece::KERNEL:
		return -EFAULT;
	default:
		return 0;
	}
}
EXPORT_SYMBOL(iov_iter_get_pages_alloc);

int iov_iter_fault_in_readable(struct iov_iter *i, size_t bytes)
{
	int err = 0;

	if (i->type & (ITER_KVEC | ITER_BVEC | ITER_PIPE))
		return 0;

	auto none = [](const auto &, size_t, size_t len, size_t) { return len; };
	iterate_const(
		i, bytes,
		[&](const struct iovec &s, size_t skip, size_t len, size_t) -> size_t {
			const char *uaddr = seg_base(s) + skip, *end = uaddr + len - 1;
			const char *p;
			char c;

			/* One byte per page step, then the last byte if its page was missed. */
			for (p = uaddr; p <= end && p >= uaddr; p += PAGE_SIZE) {
				if (copy_from_user(&c, p, 1)) {
					err = -EFAULT;
					return len;
				}
			}
			p -= PAGE_SIZE;
			if (((unsigned long)p & PAGE_MASK) != ((unsigned long)end & PAGE_MASK) &&
			    copy_from_user(&c, end, 1)) {
				err = -EFAULT;
				return len;
			}
			return 0;
		},
		none, none);
	return err;
}
EXPORT_SYMBOL(iov_iter_fault_in_readable);
