/*
 * Socket buffers: the packet as one byte string.
 *
 * Byte i of a packet is in the linear part when i is below the linear
 * length, then in the page fragments in order, then in the chain members in
 * order (each with its own bytes, recursively). One walk visits the pieces
 * of a range in that order; copying out and in, the Internet checksums and
 * the scatter-gather lists are visitors of it. Fragment pages are reached
 * through a temporary mapping that pins the task to its processor until it
 * is released. Splicing and zero-copy pass page references, not bytes.
 */
#include <varno/skbuff.h>
#include <varno/highmem.h>
#include <varno/scatterlist.h>
#include <varno/textsearch.h>
#include <varno/splice.h>
#include <varno/sock.h>
#include <varno/netdevice.h>
#include <varno/bug.h>
#include <varno/string.h>
#include <varno/export.h>

namespace {

/*
 * Visit the pieces of bytes [offset, offset + len) of skb in packet order:
 * v.linear(address, pos, n) for linear bytes and v.frag(frag, offset in
 * frag, pos, n) for fragment bytes, pos counting from the range's start
 * (start_pos for the first piece). Returns how many bytes the packet did not
 * have (0 when the whole range was visited).
 */
template <typename Visitor>
int skb_walk(const struct sk_buff *skb, int offset, int len, int start_pos, Visitor &v)
{
	const struct skb_shared_info *shinfo = skb_shinfo(skb);
	int start = (int)skb_headlen(skb);
	int pos = start_pos;
	struct sk_buff *frag_iter;
	int copy;

	/* An empty range has no pieces (a visitor never sees one of no bytes). */
	if (!len)
		return 0;
	if ((copy = start - offset) > 0) {
		copy = min(copy, len);
		v.linear(skb->data + offset, pos, copy);
		if ((len -= copy) == 0)
			return 0;
		offset += copy;
		pos += copy;
	}
	for (int i = 0; i < shinfo->nr_frags; i++) {
		const skb_frag_t *frag = &shinfo->frags[i];
		int end = start + (int)skb_frag_size(frag);

		WARN_ON(start > offset + len);
		if ((copy = end - offset) > 0) {
			copy = min(copy, len);
			v.frag(frag, (u32)(offset - start), pos, copy);
			if ((len -= copy) == 0)
				return 0;
			offset += copy;
			pos += copy;
		}
		start = end;
	}
	skb_walk_frags(skb, frag_iter) {
		int end = start + (int)frag_iter->len;

		WARN_ON(start > offset + len);
		if ((copy = end - offset) > 0) {
			copy = min(copy, len);
			if (skb_walk(frag_iter, offset - start, copy, pos, v))
				return len;
			if ((len -= copy) == 0)
				return 0;
			offset += copy;
			pos += copy;
		}
		start = end;
	}
	return len;
}

/* Run fn on the mapped bytes of frag from off; the mapping pins the task until it returns. */
template <typename Fn>
void with_frag_mapped(const skb_frag_t *frag, u32 off, Fn fn)
{
	u8 *vaddr = (u8 *)kmap_atomic(skb_frag_page(frag));

	fn(vaddr + frag->page_offset + off);
	kunmap_atomic(vaddr);
}

struct CopyOut {
	u8 *to;
	void linear(const u8 *p, int pos, int n) { memcpy(to + pos, p, (size_t)n); }
	void frag(const skb_frag_t *f, u32 off, int pos, int n)
	{
		with_frag_mapped(f, off, [&](u8 *p) { memcpy(to + pos, p, (size_t)n); });
	}
};

struct StoreIn {
	const u8 *from;
	void linear(u8 *p, int pos, int n) { memcpy(p, from + pos, (size_t)n); }
	void frag(const skb_frag_t *f, u32 off, int pos, int n)
	{
		with_frag_mapped(f, off, [&](u8 *p) { memcpy(p, from + pos, (size_t)n); });
	}
};

struct Sum {
	const struct skb_checksum_ops *ops;
	__wsum csum;
	void add(const u8 *p, int pos, int n)
	{
		if (pos == 0)
			csum = ops->update(p, n, csum);
		else
			csum = ops->combine(csum, ops->update(p, n, 0), pos, n);
	}
	void linear(const u8 *p, int pos, int n) { add(p, pos, n); }
	void frag(const skb_frag_t *f, u32 off, int pos, int n)
	{
		with_frag_mapped(f, off, [&](u8 *p) { add(p, pos, n); });
	}
};

struct CopyAndSum {
	u8 *to;
	__wsum csum;
	void add(const u8 *p, int pos, int n)
	{
		csum = csum_block_add_ext(csum, csum_partial_copy_nocheck(p, to + pos, n, 0), pos, n);
	}
	void linear(const u8 *p, int pos, int n) { add(p, pos, n); }
	void frag(const skb_frag_t *f, u32 off, int pos, int n)
	{
		with_frag_mapped(f, off, [&](u8 *p) { add(p, pos, n); });
	}
};

struct SgFill {
	struct scatterlist *sg;
	int elt;
	void linear(const u8 *p, int, int n) { sg_set_buf(&sg[elt++], p, (unsigned int)n); }
	void frag(const skb_frag_t *f, u32 off, int, int n)
	{
		sg_set_page(&sg[elt++], skb_frag_page(f), (unsigned int)n, f->page_offset + off);
	}
};

/* A range the caller may ask for: within the packet, starting no lower than the headroom. */
bool skb_range_ok(const struct sk_buff *skb, int offset, int len)
{
	return len >= 0 && offset >= -skb_headroom(skb) && offset <= (int)skb->len - len;
}

} // namespace

