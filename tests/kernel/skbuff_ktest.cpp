/*
 * Socket buffers in the running kernel: sizes from the real slab, headers
 * zeroed when their cache hands them out again, receive
 * buffers from the per-processor page-fragment caches, fast-clone pairs, the
 * any-context free through the transmit softirq, the head and tail edits up
 * to their bounds, and buffers allocated on one processor and freed on
 * another while every processor allocates; paged buffers on real pages
 * through the byte walks (with the assembly copying checksum) and the
 * reshaping, splicing into a real pipe, and one locked queue fed and
 * drained from every processor.
 */
#include <varno/ktest.h>
#include <varno/skbuff.h>
#include <varno/netdevice.h>
#include <varno/slab.h>
#include <varno/mm.h>
#include <varno/page_services.h>
#include <varno/irqflags.h>
#include <varno/migrate_disable.h>
#include <varno/string.h>
#include <varno/atomic.h>
#include <varno/cpumask.h>
#include <varno/highmem.h>
#include <varno/pipe_fs_i.h>
#include <varno/splice.h>
#include <varno/sock.h>
#include <varno/sched.h>
#include <varno/err.h>
#include "ktest_threads.h"

namespace {

void sizes_follow_the_slab(struct ktest *t)
{
	static const unsigned int sizes[] = { 0, 1, 63, 64, 200, 1500, 4000, 9000 };

	for (unsigned int size : sizes) {
		struct sk_buff *skb = alloc_skb(size, GFP_KERNEL);

		KTEST_ASSERT(t, skb);
		KTEST_EXPECT_EQ(t, skb->end, ksize(skb->head) - SKB_SHINFO_RECORD_SIZE);
		KTEST_EXPECT(t, skb->end >= SKB_DATA_ALIGN(size));
		KTEST_EXPECT_EQ(t, skb->truesize, skb->end + 256 + 320);
		KTEST_EXPECT_EQ(t, skb_tailroom(skb), skb->end);
		KTEST_EXPECT_EQ(t, atomic_read(&skb_shinfo(skb)->dataref), 1);
		/* The whole linear room is writable up to the shared information. */
		memset(skb_put(skb, (unsigned int)skb_tailroom(skb)), 0x5a, skb->end);
		KTEST_EXPECT_EQ(t, skb_shinfo(skb)->nr_frags, 0);
		kfree_skb(skb);
	}
}

/*
 * A header that comes back from its cache dirty is handed out zeroed up to
 * the layout fields, whichever way it is allocated: only the header
 * offsets that mean "not set" differ from zero.
 */
void reused_headers_start_clean(struct ktest *t)
{
	enum kind { PLAIN, FCLONE, HEAD_ONLY, AROUND_DATA };
	static const struct {
		const char *name;
		kind how;
	} cases[] = {
		{ "alloc_skb", PLAIN },
		{ "alloc_skb_fclone", FCLONE },
		{ "__alloc_skb_head", HEAD_ONLY },
		{ "build_skb", AROUND_DATA },
	};
	constexpr size_t zeroed = offsetof(struct sk_buff, tail);

	for (const auto &c : cases) {
		auto get = [&]() -> struct sk_buff * {
			switch (c.how) {
			case PLAIN:
				return alloc_skb(100, GFP_KERNEL);
			case FCLONE:
				return alloc_skb_fclone(100, GFP_KERNEL);
			case HEAD_ONLY:
				return __alloc_skb_head(GFP_KERNEL, NUMA_NO_NODE);
			default: {
				void *data = kmalloc(1024, GFP_KERNEL);
				struct sk_buff *skb = data ? build_skb(data, 0) : nullptr;

				if (data && !skb)
					kfree(data);
				return skb;
			}
			}
		};
		static struct sk_buff want;

		memset(&want, 0, sizeof(want));
		want.mac_header = (u16)~0U;
		if (c.how != HEAD_ONLY)
			want.transport_header = (u16)~0U;
		/* The first header of a pair says so; nothing else of it differs. */
		const u8 fclone = c.how == FCLONE ? SKB_FCLONE_ORIG : SKB_FCLONE_UNAVAILABLE;
		want.fclone = fclone;

		bool reused = false;

		migrate_disable();
		for (int tries = 0; tries < 8 && !reused; tries++) {
			struct sk_buff *skb = get();

			if (!skb)
				break;
			memset(skb, 0xa5, zeroed);
			/* Dirty, but still a header its free path can release. */
			skb->_skb_refdst = 0;
			skb->destructor = nullptr;
			skb->sp = nullptr;
			skb->nfct = nullptr;
			skb->nf_bridge = nullptr;
			skb->cloned = 0;
			skb->fclone = fclone;
			skb->head_frag = 0;
			/* A pair's partner is not zeroed: its own marks are set again. */
			if (c.how == FCLONE)
				memset(&container_of(skb, struct sk_buff_fclones, skb1)->skb2, 0xa5, zeroed);
			struct sk_buff *old = skb;
			kfree_skb(skb);
			skb = get();
			if (!skb)
				break;
			reused = skb == old;
			KTEST_CASE_EQ(t, c.name, memcmp(skb, &want, zeroed), 0);
			if (c.how == FCLONE) {
				auto *pair = container_of(skb, struct sk_buff_fclones, skb1);

				KTEST_CASE_EQ(t, c.name, pair->skb2.fclone, SKB_FCLONE_CLONE);
				KTEST_CASE_EQ(t, c.name, pair->skb2.pfmemalloc, skb->pfmemalloc);
				KTEST_CASE_EQ(t, c.name, atomic_read(&pair->fclone_ref), 1);
			}
			kfree_skb(skb);
		}
		migrate_enable();
		KTEST_CASE_EQ(t, c.name, reused, true);
	}
}

void receive_buffers_come_from_fragments(struct ktest *t)
{
	struct net_device dev = {};
	struct napi_struct napi = {};

	napi.dev = &dev;
	static const struct {
		unsigned int len;
		gfp_t gfp;
		bool frag;
	} cases[] = {
		{ 100, GFP_ATOMIC, true },
		{ 3712, GFP_ATOMIC, true },
		{ 3713, GFP_ATOMIC, false },
		{ 100, GFP_KERNEL, false },
	};

	for (int napi_path = 0; napi_path < 2; napi_path++) {
		for (const auto &c : cases) {
			struct sk_buff *skb = napi_path ? __napi_alloc_skb(&napi, c.len, c.gfp)
							: __netdev_alloc_skb(&dev, c.len, c.gfp);
			KTEST_ASSERT(t, skb);
			KTEST_EXPECT_EQ(t, skb->head_frag, c.frag);
			KTEST_EXPECT_EQ(t, skb_headroom(skb), NET_SKB_PAD);
			KTEST_EXPECT(t, skb_tailroom(skb) >= (int)c.len);
			KTEST_EXPECT(t, skb->dev == &dev);
			memset(skb_put(skb, c.len), 0xa5, c.len);
			consume_skb(skb);
		}
	}
}

void fragments_are_carved_downward(struct ktest *t)
{
	const unsigned int fragsz = SKB_DATA_ALIGN(100 + NET_SKB_PAD) + SKB_SHINFO_RECORD_SIZE;
	bool adjacent = false;

	/* A block boundary may fall between two; a second try starts a fresh block. */
	for (int attempt = 0; attempt < 2 && !adjacent; attempt++) {
		MigrateDisableGuard here;
		struct sk_buff *a = netdev_alloc_skb(nullptr, 100);
		struct sk_buff *b = netdev_alloc_skb(nullptr, 100);

		KTEST_ASSERT(t, a && b);
		adjacent = b->head + fragsz == a->head;
		KTEST_EXPECT_EQ(t, a->truesize, fragsz + SKB_HEAD_RECORD_SIZE);
		kfree_skb(a);
		kfree_skb(b);
	}
	KTEST_EXPECT(t, adjacent);

	void *f1 = netdev_alloc_frag(256), *f2 = napi_alloc_frag(256);
	KTEST_ASSERT(t, f1 && f2);
	memset(f1, 1, 256);
	memset(f2, 2, 256);
	__free_page_frag(f1);
	__free_page_frag(f2);
}

void fast_clone_pair_goes_with_its_last_header(struct ktest *t)
{
	static int freed;
	struct sk_buff *skb = alloc_skb_fclone(500, GFP_KERNEL);

	KTEST_ASSERT(t, skb);
	auto *pair = container_of(skb, struct sk_buff_fclones, skb1);
	KTEST_EXPECT_EQ(t, skb->fclone, SKB_FCLONE_ORIG);
	KTEST_EXPECT_EQ(t, pair->skb2.fclone, SKB_FCLONE_CLONE);

	/* Lend the partner as a clone would: it shares the data area. */
	struct sk_buff *clone = &pair->skb2;
	memcpy(clone, skb, offsetof(struct sk_buff, tail));
	clone->fclone = SKB_FCLONE_CLONE;
	clone->head = skb->head;
	clone->data = skb->data;
	clone->tail = skb->tail;
	clone->end = skb->end;
	clone->cloned = skb->cloned = 1;
	atomic_set(&clone->users, 1);
	atomic_set(&skb_shinfo(skb)->dataref, 2);
	atomic_set(&pair->fclone_ref, 2);
	freed = 0;
	clone->destructor = [](struct sk_buff *) { freed++; };

	kfree_skb(skb);
	/* The partner and its data are intact: it can still be written and freed. */
	KTEST_EXPECT_EQ(t, atomic_read(&pair->fclone_ref), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&skb_shinfo(clone)->dataref), 1);
	memset(skb_put(clone, 100), 0x11, 100);
	kfree_skb(clone);
	KTEST_EXPECT_EQ(t, freed, 1);
}

