/*
 * The FIFO core shared by the element and the record forms.
 *
 * Every transfer is at most two copies: up to the end of the ring, then
 * from its start. The index is published after the copy (release), and the
 * other side reads it before touching the data (acquire), which is all the
 * single-producer, single-consumer case needs.
 */
#include <varno/kfifo.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/scatterlist.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/atomic.h>

static unsigned int load_acquire(const unsigned int *p) { return AtomicRef(*p).load(MemoryOrder::Acquire); }
static void store_release(unsigned int *p, unsigned int v) { AtomicRef(*p).store(v, MemoryOrder::Release); }

/* Free elements, as seen by the producer. */
static unsigned int kfifo_unused(struct __kfifo *fifo)
{
	return (fifo->mask + 1) - (fifo->in - load_acquire(&fifo->out));
}

/* Filled elements, as seen by the consumer. */
static unsigned int kfifo_fill(struct __kfifo *fifo)
{
	return load_acquire(&fifo->in) - fifo->out;
}

extern "C" int __kfifo_alloc(struct __kfifo *fifo, unsigned int size, size_t esize, gfp_t gfp_mask)
{
	u64 cap = 1;

	while (cap < size)
		cap <<= 1;
	fifo->in = 0;
	fifo->out = 0;
	fifo->esize = (unsigned int)esize;
	fifo->data = nullptr;
	fifo->mask = 0;
	if (size < 2)
		return -EINVAL;
	/* A capacity of 2^32 elements cannot be counted by in and out. */
	if (cap > (1ULL << 31))
		return -ENOMEM;
	fifo->data = kmalloc_array(esize, (size_t)cap, gfp_mask);
	if (!fifo->data)
		return -ENOMEM;
	fifo->mask = (unsigned int)cap - 1;
	return 0;
}
EXPORT_SYMBOL(__kfifo_alloc);

extern "C" void __kfifo_free(struct __kfifo *fifo)
{
	kfree(fifo->data);
	fifo->in = 0;
	fifo->out = 0;
	fifo->esize = 0;
	fifo->data = nullptr;
	fifo->mask = 0;
}
EXPORT_SYMBOL(__kfifo_free);

extern "C" int __kfifo_init(struct __kfifo *fifo, void *buffer, unsigned int size, size_t esize)
{
	unsigned int cap = 1;

	/* An element size of 0 would divide by zero: no capacity at all. */
	size = esize ? (unsigned int)(size / esize) : 0;
	while (size && cap <= size / 2)
		cap <<= 1;
	fifo->in = 0;
	fifo->out = 0;
	fifo->esize = (unsigned int)esize;
	fifo->data = buffer;
	if (size < 2) {
		fifo->mask = 0;
		return -EINVAL;
	}
	fifo->mask = cap - 1;
	return 0;
}
EXPORT_SYMBOL(__kfifo_init);

/* Byte offset and byte length of n elements at position off, and the ring size in bytes. */
struct ring_span {
	unsigned int off, len, size;
};

static ring_span span(struct __kfifo *fifo, unsigned int len, unsigned int off)
{
	unsigned int esize = fifo->esize;

	return { (off & fifo->mask) * esize, len * esize, (fifo->mask + 1) * esize };
}

static void kfifo_copy_in(struct __kfifo *fifo, const void *src, unsigned int len, unsigned int off)
{
	ring_span s = span(fifo, len, off);
	unsigned int l = min(s.len, s.size - s.off);

	memcpy((char *)fifo->data + s.off, src, l);
	memcpy(fifo->data, (const char *)src + l, s.len - l);
}

static void kfifo_copy_out(struct __kfifo *fifo, void *dst, unsigned int len, unsigned int off)
{
	ring_span s = span(fifo, len, off);
	unsigned int l = min(s.len, s.size - s.off);

	memcpy(dst, (const char *)fifo->data + s.off, l);
	memcpy((char *)dst + l, fifo->data, s.len - l);
}

extern "C" unsigned int __kfifo_in(struct __kfifo *fifo, const void *buf, unsigned int len)
{
	unsigned int l = kfifo_unused(fifo);

	if (len > l)
		len = l;
	kfifo_copy_in(fifo, buf, len, fifo->in);
	store_release(&fifo->in, fifo->in + len);
	return len;
}
EXPORT_SYMBOL(__kfifo_in);

