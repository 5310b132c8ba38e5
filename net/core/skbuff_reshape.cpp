/*
 * Socket buffers: cloning, copying and reshaping.
 *
 * None of these ever writes into data another holder can see. A clone is a
 * second header over the same data area (dataref counts the headers); a
 * copy has data of its own; expanding the head moves this header to a new
 * private area while the fragments and the chain stay shared by reference
 * (a page reference per fragment, a users reference per chain member). A
 * chain member held by someone else is cloned before it is trimmed, pulled
 * or carved. User zero-copy pages are replaced by kernel copies before
 * anything shares or copies them (skb_orphan_frags).
 */
#include <net/xfrm.h>
#include <varno/skbuff.h>
#include <net/dst.h>
#include "skbuff_internal.h"
#include "skbuff_clone_inline.h"
#include <varno/sock.h>
#include <varno/slab.h>
#include <varno/mm.h>
#include <varno/gfp.h>
#include <varno/highmem.h>
#include <varno/printk.h>
#include <varno/bug.h>
#include <varno/string.h>
#include <varno/export.h>

/* ---- header copies ---- */

void __copy_skb_header(struct sk_buff *n, const struct sk_buff *old)
{
	copy_skb_header_inline(n, old);
}
EXPORT_SYMBOL(__copy_skb_header);

void copy_skb_header(struct sk_buff *n, const struct sk_buff *old)
{
	__copy_skb_header(n, old);
	skb_shinfo(n)->gso_size = skb_shinfo(old)->gso_size;
	skb_shinfo(n)->gso_segs = skb_shinfo(old)->gso_segs;
	skb_shinfo(n)->gso_type = skb_shinfo(old)->gso_type;
}

/* Every chain member gains a holder: the chain now hangs off two data areas. */
static void skb_clone_fraglist(struct sk_buff *skb)
{
	struct sk_buff *list;

	skb_walk_frags(skb, list)
		skb_get(list);
}

static void skb_drop_list(struct sk_buff **listp)
{
	kfree_skb_list(*listp);
	*listp = nullptr;
}

/* The fragments and chain of skb's area become held by a second area as well. */
static void skb_share_paged(struct sk_buff *skb)
{
	for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++)
		skb_frag_ref(skb, i);
	skb_clone_fraglist(skb);
}

/* ---- clones ---- */

struct sk_buff *__skb_clone(struct sk_buff *n, struct sk_buff *skb)
{
	return skb_clone_into(n, skb);
}

struct sk_buff *skb_morph(struct sk_buff *dst, struct sk_buff *src)
{
	skb_release_all(dst);
	return __skb_clone(dst, src);
}
EXPORT_SYMBOL_GPL(skb_morph);

struct sk_buff *skb_clone(struct sk_buff *skb, gfp_t gfp_mask)
{
	return skb_clone_inline(skb, gfp_mask);
}
EXPORT_SYMBOL(skb_clone);

/* ---- header offsets ---- */

void skb_headers_offset_update(struct sk_buff *skb, int off)
{
	if (skb->ip_summed == CHECKSUM_PARTIAL)
		skb->csum_start = (u16)(skb->csum_start + off);
	skb->transport_header = (u16)(skb->transport_header + off);
	skb->network_header = (u16)(skb->network_header + off);
	if (skb_mac_header_was_set(skb))
		skb->mac_header = (u16)(skb->mac_header + off);
	skb->inner_transport_header = (u16)(skb->inner_transport_header + off);
	skb->inner_network_header = (u16)(skb->inner_network_header + off);
	skb->inner_mac_header = (u16)(skb->inner_mac_header + off);
}
EXPORT_SYMBOL(skb_headers_offset_update);

/* ---- copies ---- */

struct sk_buff *skb_copy(const struct sk_buff *skb, gfp_t gfp_mask)
{
	int headerlen = skb_headroom(skb);
	unsigned int size = skb->end + skb->data_len;
	struct sk_buff *n = __alloc_skb(size, gfp_mask, skb_alloc_rx_flag(skb), NUMA_NO_NODE);