void any_context_free_waits_for_the_softirq(struct ktest *t)
{
	static int destructed;
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);

	KTEST_ASSERT(t, skb);
	destructed = 0;
	skb->destructor = [](struct sk_buff *) { WRITE_ONCE(destructed, 1); };
	local_irq_disable();
	dev_kfree_skb_any(skb);
	int early = READ_ONCE(destructed);
	local_irq_enable();
	KTEST_EXPECT_EQ(t, early, 0);
	KTEST_EXPECT(t, ktest_threads::yield_until([] { return READ_ONCE(destructed) == 1; }));

	/* Where freeing may sleep it happens at once. */
	skb = alloc_skb(64, GFP_KERNEL);
	KTEST_ASSERT(t, skb);
	destructed = 0;
	skb->destructor = [](struct sk_buff *) { WRITE_ONCE(destructed, 1); };
	dev_consume_skb_any(skb);
	KTEST_EXPECT_EQ(t, destructed, 1);
}

void edits_reach_their_bounds(struct ktest *t)
{
	struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);

	KTEST_ASSERT(t, skb);
	skb_reserve(skb, 48);
	int room = skb_tailroom(skb);
	unsigned char *p = skb_put(skb, (unsigned int)room);
	KTEST_EXPECT(t, p + room == skb_end_pointer(skb));
	KTEST_EXPECT(t, skb_push(skb, 48) == skb->head);
	KTEST_EXPECT_EQ(t, skb->len, room + 48);
	KTEST_EXPECT(t, skb_pull(skb, skb->len + 1) == nullptr);
	KTEST_EXPECT(t, skb->data == skb->head);
	KTEST_EXPECT(t, skb_pull(skb, skb->len) == skb_tail_pointer(skb));
	KTEST_EXPECT_EQ(t, skb->len, 0);
	kfree_skb(skb);
}

