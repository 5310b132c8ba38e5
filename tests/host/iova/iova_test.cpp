/*
 * IOVA ranges: the tree's edges, the per-CPU range caches and the depot, and
 * random sequences of tree and cached calls against a frame model.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "common/percpu_host.h"
#include "common/printk_host.h"
#include "common/slab_host.h"

#include "host_prefix.h"
#include <varno/cpumask.h>
#include <varno/iova.h>
#include "host_unprefix.h"

namespace {

class Iova : public ::testing::Test {
protected:
	void SetUp() override
	{
		host_cpu = 0;
		host_log_reset();
		objects = slab_host_live_objects();
		percpu = host_percpu_live();
		ASSERT_EQ(iova_cache_get(), 0);
		init_iova_domain(&d, 4096, 1, 0xfffff);
	}
	void TearDown() override
	{
		put_iova_domain(&d);
		iova_cache_put();
		host_cpu = 0;
		cpumask_copy(&__cpu_online_mask, &__cpu_possible_mask);
		/* Every range, magazine and per-CPU cache went with the domain. */
		EXPECT_EQ(slab_host_live_objects(), objects);
		EXPECT_EQ(host_percpu_live(), percpu);
	}
	/* Ranges held by class `cls`'s magazines: one processor's (cpu >= 0) or all, depot included. */
	std::vector<unsigned long> cached(unsigned int cls, int cpu = -1)
	{
		std::vector<unsigned long> v;
		const struct iova_rcache &rc = d.rcaches[cls];
		auto add = [&v](const struct iova_magazine *m) {
			if (m)
				v.insert(v.end(), m->pfns, m->pfns + m->size);
		};
		if (rc.cpu_rcaches)
			for (int c = 0; c < HOST_NR_CPUS; c++)
				if (cpu < 0 || c == cpu) {
					add(per_cpu_ptr(rc.cpu_rcaches, c)->loaded);
					add(per_cpu_ptr(rc.cpu_rcaches, c)->prev);
				}
		if (cpu < 0)
			for (unsigned long i = 0; i < rc.depot_size; i++)
				add(rc.depot[i]);
		return v;
	}
	long objects = 0;
	int percpu = 0;
	std::vector<std::pair<unsigned long, unsigned long>> ranges()
	{
		std::vector<std::pair<unsigned long, unsigned long>> v;
		for (struct rb_node *n = rb_first(&d.rbroot); n; n = rb_next(n)) {
			const struct iova *i = rb_entry(n, struct iova, node);
			v.emplace_back(i->pfn_lo, i->pfn_hi);
		}
		return v;
	}
	struct iova_domain d;
};

using Ranges = std::vector<std::pair<unsigned long, unsigned long>>;

TEST_F(Iova, TopDownBelowTheLimit)
{
	struct iova *a = alloc_iova(&d, 1, 100, false);
	struct iova *b = alloc_iova(&d, 1, 100, false);
	ASSERT_TRUE(a && b);
	EXPECT_EQ(a->pfn_lo, 100UL);
	EXPECT_EQ(b->pfn_lo, 99UL);
	struct iova *c = alloc_iova(&d, 3, 100, true); /* below 99, aligned to 4 */
	ASSERT_TRUE(c);
	EXPECT_EQ(c->pfn_lo % 4, 0UL);
	EXPECT_LE(c->pfn_hi, 98UL);
	EXPECT_EQ(find_iova(&d, c->pfn_lo + 2), c);
	EXPECT_EQ(find_iova(&d, 50), nullptr);
}

TEST_F(Iova, SizeAlignedRequestIsPadded)
{
	struct iova *c = alloc_iova(&d, 3, 100, true);
	ASSERT_TRUE(c);
	EXPECT_EQ(c->pfn_lo, 96UL);
	EXPECT_EQ(c->pfn_hi, 98UL);
}

TEST_F(Iova, StartPfnIsNeverHandedOut)
{
	struct iova *a = alloc_iova(&d, 99, 100, false);
	ASSERT_TRUE(a);
	EXPECT_EQ(a->pfn_lo, 2UL);
	__free_iova(&d, a);
	EXPECT_EQ(alloc_iova(&d, 100, 100, false), nullptr);
	EXPECT_TRUE(ranges().empty());
}