/* ---- copying out and in ---- */

int skb_copy_bits(const struct sk_buff *skb, int offset, void *to, int len)
{
	CopyOut v{ (u8 *)to };

	if (!skb_range_ok(skb, offset, len))
		return -EFAULT;
	return skb_walk(skb, offset, len, 0, v) ? -EFAULT : 0;
}
EXPORT_SYMBOL(skb_copy_bits);

int skb_store_bits(struct sk_buff *skb, int offset, const void *from, int len)
{
	StoreIn v{ (const u8 *)from };

	if (!skb_range_ok(skb, offset, len))
		return -EFAULT;
	return skb_walk(skb, offset, len, 0, v) ? -EFAULT : 0;
}
EXPORT_SYMBOL(skb_store_bits);

/* ---- checksums ---- */

__wsum csum_partial_ext(const void *buff, int len, __wsum sum)
{
	return csum_partial(buff, len, sum);
}

__wsum csum_block_add_ext(__wsum csum, __wsum csum2, int offset, int len)
{
	u32 sum = (u32)csum2;

	/* A block at an odd position has its bytes the other way round in the 16-bit words. */
	if (offset & 1)
		sum = (sum >> 8) | (sum << 24);
	return csum_add(csum, (__wsum)sum);
}

static constinit const struct skb_checksum_ops default_csum_ops = {
	.update = csum_partial_ext,
	.combine = csum_block_add_ext,
};

__wsum __skb_checksum(const struct sk_buff *skb, int offset, int len, __wsum csum,
		      const struct skb_checksum_ops *ops)
{
	Sum v{ ops, csum };

	/* The callers' ranges are known to lie in the packet. */
	BUG_ON(skb_walk(skb, offset, len, 0, v));
	return v.csum;
}
EXPORT_SYMBOL(__skb_checksum);

__wsum skb_checksum(const struct sk_buff *skb, int offset, int len, __wsum csum)
{
	return __skb_checksum(skb, offset, len, csum, &default_csum_ops);
}
EXPORT_SYMBOL(skb_checksum);

/*
 * We are asked to verify only when the device's own sum did not check out:
 * a device sum that our software sum finds good was computed wrongly by the
 * device, which is reported.
 */
static void skb_report_device_csum_fault(const struct sk_buff *skb, __sum16 sum)
{
	if (likely(sum))
		return;
	if (unlikely(skb->ip_summed == CHECKSUM_COMPLETE) && !skb->csum_complete_sw)
		netdev_rx_csum_fault(skb->dev);
}

/* Verifies the first len bytes against the seed in skb->csum: the folded result, 0 when good. */
__sum16 __skb_checksum_complete_head(struct sk_buff *skb, int len)
{
	__sum16 sum = csum_fold(skb_checksum(skb, 0, len, skb->csum));

	skb_report_device_csum_fault(skb, sum);
	if (!skb_shared(skb))
		skb->csum_valid = !sum;
	return sum;
}
EXPORT_SYMBOL(__skb_checksum_complete_head);

/*
 * Verifies the whole buffer against the seed in skb->csum. The sum of the
 * data is kept (the buffer's state becomes complete), so a later check
 * need not read the data again; a header other holders share is left as
 * they see it.
 */