/* ---- every processor allocating, buffers freed where another one took them ---- */

constexpr int SLOTS = 64;
constexpr int ROUNDS = 1500;

struct exchange {
	struct sk_buff *slots[SLOTS];
	atomic_t bad;
	atomic_t allocs_failed;
};

/* A buffer's bytes carry its stamp; one overlapping another's area shows as a mismatch. */
bool stamp_intact(const struct sk_buff *skb)
{
	const u8 stamp = (u8)skb->cb[0];

	for (unsigned int i = 0; i < skb->len; i++)
		if (skb->data[i] != stamp)
			return false;
	return true;
}

int exchanger(void *data)
{
	auto *x = static_cast<struct exchange *>(data);
	struct napi_struct napi = { nullptr };
	unsigned int seed = (unsigned int)raw_smp_processor_id() * 2654435761u + 1;

	for (int i = 0; i < ROUNDS; i++) {
		seed = seed * 1103515245u + 12345u;
		unsigned int len = 64 + (seed >> 8) % 3000;
		struct sk_buff *skb = (i & 1) ? napi_alloc_skb(&napi, len) : netdev_alloc_skb(nullptr, len);

		if (!skb) {
			atomic_inc(&x->allocs_failed);
			continue;
		}
		skb->cb[0] = (char)(seed >> 16);
		memset(skb_put(skb, len), (u8)skb->cb[0], len);
		struct sk_buff *old = AtomicRef(x->slots[(seed >> 4) % SLOTS]).exchange(skb, MemoryOrder::AcqRel);
		if (!old)
			continue;
		if (!stamp_intact(old))
			atomic_inc(&x->bad);
		if (i & 2)
			napi_consume_skb(old, 64);
		else
			kfree_skb(old);
	}
	__kfree_skb_flush();
	return ktest_threads::park_until_stopped();
}