	if (!n)
		return nullptr;
	skb_reserve(n, headerlen);
	skb_put(n, skb->len);
	/* The headroom is kept, so the header offsets stay valid. */
	BUG_ON(skb_copy_bits(skb, -headerlen, n->head, headerlen + (int)skb->len));
	copy_skb_header(n, skb);
	return n;
}
EXPORT_SYMBOL(skb_copy);

struct sk_buff *skb_copy_expand(const struct sk_buff *skb, int newheadroom, int newtailroom, gfp_t gfp_mask)
{
	struct sk_buff *n = __alloc_skb((unsigned int)(newheadroom + (int)skb->len + newtailroom), gfp_mask,
					skb_alloc_rx_flag(skb), NUMA_NO_NODE);
	int oldheadroom = skb_headroom(skb);
	int head_copy_len = oldheadroom, head_copy_off = 0;

	if (!n)
		return nullptr;
	skb_reserve(n, newheadroom);
	skb_put(n, skb->len);

	/* As much of the old headroom as fits, ending where data starts. */
	if (newheadroom <= head_copy_len)
		head_copy_len = newheadroom;
	else
		head_copy_off = newheadroom - head_copy_len;
	BUG_ON(skb_copy_bits(skb, -head_copy_len, n->head + head_copy_off, (int)skb->len + head_copy_len));

	copy_skb_header(n, skb);
	skb_headers_offset_update(n, newheadroom - oldheadroom);
	return n;
}
EXPORT_SYMBOL(skb_copy_expand);

struct sk_buff *__pskb_copy_fclone(struct sk_buff *skb, int headroom, gfp_t gfp_mask, bool fclone)
{
	unsigned int size = skb_headlen(skb) + (unsigned int)headroom;
	int flags = skb_alloc_rx_flag(skb) | (fclone ? SKB_ALLOC_FCLONE : 0);
	struct sk_buff *n = __alloc_skb(size, gfp_mask, flags, NUMA_NO_NODE);

	if (!n)
		return nullptr;
	skb_reserve(n, headroom);
	skb_put(n, skb_headlen(skb));
	skb_copy_from_linear_data(skb, n->data, n->len);

	n->truesize += skb->data_len;
	n->data_len = skb->data_len;
	n->len = skb->len;

	if (skb_shinfo(skb)->nr_frags) {
		if (skb_orphan_frags(skb, gfp_mask)) {
			kfree_skb(n);
			return nullptr;
		}
		for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
			skb_shinfo(n)->frags[i] = skb_shinfo(skb)->frags[i];
			skb_frag_ref(skb, i);
		}
		skb_shinfo(n)->nr_frags = skb_shinfo(skb)->nr_frags;
	}
	if (skb_has_frag_list(skb)) {
		skb_shinfo(n)->frag_list = skb_shinfo(skb)->frag_list;
		skb_clone_fraglist(n);
	}
	/* Offsets are copied as they are: callers pass skb's own headroom. */
	copy_skb_header(n, skb);
	return n;
}
EXPORT_SYMBOL(__pskb_copy_fclone);

struct sk_buff *skb_realloc_headroom(struct sk_buff *skb, unsigned int headroom)
{
	int delta = (int)headroom - skb_headroom(skb);
	struct sk_buff *skb2;

	if (delta <= 0)
		return pskb_copy(skb, GFP_ATOMIC);

	skb2 = skb_clone(skb, GFP_ATOMIC);
	if (skb2 && pskb_expand_head(skb2, (int)SKB_DATA_ALIGN((unsigned int)delta), 0, GFP_ATOMIC)) {
		kfree_skb(skb2);
		skb2 = nullptr;
	}
	return skb2;
}
EXPORT_SYMBOL(skb_realloc_headroom);