__sum16 __skb_checksum_complete(struct sk_buff *skb)
{
	__wsum csum = skb_checksum(skb, 0, (int)skb->len, 0);
	__sum16 sum = csum_fold(csum_add(skb->csum, csum));

	skb_report_device_csum_fault(skb, sum);
	if (!skb_shared(skb)) {
		skb->csum = csum;
		skb->ip_summed = CHECKSUM_COMPLETE;
		skb->csum_complete_sw = 1;
		skb->csum_valid = !sum;
	}
	return sum;
}
EXPORT_SYMBOL(__skb_checksum_complete);

__wsum skb_copy_and_csum_bits(const struct sk_buff *skb, int offset, u8 *to, int len, __wsum csum)
{
	CopyAndSum v{ to, csum };

	BUG_ON(skb_walk(skb, offset, len, 0, v));
	return v.csum;
}
EXPORT_SYMBOL(skb_copy_and_csum_bits);

void skb_copy_and_csum_dev(const struct sk_buff *skb, u8 *to)
{
	unsigned int csstart;
	__wsum csum = 0;

	if (skb->ip_summed == CHECKSUM_PARTIAL)
		csstart = (unsigned int)skb_checksum_start_offset(skb);
	else
		csstart = skb_headlen(skb);
	/* The device leaves the checksum to us; where it starts must be in the linear part. */
	BUG_ON(csstart > skb_headlen(skb));

	skb_copy_from_linear_data(skb, to, csstart);
	if (csstart != skb->len)
		csum = skb_copy_and_csum_bits(skb, (int)csstart, to + csstart, (int)(skb->len - csstart), 0);
	if (skb->ip_summed == CHECKSUM_PARTIAL) {
		__sum16 folded = csum_fold(csum);

		memcpy(to + csstart + skb->csum_offset, &folded, sizeof(folded));
	}
}
EXPORT_SYMBOL(skb_copy_and_csum_dev);

/* ---- scatter-gather lists ---- */

static int __skb_to_sgvec(struct sk_buff *skb, struct scatterlist *sg, int offset, int len)
{
	SgFill v{ sg, 0 };

	BUG_ON(skb_walk(skb, offset, len, 0, v));
	return v.elt;
}

int skb_to_sgvec_nomark(struct sk_buff *skb, struct scatterlist *sg, int offset, int len)
{
	return __skb_to_sgvec(skb, sg, offset, len);
}
EXPORT_SYMBOL_GPL(skb_to_sgvec_nomark);

int skb_to_sgvec(struct sk_buff *skb, struct scatterlist *sg, int offset, int len)
{
	int nsg = __skb_to_sgvec(skb, sg, offset, len);

	if (nsg)
		sg_mark_end(&sg[nsg - 1]);
	return nsg;
}
EXPORT_SYMBOL_GPL(skb_to_sgvec);

/* ---- the sequential reader and text search ---- */

void skb_prepare_seq_read(struct sk_buff *skb, unsigned int from, unsigned int to, struct skb_seq_state *st)
{
	st->lower_offset = from;
	st->upper_offset = to;
	st->root_skb = st->cur_skb = skb;
	st->frag_idx = st->stepped_offset = 0;
	st->frag_data = nullptr;
}
EXPORT_SYMBOL(skb_prepare_seq_read);

static void skb_seq_unmap(struct skb_seq_state *st)
{
	if (st->frag_data) {
		kunmap_atomic(st->frag_data);
		st->frag_data = nullptr;
	}
}

unsigned int skb_seq_read(unsigned int consumed, const u8 **data, struct skb_seq_state *st)
{
	unsigned int block_limit, abs_offset = consumed + st->lower_offset;

	if (unlikely(abs_offset >= st->upper_offset)) {
		skb_seq_unmap(st);
		return 0;
	}

	for (;;) {
		struct sk_buff *cur = st->cur_skb;
		struct skb_shared_info *shinfo = skb_shinfo(cur);

		block_limit = skb_headlen(cur) + st->stepped_offset;
		if (abs_offset < block_limit && !st->frag_data) {
			*data = cur->data + (abs_offset - st->stepped_offset);
			return block_limit - abs_offset;
		}
		if (st->frag_idx == 0 && !st->frag_data)
			st->stepped_offset += skb_headlen(cur);

		while (st->frag_idx < shinfo->nr_frags) {
			skb_frag_t *frag = &shinfo->frags[st->frag_idx];

			block_limit = skb_frag_size(frag) + st->stepped_offset;
			if (abs_offset < block_limit) {
				/* The mapping is kept while the reads stay in this fragment. */
				if (!st->frag_data)
					st->frag_data = (u8 *)kmap_atomic(skb_frag_page(frag));
				*data = st->frag_data + frag->page_offset + (abs_offset - st->stepped_offset);
				return block_limit - abs_offset;
			}
			skb_seq_unmap(st);
			st->frag_idx++;
			st->stepped_offset += skb_frag_size(frag);
		}
		skb_seq_unmap(st);

		if (st->root_skb == cur && skb_has_frag_list(cur))
			st->cur_skb = shinfo->frag_list;
		else if (cur->next && cur != st->root_skb)
			st->cur_skb = cur->next;
		else
			return 0;
		st->frag_idx = 0;
	}
}
EXPORT_SYMBOL(skb_seq_read);