/*
 * One thread per online processor runs fn(data) and parks; returns once
 * every thread made is stopped, false when one could not be made.
 */
bool run_on_every_processor(int (*fn)(void *), void *data, const char *name)
{
	struct task_struct *threads[NR_CPUS] = {};
	bool all = true;
	unsigned int cpu;

	for_each_online_cpu(cpu) {
		struct task_struct *p = kthread_create_on_cpu(fn, data, cpu, name);

		if (IS_ERR(p)) {
			all = false;
			break;
		}
		threads[cpu] = p;
		wake_up_process(p);
	}
	for_each_online_cpu(cpu)
		if (threads[cpu])
			kthread_stop(threads[cpu]);
	return all;
}

void processors_share_buffers(struct ktest *t)
{
	static struct exchange x;

	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs a second processor");
	memset(&x, 0, sizeof(x));
	KTEST_ASSERT(t, run_on_every_processor(exchanger, &x, "ktest-skb/%u"));
	for (auto &slot : x.slots) {
		if (slot) {
			KTEST_EXPECT(t, stamp_intact(slot));
			kfree_skb(slot);
		}
	}
	KTEST_EXPECT_EQ(t, atomic_read(&x.bad), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&x.allocs_failed), 0);
}

/* ---- paged buffers on real pages ---- */

/* A 100-byte linear part, three fragments on their own pages and one chained buffer of 80 bytes. */
struct sk_buff *paged_buffer(u8 *expect)
{
	static const unsigned int sizes[] = { 700, 1, 2000 };
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL), *member = alloc_skb(128, GFP_KERNEL);
	unsigned int pos = 0;

	if (!skb || !member) {
		kfree_skb(skb);
		kfree_skb(member);
		return nullptr;
	}
	skb_reserve(skb, 16);
	u8 *d = skb_put(skb, 100);
	for (unsigned int i = 0; i < 100; i++)
		expect[pos++] = d[i] = (u8)(i * 13 + 1);
	for (int f = 0; f < 3; f++) {
		struct page *page = alloc_page(GFP_KERNEL);

		if (!page) {
			kfree_skb(skb);
			kfree_skb(member);
			return nullptr;
		}
		u8 *p = (u8 *)page_address(page) + 33 * f + 1;
		for (unsigned int i = 0; i < sizes[f]; i++, pos++)
			expect[pos] = p[i] = (u8)(pos * 7 + f);
		skb_add_rx_frag(skb, f, page, 33 * f + 1, (int)sizes[f], PAGE_SIZE);
	}
	d = skb_put(member, 80);
	for (unsigned int i = 0; i < 80; i++)
		expect[pos++] = d[i] = (u8)(i ^ 0x5a);
	skb_shinfo(skb)->frag_list = member;
	skb->len += 80;
	skb->data_len += 80;
	return skb;
}

constexpr unsigned int PAGED_LEN = 100 + 700 + 1 + 2000 + 80;

