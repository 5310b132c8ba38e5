/*
 * Memory-policy objects on the host: the "mpol=" text both ways, the
 * construction checks of mpol_new, equality and relative node sets. Nodes
 * 0-3 have memory.
 */
#include <gtest/gtest.h>
#include <string>

#include "common/slab_host.h"

#include "host_prefix.h"
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/mempolicy.h>
#include <varno/nodemask.h>
#include <varno/slab.h>
#include "host_unprefix.h"

extern "C" struct kmem_cache *policy_cache;

namespace {

nodemask_t nodes(std::initializer_list<int> list)
{
	nodemask_t m;
	nodes_clear(m);
	for (int n : list)
		node_set(n, m);
	return m;
}

class MempolicyTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		saved_ = node_states[N_MEMORY];
		node_states[N_MEMORY] = nodes({ 0, 1, 2, 3 });
		if (!policy_cache)
			policy_cache = kmem_cache_create("numa_policy", sizeof(struct mempolicy), 0, 0, nullptr);
		live_ = slab_host_live_objects();
	}
	void TearDown() override
	{
		EXPECT_EQ(slab_host_live_objects(), live_) << "policy objects leaked";
		node_states[N_MEMORY] = saved_;
	}

	static std::string to_str(struct mempolicy *pol, int len = 64)
	{
		char buf[64];
		memset(buf, 'X', sizeof(buf));
		mpol_to_str(buf, len, pol);
		return std::string(buf);
	}

private:
	nodemask_t saved_;
	long live_ = 0;
};

struct ParseCase {
	const char *text;
	bool ok;
	const char *printed; /* mpol_to_str of the result; "default" for none */
};

const ParseCase parse_cases[] = {
	{ "interleave", true, "interleave:0-3" }, /* no list: every node with memory */
	{ "interleave:1,3", true, "interleave:1,3" },
	{ "interleave=static:1-2", true, "interleave=static:1-2" },
	{ "prefer:2", true, "prefer:2" },
	{ "prefer:1,2", false, nullptr }, /* one node only */
	{ "prefer:1-1", false, nullptr }, /* digits only */
	{ "prefer", true, "local" },
	{ "prefer=static", false, nullptr }, /* a flag needs a node */
	{ "local", true, "local" },
	{ "local:0", false, nullptr },
	{ "default", true, "default" },
	{ "default=static", true, "default" }, /* flags of the default are not looked at */
	{ "default:0", false, nullptr },
	{ "bind", false, nullptr },
	{ "bind=relative:0-1", true, "bind=relative:0-1" },
	{ "bind:0-3", true, "bind:0-3" },
	{ "bind:2,7", false, nullptr }, /* node 7 has no memory */
	{ "bind:64", false, nullptr },
	{ "bind:x", false, nullptr },
	{ "bind=bogus:1", false, nullptr },
	{ "bind=static=relative:1", false, nullptr },
	{ "preferred:1", false, nullptr },
	{ "", false, nullptr },
};

TEST_F(MempolicyTest, ParseAndPrint)
{
	for (const ParseCase &c : parse_cases) {
		SCOPED_TRACE(c.text);
		char text[64];
		strcpy(text, c.text);
		struct mempolicy *pol = reinterpret_cast<struct mempolicy *>(0x1);
		const int err = mpol_parse_str(text, &pol);
		EXPECT_STREQ(text, c.text) << "the option text must come back unchanged";
		if (!c.ok) {
			EXPECT_EQ(err, 1);
			EXPECT_EQ(pol, reinterpret_cast<struct mempolicy *>(0x1)) << "nothing stored on error";
			continue;
		}
		ASSERT_EQ(err, 0);
		EXPECT_EQ(to_str(pol), c.printed);
		if (pol)
			EXPECT_EQ(atomic_read(&pol->refcnt), 1);
		mpol_put(pol);
	}
}

TEST_F(MempolicyTest, ParseOutOfMemoryFailsCleanly)
{
	char text[] = "bind:1";
	struct mempolicy *pol = nullptr;
	SlabHostFailAfter fail(0);
	EXPECT_EQ(mpol_parse_str(text, &pol), 1);
	EXPECT_STREQ(text, "bind:1");
	EXPECT_EQ(pol, nullptr);
}

TEST_F(MempolicyTest, PrintSpecialPoliciesAndTruncation)
{
	EXPECT_EQ(to_str(nullptr), "default");
	EXPECT_EQ(to_str(&default_policy), "default");

	nodemask_t n = nodes({ 3 });
	struct mempolicy *pol = mpol_new(MPOL_PREFERRED, 0, &n);
	ASSERT_FALSE(IS_ERR(pol));
	pol->v.preferred_node = 3;
	EXPECT_EQ(to_str(pol), "prefer:3");
	/* Migrate-on-reference policies are the per-node defaults. */
	pol->flags |= MPOL_F_MORON;
	EXPECT_EQ(to_str(pol), "default");
	mpol_put(pol);

	n = nodes({ 0, 1, 2, 3 });
	pol = mpol_new(MPOL_INTERLEAVE, MPOL_F_RELATIVE_NODES, &n);
	ASSERT_FALSE(IS_ERR(pol));
	pol->v.nodes = nodes({ 1, 2 });
	EXPECT_EQ(to_str(pol), "interleave=relative:1-2");
	/* Truncated to the buffer, terminated, nothing written past it. */
	char buf[8];
	memset(buf, 'X', sizeof(buf));
	mpol_to_str(buf, 5, pol);
	EXPECT_STREQ(buf, "inte");
	EXPECT_EQ(buf[5], 'X');
	mpol_put(pol);
}

