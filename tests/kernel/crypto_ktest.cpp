/*
 * The crypto API in the running kernel: every algorithm of the image is
 * listed in /proc/crypto as having passed its self-test, "hmac(...)" is
 * built on demand, an implementation whose output disagrees with its
 * known-answer vectors registers but is never handed out, a better
 * implementation replaces the instances built on the old one, the
 * compressor and registry refuse what they must, spawns and self-test
 * verdicts meet removals that run at the same time, and the request
 * queue keeps its backlog.
 */
#include <varno/ktest.h>
#include <varno/crypto/aes.h>
#include <varno/crypto/ahash.h>
#include <varno/crypto/algapi.h>
#include <varno/crypto/hash.h>
#include <varno/crypto/sha.h>
#include <varno/crypto/skcipher.h>
#include <varno/completion.h>
#include <varno/delay.h>
#include <varno/kthread.h>
#include <varno/module.h>
#include <varno/notifier.h>
#include <varno/sched.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/gfp.h>
#include <varno/scatterlist.h>
#include <varno/uaccess.h>
#include "ktest_crypto.h"

namespace {

using ktest_crypto::proc_block;
using ktest_crypto::read_proc_crypto;

/* What the block of one driver must say. */
struct listed {
	const char *driver;
	const char *name;
	const char *lines[4];
};

constexpr listed IMAGE_ALGS[] = {
	{ "md5-generic", "md5", { "type         : shash\n", "digestsize   : 16\n" } },
	{ "sha1-generic", "sha1", { "type         : shash\n", "digestsize   : 20\n" } },
	{ "sha256-generic", "sha256", { "type         : shash\n", "digestsize   : 32\n", "blocksize    : 64\n" } },
	{ "sha224-generic", "sha224", { "type         : shash\n", "digestsize   : 28\n" } },
	{ "sha512-generic", "sha512", { "type         : shash\n", "digestsize   : 64\n", "blocksize    : 128\n" } },
	{ "sha384-generic", "sha384", { "type         : shash\n", "digestsize   : 48\n", "blocksize    : 128\n" } },
	{ "aes-generic", "aes",
	  { "type         : cipher\n", "blocksize    : 16\n", "min keysize  : 16\n", "max keysize  : 32\n" } },
	{ "crct10dif-generic", "crct10dif", { "type         : shash\n", "digestsize   : 2\n", "priority     : 100\n" } },
	{ "lzo-generic", "lzo", { "type         : compression\n", "module       : kernel\n" } },
	{ "cipher_null-generic", "cipher_null", { "type         : cipher\n", "max keysize  : 0\n" } },
	{ "compress_null-generic", "compress_null", { "type         : compression\n" } },
	{ "digest_null-generic", "digest_null", { "type         : shash\n", "digestsize   : 0\n" } },
	{ "ecb-cipher_null", "ecb(cipher_null)",
	  { "type         : blkcipher\n", "geniv        : <default>\n", "ivsize       : 0\n", "priority     : 100\n" } },
};

void proc_lists_image_algorithms_passed(struct ktest *t)
{
	for (const listed &a : IMAGE_ALGS) {
		char *text = read_proc_crypto();
		KTEST_ASSERT(t, text);
		char *blk = proc_block(text, a.driver);
		KTEST_EXPECT(t, blk);
		if (blk) {
			char name[96];
			snprintf(name, sizeof(name), "name         : %s\n", a.name);
			KTEST_EXPECT(t, strstr(blk, name));
			KTEST_EXPECT(t, strstr(blk, "selftest     : passed\n"));
			KTEST_EXPECT(t, strstr(blk, "internal     : no\n"));
			for (const char *l : a.lines)
				if (l)
					KTEST_EXPECT(t, strstr(blk, l));
		}
		kfree(text);
	}
}

int digest_with(const char *alg, const u8 *key, unsigned int klen, const void *msg, unsigned int len, u8 *out,
		char *driver, size_t dsize)
{
	struct crypto_shash *tfm = crypto_alloc_shash(alg, 0, 0);
	if (IS_ERR(tfm))
		return (int)PTR_ERR(tfm);
	int err = klen ? crypto_shash_setkey(tfm, key, klen) : 0;
	if (!err) {
		SHASH_DESC_ON_STACK(desc, tfm);
		desc->tfm = tfm;
		desc->flags = 0;
		err = crypto_shash_digest(desc, static_cast<const u8 *>(msg), len, out);
	}
	if (driver)
		strscpy(driver, crypto_tfm_alg_driver_name(crypto_shash_tfm(tfm)), dsize);
	crypto_free_shash(tfm);
	return err;
}

/* RFC 4231 test case 2, over a 64-byte and a 128-byte block. */
constexpr u8 HMAC_SHA256_JEFE[32] = {
	0x5b, 0xdc, 0xc1, 0x46, 0xbf, 0x60, 0x75, 0x4e, 0x6a, 0x04, 0x24, 0x26, 0x08, 0x95, 0x75, 0xc7,
	0x5a, 0x00, 0x3f, 0x08, 0x9d, 0x27, 0x39, 0x83, 0x9d, 0xec, 0x58, 0xb9, 0x64, 0xec, 0x38, 0x43,
};
constexpr u8 HMAC_SHA512_JEFE[64] = {
	0x16, 0x4b, 0x7a, 0x7b, 0xfc, 0xf8, 0x19, 0xe2, 0xe3, 0x95, 0xfb, 0xe7, 0x3b, 0x56, 0xe0, 0xa3,
	0x87, 0xbd, 0x64, 0x22, 0x2e, 0x83, 0x1f, 0xd6, 0x10, 0x27, 0x0c, 0xd7, 0xea, 0x25, 0x05, 0x54,
	0x97, 0x58, 0xbf, 0x75, 0xc0, 0x5a, 0x99, 0x4a, 0x6d, 0x03, 0x4f, 0x65, 0xf8, 0xf0, 0xe6, 0xfd,
	0xca, 0xea, 0xb1, 0xa3, 0x4d, 0x4a, 0x6b, 0x4b, 0x63, 0x6e, 0x07, 0x0a, 0x38, 0xbc, 0xe7, 0x37,
};
constexpr char JEFE_MSG[] = "what do ya want for nothing?";

struct on_demand {
	const char *name;
	const char *driver;
	const u8 *tag;
	unsigned int len;
};

constexpr on_demand HMACS[] = {
	{ "hmac(sha256)", "hmac(sha256-generic)", HMAC_SHA256_JEFE, sizeof(HMAC_SHA256_JEFE) },
	{ "hmac(sha512)", "hmac(sha512-generic)", HMAC_SHA512_JEFE, sizeof(HMAC_SHA512_JEFE) },
};

void hmac_is_built_on_demand(struct ktest *t)
{
	for (const on_demand &h : HMACS) {
		u8 out[64];
		char driver[64];

		KTEST_ASSERT(t, digest_with(h.name, reinterpret_cast<const u8 *>("Jefe"), 4, JEFE_MSG,
					    sizeof(JEFE_MSG) - 1, out, driver, sizeof(driver)) == 0);
		KTEST_CASE_EQ(t, h.name, memcmp(out, h.tag, h.len), 0);
		KTEST_EXPECT_STREQ(t, driver, h.driver);

		/* The instance ran its own row's vectors before it was offered. */
		char *text = read_proc_crypto();
		KTEST_ASSERT(t, text);
		char *blk = proc_block(text, h.driver);
		char name[96];
		snprintf(name, sizeof(name), "name         : %s\n", h.name);
		KTEST_EXPECT(t, blk && strstr(blk, "selftest     : passed\n") && strstr(blk, name));
		kfree(text);
	}

	/* A keyed inner hash, a name no template answers, a list never closed. */
	static constexpr const char *UNBUILDABLE[] = { "hmac(hmac(sha256))", "nosuch(sha256)", "hmac(sha256",
						       "(sha256)", "sha256-none" };
	for (const char *name : UNBUILDABLE) {
		struct crypto_shash *tfm = crypto_alloc_shash(name, 0, 0);
		KTEST_CASE_EQ(t, name, PTR_ERR(tfm), (long)-ENOENT);
		if (!IS_ERR(tfm))
			crypto_free_shash(tfm);
	}
}

/* ---- implementations that disagree with their vectors ---- */

int broken_final(struct shash_desc *desc, u8 *out)
{
	int err = crypto_sha256_finup(desc, nullptr, 0, out);
	out[31] ^= 1;
	return err;
}

int sha256_init_state(struct shash_desc *desc)
{
	auto *s = static_cast<struct sha256_state *>(shash_desc_ctx(desc));
	static constexpr u32 IV[8] = { SHA256_H0, SHA256_H1, SHA256_H2, SHA256_H3,
				       SHA256_H4, SHA256_H5, SHA256_H6, SHA256_H7 };
	memcpy(s->state, IV, sizeof(IV));
	s->count = 0;
	return 0;
}

struct shash_alg broken_sha256 = {
	.init = sha256_init_state,
	.update = crypto_sha256_update,
	.final = broken_final,
	.descsize = sizeof(struct sha256_state),
	.digestsize = SHA256_DIGEST_SIZE,
	.base = {
		.cra_flags = CRA_TYPE_SHASH,
		.cra_blocksize = SHA256_BLOCK_SIZE,
		.cra_priority = 300,
		.cra_name = "sha256",
		.cra_driver_name = "sha256-ktest-broken",
	},
};

void broken_aes_encrypt(struct crypto_tfm *tfm, u8 *dst, const u8 *src)
{
	struct crypto_aes_ctx *ctx = static_cast<struct crypto_aes_ctx *>(crypto_tfm_ctx(tfm));
	/* A cipher that forgot its key: every block comes out as the input XOR the first round key. */
	for (int i = 0; i < 16; i++)
		dst[i] = src[i] ^ reinterpret_cast<const u8 *>(ctx->key_enc)[i];
}

struct crypto_alg broken_aes = {
	.cra_flags = CRA_TYPE_CIPHER,
	.cra_blocksize = AES_BLOCK_SIZE,
	.cra_ctxsize = sizeof(struct crypto_aes_ctx),
	.cra_priority = 300,
	.cra_name = "aes",
	.cra_driver_name = "aes-ktest-broken",
	.cra_u = { .cipher = {
		.cia_min_keysize = AES_MIN_KEY_SIZE,
		.cia_max_keysize = AES_MAX_KEY_SIZE,
		.cia_setkey = crypto_aes_set_key,
		.cia_encrypt = broken_aes_encrypt,
		.cia_decrypt = broken_aes_encrypt,
	} },
};

/* The driver name of what a lookup of `name` hands out, or the error. */
long shash_driver(const char *name, char *driver, size_t size)
{
	struct crypto_shash *tfm = crypto_alloc_shash(name, 0, 0);
	if (IS_ERR(tfm))
		return PTR_ERR(tfm);
	strscpy(driver, crypto_tfm_alg_driver_name(crypto_shash_tfm(tfm)), size);
	crypto_free_shash(tfm);
	return 0;
}

long cipher_driver(const char *name, char *driver, size_t size)
{
	struct crypto_cipher *tfm = crypto_alloc_cipher(name, 0, 0);
	if (IS_ERR(tfm))
		return PTR_ERR(tfm);
	strscpy(driver, crypto_tfm_alg_driver_name(crypto_cipher_tfm(tfm)), size);
	crypto_free_cipher(tfm);
	return 0;
}

int register_shash_base(struct crypto_alg *a) { return crypto_register_shash(__crypto_shash_alg(a)); }

void failed_selftest_keeps_algorithm_out_of_reach(struct ktest *t)
{
	struct {
		struct crypto_alg *alg;
		int (*reg)(struct crypto_alg *);
		long (*lookup)(const char *, char *, size_t);
		const char *generic_driver;
	} cases[] = {
		{ &broken_sha256.base, register_shash_base, shash_driver, "sha256-generic" },
		{ &broken_aes, crypto_register_alg, cipher_driver, "aes-generic" },
	};

	for (auto &c : cases) {
		const char *drv = c.alg->cra_driver_name;
		char got[64] = "";

		/* Registration itself succeeds: the verdict only decides who may use it. */
		KTEST_CASE_EQ(t, drv, c.reg(c.alg), 0);
		KTEST_EXPECT(t, !(c.alg->cra_flags & CRA_TESTED));

		char *text = read_proc_crypto();
		KTEST_ASSERT(t, text);
		char *blk = proc_block(text, drv);
		KTEST_EXPECT(t, blk && strstr(blk, "selftest     : unknown\n") && strstr(blk, "priority     : 300\n"));
		kfree(text);

		/* By generic name the tested lower-priority one answers; by driver name nothing does. */
		KTEST_CASE_EQ(t, drv, c.lookup(c.alg->cra_name, got, sizeof(got)), 0L);
		KTEST_EXPECT_STREQ(t, got, c.generic_driver);
		KTEST_CASE_EQ(t, drv, c.lookup(drv, got, sizeof(got)), (long)-ENOENT);

		KTEST_CASE_EQ(t, drv, crypto_unregister_alg(c.alg), 0);
		KTEST_CASE_EQ(t, drv, crypto_unregister_alg(c.alg), -ENOENT);
	}
}

/* ---- a better implementation takes over the instances built on the old one ---- */

int good_final(struct shash_desc *desc, u8 *out) { return crypto_sha256_finup(desc, nullptr, 0, out); }

struct shash_alg better_sha256 = {
	.init = sha256_init_state,
	.update = crypto_sha256_update,
	.final = good_final,
	.descsize = sizeof(struct sha256_state),
	.digestsize = SHA256_DIGEST_SIZE,
	.base = {
		.cra_flags = CRA_TYPE_SHASH,
		.cra_blocksize = SHA256_BLOCK_SIZE,
		.cra_priority = 50,
		.cra_name = "sha256",
		.cra_driver_name = "sha256-ktest-better",
	},
};

void better_implementation_rebuilds_instances(struct ktest *t)
{
	u8 out[32];
	char driver[64];

	KTEST_ASSERT(t, digest_with("hmac(sha256)", reinterpret_cast<const u8 *>("Jefe"), 4, JEFE_MSG,
				    sizeof(JEFE_MSG) - 1, out, driver, sizeof(driver)) == 0);
	KTEST_EXPECT_STREQ(t, driver, "hmac(sha256-generic)");

	KTEST_ASSERT(t, crypto_register_shash(&better_sha256) == 0);
	KTEST_EXPECT(t, better_sha256.base.cra_flags & CRA_TESTED);

	/* The old instance is gone from the registry; the next lookup builds one on the new hash. */
	char *text = read_proc_crypto();
	KTEST_ASSERT(t, text);
	KTEST_EXPECT(t, !proc_block(text, "hmac(sha256-generic)"));
	kfree(text);

	KTEST_ASSERT(t, digest_with("hmac(sha256)", reinterpret_cast<const u8 *>("Jefe"), 4, JEFE_MSG,
				    sizeof(JEFE_MSG) - 1, out, driver, sizeof(driver)) == 0);
	KTEST_EXPECT_STREQ(t, driver, "hmac(sha256-ktest-better)");
	KTEST_EXPECT(t, !memcmp(out, HMAC_SHA256_JEFE, sizeof(out)));

	/* Removing it takes its instance along, and the generic one serves again. */
	KTEST_EXPECT_EQ(t, crypto_unregister_shash(&better_sha256), 0);
	KTEST_ASSERT(t, digest_with("hmac(sha256)", reinterpret_cast<const u8 *>("Jefe"), 4, JEFE_MSG,
				    sizeof(JEFE_MSG) - 1, out, driver, sizeof(driver)) == 0);
	KTEST_EXPECT_STREQ(t, driver, "hmac(sha256-generic)");
}

/* ---- registry refusals ---- */

struct crypto_alg plain_alg(const char *name, const char *driver)
{
	struct crypto_alg a = {};
	a.cra_flags = CRA_TYPE_COMPRESS;
	a.cra_blocksize = 1;
	strscpy(a.cra_name, name, sizeof(a.cra_name));
	strscpy(a.cra_driver_name, driver, sizeof(a.cra_driver_name));
	a.cra_u.compress.coa_compress = [](struct crypto_tfm *, const u8 *, unsigned int, u8 *, unsigned int *) {
		return -EINVAL;
	};
	a.cra_u.compress.coa_decompress = a.cra_u.compress.coa_compress;
	return a;
}

void registry_refuses_bad_records(struct ktest *t)
{
	static struct crypto_alg a;
	static constexpr char NAME55[] = "ktest_name_of_fifty_five_characters_xxxxxxxxxxxxxxxxxxx";
	static constexpr char NAME56[] = "ktest_name_of_fifty_six_characters_xxxxxxxxxxxxxxxxxxxxx";
	static_assert(sizeof(NAME55) == 56 && sizeof(NAME56) == 57);

	struct {
		const char *what;
		const char *name, *driver;
		unsigned int alignmask, blocksize;
		int priority;
		int expect;
	} cases[] = {
		{ "driver name = an existing generic name", "ktest_x", "sha256", 0, 1, 0, -EEXIST },
		{ "generic name = an existing driver name", "sha256-generic", "ktest_y", 0, 1, 0, -EEXIST },
		{ "alignment mask not 2^k-1", "ktest_z", "ktest_z1", 5, 1, 0, -EINVAL },
		{ "block size over 512", "ktest_z", "ktest_z2", 0, 513, 0, -EINVAL },
		{ "negative priority", "ktest_z", "ktest_z3", 0, 1, -1, -EINVAL },
		{ "derived driver name too long", NAME56, "", 0, 1, 0, -ENAMETOOLONG },
		{ "derived driver name at the limit", NAME55, "", 0, 1, 0, 0 },
	};
	for (auto &c : cases) {
		a = plain_alg(c.name, c.driver);
		a.cra_alignmask = c.alignmask;
		a.cra_blocksize = c.blocksize;
		a.cra_priority = c.priority;
		KTEST_CASE_EQ(t, c.what, crypto_register_alg(&a), c.expect);
		if (c.expect != 0) {
			/* A refusal leaves the record as it was: trying it again is refused alike. */
			int again = crypto_register_alg(&a);
			KTEST_CASE_EQ(t, c.what, again, c.expect);
			if (!again)
				crypto_unregister_alg(&a);
			KTEST_CASE_EQ(t, c.what, strcmp(a.cra_driver_name, c.driver), 0);
		}
		if (c.expect == 0) {
			char want[64];
			snprintf(want, sizeof(want), "%s-generic", c.name);
			KTEST_EXPECT_STREQ(t, a.cra_driver_name, want);
			KTEST_EXPECT_EQ(t, crypto_register_alg(&a), -EEXIST);
			KTEST_EXPECT_EQ(t, crypto_unregister_alg(&a), 0);
		}
	}
	/* A record never registered has an empty (self-linked) list link. */
	a = plain_alg("ktest_never", "ktest_never-x");
	INIT_LIST_HEAD(&a.cra_list);
	KTEST_EXPECT_EQ(t, crypto_unregister_alg(&a), -ENOENT);
}

/*
 * An instance its template never took in, as a failed creation leaves it,
 * with one spawn tied to alg; none when that fails.
 */
struct crypto_instance *bare_instance(struct crypto_alg *alg, struct crypto_spawn **spawn)
{
	auto *inst = static_cast<struct crypto_instance *>(
		kzalloc(sizeof(struct crypto_instance) + sizeof(struct crypto_spawn), GFP_KERNEL));
	if (!inst)
		return nullptr;
	INIT_LIST_HEAD(&inst->list);
	INIT_LIST_HEAD(&inst->alg.cra_list);
	INIT_LIST_HEAD(&inst->alg.cra_users);
	*spawn = static_cast<struct crypto_spawn *>(crypto_instance_ctx(inst));
	if (crypto_init_spawn(*spawn, alg, inst, CRA_TYPE_MASK)) {
		kfree(inst);
		return nullptr;
	}
	return inst;
}

/* ---- registering a record that is listed already ---- */

/*
 * The second registration is refused and leaves the live entry as it was:
 * its reference count (a transform holds one), its users (a spawn) and its
 * tested mark.
 */
void registering_listed_record_changes_nothing(struct ktest *t)
{
	static struct crypto_alg a;
	a = plain_alg("ktest_relisted", "ktest_relisted-x");
	KTEST_ASSERT(t, crypto_register_alg(&a) == 0);
	KTEST_EXPECT(t, a.cra_flags & CRA_TESTED);

	struct crypto_comp *tfm = crypto_alloc_comp("ktest_relisted", 0, 0);
	KTEST_ASSERT(t, !IS_ERR(tfm));
	struct crypto_spawn *spawn;
	struct crypto_instance *inst = bare_instance(&a, &spawn);
	KTEST_ASSERT(t, inst);
	int refs = atomic_read(&a.cra_refcnt);
	KTEST_EXPECT_EQ(t, refs, 2);

	KTEST_EXPECT_EQ(t, crypto_register_alg(&a), -EEXIST);
	KTEST_EXPECT_EQ(t, atomic_read(&a.cra_refcnt), refs);
	KTEST_EXPECT(t, a.cra_flags & CRA_TESTED);
	KTEST_EXPECT(t, a.cra_users.next == &spawn->list);
	KTEST_EXPECT_EQ(t, crypto_has_alg("ktest_relisted", 0, 0), 1);
	/* Keep the rest of the suite going on a registry that lost the count. */
	atomic_set(&a.cra_refcnt, refs);

	crypto_drop_spawn(spawn);
	kfree(inst);
	crypto_free_comp(tfm);
	KTEST_EXPECT_EQ(t, crypto_unregister_alg(&a), 0);
}

/* ---- the hash kinds' size limits at registration ---- */

int sized_init(struct shash_desc *) { return 0; }
int sized_update(struct shash_desc *, const u8 *, unsigned int) { return 0; }
int sized_final(struct shash_desc *, u8 *) { return 0; }
int sized_export(struct shash_desc *, void *) { return 0; }
int sized_ahash_op(struct ahash_request *) { return 0; }

/*
 * Each size is allowed up to 512 bytes; a synchronous hash without an
 * export exports its descriptor, an asynchronous one needs a state.
 */
void hash_registrations_check_sizes(struct ktest *t)
{
	static struct shash_alg sh;
	const struct {
		const char *what;
		unsigned int digest, desc, state;
		bool exports;
		int expect;
		unsigned int want_state;
	} shash_cases[] = {
		{ "every size at 512", 512, 512, 512, true, 0, 512 },
		{ "digest size 513", 513, 16, 16, true, -EINVAL, 0 },
		{ "descriptor size 513", 16, 513, 16, true, -EINVAL, 0 },
		{ "state size 513", 16, 16, 513, true, -EINVAL, 0 },
		{ "no export: the state is the descriptor", 16, 40, 0, false, 0, 40 },
	};
	for (auto &c : shash_cases) {
		sh = {};
		sh.init = sized_init;
		sh.update = sized_update;
		sh.final = sized_final;
		sh.export_ = c.exports ? sized_export : nullptr;
		sh.digestsize = c.digest;
		sh.descsize = c.desc;
		sh.statesize = c.state;
		sh.base.cra_blocksize = 1;
		strscpy(sh.base.cra_name, "ktest_sized", sizeof(sh.base.cra_name));
		strscpy(sh.base.cra_driver_name, "ktest_sized-shash", sizeof(sh.base.cra_driver_name));
		KTEST_CASE_EQ(t, c.what, crypto_register_shash(&sh), c.expect);
		if (c.expect == 0) {
			KTEST_CASE_EQ(t, c.what, sh.statesize, c.want_state);
			KTEST_CASE_EQ(t, c.what, crypto_unregister_shash(&sh), 0);
		}
	}

	static struct ahash_alg ah;
	const struct {
		const char *what;
		unsigned int digest, state;
		int expect;
	} ahash_cases[] = {
		{ "ahash without a state", 16, 0, -EINVAL },
		{ "ahash state of 1", 16, 1, 0 },
		{ "ahash state 513", 16, 513, -EINVAL },
		{ "ahash digest 513", 513, 16, -EINVAL },
	};
	for (auto &c : ahash_cases) {
		ah = {};
		ah.init = ah.update = ah.final = ah.finup = ah.digest = sized_ahash_op;
		ah.halg.digestsize = c.digest;
		ah.halg.statesize = c.state;
		ah.halg.base.cra_blocksize = 1;
		strscpy(ah.halg.base.cra_name, "ktest_sized", sizeof(ah.halg.base.cra_name));
		strscpy(ah.halg.base.cra_driver_name, "ktest_sized-ahash", sizeof(ah.halg.base.cra_driver_name));
		KTEST_CASE_EQ(t, c.what, crypto_register_ahash(&ah), c.expect);
		if (c.expect == 0)
			KTEST_CASE_EQ(t, c.what, crypto_unregister_ahash(&ah), 0);
	}
}

/* ---- the request queue and the byte helpers ---- */

/*
 * A full queue refuses a request without backlog permission and queues one
 * with it (both -EBUSY); the backlog mark moves on with each dequeue.
 */
void request_queue_backlog_and_byte_helpers(struct ktest *t)
{
	struct crypto_queue q;
	struct crypto_async_request r[4] = {};
	struct crypto_tfm other = {};
	crypto_init_queue(&q, 1);
	for (auto &x : r)
		x.tfm = reinterpret_cast<struct crypto_tfm *>(&q);

	const struct {
		int req;
		u32 flags;
		int expect;
		unsigned int qlen;
		int backlog; /* index of the backlog start, -1 for none */
	} enq[] = {
		{ 0, 0, -EINPROGRESS, 1, -1 },
		{ 1, 0, -EBUSY, 1, -1 },
		{ 2, CRT_REQ_MAY_BACKLOG, -EBUSY, 2, 2 },
		{ 3, CRT_REQ_MAY_BACKLOG, -EBUSY, 3, 2 },
	};
	for (auto &e : enq) {
		r[e.req].flags = e.flags;
		KTEST_EXPECT_EQ(t, crypto_enqueue_request(&q, &r[e.req]), e.expect);
		KTEST_EXPECT_EQ(t, q.qlen, e.qlen);
		KTEST_EXPECT(t, q.backlog == (e.backlog < 0 ? &q.list : &r[e.backlog].list));
	}
	KTEST_EXPECT_EQ(t, crypto_tfm_in_queue(&q, reinterpret_cast<struct crypto_tfm *>(&q)), 1);
	KTEST_EXPECT_EQ(t, crypto_tfm_in_queue(&q, &other), 0);

	const struct {
		int req, backlog;
	} deq[] = { { 0, 3 }, { 2, -1 }, { 3, -1 } };
	for (auto &d : deq) {
		KTEST_EXPECT(t, crypto_dequeue_request(&q) == &r[d.req]);
		KTEST_EXPECT(t, q.backlog == (d.backlog < 0 ? &q.list : &r[d.backlog].list));
	}
	KTEST_EXPECT_EQ(t, q.qlen, 0u);
	KTEST_EXPECT(t, !crypto_dequeue_request(&q));

	const struct {
		unsigned int len;
		u8 in[6], out[6];
	} inc[] = {
		{ 4, { 0xff, 0xff, 0xff, 0xff }, { 0, 0, 0, 0 } },
		{ 5, { 0x00, 0xff, 0xff, 0xff, 0xff }, { 0x01, 0, 0, 0, 0 } },
		{ 6, { 0x12, 0xff, 0x00, 0x00, 0x00, 0xff }, { 0x12, 0xff, 0x00, 0x00, 0x01, 0x00 } },
		{ 3, { 0x00, 0xff, 0xff }, { 0x01, 0x00, 0x00 } },
	};
	for (auto &c : inc) {
		u8 buf[6];
		memcpy(buf, c.in, sizeof(buf));
		crypto_inc(buf, c.len);
		KTEST_EXPECT(t, !memcmp(buf, c.out, c.len));
	}
	u8 a[7] = { 1, 2, 3, 4, 5, 6, 7 };
	const u8 b[7] = { 0xff, 0, 0xff, 0, 0xff, 0, 0xff }, want[7] = { 0xfe, 2, 0xfc, 4, 0xfa, 6, 0xf8 };
	crypto_xor(a, b, sizeof(a));
	KTEST_EXPECT(t, !memcmp(a, want, sizeof(a)));
}

/* ---- a spawn cut by a removal while its instance is being freed ---- */

struct spawn_dropper {
	struct crypto_spawn *spawn;
	struct completion done;
	int started;
};

int drop_spawn_thread(void *data)
{
	auto *d = static_cast<struct spawn_dropper *>(data);
	WRITE_ONCE(d->started, 1);
	crypto_drop_spawn(d->spawn);
	complete(&d->done);
	return 0;
}

/*
 * A template frees an instance it could not register (dropping its spawn)
 * while the underlying algorithm goes away: the removal, holding the lock
 * first, cuts the spawn and leaves its link on a list of its own stack.
 * The drop that then gets the lock must see the spawn cut and leave the
 * stale link alone.
 */
void spawn_cut_while_dropped_is_left_alone(struct ktest *t)
{
	static struct crypto_alg inner;
	inner = plain_alg("ktest_spawn_inner", "ktest_spawn_inner-x");
	KTEST_ASSERT(t, crypto_register_alg(&inner) == 0);

	struct crypto_spawn *spawn;
	struct crypto_instance *inst = bare_instance(&inner, &spawn);
	KTEST_ASSERT(t, inst);

	struct spawn_dropper d = { spawn, {}, 0 };
	init_completion(&d.done);

	down_write(&crypto_alg_sem);
	struct task_struct *tsk = kthread_run(drop_spawn_thread, &d, "ktest_drop_spawn");
	bool thread = !IS_ERR(tsk);
	/* Let the dropper get as far as the lock. */
	for (int i = 0; thread && i < 1000 && !(READ_ONCE(d.started) && tsk->state == TASK_UNINTERRUPTIBLE); i++)
		msleep(1);
	LIST_HEAD(dead);
	crypto_remove_spawns(&inner, &dead, nullptr);
	up_write(&crypto_alg_sem);
	KTEST_ASSERT(t, thread);
	wait_for_completion(&d.done);

	KTEST_EXPECT(t, !spawn->alg);
	KTEST_EXPECT(t, spawn->list.next != LIST_POISON1 && spawn->list.prev != LIST_POISON2);
	KTEST_EXPECT(t, list_empty(&dead));
	KTEST_EXPECT(t, list_empty(&inner.cra_users));
	KTEST_EXPECT_EQ(t, crypto_unregister_alg(&inner), 0);
	kfree(inst);
}

/*
 * Allocating through a spawn whose algorithm's module is going gives
 * -EAGAIN and marks the algorithm dying, so lookups pass it by; a cut
 * spawn gives -EAGAIN and marks nothing.
 */
void spawn_on_unloading_module_marks_dying(struct ktest *t)
{
	static struct crypto_alg inner;
	static struct module going;
	going.state = MODULE_STATE_GOING;
	inner = plain_alg("ktest_spawn_going", "ktest_spawn_going-x");
	KTEST_ASSERT(t, crypto_register_alg(&inner) == 0);

	struct crypto_spawn *spawn;
	struct crypto_instance *inst = bare_instance(&inner, &spawn);
	KTEST_ASSERT(t, inst);

	inner.cra_module = &going;
	KTEST_EXPECT_EQ(t, PTR_ERR(crypto_spawn_tfm(spawn, CRA_TYPE_COMPRESS, CRA_TYPE_MASK)), (long)-EAGAIN);
	KTEST_EXPECT(t, inner.cra_flags & CRA_DYING);
	inner.cra_module = nullptr;
	KTEST_EXPECT_EQ(t, crypto_has_alg("ktest_spawn_going", 0, 0), 0);

	KTEST_EXPECT_EQ(t, crypto_unregister_alg(&inner), 0);
	KTEST_EXPECT(t, !spawn->alg);
	KTEST_EXPECT_EQ(t, PTR_ERR(crypto_spawn_tfm(spawn, CRA_TYPE_COMPRESS, CRA_TYPE_MASK)), (long)-EAGAIN);
	crypto_drop_spawn(spawn);
	kfree(inst);
}

/* ---- an instance removed while its self-test runs ---- */

constexpr char TW_NAME[] = "ktest_tw(ktest_tw_inner)";
constexpr char TW_DRIVER[] = "ktest_tw(ktest_tw_inner-x)";

/* The instance's self-test: held back until the case gives the verdict itself. */
int tw_held;

int tw_notify(struct notifier_block *, unsigned long msg, void *data)
{
	if (msg != CRYPTO_MSG_ALG_REGISTER || strcmp(static_cast<struct crypto_alg *>(data)->cra_driver_name, TW_DRIVER))
		return NOTIFIER_RESULT_DONE;
	WRITE_ONCE(tw_held, 1);
	return NOTIFIER_RESULT_STOP;
}

struct notifier_block tw_notifier = { .notifier_call = tw_notify, .next = nullptr, .priority = 10 };

void tw_free(struct crypto_instance *inst)
{
	crypto_drop_spawn(static_cast<struct crypto_spawn *>(crypto_instance_ctx(inst)));
	kfree(inst);
}

struct crypto_template tw_tmpl = {
	.list = LIST_HEAD_INIT(tw_tmpl.list),
	.instances = LIST_HEAD_INIT(tw_tmpl.instances),
	.module = nullptr,
	.alloc = nullptr,
	.free = tw_free,
	.create = nullptr,
	.name = "ktest_tw",
};

struct tw_thread {
	struct crypto_instance *inst;
	struct completion done;
	int result;
};

int tw_register_thread(void *data)
{
	auto *r = static_cast<struct tw_thread *>(data);
	r->result = crypto_register_instance(&tw_tmpl, r->inst);
	complete(&r->done);
	return 0;
}

int tw_lookup_thread(void *data)
{
	auto *r = static_cast<struct tw_thread *>(data);
	r->result = crypto_has_alg(TW_NAME, 0, 0);
	complete(&r->done);
	return 0;
}

/* Waits (bounded) until the thread sleeps, as it does on the registry's lock or a larval. */
void wait_until_asleep(struct task_struct *tsk)
{
	for (int i = 0; i < 1000 && !(READ_ONCE(tsk->state) & TASK_UNINTERRUPTIBLE); i++)
		msleep(1);
}

/*
 * The underlying algorithm of an instance goes away while the instance's
 * self-test runs, and the passing verdict comes in after the removal let
 * go of the lock but before it dropped the instance: the verdict must not
 * mark the dead instance tested, nor hand it to a lookup that was waiting
 * for the test.
 */
void verdict_after_removal_skips_dead_instance(struct ktest *t)
{
	static struct crypto_alg inner;
	inner = plain_alg("ktest_tw_inner", "ktest_tw_inner-x");
	KTEST_ASSERT(t, crypto_register_alg(&inner) == 0);
	KTEST_ASSERT(t, crypto_register_template(&tw_tmpl) == 0);
	KTEST_ASSERT(t, crypto_register_notifier(&tw_notifier) == 0);

	struct crypto_instance *inst = crypto_alloc_instance("ktest_tw", &inner);
	KTEST_ASSERT(t, !IS_ERR(inst));
	inst->alg.cra_flags = CRA_TYPE_COMPRESS;
	inst->alg.cra_blocksize = 1;

	struct tw_thread reg = { inst, {}, -1 }, look = { nullptr, {}, -1 };
	init_completion(&reg.done);
	init_completion(&look.done);
	struct task_struct *rt = kthread_run(tw_register_thread, &reg, "ktest_tw_reg");
	KTEST_ASSERT(t, !IS_ERR(rt));
	for (int i = 0; i < 1000 && !READ_ONCE(tw_held); i++)
		msleep(1);
	KTEST_EXPECT(t, READ_ONCE(tw_held));

	/* A lookup by generic name meets the test larval and waits on it. */
	struct task_struct *lt = kthread_run(tw_lookup_thread, &look, "ktest_tw_look");
	bool looking = !IS_ERR(lt);
	if (looking)
		wait_until_asleep(lt);

	/* The inner algorithm's removal, up to where it lets go of the lock. */
	LIST_HEAD(dead);
	down_write(&crypto_alg_sem);
	crypto_remove_spawns(&inner, &dead, nullptr);
	up_write(&crypto_alg_sem);
	KTEST_EXPECT(t, !list_empty(&dead));

	crypto_alg_tested(TW_DRIVER, 0);
	KTEST_EXPECT(t, !(inst->alg.cra_flags & CRA_TESTED));
	if (looking) {
		wait_for_completion(&look.done);
		KTEST_EXPECT_EQ(t, look.result, 0);
	}

	/* The rest of the removal; the registration then finishes and the instance is freed. */
	crypto_remove_final(&dead);
	wait_for_completion(&reg.done);
	KTEST_EXPECT_EQ(t, reg.result, 0);
	KTEST_EXPECT(t, list_empty(&tw_tmpl.instances));

	crypto_unregister_notifier(&tw_notifier);
	crypto_unregister_template(&tw_tmpl);
	KTEST_EXPECT_EQ(t, crypto_unregister_alg(&inner), 0);
	KTEST_EXPECT(t, looking);
}

/* ---- the compressor and cipher front ends ---- */

void lzo_round_trip_and_corrupt_input(struct ktest *t)
{
	struct crypto_comp *tfm = crypto_alloc_comp("lzo", 0, 0);
	KTEST_ASSERT(t, !IS_ERR(tfm));
	KTEST_EXPECT_STREQ(t, crypto_tfm_alg_driver_name(crypto_comp_tfm(tfm)), "lzo-generic");

	const unsigned int LEN = 4096;
	u8 *src = static_cast<u8 *>(kmalloc(LEN, GFP_KERNEL));
	u8 *dst = static_cast<u8 *>(kmalloc(2 * LEN, GFP_KERNEL));
	u8 *back = static_cast<u8 *>(kmalloc(LEN + 16, GFP_KERNEL));
	KTEST_ASSERT(t, src && dst && back);
	for (unsigned int i = 0; i < LEN; i++)
		src[i] = (u8)((i / 7) ^ (i % 13 ? 0 : i));

	unsigned int dlen = 2 * LEN;
	KTEST_EXPECT_EQ(t, crypto_comp_compress(tfm, src, LEN, dst, &dlen), 0);
	KTEST_EXPECT(t, dlen < LEN);

	unsigned int blen = LEN;
	KTEST_EXPECT_EQ(t, crypto_comp_decompress(tfm, dst, dlen, back, &blen), 0);
	KTEST_EXPECT_EQ(t, blen, LEN);
	KTEST_EXPECT(t, !memcmp(src, back, LEN));

	/* Too little room to decompress into, and truncated input: refused, nothing beyond the room. */
	memset(back, 0x5a, LEN + 16);
	blen = LEN / 2;
	KTEST_EXPECT_EQ(t, crypto_comp_decompress(tfm, dst, dlen, back, &blen), -EINVAL);
	KTEST_EXPECT_EQ(t, back[LEN / 2], 0x5a);
	blen = LEN;
	KTEST_EXPECT_EQ(t, crypto_comp_decompress(tfm, dst, dlen / 2, back, &blen), -EINVAL);

	/* Output room below the worst case the encoder may need is refused before it runs. */
	dlen = LEN;
	KTEST_EXPECT_EQ(t, crypto_comp_compress(tfm, src, LEN, dst, &dlen), -EINVAL);

	crypto_free_comp(tfm);

	/* The null compressor: a destination one byte short is refused and the length kept. */
	struct crypto_comp *nul = crypto_alloc_comp("compress_null", 0, 0);
	KTEST_ASSERT(t, !IS_ERR(nul));
	dlen = 99;
	KTEST_EXPECT_EQ(t, crypto_comp_compress(nul, src, 100, dst, &dlen), -EINVAL);
	KTEST_EXPECT_EQ(t, dlen, 99u);
	dlen = 100;
	KTEST_EXPECT_EQ(t, crypto_comp_compress(nul, src, 100, dst, &dlen), 0);
	KTEST_EXPECT_EQ(t, dlen, 100u);
	KTEST_EXPECT(t, !memcmp(src, dst, 100));
	crypto_free_comp(nul);

	kfree(src);
	kfree(dst);
	kfree(back);
}

void cipher_key_lengths_and_alignment(struct ktest *t)
{
	struct crypto_cipher *tfm = crypto_alloc_cipher("aes", 0, 0);
	KTEST_ASSERT(t, !IS_ERR(tfm));
	alignas(16) u8 key[40 + 1];
	for (int i = 0; i < 41; i++)
		key[i] = (u8)i;

	/* Outside the front end's range, inside it but not an AES length, and valid again. */
	KTEST_EXPECT_EQ(t, crypto_cipher_setkey(tfm, key, 33), -EINVAL);
	KTEST_EXPECT(t, crypto_cipher_get_flags(tfm) & CRT_RES_BAD_KEY_LEN);
	KTEST_EXPECT_EQ(t, crypto_cipher_setkey(tfm, key, 20), -EINVAL);
	KTEST_EXPECT(t, crypto_cipher_get_flags(tfm) & CRT_RES_BAD_KEY_LEN);
	KTEST_EXPECT_EQ(t, crypto_cipher_setkey(tfm, key, 16), 0);
	KTEST_EXPECT(t, !(crypto_cipher_get_flags(tfm) & CRT_RES_BAD_KEY_LEN));

	/* FIPS-197 C.1 with the key, the input and the output each one byte off alignment. */
	static constexpr u8 PT[16] = { 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
				       0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff };
	static constexpr u8 CT[16] = { 0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
				       0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a };
	alignas(16) u8 in[17], out[17];
	memmove(key + 1, key, 16);
	KTEST_EXPECT_EQ(t, crypto_cipher_setkey(tfm, key + 1, 16), 0);
	memcpy(in + 1, PT, 16);
	crypto_cipher_encrypt_one(tfm, out + 1, in + 1);
	KTEST_EXPECT(t, !memcmp(out + 1, CT, 16));
	crypto_cipher_decrypt_one(tfm, in + 1, out + 1);
	KTEST_EXPECT(t, !memcmp(in + 1, PT, 16));
	crypto_free_cipher(tfm);
}

void crct10dif_through_library(struct ktest *t)
{
	/* The work queue asynchronous implementations finish on is there. */
	KTEST_EXPECT(t, kcrypto_wq);

	static constexpr u8 CHECK[] = "123456789";
	u8 out[2];
	char driver[64];
	KTEST_ASSERT(t, digest_with("crct10dif", nullptr, 0, CHECK, 9, out, driver, sizeof(driver)) == 0);
	KTEST_EXPECT_EQ(t, out[0] | out[1] << 8, 0xd0db);
	KTEST_EXPECT_STREQ(t, driver, "crct10dif-generic");
}


/* ---- synchronous hashes through the request interface ---- */

void ahash_requests_over_scatter_lists(struct ktest *t)
{
	struct crypto_ahash *tfm = crypto_alloc_ahash("sha256", 0, 0);
	KTEST_ASSERT(t, !IS_ERR(tfm));
	KTEST_EXPECT_STREQ(t, crypto_tfm_alg_driver_name(crypto_ahash_tfm(tfm)), "sha256-generic");
	KTEST_EXPECT(t, !tfm->has_setkey);
	KTEST_EXPECT_EQ(t, crypto_ahash_setkey(tfm, reinterpret_cast<const u8 *>("k"), 1), -ENOSYS);

	/* 300 bytes over three entries: across a page end, at an odd offset, and a tail. */
	u8 *pages = reinterpret_cast<u8 *>(__get_free_pages(GFP_KERNEL, 1));
	KTEST_ASSERT(t, pages);
	u8 msg[300];
	for (unsigned int i = 0; i < sizeof(msg); i++)
		msg[i] = (u8)(i * 7 + 3);
	struct piece { unsigned int at, len; } pieces[] = { { 4096 - 3, 100 }, { 5, 150 }, { 2000, 50 } };
	struct scatterlist sg[3];
	sg_init_table(sg, 3);
	unsigned int done = 0;
	for (int i = 0; i < 3; i++) {
		memcpy(pages + pieces[i].at, msg + done, pieces[i].len);
		sg_set_buf(&sg[i], pages + pieces[i].at, pieces[i].len);
		done += pieces[i].len;
	}

	u8 want[32], got[32 + 1];
	KTEST_ASSERT(t, digest_with("sha256", nullptr, 0, msg, sizeof(msg), want, nullptr, 0) == 0);

	struct ahash_request *req = ahash_request_alloc(tfm, GFP_KERNEL);
	KTEST_ASSERT(t, req);
	ahash_request_set_callback(req, 0, nullptr, nullptr);

	/* One digest, then init/update/final, then the export of a half-way state imported in a new request. */
	ahash_request_set_crypt(req, sg, got + 1, sizeof(msg));
	KTEST_EXPECT_EQ(t, crypto_ahash_digest(req), 0);
	KTEST_EXPECT(t, !memcmp(got + 1, want, 32));

	memset(got, 0, sizeof(got));
	KTEST_EXPECT_EQ(t, crypto_ahash_init(req), 0);
	KTEST_EXPECT_EQ(t, crypto_ahash_update(req), 0);
	KTEST_EXPECT_EQ(t, crypto_ahash_final(req), 0);
	KTEST_EXPECT(t, !memcmp(got + 1, want, 32));

	u8 state[sizeof(struct sha256_state)];
	KTEST_EXPECT_EQ(t, crypto_ahash_statesize(tfm), (unsigned int)sizeof(state));
	ahash_request_set_crypt(req, sg, got, 100);
	KTEST_EXPECT_EQ(t, crypto_ahash_init(req), 0);
	KTEST_EXPECT_EQ(t, crypto_ahash_update(req), 0);
	KTEST_EXPECT_EQ(t, crypto_ahash_export(req, state), 0);
	struct ahash_request *req2 = ahash_request_alloc(tfm, GFP_KERNEL);
	KTEST_ASSERT(t, req2);
	ahash_request_set_callback(req2, 0, nullptr, nullptr);
	ahash_request_set_crypt(req2, &sg[1], got, 200);
	KTEST_EXPECT_EQ(t, crypto_ahash_import(req2, state), 0);
	KTEST_EXPECT_EQ(t, crypto_ahash_finup(req2), 0);
	KTEST_EXPECT(t, !memcmp(got, want, 32));

	/* The empty message, through init and final. */
	static constexpr u8 EMPTY[4] = { 0xe3, 0xb0, 0xc4, 0x42 };
	ahash_request_set_crypt(req2, sg, got, 0);
	KTEST_EXPECT_EQ(t, crypto_ahash_digest(req2), 0);
	KTEST_EXPECT(t, !memcmp(got, EMPTY, sizeof(EMPTY)));

	ahash_request_free(req2);
	ahash_request_free(req);
	free_pages((unsigned long)pages, 1);
	crypto_free_ahash(tfm);
}

/* ---- the hash walk with an alignment mask ---- */

/* A toy hash that wants 16-byte aligned data: an order-sensitive sum, spread over a 512-byte digest. */
struct align_hash_state {
	u32 sum;
	u32 misaligned;
};

int align_hash_init(struct shash_desc *desc)
{
	*static_cast<align_hash_state *>(shash_desc_ctx(desc)) = {};
	return 0;
}

int align_hash_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
	auto *st = static_cast<align_hash_state *>(shash_desc_ctx(desc));
	st->misaligned |= (unsigned long)data & 15;
	for (unsigned int i = 0; i < len; i++)
		st->sum = st->sum * 31 + data[i];
	return 0;
}