extern "C" unsigned int __kfifo_out_peek(struct __kfifo *fifo, void *buf, unsigned int len)
{
	unsigned int l = kfifo_fill(fifo);

	if (len > l)
		len = l;
	kfifo_copy_out(fifo, buf, len, fifo->out);
	return len;
}
EXPORT_SYMBOL(__kfifo_out_peek);

extern "C" unsigned int __kfifo_out(struct __kfifo *fifo, void *buf, unsigned int len)
{
	len = __kfifo_out_peek(fifo, buf, len);
	store_release(&fifo->out, fifo->out + len);
	return len;
}
EXPORT_SYMBOL(__kfifo_out);

/*
 * Copy between the ring and user memory: the number of elements NOT
 * transferred; *copied gets the bytes of the complete elements that were.
 * A fault in the first part gives up the second. copy(ring, at, n) moves n
 * bytes between ring and the user buffer from its byte at on.
 */
template <typename Copy>
static unsigned int copy_user_span(struct __kfifo *fifo, unsigned int len, unsigned int off,
				   unsigned int *copied, Copy copy)
{
	ring_span s = span(fifo, len, off);
	unsigned int esize = fifo->esize;
	unsigned int l = min(s.len, s.size - s.off);
	unsigned long ret;

	ret = copy((char *)fifo->data + s.off, 0, l);
	if (unlikely(ret))
		ret = DIV_ROUND_UP(ret + s.len - l, esize);
	else {
		ret = copy((char *)fifo->data, l, s.len - l);
		if (unlikely(ret))
			ret = DIV_ROUND_UP(ret, esize);
	}
	*copied = s.len - (unsigned int)ret * esize;
	return (unsigned int)ret;
}

static unsigned int kfifo_copy_from_user(struct __kfifo *fifo, const void __user *from,
					 unsigned int len, unsigned int off, unsigned int *copied)
{
	return copy_user_span(fifo, len, off, copied,
			      [from](char *ring, unsigned int at, unsigned int n) {
				      return copy_from_user(ring, (const char __user *)from + at, n);
			      });
}

static unsigned int kfifo_copy_to_user(struct __kfifo *fifo, void __user *to, unsigned int len,
				       unsigned int off, unsigned int *copied)
{
	return copy_user_span(fifo, len, off, copied,
			      [to](const char *ring, unsigned int at, unsigned int n) {
				      return copy_to_user((char __user *)to + at, ring, n);
			      });
}

/* Elements in len bytes, bounded by what fits in an unsigned int count. */
static unsigned int elements_in(struct __kfifo *fifo, unsigned long len)
{
	if (fifo->esize > 1)
		len /= fifo->esize;
	return len > 0xffffffffUL ? 0xffffffffU : (unsigned int)len;
}

extern "C" int __kfifo_from_user(struct __kfifo *fifo, const void __user *from, unsigned long len,
				 unsigned int *copied)
{
	unsigned int n = elements_in(fifo, len), l = kfifo_unused(fifo), missing;

	if (n > l)
		n = l;
	missing = kfifo_copy_from_user(fifo, from, n, fifo->in, copied);
	store_release(&fifo->in, fifo->in + n - missing);
	return missing ? -EFAULT : 0;
}
EXPORT_SYMBOL(__kfifo_from_user);

extern "C" int __kfifo_to_user(struct __kfifo *fifo, void __user *to, unsigned long len,
			       unsigned int *copied)
{
	unsigned int n = elements_in(fifo, len), l = kfifo_fill(fifo), missing;

	if (n > l)
		n = l;
	missing = kfifo_copy_to_user(fifo, to, n, fifo->out, copied);
	store_release(&fifo->out, fifo->out + n - missing);
	return missing ? -EFAULT : 0;
}
EXPORT_SYMBOL(__kfifo_to_user);

/*
 * Describe len bytes of virtually contiguous kernel memory at buf, page by
 * page, merging pages that are physically adjacent. Stops at the entry
 * limit or the end of the list; *next gets the entry after the last used.
 */
static int setup_sgl_buf(struct scatterlist *sgl, char *buf, int nents, unsigned int len,
			 struct scatterlist **next)
{
	int n = 0;

