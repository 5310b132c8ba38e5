/*
 * The policy server's data structures and binary reader on the host: images
 * come from tests/tools/sevarno_policy.py (the *.te sources beside this
 * file); malformed ones are made from them by patching or cutting bytes.
 * Every refusal must leave nothing allocated (slab_host counts objects)
 * and must never read past the image (AddressSanitizer).
 */
#include <gtest/gtest.h>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>
#include "host_prefix.h"
#include "../../../security/sevarno/ss/policydb.h"
#include "../../../security/sevarno/ss/policy_file.h"
#include "../../../security/sevarno/ss/sidtab.h"
#include <varno/errno.h>
#include "host_unprefix.h"
#include "common/printk_host.h"
#include "common/slab_host.h"

namespace {

std::vector<char> load(const std::string &name)
{
	std::ifstream f(std::string(SEVARNO_POLICY_DIR) + "/" + name + ".pol", std::ios::binary);
	EXPECT_TRUE(f.good()) << name;
	return std::vector<char>(std::istreambuf_iterator<char>(f), {});
}

void put32(std::vector<char> &img, size_t off, uint32_t v)
{
	for (int b = 0; b < 4; b++)
		img[off + b] = (char)(v >> (8 * b));
}

/* Reads an image; returns the result and leaves the log for inspection. */
int read_image(std::vector<char> img, struct policydb *p)
{
	struct policy_file fp = { img.data(), img.size() };
	return policydb_read(p, &fp);
}

bool logged(const std::string &re)
{
	std::regex r(re);
	for (auto &t : host_log_texts())
		if (std::regex_search(t, r))
			return true;
	return false;
}

class Reader : public ::testing::Test {
protected:
	void SetUp() override
	{
		host_log_reset();
		live_ = slab_host_live_objects();
	}
	void TearDown() override { EXPECT_EQ(slab_host_live_objects(), live_) << "objects leaked"; }
	long live_ = 0;
};

TEST_F(Reader, GoodImageBuildsTheDatabase)
{
	struct policydb p;
	ASSERT_EQ(read_image(load("good"), &p), 0);
	EXPECT_EQ(p.policyvers, 30u);
	EXPECT_EQ(p.mls_enabled, 0);
	EXPECT_EQ(p.allow_unknown, 1u);
	EXPECT_EQ(p.p_types.nprim, 10u);
	EXPECT_EQ(p.p_roles.nprim, 2u);
	u16 file = string_to_security_class(&p, "file");
	ASSERT_NE(file, 0);
	/* A permission of the common and one of the class itself. */
	EXPECT_EQ(string_to_av_perm(&p, file, "read"), 1u << 1);
	EXPECT_EQ(string_to_av_perm(&p, file, "entrypoint"), 1u << 20);
	EXPECT_EQ(string_to_av_perm(&p, file, "nosuch"), 0u);
	EXPECT_EQ(string_to_av_perm(&p, 0, "read"), 0u);
	EXPECT_NE(p.process_trans_perms, 0u);
	/* One boolean, off, and one conditional block whose true list is not in force. */
	ASSERT_EQ(p.p_bools.nprim, 1u);
	EXPECT_EQ(p.bool_val_to_struct[0]->state, 0);
	ASSERT_NE(p.cond_list, nullptr);
	EXPECT_EQ(p.cond_list->cur_state, 0);
	ASSERT_NE(p.cond_list->true_list, nullptr);
	EXPECT_FALSE(p.cond_list->true_list->node->key.specified & AVTAB_ENABLED);
	p.bool_val_to_struct[0]->state = 1;
	EXPECT_EQ(evaluate_cond_node(&p, p.cond_list), 0);
	EXPECT_TRUE(p.cond_list->true_list->node->key.specified & AVTAB_ENABLED);
	/* The permissive bitmap is indexed by the type value itself. */
	auto *other = static_cast<struct type_datum *>(hashtab_search(p.p_types.table, "other_t"));
	ASSERT_NE(other, nullptr);
	EXPECT_EQ(ebitmap_get_bit(&p.permissive_map, other->value), 1);
	/* Every type is in its own attribute map, and user_t in "domain". */
	auto *user = static_cast<struct type_datum *>(hashtab_search(p.p_types.table, "user_t"));
	auto *domain = static_cast<struct type_datum *>(hashtab_search(p.p_types.table, "domain"));
	EXPECT_EQ(ebitmap_get_bit(&p.type_attr_map_array[user->value - 1], user->value - 1), 1);
	EXPECT_EQ(ebitmap_get_bit(&p.type_attr_map_array[user->value - 1], domain->value - 1), 1);
	/* object_r holds every type; sys_r only its own. */
	struct context c = {};
	c.user = 1;
	c.role = 1;
	c.type = static_cast<struct type_datum *>(hashtab_search(p.p_types.table, "file_t"))->value;
	EXPECT_EQ(policydb_context_isvalid(&p, &c), 1);
	c.role = 2;
	EXPECT_EQ(policydb_context_isvalid(&p, &c), 0);
	c.type = user->value;
	EXPECT_EQ(policydb_context_isvalid(&p, &c), 1);
	c.type = 0;
	EXPECT_EQ(policydb_context_isvalid(&p, &c), 0);

	struct sidtab s;
	ASSERT_EQ(policydb_load_isids(&p, &s), 0);
	struct context *kernel = sidtab_search(&s, 1);
	ASSERT_NE(kernel, nullptr);
	auto *kernel_t = static_cast<struct type_datum *>(hashtab_search(p.p_types.table, "kernel_t"));
	EXPECT_EQ(kernel->type, kernel_t->value);
	/* A SID never handed out reads as "unlabeled". */
	EXPECT_EQ(sidtab_search(&s, 1000), sidtab_search(&s, 3));
	sidtab_destroy(&s);
	policydb_destroy(&p);
}

TEST_F(Reader, MlsImageBuildsLevelsAndConstraints)
{
	struct policydb p;
	ASSERT_EQ(read_image(load("mls"), &p), 0);
	EXPECT_EQ(p.mls_enabled, 1);
	EXPECT_EQ(p.p_levels.nprim, 2u);
	EXPECT_EQ(p.p_cats.nprim, 2u);
	struct class_datum *file = p.class_val_to_struct[string_to_security_class(&p, "file") - 1];
	ASSERT_NE(file->constraints, nullptr);
	ASSERT_NE(file->constraints->next, nullptr);
	/* The user's range s0-s1:c0,c1 holds s1:c0 and not s2. */
	struct user_datum *u = p.user_val_to_struct[0];
	EXPECT_EQ(u->range.level[0].sens, 1u);
	EXPECT_EQ(u->range.level[1].sens, 2u);
	EXPECT_EQ(ebitmap_get_bit(&u->range.level[1].cat, 1), 1);
	policydb_destroy(&p);
}

TEST_F(Reader, HeaderFaultsAreRefusedWithTheirMessages)
{
	const std::vector<char> good = load("good");
	struct Case {
		const char *what;
		size_t off;
		uint32_t value;
		const char *message;
	} cases[] = {
		{ "magic", 0, 0x12345678,
		  "policydb magic number 0x12345678 does not match expected magic number 0xf97cff8c" },
		{ "id length", 4, 9, "policydb string length 9 does not match expected length 8" },
		{ "version below", 16, 14, "policydb version 14 does not match my version range 15-30" },
		{ "version above", 16, 31, "policydb version 31 does not match my version range 15-30" },
		{ "symbol-table count", 24, 6, "policydb table sizes \\(6,7\\) do not match mine \\(8,7\\)" },
		{ "object-context count", 28, 6, "policydb table sizes \\(8,6\\) do not match mine \\(8,7\\)" },
	};
	for (const Case &c : cases) {
		host_log_reset();
		std::vector<char> img = good;
		put32(img, c.off, c.value);
		struct policydb p;
		EXPECT_EQ(read_image(img, &p), -EINVAL) << c.what;
		EXPECT_TRUE(logged(c.message)) << c.what;
	}

	std::vector<char> img = good;
	memcpy(&img[8], "SE Other", 8);
	struct policydb p;
	host_log_reset();
	EXPECT_EQ(read_image(img, &p), -EINVAL);
	EXPECT_TRUE(logged("policydb string SE Other does not match my string SE Varno"));

	/* The MLS bit below version 19. */
	img = good;
	put32(img, 16, 18);
	put32(img, 20, 1);
	host_log_reset();
	EXPECT_EQ(read_image(img, &p), -EINVAL);
	EXPECT_TRUE(logged("security policydb version 18 \\(MLS\\) not backwards compatible"));
}

TEST_F(Reader, EveryTruncationIsRefused)
{
	const std::vector<char> good = load("good");
	for (size_t cut = 0; cut < good.size(); cut++) {
		/* A heap copy of exactly cut bytes: a read past it is an ASan report. */
		std::vector<char> img(good.begin(), good.begin() + cut);
		img.shrink_to_fit();
		struct policydb p;
		int rc = read_image(img, &p);
		/* The last section is the type attribute maps: nothing may be missing. */
		ASSERT_EQ(rc, -EINVAL) << "cut at " << cut;
	}
}

TEST_F(Reader, OversizeAndEmptyNamesAreRefused)
{
	const std::vector<char> good = load("good");
	/* Header (32 bytes), the two bitmaps (12 bytes and 12 per record), the commons' counts, then the name's length. */
	size_t off = 32;
	for (int i = 0; i < 2; i++)
		off += 12 + 12 * le32_at(&good[off + 8]);
	size_t first_name = off + 8;
	for (uint32_t len : { 0u, 0xFFFFFFFFu, 0xFFFFFFF0u, 0x7FFFFFFFu, (uint32_t)good.size() }) {
		std::vector<char> img = good;
		put32(img, first_name, len);
		struct policydb p;
		EXPECT_EQ(read_image(img, &p), -EINVAL) << len;
	}
}

TEST_F(Reader, MalformedPoliciesAreRefused)
{
	struct Case {
		const char *image;
		int rc;
		const char *message; /* regex over the log, "" for none required */
	} cases[] = {
		{ "bounds_cycle", -EINVAL, "type (user_t|other_t): too deep or looped boundary" },
		{ "bounded_by_attribute", -EINVAL, "type secret_t: bounded by attribute domain" },
		{ "role_bounds_violated", -EINVAL, "boundary violated policy: role=low_r type=secret_t bounds=sys_r" },
		{ "rule_type_range", -EINVAL, "avtab: invalid type or class" },
		{ "transition_type_range", -EINVAL, "avtab: invalid type" },
		{ "roletrans_range", -EINVAL, "" },
		{ "isid_invalid", -EINVAL, "invalid security context" },
	};
	for (const Case &c : cases) {
		host_log_reset();
		struct policydb p;
		EXPECT_EQ(read_image(load(c.image), &p), c.rc) << c.image;
		if (*c.message)
			EXPECT_TRUE(logged(c.message)) << c.image;
	}
}

TEST_F(Reader, AllocationFailuresLeaveNothingBehind)
{
	const std::vector<char> good = load("good");
	for (long n = 0;; n++) {
		struct policydb p;
		int rc;
		{
			SlabHostFailAfter fail(n);
			rc = read_image(good, &p);
		}
		if (rc == 0) {
			policydb_destroy(&p);
			break;
		}
		ASSERT_EQ(rc, -ENOMEM) << "failing allocation " << n;
		ASSERT_EQ(slab_host_live_objects(), live_) << "failing allocation " << n;
	}
}

/* ---- bitmaps ---- */

std::vector<char> bitmap_image(std::initializer_list<uint32_t> words_and_maps)
{
	std::vector<char> out;
	for (uint32_t w : words_and_maps)
		for (int b = 0; b < 4; b++)
			out.push_back((char)(w >> (8 * b)));
	return out;
}

TEST_F(Reader, BitmapFileForms)
{
	struct Case {
		const char *what;
		std::vector<char> img;
		int rc;
		const char *message;
	} cases[] = {
		{ "map unit 32", bitmap_image({ 32, 100, 0 }), -EINVAL,
		  "ebitmap: map size 32 does not match my size 64 \\(high bit was 100\\)" },
		{ "high bit 0 leaves the records unread", bitmap_image({ 64, 0, 5 }), 0, "" },
		{ "high bit without records", bitmap_image({ 64, 1, 0 }), -EINVAL, "" },
		{ "start bit 320 fits a 384-bit set", bitmap_image({ 64, 100, 1, 320, 1, 0 }), 0, "" },
		{ "start bit 384 is beyond", bitmap_image({ 64, 100, 1, 384, 1, 0 }), -EINVAL,
		  "ebitmap start bit \\(384\\) is beyond the end of the bitmap \\(320\\)" },
		{ "start bit not a multiple", bitmap_image({ 64, 384, 1, 10, 1, 0 }), -EINVAL,
		  "is not a multiple of the map unit size" },
		{ "two records at 0", bitmap_image({ 64, 384, 2, 0, 1, 0, 0, 1, 0 }), -EINVAL,
		  "ebitmap: start bit 0 comes after start bit 0" },
		{ "records 128 then 64", bitmap_image({ 64, 384, 2, 128, 1, 0, 64, 1, 0 }), 0, "" },
		{ "truncated map", bitmap_image({ 64, 384, 1, 0, 1 }), -EINVAL, "ebitmap: truncated map" },
		{ "high bit near 2^32", bitmap_image({ 64, 0xFFFFFFFF, 1, 0, 1, 0 }), -EINVAL, "" },
	};
	for (Case &c : cases) {
		host_log_reset();
		struct ebitmap e;
		struct policy_file fp = { c.img.data(), c.img.size() };
		EXPECT_EQ(ebitmap_read(&e, &fp), c.rc) << c.what;
		if (*c.message)
			EXPECT_TRUE(logged(c.message)) << c.what;
		if (c.rc)
			EXPECT_EQ(e.node, nullptr) << c.what;
		ebitmap_destroy(&e);
	}
}

TEST_F(Reader, BitmapOperations)
{
	struct ebitmap e = {}, f = {};
	ASSERT_EQ(ebitmap_set_bit(&e, 0, 1), 0);
	EXPECT_EQ(e.highbit, 384u);
	ASSERT_EQ(ebitmap_set_bit(&e, 0, 0), 0);
	EXPECT_EQ(e.node, nullptr);
	EXPECT_EQ(e.highbit, 0u);

	/* Bit 700 alone: written as high bit 704, one record (640, bit 60). */
	ASSERT_EQ(ebitmap_set_bit(&e, 700, 1), 0);
	char buf[64];
	struct policy_file out = { buf, sizeof(buf) };
	ASSERT_EQ(ebitmap_write(&e, &out), 0);
	ASSERT_EQ(sizeof(buf) - out.len, 24u);
	EXPECT_EQ(le32_at(buf + 4), 704u);
	EXPECT_EQ(le32_at(buf + 8), 1u);
	EXPECT_EQ(le32_at(buf + 12), 640u);
	EXPECT_EQ(le64_at(buf + 16), 1ULL << 60);
	struct policy_file in = { buf, 24 };
	ASSERT_EQ(ebitmap_read(&f, &in), 0);
	EXPECT_EQ(f.highbit, 768u);
	ASSERT_NE(f.node, nullptr);
	EXPECT_EQ(f.node->startbit, 384u);
	EXPECT_EQ(ebitmap_get_bit(&f, 700), 1);

	/* Containment with a last bit. */
	struct ebitmap a = {}, b = {};
	ebitmap_set_bit(&a, 11, 1);
	ebitmap_set_bit(&b, 11, 1);
	EXPECT_EQ(ebitmap_contains(&a, &b, 0), 1);
	EXPECT_EQ(ebitmap_contains(&a, &b, 10), 0);
	EXPECT_EQ(ebitmap_cmp(&a, &b), 1);
	ebitmap_set_bit(&b, 2, 1);
	EXPECT_EQ(ebitmap_contains(&a, &b, 0), 0);
	EXPECT_EQ(ebitmap_cmp(&a, &b), 0);
	ebitmap_destroy(&a);
	ebitmap_destroy(&b);
	ebitmap_destroy(&e);
	ebitmap_destroy(&f);
}

TEST_F(Reader, RuleTableSlotsAndHashes)
{
	struct {
		u32 rules, slots;
	} cases[] = { { 1, 2 }, { 3, 4 }, { 4, 2 }, { 7, 2 }, { 8, 4 }, { 1000, 256 }, { 300000, 65536 } };
	for (auto &c : cases) {
		struct avtab t;
		avtab_init(&t);
		ASSERT_EQ(avtab_alloc(&t, c.rules), 0);
		EXPECT_EQ(t.nslot, c.slots) << c.rules;
		avtab_destroy(&t);
	}

	struct hashtab *h = hashtab_create(symhash, symcmp, 1);
	ASSERT_NE(h, nullptr);
	char b[] = "b", a[] = "a", c[] = "c", a2[] = "a";
	EXPECT_EQ(hashtab_insert(h, b, b), 0);
	EXPECT_EQ(hashtab_insert(h, a, a), 0);
	EXPECT_EQ(hashtab_insert(h, c, c), 0);
	EXPECT_EQ(hashtab_insert(h, a2, a2), -EEXIST);
	EXPECT_EQ(h->nel, 3u);
	EXPECT_STREQ(static_cast<char *>(h->htable[0]->key), "a");
	EXPECT_STREQ(static_cast<char *>(h->htable[0]->next->next->key), "c");
	hashtab_destroy(h);

	h = hashtab_create(symhash, symcmp, 256);
	EXPECT_EQ(symhash(h, ""), 0u);
	EXPECT_EQ(symhash(h, "\xe9"), 0xFFFFFFE9u & 255);
	hashtab_destroy(h);
}

} // namespace