/*
 * Sizes at the edges of the frame space: an empty range and one whose sum
 * with the frames below it would wrap are refused and leave the tree as it
 * was; a size-aligned request past 2^31 frames (its power of two does not
 * fit 32 bits) is served like any other.
 */
TEST_F(Iova, SizesAtTheEdgesOfTheFrameSpace)
{
	ASSERT_TRUE(alloc_iova(&d, 1, 100, false));
	const Ranges before = ranges();
	struct Case {
		const char *what;
		unsigned long size, limit;
		bool aligned;
	} const refused[] = {
		{ "empty", 0, 99, false },
		{ "empty, aligned", 0, 99, true },
		{ "all frames, below the top range", ~0UL, 99, false },
		{ "all frames but 50, above the top range", ~0UL - 50, 200, false },
	};
	for (const Case &c : refused) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(alloc_iova(&d, c.size, c.limit, c.aligned), nullptr);
		EXPECT_EQ(ranges(), before);
	}
	const Case served[] = {
		{ "2^31 + 1 frames, aligned", (1UL << 31) + 1, 1UL << 40, true },
		{ "2^32 + 1 frames, aligned", (1UL << 32) + 1, 1UL << 40, true },
	};
	for (const Case &c : served) {
		SCOPED_TRACE(c.what);
		struct iova *big = alloc_iova(&d, c.size, c.limit, c.aligned);
		ASSERT_TRUE(big);
		EXPECT_EQ(big->pfn_hi - big->pfn_lo + 1, c.size);
		EXPECT_LE(big->pfn_hi, c.limit);
		__free_iova(&d, big);
	}
	EXPECT_EQ(ranges(), before);
}

TEST_F(Iova, ThirtyTwoBitRequestsResumeBelowTheLast)
{
	struct iova *a = alloc_iova(&d, 4, 0xfffff, false);
	struct iova *b = alloc_iova(&d, 4, 0xfffff, false);
	ASSERT_TRUE(a && b);
	EXPECT_EQ(b->pfn_hi + 1, a->pfn_lo);
	EXPECT_EQ(d.cached32_node, &b->node);
	const unsigned long lo = b->pfn_lo;
	free_iova(&d, lo);
	struct iova *c = alloc_iova(&d, 4, 0xfffff, false);
	ASSERT_TRUE(c);
	EXPECT_EQ(c->pfn_lo, lo);
}

TEST_F(Iova, ReserveExtendsAndFills)
{
	ASSERT_TRUE(reserve_iova(&d, 15, 30));
	struct iova *r = reserve_iova(&d, 10, 20);
	ASSERT_TRUE(r);
	EXPECT_EQ(ranges(), (Ranges{ { 10, 30 } }));
	put_iova_domain(&d);

	ASSERT_TRUE(reserve_iova(&d, 15, 20));
	ASSERT_TRUE(reserve_iova(&d, 25, 30));
	r = reserve_iova(&d, 10, 40);
	ASSERT_TRUE(r);
	EXPECT_EQ(r->pfn_lo, 31UL);
	EXPECT_EQ(ranges(), (Ranges{ { 10, 20 }, { 21, 30 }, { 31, 40 } }));

	struct iova_domain to;
	init_iova_domain(&to, 4096, 1, 0xfffff);
	copy_reserved_iova(&d, &to);
	struct iova *hole = alloc_iova(&to, 5, 40, false);
	ASSERT_TRUE(hole);
	EXPECT_EQ(hole->pfn_hi, 9UL);
	put_iova_domain(&to);
}

TEST_F(Iova, SplitLeavesBothRemainders)
{
	struct iova *r = reserve_iova(&d, 10, 39);
	ASSERT_TRUE(r);
	struct iova *mid = split_and_remove_iova(&d, r, 20, 29);
	ASSERT_EQ(mid, r);
	EXPECT_EQ(mid->pfn_lo, 20UL);
	EXPECT_EQ(mid->pfn_hi, 29UL);
	EXPECT_EQ(ranges(), (Ranges{ { 10, 19 }, { 30, 39 } }));
	free_iova_mem(mid);
}