int align_hash_final(struct shash_desc *desc, u8 *out)
{
	auto *st = static_cast<align_hash_state *>(shash_desc_ctx(desc));
	for (unsigned int i = 0; i < 512; i++)
		out[i] = (u8)(st->sum + st->misaligned + i);
	return 0;
}

struct shash_alg align_hash = {
	.init = align_hash_init,
	.update = align_hash_update,
	.final = align_hash_final,
	.descsize = sizeof(align_hash_state),
	.digestsize = 512,
	.base = {
		.cra_blocksize = 1,
		.cra_alignmask = 15,
		.cra_name = "ktest_align_hash",
		.cra_driver_name = "ktest_align_hash-ktest",
	},
};

/*
 * Chunks never span a page or an entry, the first one of an unaligned
 * position ends at the next aligned one (or the page end), empty entries
 * give no chunk, and every chunk's page is unmapped when the walk ends.
 */
void hash_walk_chunks_with_alignment(struct ktest *t)
{
	KTEST_ASSERT(t, crypto_register_shash(&align_hash) == 0);
	struct crypto_ahash *tfm = crypto_alloc_ahash("ktest_align_hash", 0, 0);
	KTEST_ASSERT(t, !IS_ERR(tfm));
	struct crypto_shash *stfm = crypto_alloc_shash("ktest_align_hash", 0, 0);
	KTEST_ASSERT(t, !IS_ERR(stfm));
	u8 *pages = reinterpret_cast<u8 *>(__get_free_pages(GFP_KERNEL, 1));
	KTEST_ASSERT(t, pages);
	struct ahash_request *req = ahash_request_alloc(tfm, GFP_KERNEL);
	KTEST_ASSERT(t, req);
	ahash_request_set_callback(req, 0, nullptr, nullptr);

	struct layout {
		const char *what;
		unsigned int n, at[3], len[3];
		unsigned int chunks[5];
	} cases[] = {
		{ "3 bytes before a page end", 1, { 4096 - 3 }, { 100 }, { 3, 97 } },
		{ "offset 5", 1, { 5 }, { 100 }, { 11, 89 } },
		{ "8 bytes before a page end, then across it", 1, { 4096 - 8 }, { 40 }, { 8, 32 } },
		{ "an empty entry between two", 3, { 0, 200, 304 }, { 50, 0, 30 }, { 50, 30 } },
		{ "an empty first entry", 2, { 64, 100 }, { 0, 20 }, { 12, 8 } },
	};
	static u8 flat[200], want[512], got[512 + 1];
	for (auto &c : cases) {
		memset(pages, 0, 2 * PAGE_SIZE);
		struct scatterlist sg[3];
		sg_init_table(sg, c.n);
		unsigned int total = 0;
		for (unsigned int i = 0; i < c.n; i++) {
			for (unsigned int k = 0; k < c.len[i]; k++)
				pages[c.at[i] + k] = flat[total + k] = (u8)(total + k + 1);
			sg_set_buf(&sg[i], pages + c.at[i], c.len[i]);
			total += c.len[i];
		}
		ahash_request_set_crypt(req, sg, got + 1, total);

		struct crypto_hash_walk walk;
		unsigned int k = 0, seen = 0;
		bool right = true;
		for (int n = crypto_hash_walk_first(req, &walk); n > 0; n = crypto_hash_walk_done(&walk, 0)) {
			right &= k < 5 && (unsigned int)n == c.chunks[k] && !memcmp(walk.data, flat + seen, n);
			k++;
			seen += (unsigned int)n;
		}
		KTEST_CASE_EQ(t, c.what, right, true);
		KTEST_CASE_EQ(t, c.what, seen, total);
		KTEST_CASE_EQ(t, c.what, !pagefault_disabled(), true);

		/* Through the adapter, into an unaligned result: the digest of the flat message. */
		SHASH_DESC_ON_STACK(desc, stfm);
		desc->tfm = stfm;
		desc->flags = 0;
		KTEST_ASSERT(t, crypto_shash_digest(desc, flat, total, want) == 0);
		memset(got, 0, sizeof(got));
		KTEST_CASE_EQ(t, c.what, crypto_ahash_digest(req), 0);
		KTEST_CASE_EQ(t, c.what, memcmp(got + 1, want, 512), 0);
		KTEST_CASE_EQ(t, c.what, !pagefault_disabled(), true);
	}

	/* A long digest into an unaligned output of the synchronous front end. */
	SHASH_DESC_ON_STACK(desc, stfm);
	desc->tfm = stfm;
	desc->flags = 0;
	KTEST_EXPECT_EQ(t, crypto_shash_init(desc), 0);
	KTEST_EXPECT_EQ(t, crypto_shash_update(desc, flat, 10), 0);
	KTEST_EXPECT_EQ(t, crypto_shash_final(desc, got + 1), 0);
	KTEST_EXPECT_EQ(t, crypto_shash_digest(desc, flat, 10, want), 0);
	KTEST_EXPECT_EQ(t, memcmp(got + 1, want, 512), 0);

	ahash_request_free(req);
	free_pages((unsigned long)pages, 1);
	crypto_free_shash(stfm);
	crypto_free_ahash(tfm);
	KTEST_EXPECT_EQ(t, crypto_unregister_shash(&align_hash), 0);
}