void skb_abort_seq_read(struct skb_seq_state *st)
{
	skb_seq_unmap(st);
}
EXPORT_SYMBOL(skb_abort_seq_read);

static_assert(sizeof(struct skb_seq_state) <= sizeof(((struct ts_state *)nullptr)->cb));

static struct skb_seq_state *skb_ts_state(struct ts_state *state)
{
	return (struct skb_seq_state *)state->cb;
}

static unsigned int skb_ts_get_next_block(unsigned int offset, const u8 **text, struct ts_config *conf,
					  struct ts_state *state)
{
	return skb_seq_read(offset, text, skb_ts_state(state));
}

static void skb_ts_finish(struct ts_config *conf, struct ts_state *state)
{
	skb_abort_seq_read(skb_ts_state(state));
}

unsigned int skb_find_text(struct sk_buff *skb, unsigned int from, unsigned int to, struct ts_config *config)
{
	struct ts_state state;
	unsigned int ret;

	config->get_next_block = skb_ts_get_next_block;
	config->finish = skb_ts_finish;
	skb_prepare_seq_read(skb, from, to, skb_ts_state(&state));

	state.offset = 0;
	ret = config->ops->find(config, &state);
	config->finish(config, &state);
	/*
	 * The reader hands out whole pieces, so the search may run past to: a
	 * match counts only when the whole pattern lies before to.
	 */
	if (ret > to - from || config->ops->get_pattern_len(config) > to - from - ret)
		return UINT_MAX;
	return ret;
}
EXPORT_SYMBOL(skb_find_text);

/* ---- adding fragments ---- */