void paged_buffers_on_real_pages(struct ktest *t)
{
	static u8 expect[PAGED_LEN], got[PAGED_LEN];
	struct sk_buff *skb = paged_buffer(expect);

	KTEST_ASSERT(t, skb);
	struct page *frag_page = skb_shinfo(skb)->frags[0].page;
	const int migrate = current->migrate_disable;

	/* Copy and sum in one pass (the assembly copy) agrees with copying and summing apart. */
	static const int ranges[][2] = { { 0, PAGED_LEN }, { 99, 3 }, { 101, 2702 }, { 799, 2 }, { 2800, 81 } };
	for (const auto &r : ranges) {
		memset(got, 0, sizeof(got));
		__wsum sum = skb_copy_and_csum_bits(skb, r[0], got, r[1], 0);
		KTEST_EXPECT(t, memcmp(got, expect + r[0], (size_t)r[1]) == 0);
		KTEST_EXPECT_EQ(t, csum_fold(sum), csum_fold(skb_checksum(skb, r[0], r[1], 0)));
		KTEST_EXPECT_EQ(t, csum_fold(sum), csum_fold(csum_partial(expect + r[0], r[1], 0)));
	}
	KTEST_EXPECT_EQ(t, current->migrate_disable, migrate);

	/* A clone made private shares the pages; pulling everything in releases them. */
	struct sk_buff *clone = skb_clone(skb, GFP_KERNEL);
	KTEST_ASSERT(t, clone);
	KTEST_EXPECT_EQ(t, page_count(frag_page), 1);
	KTEST_ASSERT(t, pskb_expand_head(clone, 64, 0, GFP_KERNEL) == 0);
	KTEST_EXPECT_EQ(t, page_count(frag_page), 2);
	KTEST_ASSERT(t, skb_linearize(clone) == 0);
	KTEST_EXPECT_EQ(t, page_count(frag_page), 1);
	KTEST_EXPECT_EQ(t, clone->len, PAGED_LEN);
	KTEST_EXPECT(t, memcmp(clone->data, expect, PAGED_LEN) == 0);
	kfree_skb(clone);

	KTEST_ASSERT(t, pskb_trim(skb, 801) == 0);
	KTEST_EXPECT_EQ(t, skb_shinfo(skb)->nr_frags, 2);
	KTEST_EXPECT(t, skb_shinfo(skb)->frag_list == nullptr);
	KTEST_EXPECT(t, skb_copy_bits(skb, 0, got, 801) == 0);
	KTEST_EXPECT(t, memcmp(got, expect, 801) == 0);
	KTEST_EXPECT_EQ(t, skb_copy_bits(skb, 801, got, 1), -EFAULT);
	kfree_skb(skb);
}

/* The pipe gets page references: the copied head, then the fragments and the chained bytes. */
void splice_into_a_real_pipe(struct ktest *t)
{
	static u8 expect[PAGED_LEN];
	struct sk_buff *skb = paged_buffer(expect);
	struct pipe_inode_info *pipe = alloc_pipe_info();
	struct sock *sk = (struct sock *)kzalloc(sizeof(*sk), GFP_KERNEL);

	KTEST_ASSERT(t, skb && pipe && sk);
	sk->sk_allocation = GFP_KERNEL;
	pipe->readers = 1;
	struct page *frag_page = skb_shinfo(skb)->frags[0].page;

	int ret = skb_splice_bits(skb, sk, 50, pipe, PAGED_LEN, 0);
	KTEST_EXPECT_EQ(t, ret, PAGED_LEN - 50);
	KTEST_EXPECT_EQ(t, pipe->nrbufs, 5);
	KTEST_EXPECT_EQ(t, page_count(frag_page), 2);
	unsigned int pos = 50;
	bool same = true;
	for (unsigned int i = 0; i < pipe->nrbufs; i++) {
		struct pipe_buffer *buf = &pipe->bufs[(pipe->curbuf + i) & (pipe->buffers - 1)];

		same &= memcmp((u8 *)page_address(buf->page) + buf->offset, expect + pos, buf->len) == 0;
		pos += buf->len;
	}
	KTEST_EXPECT(t, same);
	KTEST_EXPECT_EQ(t, pos, PAGED_LEN);
	/* The head went by copy: a socket that may sleep copies into the task's page, not its own. */
	KTEST_EXPECT(t, pipe->bufs[pipe->curbuf].page == current->task_frag.page);
	KTEST_EXPECT(t, sk->sk_frag.page == nullptr);

	kfree_skb(skb);
	KTEST_EXPECT_EQ(t, page_count(frag_page), 1);
	free_pipe_info(pipe);
	if (sk->sk_frag.page)
		put_page(sk->sk_frag.page);
	kfree(sk);
}

