/*
 * The packet as one byte string over every layout: copying out and in,
 * checksums against a plain ones'-complement sum, scatter-gather lists,
 * the sequential reader and text search; fragment appends; the locked
 * queue against a model and the buffer tree's purge.
 */
#include "skbuff_layout.h"

#include <deque>

#include "host_prefix.h"
#include <varno/scatterlist.h>
#include <varno/textsearch.h>
#include <varno/rbtree.h>
#include <varno/sock.h>
#include "host_unprefix.h"

extern "C" int skb_test_migrate_disabled;
extern "C" int skb_test_pagefaults_disabled(void);

namespace {

using Data = LayoutTest;

/* The Internet checksum of bytes taken as little-endian 16-bit words from an even start, folded. */
uint16_t ref_csum(const Bytes &b)
{
	uint64_t sum = 0;
	for (size_t i = 0; i < b.size(); i++)
		sum += (i & 1) ? (uint64_t)b[i] << 8 : b[i];
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return (uint16_t)~sum;
}

/* Ranges over a packet: whole, single bytes at the ends, odd starts in every part, random ones. */
std::vector<std::pair<int, int>> ranges(unsigned len, unsigned seed)
{
	std::vector<std::pair<int, int>> r = { { 0, (int)len }, { 0, 1 }, { (int)len - 1, 1 }, { (int)len, 0 } };
	std::mt19937 rng(seed);
	for (int i = 0; i < 40; i++) {
		int off = (int)(rng() % len);
		int n = (int)(rng() % (len - off + 1));
		r.push_back({ off, n });
	}
	return r;
}

/* Runs fn on a fresh buffer of every layout, freeing it after. */
template <typename Fn>
void each_layout(Fn fn)
{
	for (const Layout &l : layouts()) {
		SCOPED_TRACE(l.name);
		Built b = build(l);
		fn(b);
		kfree_skb(b.skb);
	}
}

/* Runs fn(offset, length) on the ranges of b's packet (the empty ones too unless nonempty). */
template <typename Fn>
void each_range(const Built &b, unsigned seed, bool nonempty, Fn fn)
{
	for (auto [off, n] : ranges(b.skb->len, seed)) {
		if (nonempty && !n)
			continue;
		SCOPED_TRACE(testing::Message() << off << "+" << n);
		fn(off, n);
	}
}

TEST_F(Data, CopyingOutAndInFollowsTheLayout)
{
	each_layout([](Built &b) {
		const unsigned len = b.skb->len;
		each_range(b, 7, false, [&](int off, int n) {
			Bytes out(n + 1, 0xA5);
			ASSERT_EQ(skb_copy_bits(b.skb, off, out.data(), n), 0);
			EXPECT_EQ(slice(out, 0, n), slice(b.bytes, off, n));
			EXPECT_EQ(out[n], 0xA5) << "copied past the range";

			/* Write the range reversed and read it back through the layout. */
			Bytes in = slice(b.bytes, off, n);
			std::reverse(in.begin(), in.end());
			ASSERT_EQ(skb_store_bits(b.skb, off, in.data(), n), 0);
			std::copy(in.begin(), in.end(), b.bytes.begin() + off);
			EXPECT_EQ(ref_bytes(b.skb), b.bytes);
		});
		/* Header bytes before data; nothing beyond the ends. */
		Bytes head(b.headroom.size());
		ASSERT_EQ(skb_copy_bits(b.skb, -(int)head.size(), head.data(), (int)head.size()), 0);
		EXPECT_EQ(head, b.headroom);
		uint8_t byte;
		EXPECT_EQ(skb_copy_bits(b.skb, (int)len, &byte, 1), -EFAULT);
		EXPECT_EQ(skb_copy_bits(b.skb, -(int)head.size() - 1, &byte, 1), -EFAULT);
		EXPECT_EQ(skb_copy_bits(b.skb, 0, &byte, -1), -EFAULT);
		EXPECT_EQ(skb_store_bits(b.skb, (int)len - 1, &byte, 2), -EFAULT);
		EXPECT_EQ(skb_test_migrate_disabled, 0) << "a fragment mapping was left held";
		EXPECT_EQ(skb_test_pagefaults_disabled(), 0);
	});
}

TEST_F(Data, ChecksumsEqualAPlainSumOfTheSameBytes)
{
	each_layout([](Built &b) {
		each_range(b, 11, false, [&](int off, int n) {
			const uint16_t want = ref_csum(slice(b.bytes, off, n));
			EXPECT_EQ(csum_fold(skb_checksum(b.skb, off, n, 0)), want);

			Bytes to(n);
			EXPECT_EQ(csum_fold(skb_copy_and_csum_bits(b.skb, off, to.data(), n, 0)), want);
			EXPECT_EQ(to, slice(b.bytes, off, n));
		});
		/* A running sum carries on: two halves give the sum of the whole. */
		const int half = (int)b.skb->len / 2 | 1;
		__wsum first = skb_checksum(b.skb, 0, half, 0);
		__wsum both = csum_block_add_ext(first, skb_checksum(b.skb, half, (int)b.skb->len - half, 0), half, 0);
		EXPECT_EQ(csum_fold(both), ref_csum(b.bytes));
	});
}

TEST_F(Data, DeviceCopyCompletesAPartialChecksum)
{
	for (const Layout &l : layouts()) {
		if (l.head.linear < 30)
			continue;
		SCOPED_TRACE(l.name);
		Built b = build(l);
		const unsigned start = 10, field = 6;
		b.skb->ip_summed = CHECKSUM_PARTIAL;
		b.skb->csum_start = (u16)(skb_headroom(b.skb) + start);
		b.skb->csum_offset = field;
		Bytes to(b.skb->len);
		skb_copy_and_csum_dev(b.skb, to.data());

		Bytes want = b.bytes;
		const uint16_t sum = ref_csum(slice(b.bytes, start, b.bytes.size() - start));
		memcpy(&want[start + field], &sum, 2);
		EXPECT_EQ(to, want);
		EXPECT_EQ(ref_bytes(b.skb), b.bytes) << "the source was written";

		/* Without a partial checksum it is a plain copy. */
		b.skb->ip_summed = CHECKSUM_NONE;
		skb_copy_and_csum_dev(b.skb, to.data());
		EXPECT_EQ(to, b.bytes);
		kfree_skb(b.skb);
	}
}

TEST_F(Data, ScatterGatherEntriesCoverTheRange)
{
	each_layout([](Built &b) {
		each_range(b, 3, true, [&](int off, int n) {
			scatterlist sg[64];
			memset(sg, 0, sizeof(sg));
			int nsg = skb_to_sgvec(b.skb, sg, off, n);
			ASSERT_GT(nsg, 0);
			Bytes got;
			for (int i = 0; i < nsg; i++) {
				const uint8_t *p = (const uint8_t *)sg_virt(&sg[i]);
				EXPECT_GT(sg[i].length, 0u);
				got.insert(got.end(), p, p + sg[i].length);
				EXPECT_EQ(sg_is_last(&sg[i]), i == nsg - 1);
			}
			EXPECT_EQ(got, slice(b.bytes, off, n));

			memset(sg, 0, sizeof(sg));
			EXPECT_EQ(skb_to_sgvec_nomark(b.skb, sg, off, n), nsg);
			EXPECT_FALSE(sg_is_last(&sg[nsg - 1]));
		});
		/* An empty range has no pieces: no entry, not one of no bytes. */
		for (int off : { 0, 1, (int)skb_headlen(b.skb), (int)b.skb->len - 1, (int)b.skb->len }) {
			SCOPED_TRACE(off);
			scatterlist sg[2];
			memset(sg, 0, sizeof(sg));
			EXPECT_EQ(skb_to_sgvec(b.skb, sg, off, 0), 0);
			EXPECT_EQ(skb_to_sgvec_nomark(b.skb, sg, off, 0), 0);
			EXPECT_EQ(sg[0].length, 0u);
			EXPECT_FALSE(sg_is_last(&sg[0]));
		}
	});
}

TEST_F(Data, SequentialReaderHandsOutThePacketInBlocks)
{
	each_layout([](Built &b) {
		each_range(b, 5, true, [&](int from, int n) {
			skb_seq_state st;
			skb_prepare_seq_read(b.skb, (unsigned)from, (unsigned)(from + n), &st);
			Bytes got;
			const u8 *data;
			unsigned blocks = 0, got_len;
			while (got.size() < (size_t)n && (got_len = skb_seq_read((unsigned)got.size(), &data, &st)) != 0) {
				got.insert(got.end(), data, data + got_len);
				ASSERT_LT(++blocks, 100u);
			}
			ASSERT_GE(got.size(), (size_t)n);
			EXPECT_EQ(slice(got, 0, n), slice(b.bytes, from, n));
			/* Past the end: nothing, and no mapping left behind. */
			EXPECT_EQ(skb_seq_read((unsigned)n + 5, &data, &st), 0u);
			EXPECT_EQ(st.frag_data, nullptr);
			EXPECT_EQ(skb_test_migrate_disabled, 0);
		});
	});
}

TEST_F(Data, SequentialReaderStopsAtTheEndOfAQueuedPacket)
{
	Built a = build(layouts()[0]), b = build(layouts()[1], 2);
	a.skb->next = b.skb; /* as if both sat on a queue */
	skb_seq_state st;
	skb_prepare_seq_read(a.skb, 0, a.skb->len + b.skb->len, &st);
	const u8 *data;
	unsigned n = skb_seq_read(0, &data, &st);
	EXPECT_EQ(n, a.skb->len);
	EXPECT_EQ(skb_seq_read(n, &data, &st), 0u) << "read on into the next packet";
	a.skb->next = nullptr;
	kfree_skb(a.skb);
	kfree_skb(b.skb);
}

/* A naive search engine over the blocks get_next_block hands out. */
struct NaiveConfig {
	ts_config conf;
	Bytes pattern;
};

unsigned naive_find(ts_config *conf, ts_state *state)
{
	auto *nc = reinterpret_cast<NaiveConfig *>(conf);
	Bytes text;
	const u8 *data;
	unsigned n;
	while ((n = conf->get_next_block((unsigned)text.size(), &data, conf, state)) != 0)
		text.insert(text.end(), data, data + n);
	auto it = std::search(text.begin(), text.end(), nc->pattern.begin(), nc->pattern.end());
	return it == text.end() ? UINT_MAX : (unsigned)(it - text.begin());
}

unsigned naive_pattern_len(ts_config *conf)
{
	return (unsigned)reinterpret_cast<NaiveConfig *>(conf)->pattern.size();
}

ts_ops naive_ops = { "naive", nullptr, naive_find, nullptr, nullptr, naive_pattern_len };

TEST_F(Data, TextSearchFindsPatternsAcrossPieces)
{
	for (const Layout &l : layouts()) {
		SCOPED_TRACE(l.name);
		Built b = build(l);
		const unsigned len = b.skb->len;
		struct Case {
			unsigned from, to, at, plen;
			bool found;
		} cases[] = {
			{ 0, len, len / 2, 12, true },
			{ 5, len, len - 9, 9, true },
			{ len / 3, len, 0, 8, false }, /* the pattern lies before from */
		};
		for (const Case &c : cases) {
			NaiveConfig nc{};
			nc.conf.ops = &naive_ops;
			nc.pattern = slice(b.bytes, c.at, c.plen);
			unsigned want = c.found ? (unsigned)(std::search(b.bytes.begin() + c.from, b.bytes.end(),
									 nc.pattern.begin(), nc.pattern.end()) -
							      b.bytes.begin()) - c.from
						: UINT_MAX;
			if (!c.found && std::search(b.bytes.begin() + c.from, b.bytes.end(), nc.pattern.begin(),
						    nc.pattern.end()) != b.bytes.end())
				continue; /* random bytes repeated the pattern */
			EXPECT_EQ(skb_find_text(b.skb, c.from, c.to, &nc.conf), want);
			EXPECT_EQ(skb_test_migrate_disabled, 0);
		}

		/*
		 * A window that ends inside the packet: the reader hands out whole
		 * pieces, so the search sees bytes past to, but only a pattern
		 * lying wholly before to is in the window.
		 */
		struct Window {
			unsigned at, plen;
			int to_from_at; /* to, counted from the pattern's start */
		} windows[] = {
			{ len / 2, 12, 12 },  /* ends exactly at to: found */
			{ len / 2, 12, 20 },  /* well inside */
			{ len / 2, 12, 6 },   /* runs past to */
			{ len / 2, 12, 11 },  /* its last byte is past to */
			{ len / 2, 12, 0 },   /* starts at to */
			{ 3, 9, 9 },          /* near the front, ending at to */
			{ len - 20, 10, 5 },  /* in the last pieces, running past to */
		};
		for (const Window &w : windows) {
			SCOPED_TRACE(testing::Message() << "window at " << w.at << "+" << w.plen << " to " << w.to_from_at);
			NaiveConfig nc{};
			nc.conf.ops = &naive_ops;
			nc.pattern = slice(b.bytes, w.at, w.plen);
			const unsigned from = 1, to = w.at + (unsigned)w.to_from_at;
			auto it = std::search(b.bytes.begin() + from, b.bytes.begin() + to, nc.pattern.begin(),
					      nc.pattern.end());
			const unsigned want = it == b.bytes.begin() + to ? UINT_MAX : (unsigned)(it - b.bytes.begin()) - from;
			if (w.to_from_at >= (int)w.plen)
				EXPECT_NE(want, UINT_MAX);
			EXPECT_EQ(skb_find_text(b.skb, from, to, &nc.conf), want);
			EXPECT_EQ(skb_test_migrate_disabled, 0);
		}
		kfree_skb(b.skb);
	}
}

TEST_F(Data, AppendedPageRangesExtendTheLastFragmentWhenContiguous)
{
	sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	page *p = alloc_page(GFP_KERNEL), *q = alloc_page(GFP_KERNEL);
	ASSERT_EQ(skb_append_pagefrags(skb, p, 100, 50), 0);
	EXPECT_EQ(skb_shinfo(skb)->nr_frags, 1);
	EXPECT_EQ(skb_env_page_refs(p), 2);
	ASSERT_EQ(skb_append_pagefrags(skb, p, 150, 30), 0);
	EXPECT_EQ(skb_shinfo(skb)->nr_frags, 1) << "a contiguous range took a new slot";
	EXPECT_EQ(skb_shinfo(skb)->frags[0].size, 80u);
	EXPECT_EQ(skb_env_page_refs(p), 2);
	ASSERT_EQ(skb_append_pagefrags(skb, p, 300, 10), 0);
	EXPECT_EQ(skb_shinfo(skb)->nr_frags, 2);
	for (int i = 2; i < MAX_SKB_FRAGS; i++)
		ASSERT_EQ(skb_append_pagefrags(skb, q, i * 100, 10), 0);
	EXPECT_EQ(skb_append_pagefrags(skb, q, 4000, 10), -EMSGSIZE);
	EXPECT_EQ(skb_append_pagefrags(skb, q, (MAX_SKB_FRAGS - 1) * 100 + 10, 5), 0);
	EXPECT_EQ(skb->len, 0u) << "lengths are the caller's";

	/* Receive fragments count their bytes and true size. */
	sk_buff *rx = alloc_skb(64, GFP_KERNEL);
	const unsigned truesize = rx->truesize;
	get_page(p);
	skb_add_rx_frag(rx, 0, p, 0, 1000, 2048);
	skb_coalesce_rx_frag(rx, 0, 500, 1024);
	EXPECT_EQ(rx->len, 1500u);
	EXPECT_EQ(rx->data_len, 1500u);
	EXPECT_EQ(rx->truesize, truesize + 3072);
	EXPECT_EQ(skb_shinfo(rx)->frags[0].size, 1500u);
	EXPECT_EQ(rx->pfmemalloc, 0);
	kfree_skb(rx);

	/* A page from the reserves marks the buffer. */
	page *r = alloc_page(GFP_KERNEL);
	r->index = ~0UL;
	rx = alloc_skb(64, GFP_KERNEL);
	skb_add_rx_frag(rx, 0, r, 0, 10, 10);
	EXPECT_EQ(rx->pfmemalloc, 1);
	kfree_skb(rx);

	kfree_skb(skb);
	put_page(p);
	put_page(q);
}

TEST_F(Data, QueueFollowsAModel)
{
	sk_buff_head q;
	skb_queue_head_init(&q);
	EXPECT_EQ(skb_dequeue(&q), nullptr);
	EXPECT_EQ(skb_dequeue_tail(&q), nullptr);
	EXPECT_EQ(q.qlen, 0u);
	EXPECT_TRUE(skb_queue_empty(&q));

	std::deque<sk_buff *> model;
	std::mt19937 rng(9);
	for (int step = 0; step < 400; step++) {
		const unsigned op = rng() % 7;
		SCOPED_TRACE(testing::Message() << "step " << step << " op " << op);
		sk_buff *pick = model.empty() ? nullptr : model[rng() % model.size()];
		auto at = std::find(model.begin(), model.end(), pick);
		switch (op) {
		case 0: {
			sk_buff *n = alloc_skb(0, GFP_KERNEL);
			skb_queue_head(&q, n);
			model.push_front(n);
			break;
		}
		case 1: {
			sk_buff *n = alloc_skb(0, GFP_KERNEL);
			skb_queue_tail(&q, n);
			model.push_back(n);
			break;
		}
		case 2: {
			sk_buff *got = skb_dequeue(&q);
			EXPECT_EQ(got, model.empty() ? nullptr : model.front());
			if (got) {
				model.pop_front();
				EXPECT_EQ(got->next, nullptr);
				kfree_skb(got);
			}
			break;
		}
		case 3: {
			sk_buff *got = skb_dequeue_tail(&q);
			EXPECT_EQ(got, model.empty() ? nullptr : model.back());
			if (got) {
				model.pop_back();
				EXPECT_EQ(got->prev, nullptr);
				kfree_skb(got);
			}
			break;
		}
		case 4:
			if (pick) {
				sk_buff *n = alloc_skb(0, GFP_KERNEL);
				skb_append(pick, n, &q);
				model.insert(at + 1, n);
			}
			break;
		case 5:
			if (pick) {
				sk_buff *n = alloc_skb(0, GFP_KERNEL);
				skb_insert(pick, n, &q);
				model.insert(at, n);
			}
			break;
		case 6:
			if (pick) {
				skb_unlink(pick, &q);
				model.erase(at);
				EXPECT_TRUE(!pick->next && !pick->prev);
				kfree_skb(pick);
			}
			break;
		}
		ASSERT_EQ(q.qlen, model.size());
		std::vector<sk_buff *> fwd, back;
		for (sk_buff *s = q.next; s != (sk_buff *)&q; s = s->next)
			fwd.push_back(s);
		for (sk_buff *s = q.prev; s != (sk_buff *)&q; s = s->prev)
			back.insert(back.begin(), s);
		ASSERT_EQ(fwd, std::vector<sk_buff *>(model.begin(), model.end()));
		ASSERT_EQ(back, fwd);
	}
	skb_queue_purge(&q);
	EXPECT_EQ(q.qlen, 0u);
	EXPECT_TRUE(skb_queue_empty(&q));
}

TEST_F(Data, TreePurgeFreesEveryBuffer)
{
	rb_root root = RB_ROOT;
	std::mt19937 rng(4);
	for (int i = 0; i < 50; i++) {
		sk_buff *skb = alloc_skb(16, GFP_KERNEL);
		skb->cb[0] = (char)(rng() % 100);
		rb_node **link = &root.rb_node, *parent = nullptr;
		while (*link) {
			parent = *link;
			sk_buff *at = container_of(parent, sk_buff, rbnode);
			link = skb->cb[0] < at->cb[0] ? &parent->rb_left : &parent->rb_right;
		}
		rb_link_node(&skb->rbnode, parent, link);
		rb_insert_color(&skb->rbnode, &root);
	}
	skb_rbtree_purge(&root);
	EXPECT_EQ(root.rb_node, nullptr);
}

/* A buffer whose head is a page fragment (a whole pool page) with fragments after it. */
sk_buff *page_headed(unsigned headlen, std::vector<unsigned> frags, Bytes &bytes, std::mt19937 &rng)
{
	page *hp = alloc_page(GFP_KERNEL);
	sk_buff *skb = build_skb(page_address(hp), 4096);
	EXPECT_TRUE(skb && skb->head_frag);
	skb_reserve(skb, 64);
	uint8_t *d = skb_put(skb, headlen);
	random_fill(d, headlen, rng);
	bytes.assign(d, d + headlen);
	Piece rest{ 0, frags };
	Bytes fb;
	sk_buff *tmp = build_piece(rest, 0, rng, fb);
	/* Move the fragments over: tmp gives up its references. */
	for (int i = 0; i < skb_shinfo(tmp)->nr_frags; i++)
		skb_add_rx_frag(skb, i, skb_shinfo(tmp)->frags[i].page, (int)skb_shinfo(tmp)->frags[i].page_offset,
				(int)skb_shinfo(tmp)->frags[i].size, 0);
	skb_shinfo(tmp)->nr_frags = 0;
	tmp->len = tmp->data_len = 0;
	kfree_skb(tmp);
	bytes.insert(bytes.end(), fb.begin(), fb.end());
	return skb;
}

TEST_F(Data, ZeroCopyBuffersReferenceTheSourcePages)
{
	std::mt19937 rng(12);
	Bytes bytes;
	sk_buff *from = page_headed(200, { 300, 500 }, bytes, rng);
	EXPECT_EQ(skb_zerocopy_headlen(from), 0u) << "a page-fragment head is referenced, not copied";
	page *head_page = virt_to_page(from->head);

	struct Case {
		int len;
		int frags; /* fragments of the result; 0: copied into its tailroom */
	} cases[] = { { 40, 0 }, { 150, 1 }, { 200, 1 }, { 201, 2 }, { 700, 3 }, { 1000, 3 } };
	for (const Case &c : cases) {
		SCOPED_TRACE(c.len);
		sk_buff *to = alloc_skb(16, GFP_KERNEL);
		const bool copied = c.len <= skb_tailroom(to);
		ASSERT_EQ(skb_zerocopy(to, from, c.len, 0), 0);
		EXPECT_EQ(ref_bytes(to), slice(bytes, 0, c.len));
		EXPECT_EQ(skb_shinfo(to)->nr_frags, copied ? 0 : c.frags);
		if (!copied)
			EXPECT_EQ(skb_env_page_refs(head_page), 2);
		kfree_skb(to);
		EXPECT_EQ(skb_env_page_refs(head_page), 1);
	}
	EXPECT_EQ(ref_bytes(from), bytes);

	/* A user zero-copy source whose pages cannot be copied: the sender hears of it. */
	static int calls;
	static bool success;
	calls = 0;
	ubuf_info uarg = { [](ubuf_info *, bool ok) { calls++; success = ok; }, nullptr, 0 };
	skb_shinfo(from)->tx_flags |= SKBTX_DEV_ZEROCOPY;
	skb_shinfo(from)->destructor_arg = &uarg;
	sk_buff *to = alloc_skb(16, GFP_KERNEL);
	skb_env().page_allocs_left = 0;
	EXPECT_EQ(skb_zerocopy(to, from, 700, 0), -ENOMEM);
	skb_env().page_allocs_left = -1;
	EXPECT_EQ(calls, 1);
	EXPECT_FALSE(success);
	EXPECT_EQ(skb_shinfo(from)->tx_flags & SKBTX_DEV_ZEROCOPY, 0);
	kfree_skb(to); /* drops its reference to from's head page */
	EXPECT_EQ(skb_env_page_refs(head_page), 1);
	kfree_skb(from);

	/* A slab head, a small head or a chain is copied: the caller passes that length. */
	for (const Layout &l : layouts()) {
		SCOPED_TRACE(l.name);
		Built b = build(l);
		const unsigned hlen = skb_zerocopy_headlen(b.skb);
		EXPECT_EQ(hlen, l.chain.empty() ? skb_headlen(b.skb) : b.skb->len);
		if (!hlen) {
			/* A slab head with no bytes: nothing to copy or reference, the fragments are referenced. */
			sk_buff *t = alloc_skb(0, GFP_KERNEL);
			ASSERT_EQ(skb_zerocopy(t, b.skb, (int)b.skb->len, 0), 0);
			EXPECT_EQ(ref_bytes(t), b.bytes);
			EXPECT_EQ(skb_headlen(t), 0u);
			EXPECT_EQ(skb_shinfo(t)->nr_frags, skb_shinfo(b.skb)->nr_frags);
			kfree_skb(t);
			kfree_skb(b.skb);
			continue;
		}
		/* The destination has room for the copied part only. */
		sk_buff *t = alloc_skb(hlen, GFP_KERNEL);
		ASSERT_EQ(skb_zerocopy(t, b.skb, (int)b.skb->len, (int)hlen), 0);
		EXPECT_EQ(ref_bytes(t), b.bytes);
		EXPECT_GE(skb_headlen(t), hlen);
		kfree_skb(t);
		kfree_skb(b.skb);
	}
}

/* A zeroed socket for the paths that copy into its page fragment; its page goes back at the end. */
struct TestSock {
	sock *sk = static_cast<sock *>(calloc(1, sizeof(sock)));
	~TestSock()
	{
		if (sk->sk_frag.page)
			put_page(sk->sk_frag.page);
		free(sk);
	}
};

Bytes spliced_bytes()
{
	Bytes out;
	for (const Spliced &sp : skb_env().spliced) {
		const uint8_t *p = (const uint8_t *)page_address(sp.pg) + sp.offset;
		out.insert(out.end(), p, p + sp.len);
	}
	return out;
}

TEST_F(Data, SplicingHandsThePipePageReferences)
{
	each_layout([](Built &b) {
		for (auto [off, n] : { std::pair<unsigned, unsigned>{ 0, b.skb->len }, { 3, 50 }, { b.skb->len / 2, 9999 } }) {
			SCOPED_TRACE(testing::Message() << off << "+" << n);
			TestSock s;
			skb_env().pipe_room = 17;
			const int ret = skb_splice_bits(b.skb, s.sk, off, nullptr, n, 0);
			const unsigned want = std::min(n, b.skb->len - off);
			EXPECT_EQ(ret, (int)want);
			EXPECT_EQ(spliced_bytes(), slice(b.bytes, off, want));
			/* The slab head went by copy into the socket's page; the fragments by reference. */
			if (off < skb_headlen(b.skb))
				EXPECT_EQ(skb_env().spliced[0].pg, s.sk->sk_frag.page);
			skb_env_release_spliced();
			EXPECT_EQ(ref_bytes(b.skb), b.bytes);
		}
	});
}

/* A socket that may sleep for memory copies into the task's page, any other into its own. */
TEST_F(Data, CopiesGoToTheTasksPageWhenTheSocketMaySleep)
{
	static const struct {
		const char *name;
		gfp_t allocation;
		bool task_page;
	} cases[] = {
		{ "sleeping", GFP_KERNEL, true },
		{ "atomic", GFP_ATOMIC, false },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		TestSock s;
		s.sk->sk_allocation = c.allocation;
		page_frag *own = &s.sk->sk_frag, *task = &current->task_frag;
		sk_buff *skb = alloc_skb(64, GFP_KERNEL);
		memset(skb_put(skb, 40), 0x5a, 40);
		skb_env().pipe_room = 17;
		ASSERT_EQ(skb_splice_bits(skb, s.sk, 0, nullptr, 40, 0), 40);
		ASSERT_EQ(skb_env().spliced.size(), 1u);
		EXPECT_EQ(skb_env().spliced[0].pg, c.task_page ? task->page : own->page);
		EXPECT_EQ(c.task_page ? own->page : task->page, nullptr);
		skb_env_release_spliced();
		kfree_skb(skb);
		if (task->page)
			put_page(task->page);
		task->page = nullptr;
	}
}

TEST_F(Data, SplicingStopsAtSeventeenSlotsAndMergesContiguousPieces)
{
	TestSock s;
	/* Twenty one-byte fragments on twenty pages: seventeen in the buffer, three in a chained one. */
	sk_buff *skb = alloc_skb(0, GFP_KERNEL), *member = alloc_skb(0, GFP_KERNEL);
	for (int i = 0; i < 20; i++) {
		sk_buff *to = i < 17 ? skb : member;
		skb_add_rx_frag(to, i < 17 ? i : i - 17, alloc_page(GFP_KERNEL), 5, 1, 1);
	}
	skb_shinfo(skb)->frag_list = member;
	skb->len += member->len;
	skb->data_len += member->len;
	skb_env().pipe_room = 17;
	EXPECT_EQ(skb_splice_bits(skb, s.sk, 0, nullptr, 20, 0), 17);
	EXPECT_EQ(skb_env().spliced.size(), 17u);
	skb_env_release_spliced();

	/* A pipe with less room takes what fits; the rest of the references go back. */
	skb_env().pipe_room = 4;
	EXPECT_EQ(skb_splice_bits(skb, s.sk, 0, nullptr, 20, 0), 4);
	skb_env_release_spliced();
	kfree_skb(skb);

	/* Fragments that continue each other on one page share a slot. */
	page *p = alloc_page(GFP_KERNEL);
	skb = alloc_skb(0, GFP_KERNEL);
	for (int i = 0; i < 5; i++) {
		get_page(p);
		skb_add_rx_frag(skb, i, p, 100 + 10 * i, 10, 10);
	}
	skb_env().pipe_room = 17;
	EXPECT_EQ(skb_splice_bits(skb, s.sk, 5, nullptr, 100, 0), 45);
	ASSERT_EQ(skb_env().spliced.size(), 1u);
	EXPECT_EQ(skb_env().spliced[0].offset, 105u);
	EXPECT_EQ(skb_env().spliced[0].len, 45u);
	skb_env_release_spliced();
	kfree_skb(skb);
	put_page(p);

	/* Nothing to splice: nothing reaches the pipe. */
	skb = alloc_skb(0, GFP_KERNEL);
	EXPECT_EQ(skb_splice_bits(skb, s.sk, 0, nullptr, 10, 0), 0);
	EXPECT_TRUE(skb_env().spliced.empty());
	kfree_skb(skb);
}

TEST_F(Data, AppendedDataFillsFragmentsFromTheSocketPage)
{
	TestSock s;
	atomic_set(&s.sk->sk_wmem_alloc, 1);
	std::mt19937 rng(3);
	Bytes src(6000);
	random_fill(src.data(), src.size(), rng);
	auto getfrag = [](void *from, char *to, int offset, int len, int odd, sk_buff *) {
		memcpy(to, (const uint8_t *)from + offset, (size_t)len);
		return 0;
	};

	sk_buff *skb = alloc_skb(0, GFP_KERNEL);
	const unsigned truesize = skb->truesize;
	ASSERT_EQ(skb_append_datato_frags(s.sk, skb, getfrag, src.data(), 6000), 0);
	EXPECT_EQ(ref_bytes(skb), src);
	EXPECT_EQ(skb_shinfo(skb)->nr_frags, 2) << "a page and a half";
	EXPECT_EQ(skb->truesize, truesize + 6000);
	EXPECT_EQ(atomic_read(&s.sk->sk_wmem_alloc), 6001);

	/* Nothing to append: no empty fragment takes a slot, and a full table is no error. */
	ASSERT_EQ(skb_append_datato_frags(s.sk, skb, getfrag, src.data(), 0), 0);
	EXPECT_EQ(skb_shinfo(skb)->nr_frags, 2);
	EXPECT_EQ(skb->len, 6000u);
	skb_shinfo(skb)->nr_frags = MAX_SKB_FRAGS;
	EXPECT_EQ(skb_append_datato_frags(s.sk, skb, getfrag, src.data(), 0), 0);
	skb_shinfo(skb)->nr_frags = 2;

	/* A failing source, no page, no slot. */
	auto fails = [](void *, char *, int, int, int, sk_buff *) { return -14; };
	EXPECT_EQ(skb_append_datato_frags(s.sk, skb, fails, src.data(), 10), -EFAULT);
	put_page(s.sk->sk_frag.page);
	s.sk->sk_frag.page = nullptr;
	skb_env().page_allocs_left = 0;
	EXPECT_EQ(skb_append_datato_frags(s.sk, skb, getfrag, src.data(), 10), -ENOMEM);
	skb_env().page_allocs_left = -1;
	skb_shinfo(skb)->nr_frags = MAX_SKB_FRAGS;
	EXPECT_EQ(skb_append_datato_frags(s.sk, skb, getfrag, src.data(), 10), -EMSGSIZE);
	skb_shinfo(skb)->nr_frags = 2;
	kfree_skb(skb);
}

} // namespace
