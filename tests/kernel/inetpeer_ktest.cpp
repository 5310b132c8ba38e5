/*
 * Inet peer storage: records found, created, released and revived; a
 * thousand records kept as a balanced, ordered tree that finds each of
 * them; idle records collected by a lookup miss once the base is full
 * (and kept while it is not), also under the longest time settings;
 * the token bucket's burst and refill; a
 * discarded tree leaving the base empty.
 */
#include <varno/ktest.h>
#include <varno/jiffies.h>
#include <varno/random.h>
#include <varno/slab.h>
#include <net/inetpeer.h>

namespace {

constexpr __be32 key(u32 n)
{
	return __builtin_bswap32(0x0a000000U | n);
}

/* Checks order and heights below p: its height, or -1 when a rule is broken. */
int check_subtree(const struct inet_peer *p, const struct inet_peer *empty, const struct inetpeer_addr **last)
{
	if (p == empty)
		return 0;
	int lh = check_subtree(p->avl_left, empty, last);
	if (lh < 0)
		return -1;
	if (*last && inetpeer_addr_cmp(*last, &p->daddr) >= 0)
		return -1;
	*last = &p->daddr;
	int rh = check_subtree(p->avl_right, empty, last);
	if (rh < 0 || lh > rh + 1 || rh > lh + 1)
		return -1;
	int h = (lh > rh ? lh : rh) + 1;
	return (u32)h == p->avl_height ? h : -1;
}

/* The empty node: what a leaf's children are. */
const struct inet_peer *empty_of(const struct inet_peer_base *base)
{
	const struct inet_peer *p = base->root;

	while (p->avl_left->avl_height)
		p = p->avl_left;
	return p->avl_left;
}

void found_created_released_revived(struct ktest *t)
{
	struct inet_peer_base base;

	inet_peer_base_init(&base);
	KTEST_EXPECT(t, !inet_getpeer_v4(&base, key(1), 0, 0));
	struct inet_peer *p = inet_getpeer_v4(&base, key(1), 0, 1);
	KTEST_ASSERT(t, p);
	KTEST_EXPECT_EQ(t, atomic_read(&p->refcnt), 1);
	KTEST_EXPECT_EQ(t, p->metrics[0], INETPEER_METRICS_NEW);
	KTEST_EXPECT_EQ(t, base.total, 1);
	KTEST_EXPECT(t, inet_getpeer_v4(&base, key(1), 0, 0) == p);
	KTEST_EXPECT_EQ(t, atomic_read(&p->refcnt), 2);
	/* Another interface's record of the same address is another record. */
	struct inet_peer *q = inet_getpeer_v4(&base, key(1), 7, 1);
	KTEST_EXPECT(t, q && q != p);
	inet_putpeer(p);
	inet_putpeer(p);
	KTEST_EXPECT_EQ(t, atomic_read(&p->refcnt), 0);
	/* Idle but not collected: the next lookup takes it back. */
	KTEST_EXPECT(t, inet_getpeer_v4(&base, key(1), 0, 0) == p);
	inet_putpeer(p);
	if (q)
		inet_putpeer(q);
	inetpeer_invalidate_tree(&base);
	KTEST_EXPECT_EQ(t, base.total, 0);
	KTEST_EXPECT(t, !inet_getpeer_v4(&base, key(1), 0, 0));
}

void many_records_balanced_and_ordered(struct ktest *t)
{
	constexpr unsigned N = 1000;
	struct inet_peer_base base;
	auto **held = static_cast<struct inet_peer **>(kcalloc(N, sizeof(struct inet_peer *), GFP_KERNEL));

	KTEST_ASSERT(t, held);
	inet_peer_base_init(&base);
	/* Scattered keys: every insertion order case of the rotations comes up. */
	for (unsigned i = 0; i < N; i++)
		held[i] = inet_getpeer_v4(&base, key((i * 7919U) % 65521U), 0, 1);
	unsigned missing = 0;
	for (unsigned i = 0; i < N; i++) {
		struct inet_peer *p = inet_getpeer_v4(&base, key((i * 7919U) % 65521U), 0, 0);
		if (!p || p != held[i])
			missing++;
		if (p)
			inet_putpeer(p);
	}
	KTEST_EXPECT_EQ(t, missing, 0U);
	KTEST_EXPECT_EQ(t, base.total, (int)N);
	const struct inetpeer_addr *last = nullptr;
	int h = check_subtree(base.root, empty_of(&base), &last);
	/* An AVL tree of 1,000 records is at most 14 high. */
	KTEST_EXPECT(t, h > 0 && h <= 14);
	for (unsigned i = 0; i < N; i++)
		if (held[i])
			inet_putpeer(held[i]);
	inetpeer_invalidate_tree(&base);
	kfree(held);
}

void idle_records_collected_when_full(struct ktest *t)
{
	struct inet_peer_base base;
	const int threshold = inet_peer_threshold;

	inet_peer_base_init(&base);
	for (u32 i = 1; i <= 8; i++) {
		struct inet_peer *p = inet_getpeer_v4(&base, key(i * 2), 0, 1);
		KTEST_ASSERT(t, p);
		inet_putpeer(p);
	}
	/* Below the threshold an idle record lives its full time: a miss removes nothing. */
	struct inet_peer *p = inet_getpeer_v4(&base, key(5), 0, 1);
	KTEST_ASSERT(t, p);
	KTEST_EXPECT_EQ(t, base.total, 9);
	inet_putpeer(p);
	/* At the threshold the time to live is 0: the idle records on a miss's path go at once. */
	inet_peer_threshold = 9;
	p = inet_getpeer_v4(&base, key(17), 0, 1);
	inet_peer_threshold = threshold;
	KTEST_ASSERT(t, p);
	KTEST_EXPECT(t, base.total < 9);
	/* The new record is there, and every survivor can still be found. */
	KTEST_EXPECT(t, inet_getpeer_v4(&base, key(17), 0, 0) == p);
	inet_putpeer(p);
	inet_putpeer(p);
	const struct inetpeer_addr *last = nullptr;
	KTEST_EXPECT(t, check_subtree(base.root, empty_of(&base), &last) > 0);
	inetpeer_invalidate_tree(&base);
}

/*
 * The longest times the settings take (about 99 days) with a few hundred
 * records: the time to live is still the short one the fill gives, so a
 * record idle for longer than that goes on a miss.
 */
void long_ttl_settings_keep_their_scale(struct ktest *t)
{
	constexpr u32 N = 300;
	struct inet_peer_base base;
	const int threshold = inet_peer_threshold, minttl = inet_peer_minttl, maxttl = inet_peer_maxttl;

	inet_peer_base_init(&base);
	for (u32 i = 1; i <= N; i++) {
		struct inet_peer *p = inet_getpeer_v4(&base, key(i * 2), 0, 1);
		KTEST_ASSERT(t, p);
		inet_putpeer(p);
	}
	KTEST_ASSERT(t, base.total == (int)N);
	/* Every record released 20,000,000 ticks (80,000 s) ago. */
	for (u32 i = 1; i <= N; i++) {
		struct inet_peer *p = inet_getpeer_v4(&base, key(i * 2), 0, 0);
		KTEST_ASSERT(t, p);
		inet_putpeer(p);
		p->dtime = (u32)jiffies - 20000000U;
	}
	inet_peer_threshold = (int)N + 2;
	inet_peer_minttl = 0;
	inet_peer_maxttl = INT_MAX / HZ * HZ;
	/* 300 of 302 records: the time to live is about 14,200,000 ticks, so the idle ones on the path go. */
	struct inet_peer *p = inet_getpeer_v4(&base, key(N + 1), 0, 1);
	inet_peer_threshold = threshold;
	inet_peer_minttl = minttl;
	inet_peer_maxttl = maxttl;
	KTEST_ASSERT(t, p);
	KTEST_EXPECT(t, base.total < (int)N + 1);
	inet_putpeer(p);
	const struct inetpeer_addr *last = nullptr;
	KTEST_EXPECT(t, check_subtree(base.root, empty_of(&base), &last) > 0);
	inetpeer_invalidate_tree(&base);
}

void token_bucket(struct ktest *t)
{
	struct inet_peer_base base;

	inet_peer_base_init(&base);
	struct inet_peer *p = inet_getpeer_v4(&base, key(3), 0, 1);
	KTEST_ASSERT(t, p);
	/* A new record starts full: a burst of six at an interval of a minute, then nothing. */
	int allowed = 0;
	for (int i = 0; i < 10; i++)
		allowed += inet_peer_xrlim_allow(p, 10 * HZ);
	KTEST_EXPECT_EQ(t, allowed, 6);
	/* One interval later, one more. */
	p->rate_last -= 10 * HZ;
	KTEST_EXPECT(t, inet_peer_xrlim_allow(p, 10 * HZ));
	KTEST_EXPECT(t, !inet_peer_xrlim_allow(p, 10 * HZ));
	/* A long silence refills no more than six. */
	p->rate_last -= 1000 * HZ;
	allowed = 0;
	for (int i = 0; i < 10; i++)
		allowed += inet_peer_xrlim_allow(p, 10 * HZ);
	KTEST_EXPECT_EQ(t, allowed, 6);
	/* An interval whose six-fold exceeds an int still caps the bucket at six. */
	constexpr int LONG = INT_MAX / 4;
	p->rate_tokens = 0;
	p->rate_last = jiffies - 10UL * LONG;
	allowed = 0;
	for (int i = 0; i < 10; i++)
		allowed += inet_peer_xrlim_allow(p, LONG);
	KTEST_EXPECT_EQ(t, allowed, 6);
	/* Without a record there is no limit. */
	KTEST_EXPECT(t, inet_peer_xrlim_allow(nullptr, 10 * HZ));
	inet_putpeer(p);
	inetpeer_invalidate_tree(&base);
}

} // namespace

KTEST_SUITE(inetpeer, KTEST_CASE(found_created_released_revived), KTEST_CASE(many_records_balanced_and_ordered),
	    KTEST_CASE(idle_records_collected_when_full), KTEST_CASE(long_ttl_settings_keep_their_scale),
	    KTEST_CASE(token_bucket));