/* ---- the default finup of an asynchronous hash ---- */

/*
 * A toy asynchronous hash without finup: its update finishes later, when the
 * test plays the device; its final finishes at once on the "device" and
 * only then returns -EINPROGRESS, as when the completion runs on another
 * processor before the submitter has returned.
 */
struct ahash_request *async_hash_pending;

int async_hash_init(struct ahash_request *req) { return 0; }

int async_hash_update(struct ahash_request *req)
{
	async_hash_pending = req;
	return -EINPROGRESS;
}

int async_hash_final(struct ahash_request *req)
{
	memcpy(req->result, "\x12\x34\x56\x78", 4);
	req->base.complete(&req->base, 0);
	return -EINPROGRESS;
}

/* Taken into a backlog and finished at once, before the submitter hears -EBUSY. */
int async_hash_digest(struct ahash_request *req)
{
	memcpy(req->result, "\x9a\xbc\xde\xf0", 4);
	req->base.complete(&req->base, 0);
	return -EBUSY;
}

struct ahash_alg async_hash = {
	.init = async_hash_init,
	.update = async_hash_update,
	.final = async_hash_final,
	.digest = async_hash_digest,
	.halg = {
		.digestsize = 4,
		.statesize = 4,
		.base = {
			.cra_flags = CRA_ASYNC,
			.cra_blocksize = 1,
			.cra_alignmask = 3,
			.cra_name = "ktest_async_hash",
			.cra_driver_name = "ktest_async_hash-ktest",
		},
	},
};