	while (len && sgl && n < nents) {
		struct page *page = virt_to_page(buf);
		unsigned int off = offset_in_page(buf);
		unsigned int elen = min(len, (unsigned int)PAGE_SIZE - off);

		/* Grow the entry while the next page follows physically. */
		while (elen < len) {
			struct page *npage = virt_to_page(buf + elen);

			if (page_to_pfn(npage) != page_to_pfn(page) + (off + elen) / PAGE_SIZE)
				break;
			elen += min(len - elen, (unsigned int)PAGE_SIZE);
		}
		sg_set_page(sgl, page, elen, off);
		n++;
		buf += elen;
		len -= elen;
		sgl = sg_next(sgl);
	}
	*next = sgl;
	return n;
}

static unsigned int setup_sgl(struct __kfifo *fifo, struct scatterlist *sgl, int nents,
			      unsigned int len, unsigned int off)
{
	ring_span s = span(fifo, len, off);
	unsigned int l = min(s.len, s.size - s.off);
	struct scatterlist *next;
	int n;

	n = setup_sgl_buf(sgl, (char *)fifo->data + s.off, nents, l, &next);
	n += setup_sgl_buf(next, (char *)fifo->data, nents - n, s.len - l, &next);
	return (unsigned int)n;
}

extern "C" unsigned int __kfifo_dma_in_prepare(struct __kfifo *fifo, struct scatterlist *sgl,
					       int nents, unsigned int len)
{
	unsigned int l = kfifo_unused(fifo);

	if (len > l)
		len = l;
	return setup_sgl(fifo, sgl, nents, len, fifo->in);
}
EXPORT_SYMBOL(__kfifo_dma_in_prepare);

extern "C" unsigned int __kfifo_dma_out_prepare(struct __kfifo *fifo, struct scatterlist *sgl,
						int nents, unsigned int len)
{
	unsigned int l = kfifo_fill(fifo);

	if (len > l)
		len = l;
	return setup_sgl(fifo, sgl, nents, len, fifo->out);
}
EXPORT_SYMBOL(__kfifo_dma_out_prepare);

/* Records */

extern "C" unsigned int __kfifo_max_r(unsigned int len, size_t recsize)
{
	unsigned int max = (1U << (recsize << 3)) - 1;

	return len > max ? max : len;
}
EXPORT_SYMBOL(__kfifo_max_r);

/* The length prefix at out; each byte is at its own ring position. */
static unsigned int kfifo_peek_n(struct __kfifo *fifo, size_t recsize)
{
	const u8 *data = (const u8 *)fifo->data;
	unsigned int l = data[fifo->out & fifo->mask];

	if (recsize > 1)
		l |= (unsigned int)data[(fifo->out + 1) & fifo->mask] << 8;
	return l;
}

static void kfifo_poke_n(struct __kfifo *fifo, unsigned int n, size_t recsize)
{
	u8 *data = (u8 *)fifo->data;

	data[fifo->in & fifo->mask] = (u8)n;
	if (recsize > 1)
		data[(fifo->in + 1) & fifo->mask] = (u8)(n >> 8);
}

extern "C" unsigned int __kfifo_len_r(struct __kfifo *fifo, size_t recsize)
{
	return kfifo_peek_n(fifo, recsize);
}
EXPORT_SYMBOL(__kfifo_len_r);

extern "C" unsigned int __kfifo_in_r(struct __kfifo *fifo, const void *buf, unsigned int len,
				     size_t recsize)
{
	len = __kfifo_max_r(len, recsize);
	if (len + recsize > kfifo_unused(fifo))
		return 0;
	kfifo_poke_n(fifo, len, recsize);
	kfifo_copy_in(fifo, buf, len, fifo->in + (unsigned int)recsize);
	store_release(&fifo->in, fifo->in + len + (unsigned int)recsize);
	return len;
}
EXPORT_SYMBOL(__kfifo_in_r);

static unsigned int kfifo_out_copy_r(struct __kfifo *fifo, void *buf, unsigned int len,
				     size_t recsize, unsigned int *n)
{
	*n = kfifo_peek_n(fifo, recsize);
	if (len > *n)
		len = *n;
	kfifo_copy_out(fifo, buf, len, fifo->out + (unsigned int)recsize);
	return len;
}

extern "C" unsigned int __kfifo_out_peek_r(struct __kfifo *fifo, void *buf, unsigned int len,
					   size_t recsize)
{
	unsigned int n;

	if (!kfifo_fill(fifo))
		return 0;
	return kfifo_out_copy_r(fifo, buf, len, recsize, &n);
}
EXPORT_SYMBOL(__kfifo_out_peek_r);