TEST_F(Iova, GranuleMustBeAPowerOfTwoUpToAPage)
{
	struct iova_domain bad;
	EXPECT_DEATH(init_iova_domain(&bad, 3000, 1, 100), "");
	EXPECT_DEATH(init_iova_domain(&bad, 8192, 1, 100), "");
}

/*
 * The model: a frame map. Every range is inside the limit and above
 * start_pfn, aligned when asked, never overlaps another, and no free gap
 * above it (below the limit) was large enough for an unaligned request.
 */
TEST_F(Iova, RandomSequencesAgainstTheModel)
{
	constexpr unsigned long LIMIT = 300;
	std::mt19937 rng(122);
	std::vector<bool> used(LIMIT + 1, false);
	std::vector<struct iova *> live;
	for (int step = 0; step < 3000; step++) {
		if (!live.empty() && rng() % 3 == 0) {
			const size_t k = rng() % live.size();
			for (unsigned long f = live[k]->pfn_lo; f <= live[k]->pfn_hi; f++)
				used[f] = false;
			__free_iova(&d, live[k]);
			live.erase(live.begin() + k);
			continue;
		}
		const unsigned long size = 1 + rng() % 12;
		const unsigned long limit = 50 + rng() % (LIMIT - 50);
		const bool aligned = rng() % 2;
		struct iova *got = alloc_iova(&d, size, limit, aligned);
		if (!got)
			continue;
		ASSERT_EQ(got->pfn_hi - got->pfn_lo + 1, size);
		ASSERT_LE(got->pfn_hi, limit);
		ASSERT_GT(got->pfn_lo, d.start_pfn);
		if (aligned) {
			unsigned int p = 1;
			while (p < size)
				p <<= 1;
			ASSERT_EQ(got->pfn_lo % p, 0UL) << "size " << size;
		}
		for (unsigned long f = got->pfn_lo; f <= got->pfn_hi; f++) {
			ASSERT_FALSE(used[f]) << "frame " << f << " handed out twice";
			used[f] = true;
		}
		/* Nothing free above the range, up to the limit, that could have held it. */
		unsigned long run = 0;
		for (unsigned long f = limit; f > got->pfn_hi; f--) {
			run = used[f] ? 0 : run + 1;
			if (!aligned)
				ASSERT_LT(run, size) << "a higher gap at " << f << " was skipped";
		}
		live.push_back(got);
	}
}


/* The class's power of two a cached request is rounded to. */
unsigned long class_pages(unsigned long size)
{
	unsigned long p = 1;
	while (p < size)
		p <<= 1;
	return p;
}

/*
 * Tree and caches agree with the caller's view: the tree holds exactly the
 * live ranges and the cached ones, each once, and every live range of
 * `size` frames lies inside its tree range.
 */
void expect_consistent(struct iova_domain *d, const std::vector<std::pair<unsigned long, unsigned long>> &live,
		       const std::vector<unsigned long> &cached_pfns)
{
	std::multiset<unsigned long> want(cached_pfns.begin(), cached_pfns.end());
	for (const auto &[pfn, size] : live) {
		want.insert(pfn);
		const struct iova *r = find_iova(d, pfn);
		ASSERT_TRUE(r) << "live range at " << pfn << " is not in the tree";
		ASSERT_EQ(r->pfn_lo, pfn);
		ASSERT_GE(r->pfn_hi, pfn + size - 1) << "live range at " << pfn << " sticks out of its tree range";
	}
	std::multiset<unsigned long> have;
	for (struct rb_node *n = rb_first(&d->rbroot); n; n = rb_next(n))
		have.insert(rb_entry(n, struct iova, node)->pfn_lo);
	ASSERT_EQ(have, want);
}

struct FastStep {
	bool alloc;
	int cpu;
	unsigned long size;
	unsigned long limit; /* alloc only */
	int ref;             /* alloc: the step whose range must come back, NEW or ANY; free: the step freed */
};
constexpr int NEW = -1; /* a range no earlier step of the case had */
constexpr int ANY = -2;

struct FastCase {
	const char *name;
	std::vector<FastStep> steps;
};