struct completions {
	int calls;
	int last;
};

void count_completion(struct crypto_async_request *req, int err)
{
	auto *c = static_cast<completions *>(req->data);
	c->calls++;
	c->last = err;
}

/* The caller takes its request back at the completion and gets it ready for its next use. */
void count_and_reuse(struct crypto_async_request *req, int err)
{
	count_completion(req, err);
	req->flags = 0;
}

/* The caller hears once, with the last operation's result, and finds the digest in its buffer. */
void async_hash_completes_once(struct ktest *t)
{
	KTEST_ASSERT(t, crypto_register_ahash(&async_hash) == 0);
	struct crypto_ahash *tfm = crypto_alloc_ahash("ktest_async_hash", 0, 0);
	KTEST_ASSERT(t, !IS_ERR(tfm));
	struct ahash_request *req = ahash_request_alloc(tfm, GFP_KERNEL);
	KTEST_ASSERT(t, req);

	u8 data[8] = {};
	alignas(4) u8 result[4 + 1] = {};
	struct scatterlist sg;
	sg_init_one(&sg, data, sizeof(data));
	completions c = {};
	ahash_request_set_callback(req, 0, count_completion, &c);
	ahash_request_set_crypt(req, &sg, result, sizeof(data));

	async_hash_pending = nullptr;
	KTEST_EXPECT_EQ(t, crypto_ahash_finup(req), -EINPROGRESS);
	KTEST_ASSERT(t, async_hash_pending == req);
	KTEST_EXPECT_EQ(t, c.calls, 0);
	req->base.complete(&req->base, 0);
	KTEST_EXPECT_EQ(t, c.calls, 1);
	KTEST_EXPECT_EQ(t, c.last, 0);
	KTEST_EXPECT_EQ(t, memcmp(result, "\x12\x34\x56\x78", 4), 0);
	KTEST_EXPECT(t, req->priv == nullptr);
	KTEST_EXPECT(t, req->result == result);

	/* A backlogged digest into an unaligned result whose completion ran before -EBUSY came back. */
	c = {};
	ahash_request_set_callback(req, CRT_REQ_MAY_BACKLOG, count_and_reuse, &c);
	ahash_request_set_crypt(req, &sg, result + 1, sizeof(data));
	KTEST_EXPECT_EQ(t, crypto_ahash_digest(req), -EBUSY);
	KTEST_EXPECT_EQ(t, c.calls, 1);
	KTEST_EXPECT_EQ(t, c.last, 0);
	KTEST_EXPECT_EQ(t, memcmp(result + 1, "\x9a\xbc\xde\xf0", 4), 0);
	KTEST_EXPECT(t, req->priv == nullptr);
	KTEST_EXPECT(t, req->result == result + 1);

	ahash_request_free(req);
	crypto_free_ahash(tfm);
	KTEST_EXPECT_EQ(t, crypto_unregister_ahash(&async_hash), 0);
}

