/*
 * Managed device resources: release order, groups (nested, open, removed),
 * find-or-add, the managed allocations, pages and deferred actions.
 */
#include <varno/ktest.h>
#include <varno/device.h>
#include <varno/device/devres.h>
#include <varno/errno.h>
#include <varno/mm.h>
#include <varno/slab.h>
#include <varno/string.h>

#include "devres_ktest_dev.h"

namespace {

/* Records the order in which the test records are released. */
struct release_log {
	char seq[16];
	int n;
};

constinit struct release_log rlog;

void log_release(struct device *, void *res)
{
	if (rlog.n < (int)sizeof(rlog.seq) - 1)
		rlog.seq[rlog.n++] = *static_cast<char *>(res);
}

/* Another kind of record, for lookups that must tell kinds apart. */
void other_release(struct device *, void *) {}

void reset_log()
{
	memset(&rlog, 0, sizeof(rlog));
}

void *add_named(struct device *dev, char name)
{
	auto *p = static_cast<char *>(devres_alloc(log_release, sizeof(long), GFP_KERNEL));

	if (p) {
		*p = name;
		devres_add(dev, p);
	}
	return p;
}

int match_name(struct device *, void *res, void *data)
{
	return *static_cast<char *>(res) == *static_cast<char *>(data);
}

void release_all_newest_first(struct ktest *t)
{
	TestDevice d;

	KTEST_ASSERT(t, d.dev);
	reset_log();
	KTEST_ASSERT(t, add_named(d.dev, 'A') && add_named(d.dev, 'B') && add_named(d.dev, 'C'));
	KTEST_EXPECT_EQ(t, devres_release_all(d.dev), 3);
	KTEST_EXPECT_STREQ(t, rlog.seq, "CBA");
	KTEST_EXPECT(t, list_empty(&d.dev->devres_head));
	KTEST_EXPECT_EQ(t, devres_release_all(d.dev), 0);
}

/*
 * A record whose release routine adds another record: releasing all
 * releases that one too (after the rest), so nothing is left on the list
 * of a device that is unbound or about to be freed.
 */
void add_on_release(struct device *dev, void *res)
{
	log_release(dev, res);
	add_named(dev, 'N');
}

void release_all_takes_records_added_meanwhile(struct ktest *t)
{
	TestDevice d;

	KTEST_ASSERT(t, d.dev);
	reset_log();
	KTEST_ASSERT(t, add_named(d.dev, 'A'));
	auto *p = static_cast<char *>(devres_alloc(add_on_release, sizeof(long), GFP_KERNEL));
	KTEST_ASSERT(t, p);
	*p = 'T';
	devres_add(d.dev, p);
	KTEST_EXPECT_EQ(t, devres_release_all(d.dev), 3);
	KTEST_EXPECT_STREQ(t, rlog.seq, "TAN");
	KTEST_EXPECT(t, list_empty(&d.dev->devres_head));
}

/*
 * Group scenarios. Each script builds the list ("(" opens a group whose id
 * is the next letter, ")" closes the newest open group, "-" removes group
 * 'g' keeping its records, a letter adds a record), then releases the group
 * named and finally everything that is left.
 */
void groups(struct ktest *t)
{
	static const struct {
		const char *script;
		char release;		/* group whose release is checked */
		int released;		/* plain records it releases */
		const char *order;	/* and in what order */
		const char *rest;	/* what release_all releases afterwards */
	} cases[] = {
		/* G1{A, G2{B}, C}, D */
		{ "(1A(2B)C)D", '1', 3, "CBA", "D" },
		/* An open group takes everything after it, nested open groups too. */
		{ "X(1A(2B", '1', 2, "BA", "X" },
		/* G2 removed: its record now belongs to G1. */
		{ "(1A(2B)C)D-2", '1', 3, "CBA", "D" },
		/* The inner group alone. */
		{ "(1A(2B)C)D", '2', 1, "B", "DCA" },
		/* A closed group's range ends at its closing marker. */
		{ "(1A)(2B)", '1', 1, "A", "B" },
	};
	static char ids[8];

	for (const auto &c : cases) {
		TestDevice d;

		KTEST_ASSERT(t, d.dev);
		reset_log();
		for (const char *p = c.script; *p; p++) {
			if (*p == '(') {
				p++;
				KTEST_EXPECT(t, devres_open_group(d.dev, &ids[*p - '0'], GFP_KERNEL) ==
							&ids[*p - '0']);
			} else if (*p == ')') {
				devres_close_group(d.dev, nullptr);
			} else if (*p == '-') {
				p++;
				devres_remove_group(d.dev, &ids[*p - '0']);
			} else {
				KTEST_EXPECT(t, add_named(d.dev, *p));
			}
		}
		KTEST_EXPECT_EQ(t, devres_release_group(d.dev, &ids[c.release - '0']), c.released);
		KTEST_EXPECT_STREQ(t, rlog.seq, c.order);
		reset_log();
		KTEST_EXPECT_EQ(t, devres_release_all(d.dev), (int)strlen(c.rest));
		KTEST_EXPECT_STREQ(t, rlog.seq, c.rest);
	}
}

void group_without_id_uses_its_own_address(struct ktest *t)
{
	TestDevice d;

	KTEST_ASSERT(t, d.dev);
	reset_log();
	void *g = devres_open_group(d.dev, nullptr, GFP_KERNEL);

	KTEST_ASSERT(t, g);
	add_named(d.dev, 'A');
	devres_close_group(d.dev, g);
	add_named(d.dev, 'B');
	KTEST_EXPECT_EQ(t, devres_release_group(d.dev, g), 1);
	KTEST_EXPECT_STREQ(t, rlog.seq, "A");
	KTEST_EXPECT_EQ(t, devres_release_all(d.dev), 1);
}

void lookups(struct ktest *t)
{
	TestDevice d;
	char key;

	KTEST_ASSERT(t, d.dev);
	reset_log();
	add_named(d.dev, 'A');
	void *b1 = add_named(d.dev, 'B');
	void *b2 = add_named(d.dev, 'B');
	void *o = devres_alloc(other_release, 8, GFP_KERNEL);

	KTEST_ASSERT(t, o);
	devres_add(d.dev, o);

	/* Newest first, and the release routine tells kinds apart. */
	key = 'B';
	KTEST_EXPECT(t, devres_find(d.dev, log_release, match_name, &key) == b2);
	KTEST_EXPECT(t, devres_find(d.dev, log_release, nullptr, nullptr) == b2);
	KTEST_EXPECT(t, devres_find(d.dev, other_release, nullptr, nullptr) == o);
	key = 'Z';
	KTEST_EXPECT(t, devres_find(d.dev, log_release, match_name, &key) == nullptr);
	KTEST_EXPECT_EQ(t, devres_release(d.dev, log_release, match_name, &key), -ENOENT);
	KTEST_EXPECT_EQ(t, devres_destroy(d.dev, log_release, match_name, &key), -ENOENT);

	/* Destroy runs no release routine; release does. */
	key = 'B';
	KTEST_EXPECT_EQ(t, devres_destroy(d.dev, log_release, match_name, &key), 0);
	KTEST_EXPECT_STREQ(t, rlog.seq, "");
	KTEST_EXPECT(t, devres_find(d.dev, log_release, match_name, &key) == b1);
	KTEST_EXPECT_EQ(t, devres_release(d.dev, log_release, match_name, &key), 0);
	KTEST_EXPECT_STREQ(t, rlog.seq, "B");

	/* Removed: off the list, not released, the caller frees it. */
	void *r = devres_remove(d.dev, other_release, nullptr, nullptr);

	KTEST_EXPECT(t, r == o);
	devres_free(r);
	KTEST_EXPECT_EQ(t, devres_release_all(d.dev), 1);
	KTEST_EXPECT_STREQ(t, rlog.seq, "BA");
}

void count_each(struct device *, void *res, void *data)
{
	auto *s = static_cast<char *>(data);

	s[strlen(s)] = *static_cast<char *>(res);
}

void get_and_for_each(struct ktest *t)
{
	TestDevice d;
	char seen[8] = {};

	KTEST_ASSERT(t, d.dev);
	reset_log();
	auto *n1 = static_cast<char *>(devres_alloc(log_release, 8, GFP_KERNEL));
	auto *n2 = static_cast<char *>(devres_alloc(log_release, 8, GFP_KERNEL));

	KTEST_ASSERT(t, n1 && n2);
	/* Always zero-filled. */
	KTEST_EXPECT_EQ(t, n1[0] | n1[7], 0);
	*n1 = 'A';
	*n2 = 'B';
	KTEST_EXPECT(t, devres_get(d.dev, n1, nullptr, nullptr) == n1);
	/* n2 is freed: the existing record is handed back. */
	KTEST_EXPECT(t, devres_get(d.dev, n2, nullptr, nullptr) == n1);
	add_named(d.dev, 'C');
	add_named(d.dev, 'D');
	devres_for_each_res(d.dev, log_release, nullptr, nullptr, count_each, seen);
	KTEST_EXPECT_STREQ(t, seen, "DCA");
	devres_for_each_res(d.dev, log_release, nullptr, nullptr, nullptr, seen);
	KTEST_EXPECT_EQ(t, devres_release_all(d.dev), 3);
	KTEST_EXPECT_STREQ(t, rlog.seq, "DCA");
}

void kmalloc_sizes_and_alignment(struct ktest *t)
{
	static const size_t sizes[] = { 0, 1, 7, 8, 24, 63, 64, 100, 4000, 4096, 8192, 65536 };
	TestDevice d;
	void *ptrs[sizeof(sizes) / sizeof(sizes[0])];
	int i = 0;

	KTEST_ASSERT(t, d.dev);
	for (size_t size : sizes) {
		auto *p = static_cast<unsigned char *>(devm_kzalloc(d.dev, size, GFP_KERNEL));

		KTEST_ASSERT(t, p);
		KTEST_EXPECT_EQ(t, (unsigned long)p % 8, 0UL);
		bool zero = true;

		for (size_t j = 0; j < size; j++)
			zero &= p[j] == 0;
		KTEST_EXPECT(t, zero);
		/* The whole area is ours: fill it and check no neighbour was touched below. */
		memset(p, 0x5a, size);
		ptrs[i++] = p;
	}
	for (int j = 0; j < i; j++)
		for (size_t k = 0; k < sizes[j]; k++)
			if (static_cast<unsigned char *>(ptrs[j])[k] != 0x5a) {
				KTEST_EXPECT(t, false);
				break;
			}
	/* Freed explicitly: no longer on the list. */
	devm_kfree(d.dev, ptrs[3]);
	devm_kfree(d.dev, ptrs[0]);
	KTEST_EXPECT_EQ(t, devres_release_all(d.dev), i - 2);
	/* Sizes near the limit fail instead of wrapping. */
	KTEST_EXPECT(t, devm_kmalloc(d.dev, (size_t)-8, GFP_KERNEL | __GFP_NOWARN) == nullptr);
	KTEST_EXPECT(t, devm_kmalloc_array(d.dev, (size_t)1 << 62, 8, GFP_KERNEL) == nullptr);
}

void string_copies(struct ktest *t)
{
	TestDevice d;
	static const char bytes[5] = { 1, 2, 0, 4, 5 };

	KTEST_ASSERT(t, d.dev);
	char *s = devm_kstrdup(d.dev, "pcspkr", GFP_KERNEL);
	char *f = devm_kasprintf(d.dev, GFP_KERNEL, "%s.%d", "serial8250", 12);
	auto *m = static_cast<char *>(devm_kmemdup(d.dev, bytes, sizeof(bytes), GFP_KERNEL));

	KTEST_ASSERT(t, s && f);
	KTEST_EXPECT_STREQ(t, s, "pcspkr");
	KTEST_EXPECT_STREQ(t, f, "serial8250.12");
	KTEST_ASSERT(t, m);
	KTEST_EXPECT_EQ(t, memcmp(m, bytes, sizeof(bytes)), 0);
	KTEST_EXPECT(t, devm_kstrdup(d.dev, nullptr, GFP_KERNEL) == nullptr);
	KTEST_EXPECT_EQ(t, devres_release_all(d.dev), 3);
}

constinit int action_calls;
constinit void *action_data;

void count_action(void *data)
{
	action_calls++;
	action_data = data;
}

void actions_and_pages(struct ktest *t)
{
	TestDevice d;
	int token1, token2;

	KTEST_ASSERT(t, d.dev);
	action_calls = 0;
	KTEST_EXPECT_EQ(t, devm_add_action(d.dev, count_action, &token1), 0);
	KTEST_EXPECT_EQ(t, devm_add_action(d.dev, count_action, &token2), 0);
	devm_remove_action(d.dev, count_action, &token2);
	KTEST_EXPECT_EQ(t, action_calls, 0);

	unsigned long a = devm_get_free_pages(d.dev, GFP_KERNEL, 2);
	unsigned long b = devm_get_free_pages(d.dev, GFP_KERNEL, 0);

	KTEST_ASSERT(t, a && b);
	KTEST_EXPECT_EQ(t, a % (4 * PAGE_SIZE), 0UL);
	memset((void *)a, 1, 4 * PAGE_SIZE);
	devm_free_pages(d.dev, b);

	/* Action, pages: released newest first; the removed action never runs. */
	KTEST_EXPECT_EQ(t, devres_release_all(d.dev), 2);
	KTEST_EXPECT_EQ(t, action_calls, 1);
	KTEST_EXPECT(t, action_data == &token1);

	/* Or-reset: the action is added. */
	KTEST_EXPECT_EQ(t, devm_add_action_or_reset(d.dev, count_action, &token2), 0);
	KTEST_EXPECT_EQ(t, action_calls, 1);
	devres_release_all(d.dev);
	KTEST_EXPECT_EQ(t, action_calls, 2);
}

/* Misuse that warns: run by name only. */
void misuse_warns_and_changes_nothing(struct ktest *t)
{
	if (!ktest_named("devres_warn"))
		KTEST_SKIP(t, "warns by design: run it by name");

	TestDevice d;
	int token1, token2;

	KTEST_ASSERT(t, d.dev);
	/* Ordinary memory is not a managed allocation: nothing is freed. */
	auto *plain = static_cast<char *>(kmalloc(32, GFP_KERNEL));

	KTEST_ASSERT(t, plain);
	devm_kfree(d.dev, plain);
	memset(plain, 0, 32);
	kfree(plain);

	/* The wrong data keeps the action, which runs at release. */
	action_calls = 0;
	KTEST_EXPECT_EQ(t, devm_add_action(d.dev, count_action, &token1), 0);
	devm_remove_action(d.dev, count_action, &token2);
	devm_free_pages(d.dev, 0x1000);

	/* Unknown groups: nothing happens. */
	static char unknown;

	devres_close_group(d.dev, &unknown);
	devres_remove_group(d.dev, &unknown);
	KTEST_EXPECT_EQ(t, devres_release_group(d.dev, &unknown), 0);
	KTEST_EXPECT_EQ(t, action_calls, 0);

	KTEST_EXPECT_EQ(t, devres_release_all(d.dev), 1);
	KTEST_EXPECT_EQ(t, action_calls, 1);
	KTEST_EXPECT(t, action_data == &token1);

	/* A list never initialised. */
	struct device *raw = static_cast<struct device *>(kzalloc(sizeof(*raw), GFP_KERNEL));

	KTEST_ASSERT(t, raw);
	KTEST_EXPECT_EQ(t, devres_release_all(raw), -ENODEV);
	kfree(raw);
}

} // namespace

KTEST_SUITE(devres, KTEST_CASE(release_all_newest_first),
	    KTEST_CASE(release_all_takes_records_added_meanwhile), KTEST_CASE(groups),
	    KTEST_CASE(group_without_id_uses_its_own_address), KTEST_CASE(lookups),
	    KTEST_CASE(get_and_for_each), KTEST_CASE(kmalloc_sizes_and_alignment),
	    KTEST_CASE(string_copies), KTEST_CASE(actions_and_pages));
KTEST_SUITE(devres_warn, KTEST_CASE(misuse_warns_and_changes_nothing));
