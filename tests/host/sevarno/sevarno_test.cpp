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
#include <cstring>
#include <utility>
#include <algorithm>
#include <vector>
#include "host_prefix.h"
#include "../../../security/sevarno/ss/policydb.h"
#include "../../../security/sevarno/ss/policy_file.h"
#include "../../../security/sevarno/ss/sidtab.h"
#include "../../../security/sevarno/ss/mls.h"
#include "../../../security/sevarno/ss/conditional.h"
#include "../../../security/sevarno/include/mnt_opts.h"
#include "../../../security/sevarno/include/nlmsgtab.h"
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
		avtab_cache_init(); /* as the first policy load makes them */
		live_ = slab_host_live_objects();
	}
	void TearDown() override
	{
		EXPECT_EQ(slab_host_live_objects(), live_) << "objects leaked";
		avtab_cache_destroy();
	}
	long live_ = 0;
};

TEST_F(Reader, GoodImageBuildsTheDatabase)
{
	struct policydb p;
	ASSERT_EQ(read_image(load("good"), &p), 0);
	EXPECT_EQ(p.policyvers, 30u);
	EXPECT_EQ(p.mls_enabled, 0);
	EXPECT_EQ(p.allow_unknown, 1u);
	EXPECT_EQ(p.p_types.nprim, 18u);
	EXPECT_EQ(p.p_roles.nprim, 2u);
	u16 file = string_to_security_class(&p, "file");
	ASSERT_NE(file, 0);
	/* A permission of the common and one of the class itself. */
	EXPECT_EQ(string_to_av_perm(&p, file, "read"), 1u << 1);
	EXPECT_EQ(string_to_av_perm(&p, file, "entrypoint"), 1u << 20);
	EXPECT_EQ(string_to_av_perm(&p, file, "nosuch"), 0u);
	EXPECT_EQ(string_to_av_perm(&p, 0, "read"), 0u);
	EXPECT_NE(p.process_trans_perms, 0u);
	/* Two booleans, off, and conditional blocks whose true lists are not in force. */
	ASSERT_EQ(p.p_bools.nprim, 2u);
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
	/* A record numbered 0 is refused; one beyond this kernel's initial SIDs is not entered. */
	{
		struct ocontext *isid = p.ocontexts[OCON_ISID];
		u32 number = isid->sid[0];
		for (u32 bad : { 0xFFFFFFFFu, 0xFFFFFFFEu, (u32)SECINITSID_NUM + 1 }) {
			isid->sid[0] = bad;
			ASSERT_EQ(policydb_load_isids(&p, &s), 0) << bad;
			EXPECT_LE(s.next_sid, (u32)SECINITSID_NUM + 1) << bad;
			EXPECT_EQ(sidtab_search(&s, bad), sidtab_search(&s, 3)) << bad;
			sidtab_destroy(&s);
		}
		isid->sid[0] = 0;
		host_log_reset();
		EXPECT_EQ(policydb_load_isids(&p, &s), -EINVAL);
		EXPECT_TRUE(logged("SID 0 was assigned a context"));
		sidtab_destroy(&s);
		isid->sid[0] = number;
	}

	/* File-system rules: the types sorted by name, a type's longer paths first. */
	ASSERT_NE(p.ocontexts[OCON_FSUSE], nullptr);
	EXPECT_STREQ(p.ocontexts[OCON_FSUSE]->u.name, "tmpfs");
	EXPECT_EQ(p.ocontexts[OCON_FSUSE]->v.behavior, 1u);
	std::vector<std::string> genfs;
	for (struct genfs *g = p.genfs; g; g = g->next)
		for (struct ocontext *c = g->head; c; c = c->next)
			genfs.push_back(std::string(g->fstype) + c->u.name);
	EXPECT_EQ(genfs, (std::vector<std::string>{ "proc/sys", "proc/", "rootfs/", "sevarnofs/", "sysfs/" }));
	/* Ports keep their protocol and range; a node's address and mask stay in network order. */
	struct ocontext *port = p.ocontexts[OCON_PORT];
	ASSERT_NE(port, nullptr);
	EXPECT_EQ(port->u.port.protocol, 17);
	EXPECT_EQ(port->u.port.low_port, 62000);
	EXPECT_EQ(port->u.port.high_port, 62009);
	struct ocontext *node = p.ocontexts[OCON_NODE];
	ASSERT_NE(node, nullptr);
	const u8 lo[4] = { 127, 0, 0, 1 };
	EXPECT_EQ(memcmp(&node->u.node.addr, lo, 4), 0);
	EXPECT_EQ(node->u.node.mask, 0xffffffffu);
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
		{ "extended rule below version 30", 16, 29,
		  "policy version 29 does not support extended permissions rules and one was specified" },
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
		{ "xperm_type_range", -EINVAL, "avtab: invalid type or class" },
		{ "netif_context_invalid", -EINVAL, "invalid security context" },
	};
	for (const Case &c : cases) {
		host_log_reset();
		struct policydb p;
		EXPECT_EQ(read_image(load(c.image), &p), c.rc) << c.image;
		if (*c.message)
			EXPECT_TRUE(logged(c.message)) << c.image;
	}
}