struct sk_buff *skb_realloc_headroom_owned(struct sk_buff *skb, unsigned int headroom)
{
	struct sk_buff *skb2 = skb_realloc_headroom(skb, headroom);

	if (!skb2)
		return nullptr;
	if (skb->sk)
		skb_set_owner_w(skb2, skb->sk);
	consume_skb(skb);
	return skb2;
}
EXPORT_SYMBOL(skb_realloc_headroom_owned);

/* ---- a new private data area ---- */

/* The shared information up to the end of its used fragment entries. */
static size_t skb_shinfo_used(const struct skb_shared_info *shinfo)
{
	return offsetof(struct skb_shared_info, frags) + shinfo->nr_frags * sizeof(skb_frag_t);
}

/*
 * A data area of at least size linear bytes (rounded to a cache line) for
 * skb's new head; *usable is what the slab granted before the shared
 * information.
 */
static u8 *skb_new_head_area(const struct sk_buff *skb, size_t size, gfp_t gfp_mask, unsigned int *usable)
{
	size_t granted;
	u8 *data;

	if (skb_pfmemalloc(skb))
		gfp_mask |= __GFP_MEMALLOC;
	data = (u8 *)kmalloc_reserve(SKB_DATA_ALIGN(size) + SKB_SHINFO_RECORD_SIZE, gfp_mask, NUMA_NO_NODE, nullptr,
				     &granted);
	if (data)
		*usable = (unsigned int)SKB_WITH_OVERHEAD(granted);
	return data;
}

/*
 * Move skb's shared information to the new area and let go of the old one.
 * User pages are replaced before the entries are copied, so the new area
 * never names pages the copy released. Fails (-ENOMEM, nothing changed)
 * only when that replacement does.
 */
static int skb_move_shinfo(struct sk_buff *skb, u8 *data, unsigned int size, gfp_t gfp_mask)
{
	bool cloned = skb_cloned(skb);

	if (cloned && skb_orphan_frags(skb, gfp_mask))
		return -ENOMEM;
	memcpy(data + size, skb_shinfo(skb), skb_shinfo_used(skb_shinfo(skb)));
	if (cloned) {
		/* The other holders keep the old area; its fragments are now held twice. */
		skb_share_paged(skb);
		skb_release_data(skb);
	} else {
		skb_free_head(skb);
	}
	return 0;
}

/* skb's data now lives at the start of a private area with no other holder. */
static void skb_owns_new_head(struct sk_buff *skb, u8 *data, unsigned int size)
{
	skb->head = data;
	skb->head_frag = 0;
	skb->end = size;
	skb->cloned = 0;
	skb->hdr_len = 0;
	skb->nohdr = 0;
	atomic_set(&skb_shinfo(skb)->dataref, 1);
}

int pskb_expand_head(struct sk_buff *skb, int nhead, int ntail, gfp_t gfp_mask)
{
	unsigned int size;
	u8 *data;
	long off;

	BUG_ON(nhead < 0);
	BUG_ON(skb_shared(skb));

	data = skb_new_head_area(skb, (size_t)skb->end + (size_t)nhead + (size_t)ntail, gfp_mask, &size);
	if (!data)
		return -ENOMEM;

	memcpy(data + nhead, skb->head, skb->tail);
	if (skb_move_shinfo(skb, data, size, gfp_mask)) {
		kfree(data);
		return -ENOMEM;
	}

	off = (data + nhead) - skb->head;
	skb->data += off;
	skb->tail += (unsigned int)nhead;
	skb_owns_new_head(skb, data, size);
	skb_headers_offset_update(skb, nhead);
	return 0;
}
EXPORT_SYMBOL(pskb_expand_head);

/* ---- trimming and pulling ---- */