FastStep A(int cpu, unsigned long size, unsigned long limit, int ref) { return { true, cpu, size, limit, ref }; }
FastStep F(int cpu, unsigned long size, int step) { return { false, cpu, size, 0, step }; }

TEST_F(Iova, FastSequencesComeBackFromTheCaches)
{
	const FastCase cases[] = {
		{ "same processor reuses the range", { A(0, 1, 100, NEW), F(0, 1, 0), A(0, 1, 1000, 0) } },
		{ "a cached start at the limit is not taken",
		  { A(0, 1, 100, NEW), F(0, 1, 0), A(0, 1, 100, NEW), A(0, 1, 101, 0) } },
		{ "another processor's cache is not used",
		  { A(0, 1, 1000, NEW), F(0, 1, 0), A(1, 1, 1000, NEW), A(0, 1, 1001, 0) } },
		{ "magazines are stacks",
		  { A(2, 2, 1000, NEW), A(2, 2, 1000, NEW), F(2, 2, 0), F(2, 2, 1), A(2, 2, 1000, 1),
		    A(2, 2, 1000, 0) } },
		{ "a class serves its largest request", { A(0, 3, 1000, NEW), F(0, 3, 0), A(0, 4, 1000, 0) } },
		{ "classes are separate",
		  { A(0, 4, 1000, NEW), F(0, 4, 0), A(0, 8, 1000, NEW), A(0, 2, 1000, NEW), A(0, 3, 1000, 0) } },
		{ "a cached range ending above the limit is not taken",
		  { A(0, 4, 100, NEW), F(0, 4, 0), A(0, 4, 98, NEW), A(0, 4, 99, 0) } },
		{ "the largest cached class", { A(3, 17, 1000, NEW), F(3, 17, 0), A(3, 32, 1000, 0) } },
		{ "above the largest class goes to the tree",
		  { A(0, 33, 1000, NEW), F(0, 33, 0), A(0, 33, 1000, ANY), A(0, 64, 1000, NEW) } },
	};
	for (const FastCase &c : cases) {
		SCOPED_TRACE(c.name);
		put_iova_domain(&d);
		init_iova_domain(&d, 4096, 1, 0xfffff);
		std::vector<unsigned long> got(c.steps.size(), 0);
		std::vector<std::pair<unsigned long, unsigned long>> live;
		for (size_t i = 0; i < c.steps.size(); i++) {
			const FastStep &st = c.steps[i];
			SCOPED_TRACE(i);
			host_cpu = st.cpu;
			if (st.alloc) {
				got[i] = alloc_iova_fast(&d, st.size, st.limit);
				ASSERT_NE(got[i], 0UL);
				EXPECT_LE(got[i] + st.size - 1, st.limit);
				EXPECT_EQ(got[i] % class_pages(st.size), 0UL);
				if (st.ref >= 0)
					EXPECT_EQ(got[i], got[st.ref]);
				else if (st.ref == NEW)
					for (size_t j = 0; j < i; j++)
						EXPECT_NE(got[i], got[j]) << "step " << j;
				live.emplace_back(got[i], st.size);
			} else {
				free_iova_fast(&d, got[st.ref], st.size);
				live.erase(std::find(live.begin(), live.end(), std::make_pair(got[st.ref], st.size)));
			}
			std::vector<unsigned long> all;
			for (unsigned int cls = 0; cls < IOVA_RANGE_CACHE_MAX_SIZE; cls++)
				for (unsigned long pfn : cached(cls))
					all.push_back(pfn);
			expect_consistent(&d, live, all);
		}
	}
}

/*
 * One processor frees 128 ranges into `loaded`, 128 more into `prev`, and
 * then full magazines go to the depot, 32 at most; the 33rd is emptied into
 * the tree. Another processor with empty magazines takes the depot's top.
 */