/* ---- a block cipher through the skcipher front end ---- */

void null_skcipher_walks_scatter_lists(struct ktest *t)
{
	struct crypto_skcipher *tfm = crypto_get_default_null_skcipher();
	KTEST_ASSERT(t, !IS_ERR(tfm));
	KTEST_EXPECT_STREQ(t, crypto_tfm_alg_driver_name(crypto_skcipher_tfm(tfm)), "ecb-cipher_null");
	KTEST_EXPECT_EQ(t, tfm->reqsize, 0u);
	KTEST_EXPECT_EQ(t, tfm->keysize, 0u);
	KTEST_EXPECT_EQ(t, tfm->ivsize, 0u);
	/* Two users share one transform. */
	KTEST_EXPECT(t, crypto_get_default_null_skcipher() == tfm);
	crypto_put_default_null_skcipher();

	/* A 1-byte key is outside the range: refused, and the result bit shows on the outer transform. */
	KTEST_EXPECT_EQ(t, crypto_skcipher_setkey(tfm, reinterpret_cast<const u8 *>("k"), 1), -EINVAL);
	KTEST_EXPECT(t, crypto_skcipher_get_flags(tfm) & CRT_RES_BAD_KEY_LEN);
	KTEST_EXPECT_EQ(t, crypto_skcipher_setkey(tfm, nullptr, 0), 0);

	/* 500 bytes from two source entries (one across a page end) into three destination entries. */
	u8 *pages = reinterpret_cast<u8 *>(__get_free_pages(GFP_KERNEL, 2));
	KTEST_ASSERT(t, pages);
	memset(pages, 0, 4 * PAGE_SIZE);
	u8 *src = pages, *dst = pages + 2 * PAGE_SIZE;
	for (unsigned int i = 0; i < 500; i++)
		(i < 200 ? src + 4096 - 50 : src + 1000)[i < 200 ? i : i - 200] = (u8)(i * 13 + 1);
	struct scatterlist ssg[2], dsg[3];
	sg_init_table(ssg, 2);
	sg_set_buf(&ssg[0], src + 4096 - 50, 200);
	sg_set_buf(&ssg[1], src + 1000, 300);
	sg_init_table(dsg, 3);
	sg_set_buf(&dsg[0], dst + 7, 100);
	sg_set_buf(&dsg[1], dst + 4096 - 1, 101);
	sg_set_buf(&dsg[2], dst + 3000, 299);

	alignas(8) u8 reqbuf[sizeof(struct skcipher_request) + 64];
	auto *req = reinterpret_cast<struct skcipher_request *>(reqbuf);
	skcipher_request_set_tfm(req, tfm);
	skcipher_request_set_callback(req, 0, nullptr, nullptr);
	skcipher_request_set_crypt(req, ssg, dsg, 500, nullptr);
	KTEST_EXPECT_EQ(t, crypto_skcipher_encrypt(req), 0);

	u8 out[500];
	scatterwalk_map_and_copy(out, dsg, 0, 500, 0);
	bool same = true;
	for (unsigned int i = 0; i < 500; i++)
		same &= out[i] == (u8)(i * 13 + 1);
	KTEST_EXPECT(t, same);
	/* Nothing written outside the destination entries. */
	KTEST_EXPECT_EQ(t, dst[6], 0);
	KTEST_EXPECT_EQ(t, dst[107], 0);
	KTEST_EXPECT_EQ(t, dst[3000 + 299], 0);

	/* In place, and an empty request. */
	skcipher_request_set_crypt(req, dsg, dsg, 500, nullptr);
	KTEST_EXPECT_EQ(t, crypto_skcipher_decrypt(req), 0);
	scatterwalk_map_and_copy(out, dsg, 0, 500, 0);
	KTEST_EXPECT_EQ(t, out[499], (u8)(499 * 13 + 1));
	skcipher_request_set_crypt(req, dsg, dsg, 0, nullptr);
	KTEST_EXPECT_EQ(t, crypto_skcipher_encrypt(req), 0);

	free_pages((unsigned long)pages, 2);
	crypto_put_default_null_skcipher();
}