/* Keep the first keep fragments and the linear part; release the rest and the chain. */
static void skb_drop_paged_from(struct sk_buff *skb, int keep)
{
	struct skb_shared_info *shinfo = skb_shinfo(skb);
	int nfrags = shinfo->nr_frags;

	shinfo->nr_frags = (u8)keep;
	for (int i = keep; i < nfrags; i++)
		skb_frag_unref(skb, i);
	if (skb_has_frag_list(skb))
		skb_drop_list(&shinfo->frag_list);
}

/* Trim the chain so that it ends at len bytes of skb; offset is where the chain starts. */
static int skb_trim_frag_list(struct sk_buff *skb, unsigned int offset, unsigned int len)
{
	struct sk_buff **fragp, *frag;

	for (fragp = &skb_shinfo(skb)->frag_list; (frag = *fragp); fragp = &frag->next) {
		unsigned int end = offset + frag->len;

		if (skb_shared(frag)) {
			struct sk_buff *nfrag = skb_clone(frag, GFP_ATOMIC);

			if (unlikely(!nfrag))
				return -ENOMEM;
			nfrag->next = frag->next;
			consume_skb(frag);
			frag = nfrag;
			*fragp = frag;
		}
		if (end < len) {
			offset = end;
			continue;
		}
		if (end > len) {
			int err = pskb_trim(frag, len - offset);

			if (unlikely(err))
				return err;
		}
		if (frag->next)
			skb_drop_list(&frag->next);
		break;
	}
	return 0;
}

int ___pskb_trim(struct sk_buff *skb, unsigned int len)
{
	struct skb_shared_info *shinfo = skb_shinfo(skb);
	unsigned int offset = skb_headlen(skb);
	int nfrags = shinfo->nr_frags;
	int i, err;

	if (skb_cloned(skb) && unlikely((err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC))))
		return err;
	shinfo = skb_shinfo(skb);

	if (offset >= len) {
		skb_drop_paged_from(skb, 0);
		goto done;
	}
	for (i = 0; i < nfrags; i++) {
		unsigned int end = offset + skb_frag_size(&shinfo->frags[i]);

		if (end < len) {
			offset = end;
			continue;
		}
		skb_frag_size_set(&shinfo->frags[i], len - offset);
		skb_drop_paged_from(skb, i + 1);
		goto done;
	}
	err = skb_trim_frag_list(skb, offset, len);
	if (err)
		return err;
done:
	if (len > skb_headlen(skb)) {
		skb->data_len -= skb->len - len;
		skb->len = len;
	} else {
		skb->len = len;
		skb->data_len = 0;
		skb_set_tail_pointer(skb, (int)len);
	}
	return 0;
}
EXPORT_SYMBOL(___pskb_trim);

/*
 * Remove eat bytes from the front of skb's chain: members eaten whole are
 * freed, the one eaten partly is cut with cut(), after being replaced by a
 * clone when somebody else holds it. -EFAULT when the chain is too short.
 */
template <typename Cut>
static int skb_eat_frag_list(struct skb_shared_info *shinfo, int eat, gfp_t gfp_mask, Cut cut)
{
	struct sk_buff *list = shinfo->frag_list;
	struct sk_buff *clone = nullptr;
	struct sk_buff *insp = nullptr;

	do {
		if (!list) {
			printk(KERN_ERR "skbuff: Not enough bytes to eat. Want %d\n", eat);
			return -EFAULT;
		}
		if ((int)list->len <= eat) {
			eat -= (int)list->len;
			list = list->next;
			insp = list;
		} else {
			if (skb_shared(list)) {
				clone = skb_clone(list, gfp_mask);
				if (!clone)
					return -ENOMEM;
				insp = list->next;
				list = clone;
			} else {
				insp = list;
			}
			if (!cut(list, eat)) {
				kfree_skb(clone);
				return -ENOMEM;
			}
			break;
		}
	} while (eat);

	while ((list = shinfo->frag_list) != insp) {
		shinfo->frag_list = list->next;
		kfree_skb(list);
	}
	if (clone) {
		clone->next = list;
		shinfo->frag_list = clone;
	}
	return 0;
}