TEST_F(Iova, FullMagazinesMoveThroughTheDepot)
{
	constexpr unsigned long N = IOVA_MAG_SIZE * (2 + MAX_GLOBAL_MAGS) + 1;
	std::vector<unsigned long> pfns;
	for (unsigned long i = 0; i < N; i++) {
		pfns.push_back(alloc_iova_fast(&d, 1, 0xfffff));
		ASSERT_NE(pfns.back(), 0UL);
	}
	const struct iova_rcache &rc = d.rcaches[0];
	for (unsigned long i = 0; i < N; i++) {
		free_iova_fast(&d, pfns[i], 1);
		if (i + 1 == 2 * IOVA_MAG_SIZE + 1) {
			EXPECT_EQ(rc.depot_size, 1UL);
			EXPECT_EQ(cached(0, 0).size(), IOVA_MAG_SIZE + 1);
		}
	}
	EXPECT_EQ(rc.depot_size, (unsigned long)MAX_GLOBAL_MAGS);
	/* The overflowing magazine's ranges left the tree; the rest are cached. */
	EXPECT_EQ(cached(0).size(), N - IOVA_MAG_SIZE);
	unsigned long in_tree = 0;
	for (struct rb_node *n = rb_first(&d.rbroot); n; n = rb_next(n))
		in_tree++;
	EXPECT_EQ(in_tree, N - IOVA_MAG_SIZE);

	/* The depot's top magazine was filled last before the overflow. */
	const unsigned long top = rc.depot[rc.depot_size - 1]->pfns[IOVA_MAG_SIZE - 1];
	host_cpu = 5;
	EXPECT_EQ(alloc_iova_fast(&d, 1, 0xfffff), top);
	EXPECT_EQ(rc.depot_size, (unsigned long)MAX_GLOBAL_MAGS - 1);
	EXPECT_EQ(cached(0, 5).size(), IOVA_MAG_SIZE - 1);
}

/*
 * When the tree has no room, alloc_iova_fast empties every online
 * processor's magazines and tries once more; an offline processor's are
 * left until free_cpu_cached_iovas is called for it.
 */
TEST_F(Iova, FailureFlushesOnlineProcessorsMagazines)
{
	struct iova_domain s;
	init_iova_domain(&s, 4096, 1, 0xfffff);
	constexpr unsigned long LIMIT = 16; /* frames 2..16 */
	std::vector<unsigned long> pfns;
	for (unsigned long pfn; (pfn = alloc_iova_fast(&s, 1, LIMIT));)
		pfns.push_back(pfn);
	ASSERT_EQ(pfns.size(), LIMIT - 1);
	/* Cache them on processors 0..4, 3 each; processor 4 goes offline. */
	for (size_t i = 0; i < pfns.size(); i++) {
		host_cpu = (int)(i / 3);
		free_iova_fast(&s, pfns[i], 1);
	}
	set_cpu_online(4, false);
	host_cpu = 0;
	/* Class 1 has nothing cached: the tree is full until the flush. */
	const unsigned long two = alloc_iova_fast(&s, 2, LIMIT);
	EXPECT_NE(two, 0UL);
	EXPECT_EQ(two % 2, 0UL);
	auto cached_on = [&s](int cpu) {
		const struct iova_cpu_rcache *c = per_cpu_ptr(s.rcaches[0].cpu_rcaches, cpu);
		return c->loaded->size + c->prev->size;
	};
	for (int cpu = 0; cpu < 4; cpu++)
		EXPECT_EQ(cached_on(cpu), 0UL) << "processor " << cpu;
	EXPECT_EQ(cached_on(4), 3UL);
	EXPECT_TRUE(find_iova(&s, pfns[12]));

	free_cpu_cached_iovas(4, &s);
	EXPECT_EQ(cached_on(4), 0UL);
	EXPECT_FALSE(find_iova(&s, pfns[12]));

	/* Nothing left to flush: a request that cannot fit fails with 0. */
	EXPECT_EQ(alloc_iova_fast(&s, 16, LIMIT), 0UL);
	put_iova_domain(&s);
}