/* ---- the block-cipher walk with a 16-byte block ---- */

/* A toy block cipher: every 16-byte block XOR-ed with a fixed pattern, the block index mixed in. */
u8 toy_pattern(unsigned int byte_in_message) { return (u8)(0x5a ^ (byte_in_message / 16) ^ (byte_in_message % 16 * 3)); }

int toy_crypt(struct blkcipher_desc *desc, struct scatterlist *dst, struct scatterlist *src, unsigned int nbytes)
{
	struct blkcipher_walk walk;
	unsigned int done = 0;

	blkcipher_walk_init(&walk, dst, src, nbytes);
	int err = blkcipher_walk_virt(desc, &walk);
	while (walk.nbytes) {
		/* Whole blocks only, and every step must hand out aligned addresses. */
		unsigned int n = walk.nbytes & ~15u;
		if (((unsigned long)walk.src.virt.addr | (unsigned long)walk.dst.virt.addr) & 15)
			return blkcipher_walk_done(desc, &walk, -EFAULT);
		for (unsigned int i = 0; i < n; i++)
			walk.dst.virt.addr[i] = walk.src.virt.addr[i] ^ toy_pattern(done + i);
		done += n;
		err = blkcipher_walk_done(desc, &walk, (int)(walk.nbytes - n));
	}
	return err;
}