/*
 * The first len bytes of the page fragments go: fragments wholly inside are
 * released, the one cut is advanced, the rest packed down.
 */
void skb_frags_drop_head(struct sk_buff *skb, int len)
{
	struct skb_shared_info *shinfo = skb_shinfo(skb);
	int eat = len, k = 0;

	for (int i = 0; i < shinfo->nr_frags; i++) {
		int size = (int)skb_frag_size(&shinfo->frags[i]);

		if (size <= eat) {
			skb_frag_unref(skb, i);
			eat -= size;
		} else {
			shinfo->frags[k] = shinfo->frags[i];
			if (eat) {
				shinfo->frags[k].page_offset += (u32)eat;
				skb_frag_size_sub(&shinfo->frags[k], eat);
				eat = 0;
			}
			k++;
		}
	}
	shinfo->nr_frags = (u8)k;
}

unsigned char *__pskb_pull_tail(struct sk_buff *skb, int delta)
{
	struct skb_shared_info *shinfo;
	int i, eat = (int)(skb->tail + (unsigned int)delta - skb->end);

	if (eat > 0 || skb_cloned(skb)) {
		if (pskb_expand_head(skb, 0, eat > 0 ? eat + 128 : 0, GFP_ATOMIC))
			return nullptr;
	}
	shinfo = skb_shinfo(skb);
	BUG_ON(skb_copy_bits(skb, (int)skb_headlen(skb), skb_tail_pointer(skb), delta));

	/* What the page fragments do not hold comes off the chain. */
	if (skb_has_frag_list(skb)) {
		eat = delta;
		for (i = 0; i < shinfo->nr_frags && eat > 0; i++)
			eat -= (int)skb_frag_size(&shinfo->frags[i]);
		if (eat > 0 && skb_eat_frag_list(shinfo, eat, GFP_ATOMIC, [](struct sk_buff *member, int n) {
			    return pskb_pull(member, (unsigned int)n) != nullptr;
		    }))
			return nullptr;
	}

	skb_frags_drop_head(skb, delta);

	skb->tail += (unsigned int)delta;
	skb->data_len -= (unsigned int)delta;
	return skb_tail_pointer(skb);
}
EXPORT_SYMBOL(__pskb_pull_tail);

int skb_pad(struct sk_buff *skb, int pad)
{
	int err, ntail;

	if (!skb_cloned(skb) && skb_tailroom(skb) >= pad) {
		memset(skb->data + skb->len, 0, (size_t)pad);
		return 0;
	}

	ntail = (int)skb->data_len + pad - (int)(skb->end - skb->tail);
	if (likely(skb_cloned(skb) || ntail > 0)) {
		err = pskb_expand_head(skb, 0, ntail, GFP_ATOMIC);
		if (unlikely(err))
			goto free_skb;
	}
	/* The paged part comes in too: the padding goes after the last byte. */
	err = skb_linearize(skb);
	if (unlikely(err))
		goto free_skb;
	memset(skb->data + skb->len, 0, (size_t)pad);
	return 0;

free_skb:
	kfree_skb(skb);
	return err;
}
EXPORT_SYMBOL(skb_pad);

/* ---- carving a prefix off ---- */

static int pskb_carve(struct sk_buff *skb, u32 off, gfp_t gfp_mask);

/* The cut lies in the linear part: its rest starts the new area. */
static int pskb_carve_inside_header(struct sk_buff *skb, u32 off, unsigned int headlen, gfp_t gfp_mask)
{
	unsigned int size, new_hlen = headlen - off;
	u8 *data = skb_new_head_area(skb, skb->end, gfp_mask, &size);

	if (!data)
		return -ENOMEM;
	memcpy(data, skb->data + off, new_hlen);
	if (skb_move_shinfo(skb, data, size, gfp_mask)) {
		kfree(data);
		return -ENOMEM;
	}
	skb->len -= off;
	skb->data = data;
	skb_owns_new_head(skb, data, size);
	skb_set_tail_pointer(skb, (int)skb_headlen(skb));
	return 0;
}