extern "C" unsigned int __kfifo_out_r(struct __kfifo *fifo, void *buf, unsigned int len,
				      size_t recsize)
{
	unsigned int n;

	if (!kfifo_fill(fifo))
		return 0;
	len = kfifo_out_copy_r(fifo, buf, len, recsize, &n);
	/* A record longer than the buffer is cut; its rest is dropped. */
	store_release(&fifo->out, fifo->out + n + (unsigned int)recsize);
	return len;
}
EXPORT_SYMBOL(__kfifo_out_r);

extern "C" void __kfifo_skip_r(struct __kfifo *fifo, size_t recsize)
{
	unsigned int n = kfifo_peek_n(fifo, recsize);

	store_release(&fifo->out, fifo->out + n + (unsigned int)recsize);
}
EXPORT_SYMBOL(__kfifo_skip_r);

extern "C" int __kfifo_from_user_r(struct __kfifo *fifo, const void __user *from,
				   unsigned long len, unsigned int *copied, size_t recsize)
{
	unsigned int n = __kfifo_max_r(len > 0xffffffffUL ? 0xffffffffU : (unsigned int)len, recsize);

	if (n + recsize > kfifo_unused(fifo)) {
		*copied = 0;
		return 0;
	}
	kfifo_poke_n(fifo, n, recsize);
	if (kfifo_copy_from_user(fifo, from, n, fifo->in + (unsigned int)recsize, copied)) {
		*copied = 0;
		return -EFAULT;
	}
	store_release(&fifo->in, fifo->in + n + (unsigned int)recsize);
	return 0;
}
EXPORT_SYMBOL(__kfifo_from_user_r);

extern "C" int __kfifo_to_user_r(struct __kfifo *fifo, void __user *to, unsigned long len,
				 unsigned int *copied, size_t recsize)
{
	unsigned int n;

	if (!kfifo_fill(fifo)) {
		*copied = 0;
		return 0;
	}
	n = kfifo_peek_n(fifo, recsize);
	if (len > n)
		len = n;
	if (kfifo_copy_to_user(fifo, to, (unsigned int)len, fifo->out + (unsigned int)recsize, copied)) {
		*copied = 0;
		return -EFAULT;
	}
	store_release(&fifo->out, fifo->out + n + (unsigned int)recsize);
	return 0;
}
EXPORT_SYMBOL(__kfifo_to_user_r);

/* One record's data after its length field at pos, if the avail bytes hold it all. */
static unsigned int setup_sgl_r(struct __kfifo *fifo, struct scatterlist *sgl, int nents,
				unsigned int len, size_t recsize, unsigned int avail, unsigned int pos)
{
	BUG_ON(!nents);
	len = __kfifo_max_r(len, recsize);
	if (len + recsize > avail)
		return 0;
	return setup_sgl(fifo, sgl, nents, len, pos + (unsigned int)recsize);
}

extern "C" unsigned int __kfifo_dma_in_prepare_r(struct __kfifo *fifo, struct scatterlist *sgl,
						 int nents, unsigned int len, size_t recsize)
{
	return setup_sgl_r(fifo, sgl, nents, len, recsize, kfifo_unused(fifo), fifo->in);
}
EXPORT_SYMBOL(__kfifo_dma_in_prepare_r);

extern "C" void __kfifo_dma_in_finish_r(struct __kfifo *fifo, unsigned int len, size_t recsize)
{
	len = __kfifo_max_r(len, recsize);
	kfifo_poke_n(fifo, len, recsize);
	store_release(&fifo->in, fifo->in + len + (unsigned int)recsize);
}
EXPORT_SYMBOL(__kfifo_dma_in_finish_r);

extern "C" unsigned int __kfifo_dma_out_prepare_r(struct __kfifo *fifo, struct scatterlist *sgl,
						  int nents, unsigned int len, size_t recsize)
{
	return setup_sgl_r(fifo, sgl, nents, len, recsize, kfifo_fill(fifo), fifo->out);
}
EXPORT_SYMBOL(__kfifo_dma_out_prepare_r);

extern "C" void __kfifo_dma_out_finish_r(struct __kfifo *fifo, size_t recsize)
{
	unsigned int len = kfifo_peek_n(fifo, recsize);

	store_release(&fifo->out, fifo->out + len + (unsigned int)recsize);
}
EXPORT_SYMBOL(__kfifo_dma_out_finish_r);
