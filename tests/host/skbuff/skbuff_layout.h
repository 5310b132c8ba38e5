/*
 * Buffers of a chosen shape for the reshaping and byte-walk tests: a
 * linear part, page fragments (each on its own page at a random offset)
 * and a chain of further buffers, every byte random and recorded. The
 * reference reader gathers a packet's bytes straight from that layout,
 * independent of the walks under test.
 */
#pragma once
#include <gtest/gtest.h>
#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <cstdint>
#include <random>
#include <vector>

#include "host_prefix.h"
#include <varno/skbuff.h>
#include "host_unprefix.h"
#include "skbuff_env.h"
#include "common/slab_host.h"

using Bytes = std::vector<uint8_t>;

struct Piece {
	unsigned linear;
	std::vector<unsigned> frags;
};

struct Layout {
	const char *name;
	unsigned headroom;
	Piece head;
	std::vector<Piece> chain;
};

/* The shapes every table runs over: linear only, paged, chained, and both. */
inline const std::vector<Layout> &layouts()
{
	static const std::vector<Layout> all = {
		{ "linear", 64, { 300, {} }, {} },
		{ "frags", 32, { 40, { 100, 1500, 7 } }, {} },
		{ "frags-only", 16, { 0, { 300, 4096 } }, {} },
		{ "chain", 32, { 50, {} }, { { 60, {} }, { 10, { 200, 30 } } } },
		{ "frags-and-chain", 48, { 20, { 100, 51 } }, { { 0, { 500 } }, { 70, {} }, { 33, { 9 } } } },
	};
	return all;
}

inline void random_fill(uint8_t *p, size_t n, std::mt19937 &rng)
{
	for (size_t i = 0; i < n; i++)
		p[i] = (uint8_t)rng();
}

/* One buffer of the piece's shape after headroom bytes; the packet bytes are appended to out. */
inline sk_buff *build_piece(const Piece &piece, unsigned headroom, std::mt19937 &rng, Bytes &out)
{
	sk_buff *skb = alloc_skb(headroom + piece.linear, GFP_KERNEL);
	if (!skb)
		return nullptr;
	random_fill(skb->head, headroom, rng);
	skb_reserve(skb, (int)headroom);
	uint8_t *d = skb_put(skb, piece.linear);
	random_fill(d, piece.linear, rng);
	out.insert(out.end(), d, d + piece.linear);
	int i = 0;
	for (unsigned size : piece.frags) {
		page *pg = alloc_page(GFP_KERNEL);
		unsigned off = (unsigned)(rng() % (4096 - size + 1));
		uint8_t *p = (uint8_t *)page_address(pg) + off;
		random_fill(p, size, rng);
		out.insert(out.end(), p, p + size);
		skb_add_rx_frag(skb, i++, pg, (int)off, (int)size, size);
	}
	return skb;
}

struct Built {
	sk_buff *skb;
	Bytes bytes;    /* the packet */
	Bytes headroom; /* the bytes before data */
};

inline Built build(const Layout &l, unsigned seed = 1)
{
	std::mt19937 rng(seed);
	Built b;
	b.skb = build_piece(l.head, l.headroom, rng, b.bytes);
	b.headroom.assign(b.skb->head, b.skb->data);
	sk_buff **link = &skb_shinfo(b.skb)->frag_list;
	for (const Piece &p : l.chain) {
		size_t before = b.bytes.size();
		sk_buff *m = build_piece(p, 16, rng, b.bytes);
		*link = m;
		link = &m->next;
		b.skb->len += (unsigned)(b.bytes.size() - before);
		b.skb->data_len += (unsigned)(b.bytes.size() - before);
		b.skb->truesize += m->truesize;
	}
	skb_reset_network_header(b.skb);
	return b;
}

/* The packet's bytes read straight from its layout; lengths are checked on the way. */
inline bool ref_bytes(const sk_buff *skb, Bytes &out)
{
	size_t start = out.size();
	out.insert(out.end(), skb->data, skb->data + skb_headlen(skb));
	const skb_shared_info *sh = skb_shinfo(skb);
	for (int i = 0; i < sh->nr_frags; i++) {
		const uint8_t *p = (const uint8_t *)page_address(sh->frags[i].page) + sh->frags[i].page_offset;
		out.insert(out.end(), p, p + sh->frags[i].size);
	}
	for (const sk_buff *m = sh->frag_list; m; m = m->next)
		if (!ref_bytes(m, out))
			return false;
	return out.size() - start == skb->len && skb->tail <= skb->end && skb->data >= skb->head &&
	       skb->data + skb_headlen(skb) == skb_tail_pointer(skb);
}

inline Bytes ref_bytes(const sk_buff *skb)
{
	Bytes out;
	EXPECT_TRUE(ref_bytes(skb, out)) << "lengths disagree with the layout";
	return out;
}

inline Bytes slice(const Bytes &b, size_t off, size_t len)
{
	return Bytes(b.begin() + (long)off, b.begin() + (long)(off + len));
}

/* Frees each built buffer and checks nothing is left behind. */
class LayoutTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		skb_env_init_caches();
		skb_env_reset();
		__kfree_skb_flush();
		base_objects = slab_host_live_objects();
		base_pages = skb_env_live_pages();
	}
	void TearDown() override
	{
		EXPECT_EQ(slab_host_live_objects(), base_objects) << "objects leaked or freed twice";
		EXPECT_EQ(skb_env_live_pages(), base_pages) << "fragment pages leaked";
	}
	long base_objects = 0;
	long base_pages = 0;
};

inline int dataref_of(const sk_buff *skb) { return atomic_read(&skb_shinfo(skb)->dataref); }
inline int users_of(const sk_buff *skb) { return atomic_read(&skb->users); }