/* Missing per-CPU caches or magazines: the range goes to the tree, or a magazine is made late. */
TEST_F(Iova, SetUpFailuresFallBackToTheTree)
{
	put_iova_domain(&d);
	host_percpu_fail_next(1); /* class 0 gets no per-CPU caches */
	init_iova_domain(&d, 4096, 1, 0xfffff);
	EXPECT_EQ(host_warnings().size(), 1UL);
	EXPECT_EQ(d.rcaches[0].cpu_rcaches, nullptr);
	unsigned long one = alloc_iova_fast(&d, 1, 1000);
	free_iova_fast(&d, one, 1);
	EXPECT_FALSE(find_iova(&d, one));
	unsigned long two = alloc_iova_fast(&d, 2, 1000);
	free_iova_fast(&d, two, 2);
	EXPECT_EQ(cached(1), (std::vector<unsigned long>{ two }));
	put_iova_domain(&d);

	{
		SlabHostFailAfter none(0); /* no magazine at all */
		init_iova_domain(&d, 4096, 1, 0xfffff);
	}
	EXPECT_EQ(d.rcaches[0].cpu_rcaches->loaded, nullptr);
	one = alloc_iova_fast(&d, 1, 1000);
	ASSERT_NE(one, 0UL);
	{
		SlabHostFailAfter none(0); /* still none: freed to the tree */
		free_iova_fast(&d, one, 1);
	}
	EXPECT_FALSE(find_iova(&d, one));
	one = alloc_iova_fast(&d, 1, 1000);
	free_iova_fast(&d, one, 1); /* a magazine is made now */
	EXPECT_EQ(cached(0), (std::vector<unsigned long>{ one }));
	EXPECT_EQ(alloc_iova_fast(&d, 1, 1001), one);
	free_iova_fast(&d, one, 1);
}

/*
 * Tree and cached calls mixed on random processors: no frame is handed to
 * two live ranges, ranges respect limit, start and alignment, the tree holds
 * exactly the live and cached ranges, a failed fast request leaves every
 * processor's magazines empty, and a tree request still finds the highest
 * gap among all the ranges the tree holds.
 */
TEST_F(Iova, MixedFastAndTreeCallsAgainstTheModel)
{
	constexpr unsigned long LIMIT = 600;
	std::mt19937 rng(143);
	std::vector<int> owner(LIMIT + 1, -1);
	struct Live {
		unsigned long pfn, size;
		bool fast;
		struct iova *iova;
	};
	std::vector<Live> live;
	int failures = 0, reused = 0;
	auto all_cached = [this]() {
		std::vector<unsigned long> v;
		for (unsigned int cls = 0; cls < IOVA_RANGE_CACHE_MAX_SIZE; cls++)
			for (unsigned long pfn : cached(cls))
				v.push_back(pfn);
		return v;
	};
	for (int step = 0; step < 4000; step++) {
		/* Mostly two processors, so ranges come back from the caches often. */
		host_cpu = rng() % 8 ? (int)(rng() % 2) : (int)(rng() % HOST_NR_CPUS);
		const unsigned int what = rng() % 10;
		if (what < 5 && !live.empty()) {
			const size_t k = rng() % live.size();
			for (unsigned long f = live[k].pfn; f < live[k].pfn + live[k].size; f++)
				owner[f] = -1;
			if (live[k].fast)
				free_iova_fast(&d, live[k].pfn, live[k].size);
			else
				__free_iova(&d, live[k].iova);
			live.erase(live.begin() + k);
		} else if (what == 5) {
			const unsigned int cpu = rng() % HOST_NR_CPUS;
			free_cpu_cached_iovas(cpu, &d);
			for (unsigned int cls = 0; cls < IOVA_RANGE_CACHE_MAX_SIZE; cls++)
				ASSERT_TRUE(cached(cls, (int)cpu).empty());
		} else {
			const bool fast = what < 9;
			const unsigned long size = 1 + rng() % (fast ? 40 : 12);
			const unsigned long limit = 100 + rng() % (LIMIT - 100);
			const bool aligned = fast || rng() % 2;
			std::vector<bool> held(LIMIT + 1, false);
			for (struct rb_node *n = rb_first(&d.rbroot); n; n = rb_next(n))
				for (unsigned long f = rb_entry(n, struct iova, node)->pfn_lo;
				     f <= rb_entry(n, struct iova, node)->pfn_hi; f++)
					held[f] = true;
			const std::vector<unsigned long> before = all_cached();
			Live l = { 0, size, fast, nullptr };
			if (fast) {
				l.pfn = alloc_iova_fast(&d, size, limit);
			} else if ((l.iova = alloc_iova(&d, size, limit, aligned))) {
				l.pfn = l.iova->pfn_lo;
			}
			if (!l.pfn) {
				failures++;
				if (fast)
					for (unsigned int cls = 0; cls < IOVA_RANGE_CACHE_MAX_SIZE; cls++)
						for (int cpu = 0; cpu < HOST_NR_CPUS; cpu++)
							ASSERT_TRUE(cached(cls, cpu).empty());
				continue;
			}
			if (std::find(before.begin(), before.end(), l.pfn) != before.end())
				reused++;
			ASSERT_LE(l.pfn + size - 1, limit);
			ASSERT_GT(l.pfn, d.start_pfn);
			if (aligned)
				ASSERT_EQ(l.pfn % class_pages(size), 0UL) << "size " << size;
			for (unsigned long f = l.pfn; f < l.pfn + size; f++) {
				ASSERT_EQ(owner[f], -1) << "frame " << f << " handed out twice, step " << step;
				owner[f] = step;
			}
			if (!fast && !aligned) {
				unsigned long run = 0;
				for (unsigned long f = limit; f > l.pfn + size - 1; f--) {
					run = held[f] ? 0 : run + 1;
					ASSERT_LT(run, size) << "a higher gap at " << f << " was skipped";
				}
			}
			live.push_back(l);
		}
		std::vector<std::pair<unsigned long, unsigned long>> view;
		for (const Live &l : live)
			view.emplace_back(l.pfn, l.size);
		expect_consistent(&d, view, all_cached());
		if (HasFatalFailure())
			return;
	}
	/* The sequence reached the paths it is meant to check. */
	EXPECT_GT(failures, 10);
	EXPECT_GT(reused, 200);
}