/* The offset just past the first copy of name followed by a bitmap header (map unit 64). */
size_t after_name(const std::vector<char> &img, const std::string &name)
{
	const std::string pat = name + std::string("\x40\0\0\0", 4);
	auto it = std::search(img.begin(), img.end(), pat.begin(), pat.end());
	EXPECT_NE(it, img.end()) << name;
	return it == img.end() ? 0 : (size_t)(it - img.begin()) + name.size();
}

/* Sets bit 63 of a bitmap's first map: a value far beyond the good image's tables. */
void set_bit63(std::vector<char> &img, size_t bitmap)
{
	ASSERT_GE(le32_at(&img[bitmap + 8]), 1u);
	ASSERT_EQ(le32_at(&img[bitmap + 12]), 0u); /* first record starts at bit 0 */
	put32(img, bitmap + 4, 64);
	img[bitmap + 16 + 7] = (char)(img[bitmap + 16 + 7] | 0x80);
}

/* The four words after the name of the good image's filename transition. */
size_t fnt(const std::vector<char> &img)
{
	const std::string pat = "top secret";
	size_t name = (size_t)(std::search(img.begin(), img.end(), pat.begin(), pat.end()) - img.begin());
	EXPECT_LT(name, img.size());
	EXPECT_EQ(le32_at(&img[name - 4]), pat.size());
	return name + pat.size();
}

/* The MLS range of the user sys_u. */
size_t user_range(const std::vector<char> &img)
{
	size_t roles = after_name(img, "sys_u");
	return roles + 12 + 12 * le32_at(&img[roles + 8]);
}