int toy_setkey(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen) { return 0; }

struct crypto_alg toy_blkcipher = {
	.cra_flags = CRA_TYPE_BLKCIPHER,
	.cra_blocksize = 16,
	.cra_alignmask = 15,
	.cra_name = "ktest_toy_ecb",
	.cra_driver_name = "ktest_toy_ecb-ktest",
	.cra_type = &crypto_blkcipher_type,
	.cra_u = { .blkcipher = {
		.setkey = toy_setkey,
		.encrypt = toy_crypt,
		.decrypt = toy_crypt,
		.min_keysize = 0,
		.max_keysize = 16,
		.ivsize = 0,
	} },
};

void blkcipher_walk_steps(struct ktest *t)
{
	KTEST_ASSERT(t, crypto_register_alg(&toy_blkcipher) == 0);
	struct crypto_skcipher *tfm = crypto_alloc_skcipher("ktest_toy_ecb", 0, 0);
	KTEST_ASSERT(t, !IS_ERR(tfm));
	KTEST_EXPECT_EQ(t, tfm->keysize, 16u);

	u8 *pages = reinterpret_cast<u8 *>(__get_free_pages(GFP_KERNEL, 2));
	KTEST_ASSERT(t, pages);
	u8 *src = pages, *dst = pages + 2 * PAGE_SIZE;

	/*
	 * Source and destination pieces (offset in their two pages, length): aligned and contiguous
	 * (fast steps), a block split over entries (slow steps), misaligned data (copy steps), a piece
	 * across a page end, and a length that is not a multiple of the block.
	 */
	struct layout {
		const char *what;
		unsigned int total;
		unsigned int sn, s_off[3], s_len[3];
		unsigned int dn, d_off[3], d_len[3];
		int expect;
	} cases[] = {
		{ "aligned, one entry each", 256, 1, { 0 }, { 256 }, 1, { 512 }, { 256 }, 0 },
		{ "block split 8 + 8 over source entries", 48, 2, { 16, 1024 }, { 24, 24 }, 1, { 64 }, { 48 }, 0 },
		{ "misaligned source and destination", 96, 1, { 3 }, { 96 }, 1, { 4096 - 40 }, { 96 }, 0 },
		{ "three and three entries, splits everywhere", 160, 3, { 100, 2000, 4096 - 5 }, { 37, 60, 63 }, 3,
		  { 7, 3000, 6000 }, { 50, 50, 60 }, 0 },
		{ "20 bytes: one block, then too few", 20, 1, { 0 }, { 20 }, 1, { 512 }, { 20 }, -EINVAL },
	};
	for (auto &c : cases) {
		memset(pages, 0, 4 * PAGE_SIZE);
		struct scatterlist ssg[3], dsg[3];
		sg_init_table(ssg, c.sn);
		sg_init_table(dsg, c.dn);
		unsigned int at = 0;
		for (unsigned int i = 0; i < c.sn; i++) {
			for (unsigned int k = 0; k < c.s_len[i]; k++)
				src[c.s_off[i] + k] = (u8)(at + k);
			at += c.s_len[i];
			sg_set_buf(&ssg[i], src + c.s_off[i], c.s_len[i]);
		}
		for (unsigned int i = 0; i < c.dn; i++)
			sg_set_buf(&dsg[i], dst + c.d_off[i], c.d_len[i]);

		alignas(8) u8 reqbuf[sizeof(struct skcipher_request) + 64];
		auto *req = reinterpret_cast<struct skcipher_request *>(reqbuf);
		skcipher_request_set_tfm(req, tfm);
		skcipher_request_set_callback(req, 0, nullptr, nullptr);
		skcipher_request_set_crypt(req, ssg, dsg, c.total, nullptr);
		KTEST_CASE_EQ(t, c.what, crypto_skcipher_encrypt(req), c.expect);

		u8 out[256];
		unsigned int whole = c.expect ? 16 : c.total;
		scatterwalk_map_and_copy(out, dsg, 0, whole, 0);
		bool right = true;
		for (unsigned int i = 0; i < whole; i++)
			right &= out[i] == ((u8)i ^ toy_pattern(i));
		KTEST_CASE_EQ(t, c.what, right, true);
	}

	free_pages((unsigned long)pages, 2);
	crypto_free_skcipher(tfm);
	KTEST_EXPECT_EQ(t, crypto_unregister_alg(&toy_blkcipher), 0);
}