/*
 * Threads as processors, allocating and freeing through the caches at once
 * and now and then moving to another processor between calls: no frame is
 * ever held by two threads, and afterwards the tree holds exactly the cached
 * ranges.
 */
TEST_F(Iova, ProcessorsShareTheCachesSafely)
{
	constexpr unsigned long LIMIT = 2048;
	constexpr int THREADS = 4;
	std::vector<std::atomic<int>> owner(LIMIT + 1);
	for (auto &o : owner)
		o = -1;
	std::atomic<int> doubles{ 0 }, outside{ 0 };
	std::vector<std::thread> threads;
	for (int t = 0; t < THREADS; t++)
		threads.emplace_back([&, t]() {
			std::mt19937 rng(t + 1);
			std::vector<std::pair<unsigned long, unsigned long>> mine;
			host_cpu = t;
			for (int step = 0; step < 6000; step++) {
				if (rng() % 16 == 0)
					host_cpu = (int)(rng() % HOST_NR_CPUS);
				if (mine.size() > 24 || (!mine.empty() && rng() % 2)) {
					const size_t k = rng() % mine.size();
					const auto [pfn, size] = mine[k];
					for (unsigned long f = pfn; f < pfn + size; f++)
						owner[f] = -1;
					free_iova_fast(&d, pfn, size);
					mine.erase(mine.begin() + k);
					continue;
				}
				const unsigned long size = 1 + rng() % 36;
				const unsigned long pfn = alloc_iova_fast(&d, size, LIMIT - rng() % 512);
				if (!pfn)
					continue;
				if (pfn + size - 1 > LIMIT) {
					outside++;
					continue;
				}
				for (unsigned long f = pfn; f < pfn + size; f++) {
					int none = -1;
					if (!owner[f].compare_exchange_strong(none, t))
						doubles++;
				}
				mine.emplace_back(pfn, size);
			}
			for (const auto &[pfn, size] : mine) {
				for (unsigned long f = pfn; f < pfn + size; f++)
					owner[f] = -1;
				free_iova_fast(&d, pfn, size);
			}
		});
	for (std::thread &th : threads)
		th.join();
	EXPECT_EQ(doubles.load(), 0);
	EXPECT_EQ(outside.load(), 0);
	std::vector<unsigned long> all;
	for (unsigned int cls = 0; cls < IOVA_RANGE_CACHE_MAX_SIZE; cls++)
		for (unsigned long pfn : cached(cls))
			all.push_back(pfn);
	EXPECT_FALSE(all.empty());
	expect_consistent(&d, {}, all);
}

} // namespace