TEST_F(Reader, ValuesWithoutSymbolsAndBitsBeyondTheTablesAreRefused)
{
	struct Case {
		const char *what;
		const char *image;
		void (*patch)(std::vector<char> &);
		const char *message;
	} cases[] = {
		/* The booleans' nprim (the word before nel, before the first record) one above the records. */
		{ "boolean value without a boolean", "good",
		  [](std::vector<char> &img) {
			  const std::string pat = "secret_readable";
			  size_t name = (size_t)(std::search(img.begin(), img.end(), pat.begin(), pat.end()) - img.begin());
			  ASSERT_LT(name, img.size());
			  ASSERT_EQ(le32_at(&img[name - 4]), pat.size());
			  put32(img, name - 20, le32_at(&img[name - 20]) + 1);
		  },
		  "symbol table 5 has no symbol of value 3" },
		/* The user's roles bitmap follows its name. */
		{ "user role beyond the roles", "good",
		  [](std::vector<char> &img) { set_bit63(img, after_name(img, "sys_u")); }, "" },
		/* The role's dominates bitmap follows its name, then its types bitmap. */
		{ "role type beyond the types", "good",
		  [](std::vector<char> &img) {
			  size_t dom = after_name(img, "sys_r");
			  set_bit63(img, dom + 12 + 12 * le32_at(&img[dom + 8]));
		  },
		  "" },
		/* An alias of value 1 (not primary) bounded by a type far beyond the types, before the first type. */
		{ "alias bounded beyond the types", "good",
		  [](std::vector<char> &img) {
			  const std::string pat = "domain";
			  size_t name = (size_t)(std::search(img.begin(), img.end(), pat.begin(), pat.end()) - img.begin());
			  ASSERT_LT(name, img.size());
			  ASSERT_EQ(le32_at(&img[name - 16]), pat.size());
			  put32(img, name - 20, le32_at(&img[name - 20]) + 1);
			  std::vector<char> rec(16);
			  put32(rec, 0, 5);
			  put32(rec, 4, 1);
			  put32(rec, 12, 100000);
			  rec.insert(rec.end(), { 'a', 'l', 'i', 'a', 's' });
			  img.insert(img.begin() + (long)(name - 16), rec.begin(), rec.end());
		  },
		  "" },
		/* A category alias of a value beyond the categories, before the first category c0. */
		{ "category alias beyond the categories", "mls",
		  [](std::vector<char> &img) {
			  const std::string pat = std::string("\x02\0\0\0\x01\0\0\0\0\0\0\0c0", 14);
			  size_t rec = (size_t)(std::search(img.begin(), img.end(), pat.begin(), pat.end()) - img.begin());
			  ASSERT_LT(rec, img.size());
			  put32(img, rec - 4, le32_at(&img[rec - 4]) + 1);
			  std::vector<char> alias(12);
			  put32(alias, 0, 5);
			  put32(alias, 4, 0x10000);
			  put32(alias, 8, 1);
			  alias.insert(alias.end(), { 'c', 'a', 'l', 'i', 'a' });
			  img.insert(img.begin() + (long)rec, alias.begin(), alias.end());
		  },
		  "" },
		/* The filename transition's source, target, class and new type: each one outside its table. */
		{ "filename transition source type 0", "good", [](std::vector<char> &img) { put32(img, fnt(img), 0); },
		  "filename transition with an invalid type or class" },
		{ "filename transition target type near 2^32", "good",
		  [](std::vector<char> &img) { put32(img, fnt(img) + 4, 0xFFFFFFFFu); }, "" },
		{ "filename transition class beyond the classes", "good",
		  [](std::vector<char> &img) { put32(img, fnt(img) + 8, 0xFFFFu); }, "" },
		{ "filename transition new type beyond the types", "good",
		  [](std::vector<char> &img) { put32(img, fnt(img) + 12, 1000); }, "" },
		{ "filename transition new type 0", "good", [](std::vector<char> &img) { put32(img, fnt(img) + 12, 0); },
		  "" },
		/* The MLS user's range (count, sensitivities, categories) follows its roles bitmap, then its default level. */
		{ "user range from sensitivity 0", "mls",
		  [](std::vector<char> &img) { put32(img, user_range(img) + 4, 0); },
		  "user sys_u: invalid MLS range or default level" },
		{ "user default level beyond the sensitivities", "mls",
		  [](std::vector<char> &img) {
			  size_t r = user_range(img);
			  u32 levels = le32_at(&img[r]);
			  size_t cats = r + 4 + 4 * levels;
			  for (u32 i = 0; i < levels; i++)
				  cats += 12 + 12 * le32_at(&img[cats + 8]);
			  put32(img, cats, 3);
		  },
		  "user sys_u: invalid MLS range or default level" },
		/*
		 * 65536 types: new primary types after the last one, each with an
		 * empty attribute map after the image's last map.
		 */
		{ "more types than rules can name", "good",
		  [](std::vector<char> &img) {
			  const std::string pat = "domain";
			  size_t name = (size_t)(std::search(img.begin(), img.end(), pat.begin(), pat.end()) - img.begin());
			  ASSERT_LT(name, img.size());
			  ASSERT_EQ(le32_at(&img[name - 16]), pat.size());
			  u32 nprim = le32_at(&img[name - 24]), added = 0x10000 - nprim;
			  put32(img, name - 24, nprim + added);
			  put32(img, name - 20, le32_at(&img[name - 20]) + added);
			  std::vector<char> recs, maps;
			  for (u32 v = nprim + 1; v <= nprim + added; v++) {
				  char id[16];
				  snprintf(id, sizeof(id), "t%05u", v);
				  std::vector<char> rec(16);
				  put32(rec, 0, 6);
				  put32(rec, 4, v);
				  put32(rec, 8, 1);
				  recs.insert(recs.end(), rec.begin(), rec.end());
				  recs.insert(recs.end(), id, id + 6);
				  std::vector<char> map(12);
				  put32(map, 0, 64);
				  maps.insert(maps.end(), map.begin(), map.end());
			  }
			  img.insert(img.begin() + (long)(name - 16), recs.begin(), recs.end());
			  img.insert(img.end(), maps.begin(), maps.end());
		  },
		  "policydb has 65536 types" },
		/* The sensitivity s1: len 2, not an alias, its name, its value, then its categories. */
		{ "sensitivity category beyond the categories", "mls",
		  [](std::vector<char> &img) {
			  const std::string pat = std::string("\x02\0\0\0\0\0\0\0s1", 10);
			  auto it = std::search(img.begin(), img.end(), pat.begin(), pat.end());
			  ASSERT_NE(it, img.end());
			  set_bit63(img, (size_t)(it - img.begin()) + pat.size() + 4);
		  },
		  "" },
	};
	for (const Case &c : cases) {
		host_log_reset();
		std::vector<char> img = load(c.image);
		c.patch(img);
		struct policydb p;
		int rc = read_image(img, &p);
		EXPECT_EQ(rc, -EINVAL) << c.what;
		if (!rc)
			policydb_destroy(&p);
		if (*c.message)
			EXPECT_TRUE(logged(c.message)) << c.what;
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

/* ---- the security mount options as text ---- */

namespace {

struct MountText : public ::testing::Test {
	void SetUp() override
	{
		host_log_reset();
		live_ = slab_host_live_objects();
	}
	void TearDown() override { EXPECT_EQ(slab_host_live_objects(), live_); }
	long live_ = 0;
};

/* Splits orig as the mount path does; returns the file system's options and the security ones. */
std::pair<std::string, std::string> split(const std::string &orig)
{
	std::vector<char> data(4096, 0), sec(4096, 0);
	memcpy(data.data(), orig.c_str(), orig.size() + 1);
	EXPECT_EQ(sevarno_sb_copy_data(data.data(), sec.data()), 0);
	return { data.data(), sec.data() };
}

} // namespace

/*
 * Unmapped labels are whole byte strings: two that differ only after a NUL
 * inside them are two labels with two SIDs, and each keeps its own text.
 */
TEST_F(Reader, UnmappedLabelsCompareByEveryByte)
{
	struct sidtab s;
	ASSERT_EQ(sidtab_init(&s), 0);
	static const char a[] = "sys_u:object_r:bogus_t\0aaaa";
	static const char b[] = "sys_u:object_r:bogus_t\0bbbb";
	struct context ca, cb, ca2;
	context_init(&ca);
	context_init(&cb);
	context_init(&ca2);
	char bufa[sizeof(a)], bufb[sizeof(b)], bufa2[sizeof(a)];
	memcpy(bufa, a, sizeof(a));
	memcpy(bufb, b, sizeof(b));
	memcpy(bufa2, a, sizeof(a));
	ca.str = bufa;
	cb.str = bufb;
	ca2.str = bufa2;
	ca.len = cb.len = ca2.len = sizeof(a) - 1;
	EXPECT_FALSE(context_cmp(&ca, &cb));
	EXPECT_TRUE(context_cmp(&ca, &ca2));
	u32 sida = 0, sidb = 0, sida2 = 0;
	ASSERT_EQ(sidtab_context_to_sid(&s, &ca, &sida), 0);
	ASSERT_EQ(sidtab_context_to_sid(&s, &cb, &sidb), 0);
	ASSERT_EQ(sidtab_context_to_sid(&s, &ca2, &sida2), 0);
	EXPECT_NE(sida, sidb);
	EXPECT_EQ(sida, sida2);
	struct context *stored = sidtab_search_force(&s, sidb);
	ASSERT_NE(stored, nullptr);
	ASSERT_EQ(stored->len, sizeof(b) - 1);
	EXPECT_EQ(memcmp(stored->str, b, sizeof(b) - 1), 0);
	sidtab_destroy(&s);
}

TEST_F(MountText, SecurityOptionsAreSetAside)
{
	struct Case {
		const char *orig, *fs, *sec;
	} const cases[] = {
		{ "size=1m,context=u:r:t,mode=755", "size=1m,mode=755", "context=u:r:t" },
		{ "fscontext=a:b:c,defcontext=d:e:f", "", "fscontext=a:b:c|defcontext=d:e:f" },
		/* Quotes keep a category list together and are removed from the security text only. */
		{ "context=\"u:r:t:s0:c0,c1\",uid=0", "uid=0", "context=u:r:t:s0:c0,c1" },
		{ "label=\"a,b\",seclabel", "label=\"a,b\"", "seclabel" },
		{ "rootcontext=x:y:z", "", "rootcontext=x:y:z" },
		/* A prefix must be whole: "context" alone is the file system's. */
		{ "context,fscontext", "context,fscontext", "" },
		{ "", "", "" },
	};
	for (const auto &c : cases) {
		auto [fs, sec] = split(c.orig);
		EXPECT_EQ(fs, c.fs) << c.orig;
		EXPECT_EQ(sec, c.sec) << c.orig;
	}
}

TEST_F(MountText, OptionSetsAreParsedInTheirOrder)
{
	char text[] = "defcontext=d:e:f|rootcontext=r:r:r||seclabel|fscontext=a:b:c";
	struct security_mnt_opts opts;
	sevarno_init_mnt_opts(&opts);
	ASSERT_EQ(sevarno_parse_opts_str(text, &opts), 0);
	ASSERT_EQ(opts.num_mnt_opts, 3);
	EXPECT_STREQ(opts.mnt_opts[0], "a:b:c");
	EXPECT_EQ(opts.mnt_opts_flags[0], 0x02);
	EXPECT_STREQ(opts.mnt_opts[1], "r:r:r");
	EXPECT_EQ(opts.mnt_opts_flags[1], 0x04);
	EXPECT_STREQ(opts.mnt_opts[2], "d:e:f");
	EXPECT_EQ(opts.mnt_opts_flags[2], 0x08);
	sevarno_free_mnt_opts(&opts);
}

TEST_F(MountText, MalformedOptionSetsAreRefused)
{
	const char *dup = "SEVarno:  duplicate or incompatible mount options";
	const char *unknown = "SEVarno:  unknown mount option";
	struct Case {
		const char *text, *message;
	} const cases[] = {
		{ "context=a:b:c|defcontext=a:b:c", dup },
		{ "defcontext=a:b:c|context=a:b:c", dup },
		{ "context=a:b:c|context=a:b:c", dup },
		{ "defcontext=a:b:c|defcontext=a:b:c", dup },
		{ "fscontext=a:b:c|fscontext=a:b:c", dup },
		{ "rootcontext=a:b:c|rootcontext=d:e:f", dup },
		{ "seclabelx", unknown },
		{ "context=a:b:c|seclabel=1", unknown },
	};
	for (const auto &c : cases) {
		host_log_reset();
		std::string text = c.text;
		struct security_mnt_opts opts;
		sevarno_init_mnt_opts(&opts);
		EXPECT_EQ(sevarno_parse_opts_str(text.data(), &opts), -EINVAL) << c.text;
		EXPECT_EQ(opts.num_mnt_opts, 0) << c.text;
		EXPECT_TRUE(logged(c.message)) << c.text;
		sevarno_free_mnt_opts(&opts);
	}
	/* fscontext and rootcontext go with either context option. */
	for (const char *ok : { "fscontext=a:b:c|context=d:e:f", "context=a:b:c|rootcontext=a:b:c",
				"fscontext=a:b:c|defcontext=a:b:c" }) {
		std::string text = ok;
		struct security_mnt_opts opts;
		sevarno_init_mnt_opts(&opts);
		EXPECT_EQ(sevarno_parse_opts_str(text.data(), &opts), 0) << ok;
		sevarno_free_mnt_opts(&opts);
	}
}

TEST_F(MountText, ShownContextsAreEscapedAndQuoted)
{
	struct Case {
		const char *ctx, *shown;
	} const cases[] = {
		{ "u:r:t:s0", "u:r:t:s0" },
		{ "u:r:t:s0:c0,c1", "\"u:r:t:s0:c0,c1\"" },
		{ "a\"b\\c\nd", "a\\042b\\134c\\012d" },
	};
	for (const auto &c : cases) {
		char out[64];
		EXPECT_EQ(sevarno_escape_opt(nullptr, c.ctx), strlen(c.shown)) << c.ctx;
		sevarno_escape_opt(out, c.ctx);
		EXPECT_STREQ(out, c.shown);
	}
}

/* ---- the writer ---- */

namespace {

/* Writes p into a buffer of room bytes; returns the image, or empty with *rc set on failure. */
std::vector<char> write_image(struct policydb *p, size_t room, int *rc)
{
	std::vector<char> out(room);
	struct policy_file fp = { out.data(), out.size() };
	*rc = policydb_write(p, &fp);
	out.resize(*rc ? 0 : room - fp.len);
	return out;
}

} // namespace

TEST_F(Reader, WrittenPolicyReadsBackTheSame)
{
	for (const char *name : { "good", "mls" }) {
		SCOPED_TRACE(name);
		std::vector<char> img = load(name);
		struct policydb p1, p2;
		ASSERT_EQ(read_image(img, &p1), 0);
		int rc;
		/* The "policy" file's buffer is as long as the loaded image: the written one must fit. */
		std::vector<char> w1 = write_image(&p1, img.size(), &rc);
		ASSERT_EQ(rc, 0);
		ASSERT_EQ(read_image(w1, &p2), 0);
		/* The same database: the same symbols, rules and labelling rules. */
		for (int i = 0; i < SYM_NUM; i++) {
			EXPECT_EQ(p2.symtab[i].nprim, p1.symtab[i].nprim) << i;
			EXPECT_EQ(p2.symtab[i].table->nel, p1.symtab[i].table->nel) << i;
		}
		EXPECT_EQ(p2.te_avtab.nel, p1.te_avtab.nel);
		EXPECT_EQ(p2.te_cond_avtab.nel, p1.te_cond_avtab.nel);
		EXPECT_EQ(p2.mls_enabled, p1.mls_enabled);
		EXPECT_EQ(p2.allow_unknown, p1.allow_unknown);
		EXPECT_TRUE(ebitmap_cmp(&p2.permissive_map, &p1.permissive_map));
		EXPECT_TRUE(ebitmap_cmp(&p2.policycaps, &p1.policycaps));
		for (u32 t = 0; t < p1.p_types.nprim; t++)
			EXPECT_TRUE(ebitmap_cmp(&p2.type_attr_map_array[t], &p1.type_attr_map_array[t])) << t;
		struct ocontext *a = p1.ocontexts[OCON_ISID], *b = p2.ocontexts[OCON_ISID];
		for (; a && b; a = a->next, b = b->next) {
			EXPECT_EQ(a->sid[0], b->sid[0]);
			EXPECT_TRUE(context_cmp(&a->context[0], &b->context[0]));
		}
		EXPECT_EQ(a, b); /* both lists ended together */
		/*
		 * Written again from what was read back: an exact buffer is enough.
		 * Each read puts a repeated extended rule of one triple and kind in
		 * front of the one before it, so their order flips with every
		 * generation: the third image is the first byte for byte.
		 */
		std::vector<char> w2 = write_image(&p2, w1.size(), &rc);
		ASSERT_EQ(rc, 0);
		EXPECT_EQ(w2.size(), w1.size());
		struct policydb p3;
		ASSERT_EQ(read_image(w2, &p3), 0);
		EXPECT_EQ(write_image(&p3, w1.size(), &rc), w1);
		EXPECT_EQ(rc, 0);
		policydb_destroy(&p3);
		/* One byte short fails instead of cutting the image. */
		write_image(&p2, w1.size() - 1, &rc);
		EXPECT_EQ(rc, -EINVAL);
		policydb_destroy(&p2);
		policydb_destroy(&p1);
	}
}

TEST_F(Reader, WriterRefusesOldVersions)
{
	struct policydb p;
	ASSERT_EQ(read_image(load("good"), &p), 0);
	const unsigned vers = p.policyvers;
	p.policyvers = 19;
	int rc;
	write_image(&p, 1 << 16, &rc);
	EXPECT_EQ(rc, -EINVAL);
	EXPECT_TRUE(logged("refusing to write policy version 19.  Because it is less than version 20"));
	p.policyvers = vers;
	policydb_destroy(&p);
}

/* ---- the netlink message table ---- */

TEST(NetlinkMessages, PermissionsByClassAndType)
{
	constexpr u16 route = 30, tcpdiag = 31, xfrm = 33, sevarno = 34, audit = 36, tcp = 15;
	constexpr u32 read = 0x100000, write = 0x200000, relay = 0x400000, readpriv = 0x800000, tty = 0x1000000;
	struct Case {
		u16 sclass, type;
		int rc;
		u32 perm;
	} const cases[] = {
		{ route, 16, 0, write },    { route, 18, 0, read },	{ route, 89, 0, read },
		{ route, 94, 0, read },     { route, 23, -EINVAL, 0 }, { route, 64, -EINVAL, 0 },
		{ tcpdiag, 18, 0, read },   { tcpdiag, 21, 0, write }, { tcpdiag, 22, -EINVAL, 0 },
		{ xfrm, 16, 0, write },     { xfrm, 38, 0, read },	{ xfrm, 39, -EINVAL, 0 },
		{ audit, 1000, 0, read },   { audit, 1002, 0, readpriv }, { audit, 1005, 0, relay },
		{ audit, 1017, 0, tty },    { audit, 1018, 0, write }, { audit, 1100, 0, relay },
		{ audit, 1150, 0, relay },  { audit, 1199, 0, relay }, { audit, 1200, -EINVAL, 0 },
		{ audit, 2100, 0, relay },  { audit, 2999, 0, relay }, { audit, 3000, -EINVAL, 0 },
		{ sevarno, 16, -ENOENT, 0 }, { tcp, 16, -ENOENT, 0 },
	};
	for (const auto &c : cases) {
		u32 perm = 0xdead;
		EXPECT_EQ(sevarno_nlmsg_lookup(c.sclass, c.type, &perm), c.rc) << c.sclass << "/" << c.type;
		if (!c.rc)
			EXPECT_EQ(perm, c.perm) << c.sclass << "/" << c.type;
	}
}

namespace {

/* One extended rule: its kind, whether it names functions of one driver or whole drivers, and its bits. */
struct XRule {
	u16 kind;
	u8 specified;
	u8 driver;
	std::vector<int> bits;
};

struct avtab_node xnode(const XRule &r, struct avtab_extended_perms *x)
{
	struct avtab_node n = {};
	n.key.specified = r.kind;
	*x = {};
	x->specified = r.specified;
	x->driver = r.driver;
	for (int b : r.bits)
		x->perms.p[b >> 5] |= 1U << (b & 31);
	n.datum.u.xperms = x;
	return n;
}

bool bit(const struct extended_perms_data &d, int n)
{
	return d.p[n >> 5] & (1U << (n & 31));
}

} // namespace

TEST(ExtendedPerms, RulesMakeTheDriverSummaryAndTheDriverDecision)
{
	struct Case {
		const char *what;
		std::vector<XRule> rules;
		u16 len;		 /* of the summary */
		std::vector<int> drivers; /* set in the summary */
		u8 used;		 /* of driver 0x54's decision */
		std::vector<int> allowed, not_allowed, dontaudit;
	} cases[] = {
		{ "functions of one driver", { { AVTAB_XPERMS_ALLOWED, AVTAB_XPERMS_IOCTLFUNCTION, 0x54, { 1, 2 } } },
		  1, { 0x54 }, XPERMS_ALLOWED, { 1, 2 }, { 0, 3, 255 }, {} },
		{ "another driver's functions do not count",
		  { { AVTAB_XPERMS_ALLOWED, AVTAB_XPERMS_IOCTLFUNCTION, 0x89, { 1 } } }, 1, { 0x89 }, 0, {}, { 1 }, {} },
		{ "a whole driver allows all its functions",
		  { { AVTAB_XPERMS_ALLOWED, AVTAB_XPERMS_IOCTLDRIVER, 0, { 0x54, 0x89 } } },
		  1, { 0x54, 0x89 }, XPERMS_ALLOWED, { 0, 1, 128, 255 }, {}, {} },
		{ "a driver set without this driver", { { AVTAB_XPERMS_ALLOWED, AVTAB_XPERMS_IOCTLDRIVER, 0, { 0x55 } } },
		  1, { 0x55 }, 0, {}, { 0 }, {} },
		{ "only an allow rule makes the summary count",
		  { { AVTAB_XPERMS_DONTAUDIT, AVTAB_XPERMS_IOCTLFUNCTION, 0x54, { 7 } } },
		  0, { 0x54 }, XPERMS_DONTAUDIT, {}, { 7 }, { 7 } },
		{ "rules of one driver add up",
		  { { AVTAB_XPERMS_ALLOWED, AVTAB_XPERMS_IOCTLFUNCTION, 0x54, { 1 } },
		    { AVTAB_XPERMS_ALLOWED | AVTAB_ENABLED, AVTAB_XPERMS_IOCTLFUNCTION, 0x54, { 200 } },
		    { AVTAB_XPERMS_DONTAUDIT, AVTAB_XPERMS_IOCTLFUNCTION, 0x54, { 2 } } },
		  1, { 0x54 }, XPERMS_ALLOWED | XPERMS_DONTAUDIT, { 1, 200 }, { 2 }, { 2 } },
		{ "an unknown set kind is ignored", { { AVTAB_XPERMS_ALLOWED, 3, 0x54, { 1 } } }, 1, {}, 0, {}, { 1 }, {} },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		struct extended_perms summary = {};
		struct extended_perms_data allowed = {}, auditallow = {}, dontaudit = {};
		struct extended_perms_decision xpd = { 0, 0x54, &allowed, &auditallow, &dontaudit };
		for (const XRule &r : c.rules) {
			struct avtab_extended_perms x;
			struct avtab_node n = xnode(r, &x);
			services_compute_xperms_drivers(&summary, &n);
			services_compute_xperms_decision(&xpd, &n);
		}
		EXPECT_EQ(summary.len, c.len);
		for (int d = 0; d < 256; d++) {
			bool want = std::find(c.drivers.begin(), c.drivers.end(), d) != c.drivers.end();
			EXPECT_EQ(bit(summary.drivers, d), want) << "driver " << d;
		}
		EXPECT_EQ(xpd.used, c.used);
		for (int f : c.allowed)
			EXPECT_TRUE(bit(allowed, f)) << "function " << f;
		for (int f : c.not_allowed)
			EXPECT_FALSE(bit(allowed, f)) << "function " << f;
		for (int f : c.dontaudit)
			EXPECT_TRUE(bit(dontaudit, f)) << "function " << f;
	}
}

/* The MLS text after the type: parsed in place, validated and printed back. */
struct MlsCase {
	const char *text;
	int rc;		    /* of the parser */
	int valid;	    /* mls_context_isvalid, when parsed */
	const char *printed; /* the text printed back, when valid */
};

TEST_F(Reader, MlsTextParsesValidatesAndPrintsBack)
{
	struct policydb p;
	ASSERT_EQ(read_image(load("mls"), &p), 0);
	const MlsCase cases[] = {
		{ "s0", 0, 1, ":s0" },
		{ "s0-s1", 0, 1, ":s0-s1" },
		{ "s0-s1:c0,c1", 0, 1, ":s0-s1:c0,c1" },
		{ "s0:c0.c1", 0, 1, ":s0:c0,c1" },
		{ "s1:c1", 0, 1, ":s1:c1" },
		{ "s0:c1.c0", -EINVAL, 0, nullptr },
		{ "s0:c0.c0", -EINVAL, 0, nullptr },
		{ "s0:c0.", -EINVAL, 0, nullptr },
		{ "s0:c9", -EINVAL, 0, nullptr },
		{ "s9", -EINVAL, 0, nullptr },
		{ "s0:", -EINVAL, 0, nullptr },
		{ "s0:c0,", -EINVAL, 0, nullptr },
		{ "s0-", -EINVAL, 0, nullptr },
		{ "", -EINVAL, 0, nullptr },
		{ "s1-s0", 0, 0, nullptr },
		{ "s0:c0-s1", 0, 0, nullptr },
	};
	for (const MlsCase &tc : cases) {
		SCOPED_TRACE(tc.text);
		std::string buf(tc.text);
		buf.push_back('\0');
		char *pos = buf.data();
		struct context c;
		context_init(&c);
		c.user = 1;
		c.role = 1;
		c.type = 1;
		int rc = mls_context_to_sid(&p, ':', &pos, &c, nullptr, 0);
		EXPECT_EQ(rc, tc.rc);
		if (!rc) {
			EXPECT_EQ(pos, buf.data() + strlen(tc.text) + 1);
			EXPECT_EQ(mls_context_isvalid(&p, &c), tc.valid);
			if (tc.printed && mls_context_isvalid(&p, &c)) {
				int len = mls_compute_context_len(&p, &c);
				std::string out(len, '?');
				char *o = out.data();
				mls_sid_to_context(&p, &c, &o);
				EXPECT_EQ(o, out.data() + len);
				EXPECT_EQ(out, tc.printed);
			}
		}
		context_destroy(&c);
	}
	policydb_destroy(&p);
}