struct NewCase {
	const char *what;
	unsigned short mode, flags;
	std::initializer_list<int> set;
	long expect; /* 0: a policy, 1: NULL (default), else the error */
	unsigned short mode_after;
};

TEST_F(MempolicyTest, NewChecksModeAgainstSet)
{
	const NewCase cases[] = {
		{ "default", MPOL_DEFAULT, 0, {}, 1, 0 },
		{ "default with nodes", MPOL_DEFAULT, 0, { 1 }, -EINVAL, 0 },
		{ "preferred empty is local", MPOL_PREFERRED, 0, {}, 0, MPOL_PREFERRED },
		{ "preferred empty, static", MPOL_PREFERRED, MPOL_F_STATIC_NODES, {}, -EINVAL, 0 },
		{ "preferred empty, relative", MPOL_PREFERRED, MPOL_F_RELATIVE_NODES, {}, -EINVAL, 0 },
		{ "local", MPOL_LOCAL, 0, {}, 0, MPOL_PREFERRED },
		{ "local with flags is not checked", MPOL_LOCAL, MPOL_F_STATIC_NODES, {}, 0, MPOL_PREFERRED },
		{ "local with nodes", MPOL_LOCAL, 0, { 0 }, -EINVAL, 0 },
		{ "bind empty", MPOL_BIND, 0, {}, -EINVAL, 0 },
		{ "interleave empty", MPOL_INTERLEAVE, 0, {}, -EINVAL, 0 },
		{ "bind", MPOL_BIND, MPOL_F_STATIC_NODES, { 2 }, 0, MPOL_BIND },
	};
	for (const NewCase &c : cases) {
		SCOPED_TRACE(c.what);
		nodemask_t n = nodes(c.set);
		struct mempolicy *pol = mpol_new(c.mode, c.flags, &n);
		if (c.expect < 0) {
			ASSERT_TRUE(IS_ERR(pol));
			EXPECT_EQ(PTR_ERR(pol), c.expect);
		} else if (c.expect == 1) {
			EXPECT_EQ(pol, nullptr);
		} else {
			ASSERT_FALSE(IS_ERR_OR_NULL(pol));
			EXPECT_EQ(pol->mode, c.mode_after);
			EXPECT_EQ(pol->flags, c.flags);
			EXPECT_EQ(atomic_read(&pol->refcnt), 1);
			mpol_put(pol);
		}
	}
	SlabHostFailAfter fail(0);
	nodemask_t n = nodes({ 1 });
	struct mempolicy *pol = mpol_new(MPOL_BIND, 0, &n);
	ASSERT_TRUE(IS_ERR(pol));
	EXPECT_EQ(PTR_ERR(pol), -ENOMEM);
}

TEST_F(MempolicyTest, RelativeNodemask)
{
	struct Case {
		std::initializer_list<int> user, allowed, expect;
	} cases[] = {
		{ { 0, 4 }, { 2, 5, 7 }, { 2, 5 } },       /* 4 folds onto position 1 */
		{ { 0, 1, 2, 3 }, { 1, 3 }, { 1, 3 } },   /* more positions than nodes */
		{ { 2 }, { 6, 7, 9 }, { 9 } },
		{ { 1 }, {}, {} },                        /* nothing allowed */
		{ {}, { 1, 2 }, {} },
	};
	for (const Case &c : cases) {
		nodemask_t user = nodes(c.user), allowed = nodes(c.allowed), got;
		mpol_relative_nodemask(&got, &user, &allowed);
		EXPECT_TRUE(nodes_equal(got, nodes(c.expect))) << got.bits[0];
	}
}

TEST_F(MempolicyTest, Equality)
{
	nodemask_t n01 = nodes({ 0, 1 }), n1 = nodes({ 1 });
	struct mempolicy *a = mpol_new(MPOL_BIND, MPOL_F_STATIC_NODES, &n01);
	struct mempolicy *b = mpol_new(MPOL_BIND, MPOL_F_STATIC_NODES, &n01);
	ASSERT_FALSE(IS_ERR(a));
	ASSERT_FALSE(IS_ERR(b));
	a->v.nodes = b->v.nodes = n1;
	a->w.user_nodemask = b->w.user_nodemask = n01;
	EXPECT_TRUE(mpol_equal(a, b));
	EXPECT_TRUE(mpol_equal(a, a));
	EXPECT_FALSE(mpol_equal(a, nullptr));
	EXPECT_TRUE(mpol_equal(nullptr, nullptr));
	/* Same effective nodes, different user sets: not the same policy. */
	b->w.user_nodemask = n1;
	EXPECT_FALSE(mpol_equal(a, b));
	b->w.user_nodemask = n01;
	b->flags |= MPOL_F_SHARED;
	EXPECT_FALSE(mpol_equal(a, b));
	b->flags = a->flags;
	b->v.nodes = n01;
	EXPECT_FALSE(mpol_equal(a, b));
	mpol_put(a);
	mpol_put(b);

	/* Preferred policies compare the node, local or not. */
	nodemask_t none = nodes({});
	a = mpol_new(MPOL_PREFERRED, 0, &none);
	b = mpol_new(MPOL_PREFERRED, 0, &none);
	a->flags |= MPOL_F_LOCAL;
	b->flags |= MPOL_F_LOCAL;
	a->v.preferred_node = b->v.preferred_node = 0;
	EXPECT_TRUE(mpol_equal(a, b));
	b->v.preferred_node = 2;
	EXPECT_FALSE(mpol_equal(a, b));
	mpol_put(a);
	mpol_put(b);
}

} // namespace
