/*
 * Checks the textsearch framework by plugging in a small search algorithm whose callbacks count
 * what the framework does with them. A test registers a table of callbacks, textsearch_prepare
 * finds it by name and has naive_init build a configuration, a search pulls text through that
 * configuration's get_next_block, and textsearch_destroy ends its life. The counters and
 * init_error are shared by the whole file, so the fixture zeroes them before each of its tests; on
 * the way out it unregisters the tables and compares slab object counts. The last test works
 * without the fixture, on static tables, with threads racing registration against preparation.
 */
#include "sums_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <thread>
#include <string>

#include "common/slab_host.h"

namespace {

/* A plain byte-by-byte search, enough to drive the framework. */
struct naive_priv {
	// Must stay the first member: naive_init hands out its address and priv_of casts that address
	// back to the whole structure. The framework frees the allocation through it too, since
	// naive_destroy only counts.
	struct ts_config conf;
	unsigned int len;
	u8 pattern[32];
};

// A nonzero init_error, a negative errno, makes naive_init fail with that value before it looks at
// its arguments.
int blocks_fed, finish_calls, destroy_calls, init_error;

struct naive_priv *priv_of(struct ts_config *conf)
{
	return reinterpret_cast<struct naive_priv *>(conf);
}

// Failures travel as error pointers, never as null, so callers must test with IS_ERR. The length
// check has to precede the copy because the pattern array holds 32 bytes: a length of 33 gives
// -EINVAL.
struct ts_config *naive_init(const void *pattern, unsigned int len, gfp_t gfp, int flags)
{
	if (init_error)
		return static_cast<struct ts_config *>(ERR_PTR(init_error));
	if (len > sizeof(naive_priv::pattern))
		return static_cast<struct ts_config *>(ERR_PTR(-EINVAL));
	auto *p = static_cast<struct naive_priv *>(kzalloc(sizeof(struct naive_priv), gfp));
	if (!p)
		return static_cast<struct ts_config *>(ERR_PTR(-ENOMEM));
	p->len = len;
	std::memcpy(p->pattern, pattern, len);
	p->conf.flags = flags;
	return &p->conf;
}

// Searches each block by itself, starting at state->offset, until get_next_block returns a length
// of zero. Positions are counted from the start of the text: consumed is what earlier blocks held,
// i the place within this one.
unsigned int naive_find(struct ts_config *conf, struct ts_state *state)
{
	struct naive_priv *p = priv_of(conf);
	const u8 *data;
	unsigned int consumed = state->offset, len;

	while ((len = conf->get_next_block(consumed, &data, conf, state)) != 0) {
		blocks_fed++;
		// Written as a sum because the lengths are unsigned: with a pattern of 3 and a block of 2,
		// 0 + 3 <= 2 fails at once, while len - p->len would wrap to a huge bound.
		for (unsigned int i = 0; i + p->len <= len; i++)
			if (!std::memcmp(data + i, p->pattern, p->len)) {
				// One past the start of the match, not past its end, so a search continued from
				// this state could find an overlapping match. A match at 16 leaves 17.
				state->offset = consumed + i + 1;
				return consumed + i;
			}
		consumed += len;
	}
	return ~0U;
}

void naive_destroy(struct ts_config *) { destroy_calls++; }
void *naive_pattern(struct ts_config *conf) { return priv_of(conf)->pattern; }
unsigned int naive_pattern_len(struct ts_config *conf) { return priv_of(conf)->len; }
void count_finish(struct ts_config *, struct ts_state *) { finish_calls++; }

struct ts_ops make_ops(const char *name)
{
	// Zero-initialised, so members not set below start out null or zero.
	struct ts_ops o{};
	o.name = name;
	o.init = naive_init;
	o.find = naive_find;
	o.destroy = naive_destroy;
	o.get_pattern = naive_pattern;
	o.get_pattern_len = naive_pattern_len;
	return o;
}

class TextSearch : public ::testing::Test {
protected:
	void SetUp() override
	{
		blocks_fed = finish_calls = destroy_calls = init_error = 0;
		sums_fake::requested_modules.clear();
		sums_fake::on_request_module = nullptr;
		// Taken before the test allocates; TearDown expects the same number again, so a
		// configuration that a test forgets to destroy fails that test.
		live_before = slab_host_live_objects();
	}
	void TearDown() override
	{
		for (struct ts_ops *o : registered)
			textsearch_unregister(o);
		EXPECT_EQ(slab_host_live_objects(), live_before) << "configuration leaked";
	}
	/* Tables outlive the test body: TearDown unregisters them. */
	struct ts_ops *make(const char *name)
	{
		// A deque keeps its elements in place on push_back. The registry and the tests hold
		// pointers to earlier tables, which a vector would invalidate when it grows.
		pool.push_back(make_ops(name));
		return &pool.back();
	}
	int reg(struct ts_ops *o)
	{
		int err = textsearch_register(o);
		// Only accepted tables are noted, so TearDown does not try to unregister one that was
		// refused.
		if (!err)
			registered.push_back(o);
		return err;
	}
	std::deque<struct ts_ops> pool;
	std::vector<struct ts_ops *> registered;
	long live_before = 0;
};

TEST_F(TextSearch, RegisterRequiresMembersAndUniqueNames)
{
	struct {
		const char *what;
		void (*spoil)(struct ts_ops *);
		int want;
	} cases[] = {
		{ "complete", [](struct ts_ops *) {}, 0 },
		{ "no name", [](struct ts_ops *o) { o->name = nullptr; }, -EINVAL },
		{ "no init", [](struct ts_ops *o) { o->init = nullptr; }, -EINVAL },
		{ "no find", [](struct ts_ops *o) { o->find = nullptr; }, -EINVAL },
		{ "no get_pattern", [](struct ts_ops *o) { o->get_pattern = nullptr; }, -EINVAL },
		{ "no get_pattern_len", [](struct ts_ops *o) { o->get_pattern_len = nullptr; }, -EINVAL },
		{ "destroy is optional", [](struct ts_ops *o) { o->destroy = nullptr; }, 0 },
	};
	for (const auto &c : cases) {
		// A fresh table for each case, with one member spoilt. An accepted one is unregistered at
		// once, or the next case would meet its name "reg" still taken.
		struct ts_ops o = make_ops("reg");
		c.spoil(&o);
		EXPECT_EQ(textsearch_register(&o), c.want) << c.what;
		if (!c.want)
			EXPECT_EQ(textsearch_unregister(&o), 0) << c.what;
	}

	EXPECT_EQ(reg(make("dup")), 0);
	EXPECT_EQ(reg(make("dup")), -EEXIST);
	EXPECT_EQ(reg(make("Dup")), 0) << "names compare case-sensitively";
}

TEST_F(TextSearch, UnregisterByIdentity)
{
	struct ts_ops *a = make("one"), *twin = make("one");
	EXPECT_EQ(textsearch_unregister(a), -ENOENT);
	ASSERT_EQ(textsearch_register(a), 0);
	EXPECT_EQ(textsearch_unregister(twin), -ENOENT) << "same name, other table";
	EXPECT_EQ(textsearch_unregister(a), 0);
	EXPECT_EQ(textsearch_unregister(a), -ENOENT);
	/* Gone for preparation too, and free to register again. */
	EXPECT_EQ(PTR_ERR(textsearch_prepare("one", "x", 1, GFP_KERNEL, 0)), -ENOENT);
	EXPECT_EQ(reg(a), 0);
}

TEST_F(TextSearch, PrepareErrors)
{
	// The last case asks for 33 of the 36 bytes of text: the framework accepts that length and
	// naive_init refuses it.
	ASSERT_EQ(reg(make("naive")), 0);
	struct {
		const char *what;
		const char *algo;
		unsigned int len;
		int flags, init_err;
		long want;
		std::vector<std::string> requests;
	} cases[] = {
		{ "zero length, even with autoload", "naive", 0, TEXTSEARCH_AUTOLOAD, 0, -EINVAL, {} },
		{ "unknown, no autoload", "kmp", 3, 0, 0, -ENOENT, {} },
		{ "unknown, autoload asks once", "kmp", 3, TEXTSEARCH_AUTOLOAD, 0, -ENOENT, { "ts_kmp" } },
		{ "the algorithm's own error", "naive", 3, 0, -ENOMEM, -ENOMEM, {} },
		{ "the algorithm's own error", "naive", 33, 0, 0, -EINVAL, {} },
	};
	for (const auto &c : cases) {
		sums_fake::requested_modules.clear();
		init_error = c.init_err;
		struct ts_config *conf = textsearch_prepare(c.algo, "abcdefghijklmnopqrstuvwxyz0123456789",
							    c.len, GFP_KERNEL, c.flags);
		ASSERT_TRUE(IS_ERR(conf)) << c.what;
		EXPECT_EQ(PTR_ERR(conf), c.want) << c.what;
		EXPECT_EQ(sums_fake::requested_modules, c.requests) << c.what;
	}
}

// At file scope because the hook below is a plain function pointer: its lambda can capture nothing
// and must reach the table by name.
struct ts_ops autoloaded = make_ops("bm");

TEST_F(TextSearch, AutoloadFindsTheLoadedAlgorithm)
{
	sums_fake::on_request_module = [](const char *name) {
		if (!std::strcmp(name, "ts_bm"))
			textsearch_register(&autoloaded);
	};
	// Noted before the hook has registered it, so TearDown removes it even if an assertion ends
	// the test early.
	registered.push_back(&autoloaded);
	struct ts_config *conf = textsearch_prepare("bm", "b", 1, GFP_KERNEL, TEXTSEARCH_AUTOLOAD);
	ASSERT_FALSE(IS_ERR(conf));
	EXPECT_EQ(conf->ops, &autoloaded);
	EXPECT_EQ(sums_fake::requested_modules, std::vector<std::string>{ "ts_bm" });
	/* Now registered: a second preparation asks for nothing. */
	struct ts_config *again = textsearch_prepare("bm", "b", 1, GFP_KERNEL, TEXTSEARCH_AUTOLOAD);
	ASSERT_FALSE(IS_ERR(again));
	EXPECT_EQ(sums_fake::requested_modules.size(), 1u);
	textsearch_destroy(conf);
	textsearch_destroy(again);
	EXPECT_EQ(destroy_calls, 2);
}

TEST_F(TextSearch, FindContinuous)
{
	ASSERT_EQ(reg(make("naive")), 0);
	struct {
		const char *pattern;
		unsigned int pattern_len;
		const char *text;
		unsigned int text_len, want;
		int blocks;
	} cases[] = {
		{ "needle", 6, "haystack with a needle in it", 28, 16, 1 },
		{ "hay", 3, "haystack", 8, 0, 1 },
		{ "ack", 3, "haystack", 8, 5, 1 },
		{ "none", 4, "haystack", 8, ~0U, 1 },
		{ "hay", 3, "haystack", 2, ~0U, 1 },   /* the length bounds the search */
		{ "hay", 3, "haystack", 0, ~0U, 0 },   /* an empty buffer feeds no block */
		{ "a\0b", 3, "xxa\0b", 5, 2, 1 },      /* binary data */
	};
	for (const auto &c : cases) {
		struct ts_config *conf = textsearch_prepare("naive", c.pattern, c.pattern_len, GFP_KERNEL, 0);
		ASSERT_FALSE(IS_ERR(conf)) << c.pattern;
		conf->finish = count_finish;
		struct ts_state state;
		// naive_find starts from state->offset, so the expected positions come out only if
		// textsearch_find_continuous resets it first.
		std::memset(&state, 0xa5, sizeof(state)); /* stale offset from an earlier search */
		blocks_fed = finish_calls = 0;
		EXPECT_EQ(textsearch_find_continuous(conf, &state, c.text, c.text_len), c.want) << c.pattern;
		EXPECT_EQ(blocks_fed, c.blocks) << c.pattern;
		// The finish callback runs once per search, whether there was a match, no match or no text
		// at all.
		EXPECT_EQ(finish_calls, 1) << c.pattern;
		textsearch_destroy(conf);
	}
	EXPECT_EQ(destroy_calls, int(sizeof(cases) / sizeof(cases[0])));
}

TEST_F(TextSearch, PreparationAllocationFailure)
{
	ASSERT_EQ(reg(make("naive")), 0);
	// Set up after registration, so that the failure hits the preparation: kzalloc returns null in
	// naive_init, which becomes -ENOMEM.
	SlabHostFailAfter fail(0);
	EXPECT_EQ(PTR_ERR(textsearch_prepare("naive", "x", 1, GFP_KERNEL, 0)), -ENOMEM);
}


/*
 * Preparations read the registry under RCU while another thread keeps
 * registering and unregistering tables: a table registered throughout is
 * always found, one coming and going is found whole or not at all.
 */
struct ts_ops stable_ops = make_ops("stable");
// Static storage matters here: a reader may still hold a configuration pointing at this table
// after the writer has unregistered it.
struct ts_ops flip_ops = make_ops("flip");
struct ts_ops churn_ops[3] = { make_ops("churn0"), make_ops("churn1"), make_ops("churn2") };

TEST(TextSearchStress, PrepareWhileRegistering)
{
	ASSERT_EQ(textsearch_register(&stable_ops), 0);
	std::atomic<bool> stop{ false };
	std::atomic<long> stable_found{ 0 }, flip_found{ 0 }, flip_missing{ 0 }, bad{ 0 };
	constexpr long ROUNDS = 3000;

	std::thread writer([&] {
		/* Churn until the readers have had their share of the time too. */
		for (long i = 0; i < ROUNDS || stable_found < 1000; i++) {
			if (textsearch_register(&flip_ops) || textsearch_register(&churn_ops[i % 3]))
				bad++;
			if (textsearch_unregister(&churn_ops[i % 3]) || textsearch_unregister(&flip_ops))
				bad++;
		}
		stop = true;
	});
	std::vector<std::thread> readers;
	for (int r = 0; r < 4; r++)
		readers.emplace_back([&] {
			while (!stop) {
				struct ts_config *c = textsearch_prepare("stable", "cd", 2, GFP_KERNEL, 0);
				if (IS_ERR(c) || c->ops != &stable_ops) {
					bad++;
				} else {
					struct ts_state st;
					// "cd" starts at offset 2 of "abcdef".
					if (textsearch_find_continuous(c, &st, "abcdef", 6) != 2)
						bad++;
					textsearch_destroy(c);
					stable_found++;
				}
				struct ts_config *f = textsearch_prepare("flip", "x", 1, GFP_KERNEL, 0);
				if (!IS_ERR(f)) {
					if (f->ops != &flip_ops)
						bad++;
					textsearch_destroy(f);
					// Finding the table and getting -ENOENT are both right, depending on the
					// moment; another error or a foreign table counts as bad.
					flip_found++;
				} else if (PTR_ERR(f) == -ENOENT) {
					flip_missing++;
				} else {
					bad++;
				}
			}
		});
	writer.join();
	for (auto &t : readers)
		t.join();
	EXPECT_EQ(bad, 0);
	EXPECT_GE(stable_found, 1000);
	EXPECT_GT(flip_found + flip_missing, 0);
	EXPECT_EQ(textsearch_unregister(&stable_ops), 0);
	// Each round of the writer ends by unregistering this table, so nothing is left to remove.
	EXPECT_EQ(textsearch_unregister(&flip_ops), -ENOENT);
}

} // namespace
