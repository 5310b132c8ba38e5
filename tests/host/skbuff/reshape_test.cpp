/*
 * Cloning, copying and reshaping buffers of every layout: the bytes stay
 * the same, the source and other holders see no change, shared fragments
 * and chain members are counted exactly, and nothing leaks.
 */
#include "skbuff_layout.h"

#include <functional>

namespace {

using Reshape = LayoutTest;

unsigned paged_len(const sk_buff *skb) { return skb->len - skb_headlen(skb); }

TEST_F(Reshape, CopiesHoldTheSameBytesAndLeaveTheSourceAlone)
{
	struct Op {
		const char *name;
		std::function<sk_buff *(sk_buff *)> copy;
		bool linear;          /* the copy has no paged data */
		int headroom;         /* expected headroom; -1: the source's */
	} ops[] = {
		{ "skb_copy", [](sk_buff *s) { return skb_copy(s, GFP_KERNEL); }, true, -1 },
		{ "pskb_copy", [](sk_buff *s) { return pskb_copy(s, GFP_KERNEL); }, false, -1 },
		{ "copy_expand_more", [](sk_buff *s) { return skb_copy_expand(s, 100, 50, GFP_KERNEL); }, true, 100 },
		{ "copy_expand_less", [](sk_buff *s) { return skb_copy_expand(s, 8, 0, GFP_KERNEL); }, true, 8 },
		{ "realloc_headroom_grow", [](sk_buff *s) { return skb_realloc_headroom(s, 200); }, false, -2 },
		{ "realloc_headroom_keep", [](sk_buff *s) { return skb_realloc_headroom(s, 0); }, false, -1 },
	};
	for (const Layout &l : layouts()) {
		for (const Op &op : ops) {
			SCOPED_TRACE(testing::Message() << l.name << " " << op.name);
			Built b = build(l);
			skb_reset_mac_header(b.skb);
			b.skb->mac_header -= 14;
			b.skb->priority = 7;
			b.skb->ip_summed = CHECKSUM_PARTIAL;
			b.skb->csum_start = (u16)(skb_headroom(b.skb) + 4);
			sk_buff *n = op.copy(b.skb);
			ASSERT_NE(n, nullptr);
			EXPECT_EQ(ref_bytes(n), b.bytes);
			EXPECT_EQ(ref_bytes(b.skb), b.bytes) << "the source changed";
			EXPECT_EQ(b.skb->len, (unsigned)b.bytes.size());
			EXPECT_EQ(n->priority, 7u);
			if (op.linear) {
				EXPECT_EQ(n->data_len, 0u);
				EXPECT_EQ(skb_shinfo(n)->nr_frags, 0);
				EXPECT_EQ(skb_shinfo(n)->frag_list, nullptr);
			}
			if (op.headroom == -1)
				EXPECT_EQ(skb_headroom(n), skb_headroom(b.skb));
			else if (op.headroom == -2)
				EXPECT_GE(skb_headroom(n), 200);
			else
				EXPECT_EQ(skb_headroom(n), op.headroom);
			/* Header offsets follow the data, wherever it now sits. */
			EXPECT_EQ(skb_network_header(n), n->data);
			EXPECT_EQ(skb_checksum_start_offset(n), 4);
			if (skb_headroom(n) >= 14)
				EXPECT_EQ(skb_mac_header(n), n->data - 14);
			/* The headroom bytes that fit come along, ending at data. */
			const size_t kept = std::min<size_t>(b.headroom.size(), (size_t)skb_headroom(n));
			if (op.copy && std::string(op.name).rfind("realloc", 0) != 0 && std::string(op.name) != "pskb_copy")
				EXPECT_EQ(Bytes(n->data - kept, n->data), slice(b.headroom, b.headroom.size() - kept, kept));
			/* Paged data a copy shares is held once more, and no longer once it goes. */
			if (!op.linear && skb_shinfo(b.skb)->nr_frags)
				EXPECT_EQ(skb_env_page_refs(skb_shinfo(b.skb)->frags[0].page), 2);
			if (!op.linear && skb_has_frag_list(b.skb))
				EXPECT_EQ(users_of(skb_shinfo(b.skb)->frag_list), 2);
			kfree_skb(n);
			if (skb_shinfo(b.skb)->nr_frags)
				EXPECT_EQ(skb_env_page_refs(skb_shinfo(b.skb)->frags[0].page), 1);
			if (skb_has_frag_list(b.skb))
				EXPECT_EQ(users_of(skb_shinfo(b.skb)->frag_list), 1);
			kfree_skb(b.skb);
		}
	}
}

TEST_F(Reshape, ExpandingACloneGivesItPrivateData)
{
	for (const Layout &l : layouts()) {
		SCOPED_TRACE(l.name);
		Built b = build(l);
		sk_buff *c = skb_clone(b.skb, GFP_KERNEL);
		ASSERT_NE(c, nullptr);
		EXPECT_EQ(c->head, b.skb->head);
		EXPECT_EQ(dataref_of(b.skb), 2);
		EXPECT_TRUE(skb_cloned(c));
		EXPECT_TRUE(skb_cloned(b.skb));
		EXPECT_TRUE(skb_header_cloned(c));
		EXPECT_EQ(c->fclone, SKB_FCLONE_UNAVAILABLE);
		EXPECT_EQ(ref_bytes(c), b.bytes);

		const int old_headroom = skb_headroom(c);
		ASSERT_EQ(pskb_expand_head(c, 32, 16, GFP_ATOMIC), 0);
		EXPECT_NE(c->head, b.skb->head);
		EXPECT_FALSE(skb_cloned(c));
		EXPECT_FALSE(skb_cloned(b.skb)) << "the original is the only holder of the old area";
		EXPECT_EQ(dataref_of(c), 1);
		EXPECT_EQ(dataref_of(b.skb), 1);
		EXPECT_EQ(skb_headroom(c), old_headroom + 32);
		EXPECT_EQ(skb_network_header(c), c->data);
		EXPECT_EQ(ref_bytes(c), b.bytes);
		/* Both areas hold the fragments and the chain now. */
		if (skb_shinfo(c)->nr_frags)
			EXPECT_EQ(skb_env_page_refs(skb_shinfo(c)->frags[0].page), 2);
		if (skb_has_frag_list(c))
			EXPECT_EQ(users_of(skb_shinfo(c)->frag_list), 2);

		/* Writing the clone's linear bytes leaves the original's untouched. */
		memset(c->data, 0xEE, skb_headlen(c));
		EXPECT_EQ(ref_bytes(b.skb), b.bytes);
		kfree_skb(c);
		EXPECT_EQ(ref_bytes(b.skb), b.bytes);
		kfree_skb(b.skb);
	}
}

TEST_F(Reshape, ExpandingAFailsWithoutChangingTheBuffer)
{
	Built b = build(layouts()[1]);
	unsigned char *head = b.skb->head;
	{
		SlabHostFailAfter fail(0);
		EXPECT_EQ(pskb_expand_head(b.skb, 64, 0, GFP_ATOMIC), -ENOMEM);
	}
	EXPECT_EQ(b.skb->head, head);
	EXPECT_EQ(ref_bytes(b.skb), b.bytes);
	kfree_skb(b.skb);
}

TEST_F(Reshape, FastCloneLendsThePartnerOnce)
{
	sk_buff *skb = alloc_skb_fclone(100, GFP_KERNEL);
	ASSERT_NE(skb, nullptr);
	memset(skb_put(skb, 40), 0x42, 40);
	skb->peeked = 1;
	auto *pair = reinterpret_cast<sk_buff_fclones *>(skb);
	sk_buff *c1 = skb_clone(skb, GFP_KERNEL);
	sk_buff *c2 = skb_clone(skb, GFP_KERNEL);
	ASSERT_TRUE(c1 && c2);
	EXPECT_EQ(c1, &pair->skb2);
	EXPECT_EQ(atomic_read(&pair->fclone_ref), 2);
	EXPECT_NE(c2, &pair->skb2);
	EXPECT_EQ(c2->fclone, SKB_FCLONE_UNAVAILABLE);
	EXPECT_EQ(c1->fclone, SKB_FCLONE_CLONE);
	EXPECT_EQ(c1->peeked, 0);
	EXPECT_EQ(dataref_of(skb), 3);
	EXPECT_EQ(c1->len, 40u);
	kfree_skb(skb);
	kfree_skb(c2);
	EXPECT_EQ(dataref_of(c1), 1);
	EXPECT_EQ(c1->data[39], 0x42);
	kfree_skb(c1);

	/* A payload-only holder: the clone's headers may be written up to the old headroom. */
	skb = alloc_skb(100, GFP_KERNEL);
	skb_reserve(skb, 20);
	skb_put(skb, 10);
	skb->nohdr = 1;
	atomic_add(1 << SKB_DATAREF_SHIFT, &skb_shinfo(skb)->dataref);
	c1 = skb_clone(skb, GFP_KERNEL);
	EXPECT_EQ(c1->hdr_len, 20);
	EXPECT_EQ(c1->nohdr, 0);
	kfree_skb(c1);
	kfree_skb(skb);
}

/*
 * A fresh buffer that keeps only its payload: each clone made of it may push
 * and write its headers in the room before the data, and no further; the
 * buffer itself still counts as cloned while one lives. Either header may be
 * freed first, and a private copy of the buffer (unsharing it while its
 * clone lives) is a plain buffer again; nothing leaks or goes twice.
 */
TEST_F(Reshape, HeaderReleasedBufferLendsItsHeaderRoom)
{
	enum { unshare_first, orig_first, clone_first } const orders[] = { unshare_first, orig_first, clone_first };
	for (auto order : orders) {
		SCOPED_TRACE(order);
		sk_buff *skb = alloc_skb_fclone(100, GFP_KERNEL);
		ASSERT_NE(skb, nullptr);
		skb_reserve(skb, 60);
		memset(skb_put(skb, 10), 0x5a, 10);
		__skb_header_release(skb);
		EXPECT_EQ(skb->nohdr, 1);
		EXPECT_EQ(dataref_of(skb), 1 + (1 << SKB_DATAREF_SHIFT));
		EXPECT_FALSE(skb_cloned(skb));

		sk_buff *c = skb_clone(skb, GFP_KERNEL);
		ASSERT_NE(c, nullptr);
		EXPECT_TRUE(skb_cloned(skb));
		EXPECT_FALSE(skb_header_cloned(c));
		skb_push(c, 40);
		EXPECT_TRUE(skb_clone_writable(c, 40));
		EXPECT_FALSE(skb_clone_writable(c, 41)) << "the payload is still shared";
		unsigned char *head = c->head;
		EXPECT_EQ(skb_cow_head(c, 20), 0);
		EXPECT_EQ(c->head, head) << "the headers were copied although nobody else covers them";
		memset(c->data, 0x11, 40);

		if (order == unshare_first) {
			EXPECT_EQ(skb_unclone(skb, GFP_KERNEL), 0);
			EXPECT_EQ(skb->nohdr, 0);
			EXPECT_EQ(dataref_of(skb), 1);
			EXPECT_EQ(dataref_of(c), 1);
			EXPECT_EQ(skb->data[9], 0x5a);
		}
		kfree_skb(order == clone_first ? c : skb);
		sk_buff *left = order == clone_first ? skb : c;
		EXPECT_EQ(dataref_of(left), order == clone_first ? 1 + (1 << SKB_DATAREF_SHIFT) : 1);
		EXPECT_EQ(left->data[left->len - 1], 0x5a);
		kfree_skb(left);
	}
	/* Never cloned: freed at once. */
	sk_buff *skb = alloc_skb(100, GFP_KERNEL);
	ASSERT_NE(skb, nullptr);
	__skb_header_release(skb);
	kfree_skb(skb);
}

TEST_F(Reshape, MorphMakesTheDestinationAClone)
{
	Built a = build(layouts()[3]), b = build(layouts()[1], 2);
	EXPECT_EQ(skb_morph(a.skb, b.skb), a.skb);
	EXPECT_EQ(ref_bytes(a.skb), b.bytes);
	EXPECT_EQ(dataref_of(b.skb), 2);
	kfree_skb(a.skb);
	kfree_skb(b.skb);
}

/* Pull amounts: into the first fragment, to its end, all paged bytes, into the chain. */
std::vector<unsigned> pull_deltas(const Built &b)
{
	std::vector<unsigned> d;
	const skb_shared_info *sh = skb_shinfo(b.skb);
	const unsigned paged = paged_len(b.skb);
	if (!paged)
		return d;
	d.push_back(1);
	if (sh->nr_frags) {
		d.push_back(sh->frags[0].size);
		d.push_back(sh->frags[0].size + 1);
	}
	if (sh->frag_list) {
		unsigned frag_bytes = 0;
		for (int i = 0; i < sh->nr_frags; i++)
			frag_bytes += sh->frags[i].size;
		d.push_back(frag_bytes + 1);
		d.push_back(frag_bytes + sh->frag_list->len);
		d.push_back(frag_bytes + sh->frag_list->len + 3);
	}
	d.push_back(paged - 1);
	d.push_back(paged);
	return d;
}

/* Each layout with each amount from its list, built afresh; the amounts come from a measuring build. */
template <typename Amounts, typename Check>
void for_each_amount(Amounts amounts, Check check)
{
	for (const Layout &l : layouts()) {
		Built m = build(l);
		std::vector<unsigned> list = amounts(m);
		kfree_skb(m.skb);
		for (unsigned n : list) {
			SCOPED_TRACE(testing::Message() << l.name << " amount " << n);
			check(l, n);
		}
	}
}

TEST_F(Reshape, PullingMovesPagedBytesIntoTheLinearPart)
{
	for_each_amount(pull_deltas, [](const Layout &l, unsigned delta) {
		Built b = build(l);
		const unsigned headlen = skb_headlen(b.skb);
		unsigned char *tail = __pskb_pull_tail(b.skb, (int)delta);
		ASSERT_NE(tail, nullptr);
		EXPECT_EQ(tail, skb_tail_pointer(b.skb));
		EXPECT_EQ(skb_headlen(b.skb), headlen + delta);
		EXPECT_EQ(ref_bytes(b.skb), b.bytes);
		if (delta == b.bytes.size() - headlen) {
			EXPECT_EQ(b.skb->data_len, 0u);
			EXPECT_EQ(skb_shinfo(b.skb)->nr_frags, 0);
			EXPECT_EQ(skb_shinfo(b.skb)->frag_list, nullptr);
		}
		kfree_skb(b.skb);
	});
}

TEST_F(Reshape, PullingFromASharedChainMemberLeavesItsOtherHolderAlone)
{
	Built b = build(layouts()[3]); /* chain: 50 linear, members of 60 and 240 bytes */
	sk_buff *first = skb_shinfo(b.skb)->frag_list;
	sk_buff *second = first->next;
	skb_get(second);
	const Bytes second_bytes = ref_bytes(second);

	/* All of the first member and part of the second (which is shared). */
	ASSERT_NE(__pskb_pull_tail(b.skb, 60 + 15), nullptr);
	EXPECT_EQ(ref_bytes(b.skb), b.bytes);
	EXPECT_NE(skb_shinfo(b.skb)->frag_list, second) << "the shared member was pulled in place";
	EXPECT_EQ(ref_bytes(second), second_bytes);
	EXPECT_EQ(users_of(second), 1) << "the chain's reference went with the replaced member";
	kfree_skb(second);
	kfree_skb(b.skb);

	/* A pull beyond the packet fails; one within it succeeds. */
	b = build(layouts()[1]);
	EXPECT_FALSE(pskb_may_pull(b.skb, b.skb->len + 1));
	EXPECT_TRUE(pskb_may_pull(b.skb, b.skb->len));
	EXPECT_EQ(skb_headlen(b.skb), b.skb->len);
	EXPECT_EQ(ref_bytes(b.skb), b.bytes);
	kfree_skb(b.skb);
}

/* Trim lengths: nothing, around the linear end, fragment ends, inside and at the end of members. */
std::vector<unsigned> trim_lengths(const Built &b)
{
	std::vector<unsigned> t = { 0 };
	const unsigned headlen = skb_headlen(b.skb);
	unsigned pos = headlen;
	if (headlen)
		t.push_back(headlen - 1);
	t.push_back(headlen);
	t.push_back(headlen + 1);
	const skb_shared_info *sh = skb_shinfo(b.skb);
	for (int i = 0; i < sh->nr_frags; i++) {
		pos += sh->frags[i].size;
		t.push_back(pos);
	}
	for (const sk_buff *m = sh->frag_list; m; m = m->next) {
		t.push_back(pos + m->len / 2);
		pos += m->len;
		t.push_back(pos);
	}
	t.push_back(b.skb->len - 1);
	std::vector<unsigned> valid;
	for (unsigned x : t)
		if (x <= b.skb->len)
			valid.push_back(x);
	return valid;
}

TEST_F(Reshape, TrimmingKeepsExactlyThePrefix)
{
	for (bool cloned : { false, true }) {
		for_each_amount(trim_lengths, [cloned](const Layout &l, unsigned len) {
			SCOPED_TRACE(cloned ? "cloned" : "private");
			Built b = build(l);
			sk_buff *other = cloned ? skb_clone(b.skb, GFP_KERNEL) : nullptr;
			ASSERT_EQ(pskb_trim(b.skb, len), 0);
			EXPECT_EQ(ref_bytes(b.skb), slice(b.bytes, 0, len));
			/* A fragment ending exactly at len is kept whole, the later ones go. */
			unsigned pos = skb_headlen(b.skb);
			for (int i = 0; i < skb_shinfo(b.skb)->nr_frags; i++)
				pos += skb_shinfo(b.skb)->frags[i].size;
			EXPECT_LE(pos, len);
			if (other) {
				EXPECT_EQ(ref_bytes(other), b.bytes) << "the other holder saw the trim";
				kfree_skb(other);
			}
			kfree_skb(b.skb);
		});
	}
}

TEST_F(Reshape, TrimmingASharedChainMemberClonesIt)
{
	Built b = build(layouts()[3]);
	sk_buff *second = skb_shinfo(b.skb)->frag_list->next;
	skb_get(second);
	const Bytes second_bytes = ref_bytes(second);
	const unsigned len = 50 + 60 + 100;
	ASSERT_EQ(pskb_trim(b.skb, len), 0);
	EXPECT_EQ(ref_bytes(b.skb), slice(b.bytes, 0, len));
	EXPECT_EQ(ref_bytes(second), second_bytes);
	EXPECT_EQ(second->len, 240u);
	kfree_skb(second);
	kfree_skb(b.skb);
}

/* Where a layout's linear part ends: a carve there cuts nothing out of the paged part. */
unsigned skb_headlen_of(const Layout &l)
{
	return l.head.linear;
}

TEST_F(Reshape, ExtractTakesAnyRange)
{
	for (const Layout &l : layouts()) {
		Built m = build(l);
		const unsigned len = m.skb->len;
		kfree_skb(m.skb);
		const std::pair<unsigned, unsigned> ranges[] = {
			{ 0, len }, { 0, 1 }, { 1, len - 1 }, { len / 3, len / 3 }, { len - 7, 7 }, { len / 2, len - len / 2 },
			{ len, 0 }, { skb_headlen_of(l), 0 },
		};
		for (auto [off, n] : ranges) {
			SCOPED_TRACE(testing::Message() << l.name << " " << off << "+" << n);
			Built b = build(l);
			sk_buff *x = pskb_extract(b.skb, (int)off, (int)n, GFP_KERNEL);
			ASSERT_NE(x, nullptr);
			EXPECT_EQ(x->len, n);
			EXPECT_EQ(ref_bytes(x), slice(b.bytes, off, n));
			EXPECT_EQ(ref_bytes(b.skb), b.bytes);
			kfree_skb(x);
			EXPECT_EQ(ref_bytes(b.skb), b.bytes);
			kfree_skb(b.skb);
		}
	}
}

TEST_F(Reshape, PaddingZeroFillsOrFreesTheBuffer)
{
	for (const Layout &l : layouts()) {
		SCOPED_TRACE(l.name);
		Built b = build(l);
		ASSERT_EQ(skb_pad(b.skb, 100), 0);
		EXPECT_EQ(ref_bytes(b.skb), b.bytes);
		EXPECT_EQ(skb_headlen(b.skb), b.skb->len) << "padding goes after a linear packet";
		EXPECT_EQ(Bytes(b.skb->data + b.skb->len, b.skb->data + b.skb->len + 100), Bytes(100, 0));
		kfree_skb(b.skb);
	}
	/* No room and no memory: the buffer is gone (the leak check sees the rest). */
	Built b = build(layouts()[1]);
	SlabHostFailAfter fail(0);
	EXPECT_EQ(skb_pad(b.skb, 10), -ENOMEM);
}

TEST_F(Reshape, ZeroCopyPagesAreCopiedBeforeSharing)
{
	static int calls;
	static bool success;
	calls = 0;
	ubuf_info uarg = { [](ubuf_info *, bool ok) { calls++; success = ok; }, nullptr, 0 };

	for (bool fail : { true, false }) {
		SCOPED_TRACE(fail ? "no page" : "copied");
		Built b = build(layouts()[1]);
		skb_shared_info *sh = skb_shinfo(b.skb);
		sh->tx_flags |= SKBTX_DEV_ZEROCOPY;
		sh->destructor_arg = &uarg;
		/* The sender keeps its own reference to its pages. */
		std::vector<page *> user;
		for (int i = 0; i < sh->nr_frags; i++) {
			user.push_back(sh->frags[i].page);
			get_page(sh->frags[i].page);
		}
		skb_env().page_allocs_left = fail ? 2 : -1;
		sk_buff *c = skb_clone(b.skb, GFP_KERNEL);
		skb_env().page_allocs_left = -1;
		if (fail) {
			EXPECT_EQ(c, nullptr);
			EXPECT_EQ(calls, 0);
			EXPECT_EQ(sh->frags[0].page, user[0]);
			EXPECT_EQ(skb_env_page_refs(user[0]), 2);
			sh->tx_flags &= ~SKBTX_DEV_ZEROCOPY;
		} else {
			ASSERT_NE(c, nullptr);
			EXPECT_EQ(calls, 1);
			EXPECT_FALSE(success);
			EXPECT_EQ(sh->tx_flags & SKBTX_DEV_ZEROCOPY, 0);
			for (int i = 0; i < sh->nr_frags; i++) {
				EXPECT_NE(sh->frags[i].page, user[i]);
				EXPECT_EQ(sh->frags[i].page_offset, 0u);
				EXPECT_EQ(skb_env_page_refs(user[i]), 1) << "the buffer still holds a user page";
			}
			EXPECT_EQ(ref_bytes(c), b.bytes);
			kfree_skb(c);
		}
		kfree_skb(b.skb);
		for (page *p : user)
			put_page(p);
	}
}

TEST_F(Reshape, WritableAfterUnsharing)
{
	Built b = build(layouts()[1]);
	sk_buff *c = skb_clone(b.skb, GFP_KERNEL);
	ASSERT_EQ(skb_ensure_writable(c, 60), 0);
	EXPECT_FALSE(skb_cloned(c));
	EXPECT_GE(skb_headlen(c), 60u);
	memset(c->data, 0, 60);
	EXPECT_EQ(ref_bytes(b.skb), b.bytes);
	EXPECT_EQ(skb_ensure_writable(c, (int)c->len + 1), -ENOMEM);
	kfree_skb(c);

	/* A clone whose headers nobody else covers writes them in place. */
	c = skb_clone(b.skb, GFP_KERNEL);
	b.skb->nohdr = 1;
	atomic_add(1 << SKB_DATAREF_SHIFT, &skb_shinfo(b.skb)->dataref);
	c->hdr_len = (u16)(skb_headroom(c) + 20);
	unsigned char *head = c->head;
	EXPECT_TRUE(skb_clone_writable(c, 20));
	EXPECT_EQ(skb_ensure_writable(c, 20), 0);
	EXPECT_EQ(c->head, head);
	kfree_skb(c);
	kfree_skb(b.skb);

	/* skb_unshare swaps a cloned buffer for a private copy; skb_cow adds headroom. */
	b = build(layouts()[0]);
	c = skb_clone(b.skb, GFP_KERNEL);
	sk_buff *u = skb_unshare(c, GFP_KERNEL);
	ASSERT_NE(u, nullptr);
	EXPECT_NE(u->head, b.skb->head);
	EXPECT_EQ(ref_bytes(u), b.bytes);
	EXPECT_EQ(skb_cow(u, 300), 0);
	EXPECT_GE(skb_headroom(u), 300);
	EXPECT_EQ(ref_bytes(u), b.bytes);
	EXPECT_FALSE(skb_cloned(b.skb));
	kfree_skb(u);
	EXPECT_EQ(skb_prepare_for_shift(b.skb), 0);
	kfree_skb(b.skb);
}

TEST_F(Reshape, CowDataMakesEveryMemberPrivateWithATrailer)
{
	/* Linear, private, room enough: nothing changes. */
	Built b = build(layouts()[0]);
	sk_buff *trailer = nullptr;
	unsigned char *head = b.skb->head;
	ASSERT_GE(skb_tailroom(b.skb), 16);
	EXPECT_EQ(skb_cow_data(b.skb, 16, &trailer), 1);
	EXPECT_EQ(trailer, b.skb);
	EXPECT_EQ(b.skb->head, head);
	kfree_skb(b.skb);

	for (const Layout &l : layouts()) {
		SCOPED_TRACE(l.name);
		b = build(l);
		sk_buff *shared = skb_has_frag_list(b.skb) ? skb_get(skb_shinfo(b.skb)->frag_list) : nullptr;
		/* A member owned by a socket hands the charge to its copy. */
		sock *owner = reinterpret_cast<sock *>(uintptr_t(0x1000));
		if (shared)
			shared->sk = owner;
		sk_buff *other = skb_clone(b.skb, GFP_KERNEL);
		const int members = (int)l.chain.size();
		ASSERT_EQ(skb_cow_data(b.skb, 24, &trailer), 1 + members);
		EXPECT_EQ(ref_bytes(b.skb), b.bytes);
		EXPECT_EQ(skb_shinfo(b.skb)->nr_frags, 0);
		EXPECT_FALSE(skb_cloned(b.skb));
		EXPECT_GE(skb_tailroom(trailer), 24);
		for (sk_buff *m = skb_shinfo(b.skb)->frag_list; m; m = m->next) {
			EXPECT_FALSE(skb_shared(m));
			EXPECT_FALSE(skb_cloned(m));
			EXPECT_EQ(m->data_len, 0u);
		}
		if (!members)
			EXPECT_EQ(trailer, b.skb);
		if (shared) {
			ASSERT_EQ(skb_env().owner_w.size(), 1u);
			EXPECT_EQ(skb_env().owner_w[0].first, skb_shinfo(b.skb)->frag_list);
			EXPECT_EQ(skb_env().owner_w[0].second, owner);
			skb_env().owner_w.clear();
			shared->sk = nullptr;
		}
		EXPECT_EQ(ref_bytes(other), b.bytes);
		kfree_skb(other);
		kfree_skb(shared);
		kfree_skb(b.skb);
	}
}

} // namespace