/*
 * The cut lies in the paged part: the new area has an empty linear part
 * and keeps the fragments (or chain members) from the cut on. A failure
 * inside the chain still completes the move, so every reference stays
 * accounted; the error is reported and the caller frees the buffer.
 */
static int pskb_carve_inside_nonlinear(struct sk_buff *skb, u32 off, u32 pos, gfp_t gfp_mask)
{
	const int nfrags = skb_shinfo(skb)->nr_frags;
	struct skb_shared_info *shinfo;
	unsigned int size;
	int k = 0, err = 0;
	u8 *data = skb_new_head_area(skb, skb->end, gfp_mask, &size);

	if (!data)
		return -ENOMEM;
	if (skb_orphan_frags(skb, gfp_mask)) {
		kfree(data);
		return -ENOMEM;
	}
	shinfo = (struct skb_shared_info *)(data + size);
	memcpy(shinfo, skb_shinfo(skb), skb_shinfo_used(skb_shinfo(skb)));

	for (int i = 0; i < nfrags; i++) {
		u32 fsize = skb_frag_size(&skb_shinfo(skb)->frags[i]);

		if (pos + fsize > off) {
			shinfo->frags[k] = skb_shinfo(skb)->frags[i];
			if (pos < off) {
				shinfo->frags[0].page_offset += off - pos;
				skb_frag_size_sub(&shinfo->frags[0], (int)(off - pos));
			}
			skb_frag_ref(skb, i);
			k++;
		}
		pos += fsize;
	}
	shinfo->nr_frags = (u8)k;
	skb_clone_fraglist(skb);

	/* The cut lies in the chain only when it is past the fragments; at their end nothing is cut. */
	if (k == 0 && off > pos)
		err = skb_eat_frag_list(shinfo, (int)(off - pos), gfp_mask, [gfp_mask](struct sk_buff *member, int n) {
			return pskb_carve(member, (u32)n, gfp_mask) == 0;
		});

	skb_release_data(skb);
	skb->data = data;
	skb_owns_new_head(skb, data, size);
	skb_reset_tail_pointer(skb);
	skb->len -= off;
	skb->data_len = skb->len;
	return err;
}

static int pskb_carve(struct sk_buff *skb, u32 off, gfp_t gfp_mask)
{
	unsigned int headlen = skb_headlen(skb);

	if (off < headlen)
		return pskb_carve_inside_header(skb, off, headlen, gfp_mask);
	return pskb_carve_inside_nonlinear(skb, off, headlen, gfp_mask);
}

struct sk_buff *pskb_extract(struct sk_buff *skb, int off, int to_copy, gfp_t gfp)
{
	struct sk_buff *clone = skb_clone(skb, gfp);

	if (!clone)
		return nullptr;
	if (pskb_carve(clone, (u32)off, gfp) < 0 || pskb_trim(clone, (unsigned int)to_copy)) {
		kfree_skb(clone);
		return nullptr;
	}
	return clone;
}
EXPORT_SYMBOL(pskb_extract);

/* ---- user pages, writability ---- */