/* A thread that fills its own page fragment, hands the test a reference to the page and exits. */
struct page *exited_task_page;

int fill_task_frag(void *)
{
	if (skb_page_frag_refill(32, &current->task_frag, GFP_KERNEL)) {
		get_page(current->task_frag.page);
		WRITE_ONCE(exited_task_page, current->task_frag.page);
	}
	return 0;
}

/* The page of a task's fragment goes with the task: its exit drops the task's reference. */
void task_page_goes_with_the_task(struct ktest *t)
{
	exited_task_page = nullptr;
	struct task_struct *p = kthread_run(fill_task_frag, nullptr, "ktest_frag");
	KTEST_ASSERT(t, !IS_ERR(p));
	KTEST_ASSERT(t, ktest_threads::yield_until([] { return READ_ONCE(exited_task_page) != nullptr; }));
	struct page *page = exited_task_page;
	KTEST_EXPECT(t, ktest_threads::yield_until([page] { return page_count(page) == 1; }));
	put_page(page);
}

/* ---- one locked queue between every processor ---- */

constexpr int QUEUE_ROUNDS = 2000;

struct shared_queue {
	struct sk_buff_head q;
	atomic_t produced;
	atomic_t consumed;
	atomic_t bad;
};

int queue_worker(void *data)
{
	auto *x = static_cast<struct shared_queue *>(data);

	for (int i = 0; i < QUEUE_ROUNDS; i++) {
		struct sk_buff *skb = alloc_skb(0, GFP_KERNEL);

		if (skb) {
			skb->cb[0] = 0x3c;
			if (i & 1)
				skb_queue_tail(&x->q, skb);
			else
				skb_queue_head(&x->q, skb);
			atomic_inc(&x->produced);
		}
		struct sk_buff *got = (i & 2) ? skb_dequeue(&x->q) : skb_dequeue_tail(&x->q);
		if (got) {
			if (got->cb[0] != 0x3c || got->next || got->prev)
				atomic_inc(&x->bad);
			atomic_inc(&x->consumed);
			kfree_skb(got);
		}
	}
	return ktest_threads::park_until_stopped();
}

void queue_shared_by_processors(struct ktest *t)
{
	static struct shared_queue x;

	memset(&x, 0, sizeof(x));
	skb_queue_head_init(&x.q);
	KTEST_EXPECT(t, run_on_every_processor(queue_worker, &x, "ktest-skbq/%u"));
	KTEST_EXPECT_EQ(t, atomic_read(&x.produced) - atomic_read(&x.consumed), (int)skb_queue_len(&x.q));
	KTEST_EXPECT_EQ(t, atomic_read(&x.bad), 0);
	skb_queue_purge(&x.q);
	KTEST_EXPECT_EQ(t, skb_queue_len(&x.q), 0);
	KTEST_EXPECT(t, skb_queue_empty(&x.q));
}

} // namespace

KTEST_SUITE(skbuff, KTEST_CASE(sizes_follow_the_slab), KTEST_CASE(reused_headers_start_clean),
	    KTEST_CASE(receive_buffers_come_from_fragments),
	    KTEST_CASE(fragments_are_carved_downward), KTEST_CASE(fast_clone_pair_goes_with_its_last_header),
	    KTEST_CASE(any_context_free_waits_for_the_softirq), KTEST_CASE(edits_reach_their_bounds),
	    KTEST_CASE(processors_share_buffers), KTEST_CASE(paged_buffers_on_real_pages),
	    KTEST_CASE(splice_into_a_real_pipe), KTEST_CASE(task_page_goes_with_the_task),
	    KTEST_CASE(queue_shared_by_processors));