/* A block cipher whose implementation gives up on its first step, as one meeting a device error would. */
int failing_crypt(struct blkcipher_desc *desc, struct scatterlist *dst, struct scatterlist *src, unsigned int nbytes)
{
	struct blkcipher_walk walk;

	blkcipher_walk_init(&walk, dst, src, nbytes);
	int err = blkcipher_walk_virt(desc, &walk);
	if (walk.nbytes)
		err = blkcipher_walk_done(desc, &walk, -EIO);
	return err;
}

struct crypto_alg failing_blkcipher = {
	.cra_flags = CRA_TYPE_BLKCIPHER,
	.cra_blocksize = 16,
	.cra_alignmask = 15,
	.cra_name = "ktest_failing_ecb",
	.cra_driver_name = "ktest_failing_ecb-ktest",
	.cra_type = &crypto_blkcipher_type,
	.cra_u = { .blkcipher = {
		.setkey = toy_setkey,
		.encrypt = failing_crypt,
		.decrypt = failing_crypt,
		.min_keysize = 0,
		.max_keysize = 16,
		.ivsize = 0,
	} },
};

/* An error handed to the done call of a fast step releases the step's mappings, in place or not. */
void blkcipher_walk_error_unmaps_step(struct ktest *t)
{
	KTEST_ASSERT(t, crypto_register_alg(&failing_blkcipher) == 0);
	struct crypto_skcipher *tfm = crypto_alloc_skcipher("ktest_failing_ecb", 0, 0);
	KTEST_ASSERT(t, !IS_ERR(tfm));
	u8 *buf = static_cast<u8 *>(kzalloc(2 * 64, GFP_KERNEL));
	KTEST_ASSERT(t, buf);

	struct scatterlist ssg, dsg;
	sg_init_one(&ssg, buf, 64);
	sg_init_one(&dsg, buf + 64, 64);
	alignas(8) u8 reqbuf[sizeof(struct skcipher_request) + 64];
	auto *req = reinterpret_cast<struct skcipher_request *>(reqbuf);
	skcipher_request_set_tfm(req, tfm);
	skcipher_request_set_callback(req, 0, nullptr, nullptr);

	skcipher_request_set_crypt(req, &ssg, &ssg, 64, nullptr);
	KTEST_EXPECT_EQ(t, crypto_skcipher_encrypt(req), -EIO);
	KTEST_EXPECT(t, !pagefault_disabled());
	skcipher_request_set_crypt(req, &ssg, &dsg, 64, nullptr);
	KTEST_EXPECT_EQ(t, crypto_skcipher_encrypt(req), -EIO);
	KTEST_EXPECT(t, !pagefault_disabled());

	kfree(buf);
	crypto_free_skcipher(tfm);
	KTEST_EXPECT_EQ(t, crypto_unregister_alg(&failing_blkcipher), 0);
}

} // namespace

KTEST_SUITE(crypto, KTEST_CASE(proc_lists_image_algorithms_passed), KTEST_CASE(hmac_is_built_on_demand),
	    KTEST_CASE(failed_selftest_keeps_algorithm_out_of_reach), KTEST_CASE(better_implementation_rebuilds_instances),
	    KTEST_CASE(registry_refuses_bad_records), KTEST_CASE(spawn_cut_while_dropped_is_left_alone),
	    KTEST_CASE(spawn_on_unloading_module_marks_dying),
	    KTEST_CASE(registering_listed_record_changes_nothing),
	    KTEST_CASE(verdict_after_removal_skips_dead_instance),
	    KTEST_CASE(hash_registrations_check_sizes), KTEST_CASE(request_queue_backlog_and_byte_helpers),
	    KTEST_CASE(lzo_round_trip_and_corrupt_input),
	    KTEST_CASE(cipher_key_lengths_and_alignment), KTEST_CASE(crct10dif_through_library),
	    KTEST_CASE(ahash_requests_over_scatter_lists), KTEST_CASE(null_skcipher_walks_scatter_lists),
	    KTEST_CASE(blkcipher_walk_steps), KTEST_CASE(blkcipher_walk_error_unmaps_step),
	    KTEST_CASE(hash_walk_chunks_with_alignment), KTEST_CASE(async_hash_completes_once));

/*
 * Throughput through the API: SHA-256 over 4 KiB buffers and AES-128 one
 * block at a time through the single-block cipher front end (no block-cipher
 * mode over AES is built), 1 MiB each, in kilobytes per second.
 */
namespace {

constexpr unsigned int BENCH_BYTES = 1u << 20;

u64 kbps(u64 bytes, u64 ns) { return ns ? bytes * 1000000000ull / 1024 / ns : 0; }

void bench_sha256(const struct kbench *b)
{
	struct crypto_shash *tfm = crypto_alloc_shash("sha256", 0, 0);
	u8 *buf = static_cast<u8 *>(kmalloc(4096, GFP_KERNEL));
	if (IS_ERR(tfm) || !buf) {
		kfree(buf);
		if (!IS_ERR(tfm))
			crypto_free_shash(tfm);
		return;
	}
	memset(buf, 0x5a, 4096);
	SHASH_DESC_ON_STACK(desc, tfm);
	desc->tfm = tfm;
	desc->flags = 0;
	u8 out[32];
	u64 start = kbench_clock_ns();
	crypto_shash_init(desc);
	for (unsigned int done = 0; done < BENCH_BYTES; done += 4096)
		crypto_shash_update(desc, buf, 4096);
	crypto_shash_final(desc, out);
	kbench_report(b, "KiB/s", kbps(BENCH_BYTES, kbench_clock_ns() - start));
	kfree(buf);
	crypto_free_shash(tfm);
}

void bench_aes(const struct kbench *b)
{
	struct crypto_cipher *tfm = crypto_alloc_cipher("aes", 0, 0);
	if (IS_ERR(tfm))
		return;
	static constexpr u8 KEY[16] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 };
	crypto_cipher_setkey(tfm, KEY, sizeof(KEY));
	alignas(16) u8 block[16] = {};
	u64 start = kbench_clock_ns();
	for (unsigned int done = 0; done < BENCH_BYTES; done += 16)
		crypto_cipher_encrypt_one(tfm, block, block);
	kbench_report(b, "KiB/s", kbps(BENCH_BYTES, kbench_clock_ns() - start));
	crypto_free_cipher(tfm);
}

} // namespace

KBENCH(crypto_sha256_throughput, bench_sha256);
KBENCH(crypto_aes128_block_throughput, bench_aes);