int skb_copy_ubufs(struct sk_buff *skb, gfp_t gfp_mask)
{
	struct skb_shared_info *shinfo = skb_shinfo(skb);
	int num_frags = shinfo->nr_frags;
	struct ubuf_info *uarg = (struct ubuf_info *)shinfo->destructor_arg;
	struct page *copies[MAX_SKB_FRAGS];

	for (int i = 0; i < num_frags; i++) {
		skb_frag_t *f = &shinfo->frags[i];
		struct page *page = nullptr;

		/* A user page is never more than one page; a larger entry is refused, not overrun. */
		if (!WARN_ON(skb_frag_size(f) > PAGE_SIZE))
			page = alloc_page(gfp_mask);
		if (!page) {
			while (i--)
				put_page(copies[i]);
			return -ENOMEM;
		}
		u8 *vaddr = (u8 *)kmap_atomic(skb_frag_page(f));
		memcpy(page_address(page), vaddr + f->page_offset, skb_frag_size(f));
		kunmap_atomic(vaddr);
		copies[i] = page;
	}

	/* The user's pages go back: the send is not zero-copy after all. */
	for (int i = 0; i < num_frags; i++)
		skb_frag_unref(skb, i);
	if (uarg->callback)
		uarg->callback(uarg, false);

	for (int i = 0; i < num_frags; i++)
		__skb_fill_page_desc(skb, i, copies[i], 0, (int)skb_frag_size(&shinfo->frags[i]));
	shinfo->tx_flags &= ~SKBTX_DEV_ZEROCOPY;
	return 0;
}
EXPORT_SYMBOL_GPL(skb_copy_ubufs);

int skb_ensure_writable(struct sk_buff *skb, int write_len)
{
	if (!pskb_may_pull(skb, (unsigned int)write_len))
		return -ENOMEM;
	if (!skb_cloned(skb) || skb_clone_writable(skb, (unsigned int)write_len))
		return 0;
	return pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
}
EXPORT_SYMBOL(skb_ensure_writable);

int skb_prepare_for_shift(struct sk_buff *skb)
{
	return skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
}

/* Linear bytes plus page fragments, without the chain. */
static unsigned int skb_pagelen(const struct sk_buff *skb)
{
	unsigned int len = skb_headlen(skb);

	for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++)
		len += skb_frag_size(&skb_shinfo(skb)->frags[i]);
	return len;
}

int skb_cow_data(struct sk_buff *skb, int tailbits, struct sk_buff **trailer)
{
	struct sk_buff *skb1, **skb_p;
	bool copyflag = false;
	int elt;

	if ((skb_cloned(skb) || skb_shinfo(skb)->nr_frags) &&
	    !__pskb_pull_tail(skb, (int)(skb_pagelen(skb) - skb_headlen(skb))))
		return -ENOMEM;

	if (!skb_has_frag_list(skb)) {
		if (skb_tailroom(skb) < tailbits &&
		    pskb_expand_head(skb, 0, tailbits - skb_tailroom(skb) + 128, GFP_ATOMIC))
			return -ENOMEM;
		*trailer = skb;
		return 1;
	}

	/* Every member must be private and linear; the last one also needs the trailer room. */
	elt = 1;
	skb_p = &skb_shinfo(skb)->frag_list;
	while ((skb1 = *skb_p) != nullptr) {
		int ntail = 0;

		/* From a shared member on, all are copied: the chain behind it is shared too. */
		if (skb_shared(skb1))
			copyflag = true;
		if (!skb1->next && tailbits &&
		    (skb_shinfo(skb1)->nr_frags || skb_has_frag_list(skb1) || skb_tailroom(skb1) < tailbits))
			ntail = tailbits + 128;

		if (copyflag || skb_cloned(skb1) || ntail || skb_shinfo(skb1)->nr_frags || skb_has_frag_list(skb1)) {
			struct sk_buff *skb2 = ntail ? skb_copy_expand(skb1, skb_headroom(skb1), ntail, GFP_ATOMIC)
						     : skb_copy(skb1, GFP_ATOMIC);

			if (unlikely(!skb2))
				return -ENOMEM;
			if (skb1->sk)
				skb_set_owner_w(skb2, skb1->sk);
			skb2->next = skb1->next;
			*skb_p = skb2;
			kfree_skb(skb1);
			skb1 = skb2;
		}
		elt++;
		*trailer = skb1;
		skb_p = &skb1->next;
	}
	return elt;
}
EXPORT_SYMBOL_GPL(skb_cow_data);