int skb_append_pagefrags(struct sk_buff *skb, struct page *page, int offset, size_t size)
{
	int i = skb_shinfo(skb)->nr_frags;

	if (i && skb_frag_page(&skb_shinfo(skb)->frags[i - 1]) == page &&
	    offset == (int)(skb_shinfo(skb)->frags[i - 1].page_offset + skb_frag_size(&skb_shinfo(skb)->frags[i - 1]))) {
		skb_frag_size_add(&skb_shinfo(skb)->frags[i - 1], (int)size);
	} else if (i < MAX_SKB_FRAGS) {
		get_page(page);
		skb_fill_page_desc(skb, i, page, offset, (int)size);
	} else {
		return -EMSGSIZE;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(skb_append_pagefrags);

void skb_add_rx_frag(struct sk_buff *skb, int i, struct page *page, int off, int size, unsigned int truesize)
{
	skb_fill_page_desc(skb, i, page, off, size);
	skb->len += (unsigned int)size;
	skb->data_len += (unsigned int)size;
	skb->truesize += truesize;
}
EXPORT_SYMBOL(skb_add_rx_frag);

void skb_coalesce_rx_frag(struct sk_buff *skb, int i, int size, unsigned int truesize)
{
	skb_frag_size_add(&skb_shinfo(skb)->frags[i], size);
	skb->len += (unsigned int)size;
	skb->data_len += (unsigned int)size;
	skb->truesize += truesize;
}
EXPORT_SYMBOL(skb_coalesce_rx_frag);

/* ---- buffers that reference another's pages ---- */

void skb_tx_error(struct sk_buff *skb)
{
	struct skb_shared_info *shinfo = skb_shinfo(skb);

	if (shinfo->tx_flags & SKBTX_DEV_ZEROCOPY) {
		struct ubuf_info *uarg = (struct ubuf_info *)shinfo->destructor_arg;

		if (uarg->callback)
			uarg->callback(uarg, false);
		shinfo->tx_flags &= ~SKBTX_DEV_ZEROCOPY;
	}
}
EXPORT_SYMBOL(skb_tx_error);

/* A page-fragment head this large is worth referencing instead of copying. */
#define SKB_ZEROCOPY_MIN_HEAD 64

unsigned int skb_zerocopy_headlen(const struct sk_buff *from)
{
	unsigned int hlen = 0;

	if (!from->head_frag || skb_headlen(from) < SKB_ZEROCOPY_MIN_HEAD ||
	    skb_shinfo(from)->nr_frags >= MAX_SKB_FRAGS)
		hlen = skb_headlen(from);
	/* Chain members cannot be referenced as fragments: everything is copied. */
	if (skb_has_frag_list(from))
		hlen = from->len;
	return hlen;
}
EXPORT_SYMBOL_GPL(skb_zerocopy_headlen);

int skb_zerocopy(struct sk_buff *to, struct sk_buff *from, int len, int hlen)
{
	struct skb_shared_info *tinfo = skb_shinfo(to);
	int plen = 0; /* bytes of from's head referenced as a fragment */
	int j = 0, ret;

	/* Head bytes not copied are referenced as a fragment, which only a page-fragment head can be. */
	BUG_ON(!from->head_frag && !hlen && skb_headlen(from));

	/* Small payloads are just copied. */
	if (len <= skb_tailroom(to))
		return skb_copy_bits(from, 0, skb_put(to, (unsigned int)len), len);

	if (hlen) {
		ret = skb_copy_bits(from, 0, skb_put(to, (unsigned int)hlen), hlen);
		if (unlikely(ret))
			return ret;
		len -= hlen;
	} else {
		plen = min((int)skb_headlen(from), len);
		if (plen) {
			struct page *page = compound_head(virt_to_page(from->head));
			unsigned int offset = (unsigned int)(from->data - (unsigned char *)page_address(page));

			__skb_fill_page_desc(to, 0, page, (int)offset, plen);
			get_page(page);
			/* Counted at once: if the source's pages cannot be had, freeing to drops it. */
			j = 1;
			tinfo->nr_frags = 1;
			len -= plen;
		}
	}

	to->truesize += (unsigned int)(len + plen);
	to->len += (unsigned int)(len + plen);
	to->data_len += (unsigned int)(len + plen);

	if (unlikely(skb_orphan_frags(from, GFP_ATOMIC))) {
		skb_tx_error(from);
		return -ENOMEM;
	}
	for (int i = 0; i < skb_shinfo(from)->nr_frags && len; i++) {
		tinfo->frags[j] = skb_shinfo(from)->frags[i];
		tinfo->frags[j].size = min(tinfo->frags[j].size, (u32)len);
		len -= (int)tinfo->frags[j].size;
		skb_frag_ref(to, j);
		j++;
	}
	tinfo->nr_frags = (u8)j;
	return 0;
}
EXPORT_SYMBOL_GPL(skb_zerocopy);

/* ---- splicing into a pipe and appending copied data ---- */

void sock_spd_release(struct splice_pipe_desc *spd, unsigned int i)
{
	put_page(spd->pages[i]);
}

/* Copy up to *len linear bytes into the socket's page fragment; its page, or null. */
static struct page *linear_to_page(struct page *page, unsigned int *len, unsigned int *offset, struct sock *sk)
{
	struct page_frag *pfrag = sk_page_frag(sk);

	if (!sk_page_frag_refill(sk, pfrag))
		return nullptr;
	*len = min(*len, pfrag->size - pfrag->offset);
	memcpy((u8 *)page_address(pfrag->page) + pfrag->offset, (u8 *)page_address(page) + *offset, *len);
	*offset = pfrag->offset;
	pfrag->offset += *len;
	return pfrag->page;
}

static bool spd_can_coalesce(const struct splice_pipe_desc *spd, struct page *page, unsigned int offset)
{
	return spd->nr_pages && spd->pages[spd->nr_pages - 1] == page &&
	       spd->partial[spd->nr_pages - 1].offset + spd->partial[spd->nr_pages - 1].len == offset;
}

/* Add a chunk to the descriptor; true when it cannot take more (full, or no page to copy into). */
static bool spd_fill_page(struct splice_pipe_desc *spd, struct page *page, unsigned int *len, unsigned int offset,
			  bool linear, struct sock *sk)
{
	if (unlikely(spd->nr_pages == MAX_SKB_FRAGS))
		return true;
	if (linear) {
		page = linear_to_page(page, len, &offset, sk);
		if (!page)
			return true;
	}
	if (spd_can_coalesce(spd, page, offset)) {
		spd->partial[spd->nr_pages - 1].len += *len;
		return false;
	}
	get_page(page);
	spd->pages[spd->nr_pages] = page;
	spd->partial[spd->nr_pages].len = *len;
	spd->partial[spd->nr_pages].offset = offset;
	spd->nr_pages++;
	return false;
}

/* One piece of plen bytes at poff in page: skip what lies before *off, collect up to *len. */
static bool __splice_segment(struct page *page, unsigned int poff, unsigned int plen, unsigned int *off,
			     unsigned int *len, struct splice_pipe_desc *spd, bool linear, struct sock *sk)
{
	if (!*len)
		return true;
	if (*off >= plen) {
		*off -= plen;
		return false;
	}
	poff += *off;
	plen -= *off;
	*off = 0;
	do {
		unsigned int flen = min(*len, plen);

		if (spd_fill_page(spd, page, &flen, poff, linear, sk))
			return true;
		poff += flen;
		plen -= flen;
		*len -= flen;
	} while (*len && plen);
	return false;
}

/* skb's linear part, its fragments and its chain; true once the descriptor is done. */
static bool __skb_splice_bits(struct sk_buff *skb, unsigned int *offset, unsigned int *len,
			      struct splice_pipe_desc *spd, struct sock *sk)
{
	struct sk_buff *frag_iter;

	/* A head others may still write, or one not in a page of its own, is copied first. */
	if (__splice_segment(virt_to_page(skb->data), (unsigned int)offset_in_page(skb->data), skb_headlen(skb),
			     offset, len, spd, !skb->head_frag || skb_cloned(skb), sk))
		return true;
	for (int seg = 0; seg < skb_shinfo(skb)->nr_frags; seg++) {
		const skb_frag_t *f = &skb_shinfo(skb)->frags[seg];

		if (__splice_segment(skb_frag_page(f), f->page_offset, skb_frag_size(f), offset, len, spd, false, sk))
			return true;
	}
	skb_walk_frags(skb, frag_iter) {
		if (!*len || __skb_splice_bits(frag_iter, offset, len, spd, sk))
			return true;
	}
	return false;
}

int skb_splice_bits(struct sk_buff *skb, struct sock *sk, unsigned int offset, struct pipe_inode_info *pipe,
		    unsigned int tlen, unsigned int flags)
{
	struct partial_page partial[MAX_SKB_FRAGS];
	struct page *pages[MAX_SKB_FRAGS];
	struct splice_pipe_desc spd = {
		.pages = pages,
		.partial = partial,
		.nr_pages = 0,
		.nr_pages_max = MAX_SKB_FRAGS,
		.flags = flags,
		.ops = &nosteal_pipe_buf_ops,
		.spd_release = sock_spd_release,
	};

	memset(partial, 0, sizeof(partial));
	__skb_splice_bits(skb, &offset, &tlen, &spd, sk);
	return spd.nr_pages ? (int)splice_to_pipe(pipe, &spd) : 0;
}
EXPORT_SYMBOL_GPL(skb_splice_bits);

int skb_append_datato_frags(struct sock *sk, struct sk_buff *skb,
			    int (*getfrag)(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb),
			    void *from, int length)
{
	struct page_frag *pfrag = sk_page_frag(sk);
	int frg_cnt = skb_shinfo(skb)->nr_frags;
	int offset = 0;

	while (length > 0) {
		if (frg_cnt >= MAX_SKB_FRAGS)
			return -EMSGSIZE;
		if (!sk_page_frag_refill(sk, pfrag))
			return -ENOMEM;

		int copy = min(length, (int)(pfrag->size - pfrag->offset));

		if (getfrag(from, (char *)page_address(pfrag->page) + pfrag->offset, offset, copy, 0, skb) < 0)
			return -EFAULT;

		/* The bytes are in: the fragment holds its own page reference. */
		skb_fill_page_desc(skb, frg_cnt, pfrag->page, (int)pfrag->offset, copy);
		frg_cnt++;
		pfrag->offset += (u32)copy;
		get_page(pfrag->page);
		skb->truesize += (unsigned int)copy;
		atomic_add(copy, &sk->sk_wmem_alloc);
		skb->len += (unsigned int)copy;
		skb->data_len += (unsigned int)copy;
		offset += copy;
		length -= copy;
	}
	return 0;
}
EXPORT_SYMBOL(skb_append_datato_frags);
