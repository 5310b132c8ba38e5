/*
 * The AEAD, random-number, public-key and key-agreement kinds in the
 * running kernel, over algorithms the suite brings of its own: an authenc
 * over the null cipher that follows the construction (HMAC-SHA1 of the
 * associated data and the ciphertext) and must pass the self-test vectors of its name, faulty copies of it that
 * must not, a "stdrng" behind the shared default generator, and an
 * IV-generator template built on the kind's generator base; an "ecb(aes)"
 * and faulty copies of it meet the skcipher self-test the same way.
 */
#include <varno/ktest.h>
#include <varno/crypto/aead.h>
#include <varno/crypto/akcipher.h>
#include <varno/crypto/algapi.h>
#include <varno/crypto/cryptouser.h>
#include <varno/crypto/hash.h>
#include <varno/crypto/rng.h>
#include <varno/crypto/skcipher.h>
#include <varno/completion.h>
#include <varno/delay.h>
#include <varno/mm.h>
#include <varno/netlink.h>
#include <varno/skbuff.h>
#include <varno/workqueue.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/scatterlist.h>
#include <varno/slab.h>
#include <varno/string.h>
#include "ktest_crypto.h"

namespace {

using ktest_crypto::proc_block;
using ktest_crypto::read_proc_crypto;

// An array rather than a pointer, so that sizeof in authenc_alg counts the characters together
// with the final zero and its loop copies both.
constexpr const char AUTHENC_NULL[] = "authenc(hmac(sha1),ecb(cipher_null))";

/* ---- authenc(hmac(sha1),ecb(cipher_null)) and its faulty copies ---- */

enum class fault {
	none,
	// authenc_crypt does this on encryption alone, ecb_crypt in both directions. The byte is
	// written directly through the last entry's address, since the scatterlist copy itself stays
	// within the list.
	overrun,	/* writes one byte past its output */
	in_place,	/* ignores the destination list */
	any_tag,	/* accepts a tag that does not verify */
};

// The algorithm record with the fault its driver shows. alg has to stay the first member: fault_of
// casts the address of the aead_alg back to the fixture.
struct authenc_fixture {
	struct aead_alg alg;
	fault f;
};

// State of one transform. auth is allocated in authenc_init and freed in authenc_exit, so every
// transform has an HMAC key of its own.
struct authenc_ctx {
	struct crypto_shash *auth;
};

// Gets from a transform to its fixture through the algorithm record it was made from. This holds
// only for algorithms embedded in an authenc_fixture; with a bare aead_alg, such as one from
// plain_aead, it would read past the record.
fault fault_of(struct crypto_aead *tfm) { return reinterpret_cast<struct authenc_fixture *>(crypto_aead_alg(tfm))->f; }

int authenc_init(struct crypto_aead *tfm)
{
	auto *ctx = static_cast<struct authenc_ctx *>(crypto_aead_ctx(tfm));
	ctx->auth = crypto_alloc_shash("hmac(sha1)", 0, 0);
	// crypto_alloc_shash reports failure as an error pointer, so the test is IS_ERR, not a
	// comparison with null.
	return IS_ERR(ctx->auth) ? (int)PTR_ERR(ctx->auth) : 0;
}

void authenc_exit(struct crypto_aead *tfm)
{
	crypto_free_shash(static_cast<struct authenc_ctx *>(crypto_aead_ctx(tfm))->auth);
}

/* The key record: a parameter attribute with the cipher key's length (none for the null cipher), then the HMAC key. */
int authenc_setkey(struct crypto_aead *tfm, const u8 *key, unsigned int keylen)
{
	auto *ctx = static_cast<struct authenc_ctx *>(crypto_aead_ctx(tfm));

	// The header takes 8 bytes: a little-endian length of 8, a little-endian type of 1, and four
	// bytes of cipher key length that must all be zero. So 08 00 01 00 00 00 00 00 followed by 20
	// key bytes has keylen 28 and hands 20 bytes to the HMAC. The length test comes first because
	// the others read key[0] to key[7].
	if (keylen < 8 || (key[0] | key[1] << 8) != 8 || (key[2] | key[3] << 8) != 1 || key[4] | key[5] | key[6] | key[7]) {
		crypto_aead_set_flags(tfm, CRT_RES_BAD_KEY_LEN);
		return -EINVAL;
	}
	return crypto_shash_setkey(ctx->auth, key + 8, keylen - 8);
}

struct scatterlist *last_entry(struct scatterlist *sg)
{
	// Expects a list with at least one entry and an end mark; the entry returned is the marked
	// one, whatever its length.
	while (!sg_is_last(sg))
		sg = sg_next(sg);
	return sg;
}

// Both directions in one pass: the input is gathered into one linear buffer, its MAC is computed
// there, and the text is then written out. As the cipher is null, plaintext and ciphertext are the
// same bytes, so the MAC of the input text is also the MAC of the ciphertext.
int authenc_crypt(struct aead_request *req, bool enc)
{
	struct crypto_aead *tfm = crypto_aead_reqtfm(req);
	auto *ctx = static_cast<struct authenc_ctx *>(crypto_aead_ctx(tfm));
	unsigned int authsize = crypto_aead_authsize(tfm);
	fault f = fault_of(tfm);
	u8 mac[20];

	// On decryption cryptlen includes the tag. Without this check the unsigned subtraction below
	// would wrap to a huge length.
	if (!enc && req->cryptlen < authsize)
		return -EINVAL;
	// n is the text without the tag: encrypting 8 bytes has cryptlen 8 and n 8, decrypting them
	// with a 20-byte tag has cryptlen 28 and again n 8.
	unsigned int n = enc ? req->cryptlen : req->cryptlen - authsize;
	// What the MAC covers, and at the same time the offset of the tag in the linear buffer and in
	// the lists.
	unsigned int total = req->assoclen + n;

	// Room for the received tag behind the text; the one extra byte keeps the size above zero when
	// text, associated data and tag are all empty. GFP_ATOMIC because the request may come from a
	// context that cannot sleep.
	u8 *buf = static_cast<u8 *>(kmalloc(total + authsize + 1, GFP_ATOMIC));
	if (!buf)
		return -ENOMEM;
	// The last argument gives the direction: 0 copies from the list into the buffer, 1 from the
	// buffer into the list. The tag is fetched only on decryption, as on encryption the source has
	// none.
	scatterwalk_map_and_copy(buf, req->src, 0, total + (enc ? 0 : authsize), 0);

	SHASH_DESC_ON_STACK(desc, ctx->auth);
	desc->tfm = ctx->auth;
	desc->flags = 0;
	int err = crypto_shash_digest(desc, buf, total, mac);
	// With the in_place fault the result lands in the source list and a separate destination stays
	// unwritten, which a test with two lists can notice.
	struct scatterlist *dst = f == fault::in_place ? req->src : req->dst;

	if (!err && enc) {
		// Output starts behind the associated data, which is not itself copied to the destination.
		scatterwalk_map_and_copy(buf + req->assoclen, dst, req->assoclen, n, 1);
		// The tag follows the text directly and is cut to authsize: with a length of 12 the first
		// 12 of the 20 MAC bytes go out.
		scatterwalk_map_and_copy(mac, dst, total, authsize, 1);
		if (f == fault::overrun) {
			struct scatterlist *last = last_entry(dst);
			u8 *past = static_cast<u8 *>(sg_virt(last)) + last->length;
			// A page offset of zero means the byte would be the first of the next page, which need
			// not belong to the buffer at all, so nothing is written then.
			if (offset_in_page(past))
				*past = 0xa5;
		}
	} else if (!err) {
		// The tag is compared before any text is copied, so a forged message returns -EBADMSG with
		// the destination unwritten. The any_tag fault skips the comparison and releases the text
		// regardless. crypto_memneq takes the same time wherever the first difference lies.
		if (f != fault::any_tag && crypto_memneq(mac, buf + total, authsize))
			err = -EBADMSG;
		else
			scatterwalk_map_and_copy(buf + req->assoclen, dst, req->assoclen, n, 1);
	}
	// Both outcomes after the allocation come through here; the buffer is cleared before it is
	// freed because it held message text.
	kzfree(buf);
	return err;
}

int authenc_encrypt(struct aead_request *req) { return authenc_crypt(req, true); }
int authenc_decrypt(struct aead_request *req) { return authenc_crypt(req, false); }

// Usable in constant expressions, so that the fixtures below can be constinit. The names are
// copied by plain loops for that reason, and the driver name gets its final zero from the cleared
// record.
constexpr struct aead_alg authenc_alg(const char *driver, int priority)
{
	struct aead_alg a = {};
	a.setkey = authenc_setkey;
	a.encrypt = authenc_encrypt;
	a.decrypt = authenc_decrypt;
	a.init = authenc_init;
	a.exit = authenc_exit;
	// Equals the size of mac in authenc_crypt; an accepted tag length above it would make the tag
	// copy read past that array.
	a.maxauthsize = 20;
	a.base.cra_blocksize = 1;
	a.base.cra_ctxsize = sizeof(struct authenc_ctx);
	a.base.cra_priority = priority;
	for (size_t i = 0; i < sizeof(AUTHENC_NULL); i++)
		a.base.cra_name[i] = AUTHENC_NULL[i];
	for (size_t i = 0; driver[i]; i++)
		a.base.cra_driver_name[i] = driver[i];
	return a;
}

constinit struct authenc_fixture good_authenc = { authenc_alg("authenc-ktest-good", 150), fault::none };
// All of these carry the same algorithm name as good_authenc and therefore meet the same vectors;
// just the driver name, the priority and the fault differ.
constinit struct authenc_fixture faulty_authenc[] = {
	{ authenc_alg("authenc-ktest-overrun", 300), fault::overrun },
	{ authenc_alg("authenc-ktest-in-place", 300), fault::in_place },
	{ authenc_alg("authenc-ktest-any-tag", 300), fault::any_tag },
};

void correct_aead_passes_selftest_and_is_listed(struct ktest *t)
{
	KTEST_ASSERT(t, crypto_register_aead(&good_authenc.alg) == 0);
	// Read directly after registration, so the self-test's verdict has to be in the flags by the
	// time crypto_register_aead returns.
	KTEST_EXPECT(t, good_authenc.alg.base.cra_flags & CRA_TESTED);

	char *text = read_proc_crypto();
	KTEST_ASSERT(t, text);
	char *blk = proc_block(text, "authenc-ktest-good");
	KTEST_EXPECT(t, blk);
	// A missing block has already been recorded as a failure; the guard keeps strstr from being
	// called with a null pointer.
	if (blk) {
		static constexpr const char *lines[] = { "selftest     : passed\n", "type         : aead\n",
							 "async        : no\n",	"blocksize    : 1\n",
							 "ivsize       : 0\n",	"maxauthsize  : 20\n",
							 "geniv        : <none>\n" };
		for (const char *l : lines)
			KTEST_CASE_EQ(t, l, strstr(blk, l) != nullptr, true);
	}
	kfree(text);

	struct crypto_aead *tfm = crypto_alloc_aead(AUTHENC_NULL, 0, 0);
	KTEST_ASSERT(t, !IS_ERR(tfm));
	KTEST_EXPECT_STREQ(t, crypto_tfm_alg_driver_name(crypto_aead_tfm(tfm)), "authenc-ktest-good");
	KTEST_EXPECT_EQ(t, crypto_aead_authsize(tfm), 20u);

	/* Without a tag-length operation of its own the kind takes any length up to the largest. */
	static constexpr struct {
		// The rows run in order on one transform, so "after" depends on the rows before: 21 is
		// refused and leaves the initial 20, 12 is taken, 4096 is refused and leaves 12, and the
		// last row restores 20.
		unsigned int size;
		int expect;
		unsigned int after;
	} tags[] = { { 21, -EINVAL, 20 }, { 0, 0, 0 }, { 12, 0, 12 }, { 4096, -EINVAL, 12 }, { 20, 0, 20 } };
	for (const auto &c : tags) {
		char name[16];
		snprintf(name, sizeof(name), "authsize %u", c.size);
		KTEST_CASE_EQ(t, name, crypto_aead_setauthsize(tfm, c.size), c.expect);
		KTEST_CASE_EQ(t, name, crypto_aead_authsize(tfm), c.after);
	}
	// The transform is released before the algorithm it was made from is unregistered.
	crypto_free_aead(tfm);

	KTEST_EXPECT_EQ(t, crypto_unregister_alg(&good_authenc.alg.base), 0);
}

// A failed self-test does not make registration itself fail: the call returns 0, but the tested
// flag stays clear and a lookup by driver name finds nothing. The record is still registered and
// has to be removed like a good one.
void faulty_aeads_fail_selftest(struct ktest *t)
{
	for (auto &fx : faulty_authenc) {
		const char *drv = fx.alg.base.cra_driver_name;
		KTEST_CASE_EQ(t, drv, crypto_register_aead(&fx.alg), 0);
		KTEST_CASE_EQ(t, drv, (fx.alg.base.cra_flags & CRA_TESTED) != 0, false);

		struct crypto_aead *tfm = crypto_alloc_aead(drv, 0, 0);
		KTEST_CASE_EQ(t, drv, PTR_ERR_OR_ZERO(tfm), (long)-ENOENT);
		// Reached with a real transform only if a fault went unnoticed; it is released so that the
		// unregistration below does not meet a live user.
		if (!IS_ERR(tfm))
			crypto_free_aead(tfm);
		KTEST_CASE_EQ(t, drv, crypto_unregister_alg(&fx.alg.base), 0);
	}
}

/* ---- registration checks and the key's alignment ---- */

int noop_setkey(struct crypto_aead *tfm, const u8 *key, unsigned int keylen) { return 0; }
int noop_crypt(struct aead_request *req) { return 0; }

// A minimal record with stub operations that callers adjust before registering it. chunksize stays
// zero here, and both names must fit their arrays, as the loops do not check.
constexpr struct aead_alg plain_aead(const char *name, const char *driver, unsigned int ivsize)
{
	struct aead_alg a = {};
	a.setkey = noop_setkey;
	a.encrypt = noop_crypt;
	a.decrypt = noop_crypt;
	a.ivsize = ivsize;
	a.maxauthsize = 16;
	a.base.cra_blocksize = 1;
	a.base.cra_priority = 100;
	for (size_t i = 0; name[i]; i++)
		a.base.cra_name[i] = name[i];
	for (size_t i = 0; driver[i]; i++)
		a.base.cra_driver_name[i] = driver[i];
	return a;
}

void aead_registration_checks_sizes(struct ktest *t)
{
	static constexpr struct {
		const char *what;
		unsigned int ivsize, maxauthsize, chunksize, blocksize;
		int expect;
		// Compared only for accepted rows; the zeros in the refused rows are fillers.
		unsigned int chunk_after;
	} cases[] = {
		{ "ivsize 513", 513, 16, 0, 1, -EINVAL, 0 },
		{ "maxauthsize 513", 8, 513, 0, 1, -EINVAL, 0 },
		{ "chunksize 513", 8, 16, 513, 1, -EINVAL, 0 },
		{ "all 512", 512, 512, 512, 1, 0, 512 },
		{ "chunksize from blocksize", 8, 16, 0, 16, 0, 16 },
	};
	for (const auto &c : cases) {
		// Static because the registry links to the record itself, not to a copy. The full
		// assignment on the next line also wipes whatever the previous row's registration left in
		// it.
		static struct aead_alg a;
		a = plain_aead("ktest-sizes", "ktest-sizes-generic", c.ivsize);
		a.maxauthsize = c.maxauthsize;
		a.chunksize = c.chunksize;
		a.base.cra_blocksize = c.blocksize;
		KTEST_CASE_EQ(t, c.what, crypto_register_aead(&a), c.expect);
		// A refused record was not registered, so there is nothing to unregister.
		if (!c.expect) {
			KTEST_CASE_EQ(t, c.what, a.chunksize, c.chunk_after);
			KTEST_CASE_EQ(t, c.what, crypto_unregister_alg(&a.base), 0);
		}
	}

	/* An array unwinds what it registered when a later element is refused. */
	static struct aead_alg arr[3];
	arr[0] = plain_aead("ktest-arr0", "ktest-arr0-generic", 8);
	arr[1] = plain_aead("ktest-arr1", "ktest-arr1-generic", 8);
	// The bad element, with an IV size of 600 against the limit of 512, comes last, so two
	// registrations already exist when the call fails. None of the three drivers may be findable
	// afterwards.
	arr[2] = plain_aead("ktest-arr2", "ktest-arr2-generic", 600);
	KTEST_EXPECT_EQ(t, crypto_register_aeads(arr, 3), -EINVAL);
	for (auto &a : arr)
		KTEST_CASE_EQ(t, a.base.cra_driver_name, crypto_has_alg(a.base.cra_driver_name, 0, 0), 0);
}

u8 seen_key[32];
// Kept as a number because only its low bits and its value are compared; the memory behind it may
// be gone once setkey returns.
unsigned long seen_key_addr;

int recording_setkey(struct crypto_aead *tfm, const u8 *key, unsigned int keylen)
{
	seen_key_addr = (unsigned long)key;
	// The bytes are copied during the call since the pointer may be to a temporary aligned buffer.
	// The copy is cut at 32 bytes, the size of the record.
	memcpy(seen_key, key, keylen < sizeof(seen_key) ? keylen : sizeof(seen_key));
	return 0;
}

void unaligned_key_reaches_aligned_copy(struct ktest *t)
{
	static struct aead_alg a;
	a = plain_aead("ktest-keyalign", "ktest-keyalign-generic", 8);
	a.setkey = recording_setkey;
	// A mask of 7 asks for 8-byte alignment, which is what the test of the low three address bits
	// below checks.
	a.base.cra_alignmask = 7;
	KTEST_ASSERT(t, crypto_register_aead(&a) == 0);

	struct crypto_aead *tfm = crypto_alloc_aead("ktest-keyalign", 0, 0);
	KTEST_ASSERT(t, !IS_ERR(tfm));
	alignas(8) u8 storage[24];
	for (unsigned int i = 0; i < sizeof(storage); i++)
		storage[i] = (u8)(0x30 + i);
	// 0 is aligned, 1 and 3 are not. The largest offset plus the 16-byte key ends at 19, inside
	// the 24 bytes of storage.
	static constexpr unsigned int offsets[] = { 0, 1, 3 };
	for (unsigned int off : offsets) {
		char name[8];
		snprintf(name, sizeof(name), "off %u", off);
		// Cleared so that bytes recorded at the previous offset cannot satisfy the comparison.
		memset(seen_key, 0, sizeof(seen_key));
		KTEST_CASE_EQ(t, name, crypto_aead_setkey(tfm, storage + off, 16), 0);
		KTEST_CASE_EQ(t, name, seen_key_addr & 7, 0ul);
		KTEST_CASE_EQ(t, name, memcmp(seen_key, storage + off, 16), 0);
		// An aligned key must arrive at its own address, without a copy. For the other offsets the
		// expression is simply true, as their address has to change.
		KTEST_CASE_EQ(t, name, off == 0 ? seen_key_addr == (unsigned long)storage : true, true);
	}
	crypto_free_aead(tfm);
	KTEST_EXPECT_EQ(t, crypto_unregister_alg(&a.base), 0);
}

/* ---- a "stdrng" of our own, and the shared default generator ---- */

struct rng_ctx {
	u64 state;
};

// What ktest_rng_seed saw since the record was last cleared. last_seed is for comparing addresses
// or testing for null; the buffer behind it may no longer exist when a test looks.
struct {
	unsigned int seeds;
	unsigned int last_slen;
	const u8 *last_seed;
	bool last_seed_nonzero;
} rng_seen;

int ktest_rng_seed(struct crypto_rng *tfm, const u8 *seed, unsigned int slen)
{
	auto *ctx = static_cast<struct rng_ctx *>(crypto_rng_ctx(tfm));
	rng_seen.seeds++;
	rng_seen.last_slen = slen;
	rng_seen.last_seed = seed;
	// memchr_inv returns null when all bytes are zero, so this is true for a seed with at least
	// one other byte. The null test first covers a reset without a seed.
	rng_seen.last_seed_nonzero = seed && memchr_inv(seed, 0, slen);
	ctx->state = 0x9e3779b97f4a7c15ull;
	// Every byte is folded in and multiplied, so the order of the seed bytes matters. With a
	// length of 0 the loop does not touch seed, so null is accepted and the state is the fixed
	// starting value.
	for (unsigned int i = 0; i < slen; i++)
		ctx->state = (ctx->state ^ seed[i]) * 0x100000001b3ull;
	return 0;
}

/* splitmix64: enough for salts that must differ, not a generator for secrets. */
int ktest_rng_generate(struct crypto_rng *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int dlen)
{
	auto *ctx = static_cast<struct rng_ctx *>(crypto_rng_ctx(tfm));
	// The state moves on once per 8 bytes and the word is handed out lowest byte first. For 10
	// bytes it advances at i = 0 and i = 8; the second word gives two bytes and its other six are
	// dropped, as the next call starts with a new step.
	for (unsigned int i = 0; i < dlen; i++) {
		if (!(i % 8)) {
			ctx->state += 0x9e3779b97f4a7c15ull;
		}
		u64 z = ctx->state;
		z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
		z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
		z ^= z >> 31;
		dst[i] = (u8)(z >> (8 * (i % 8)));
	}
	return 0;
}

// The counterpart of plain_aead for generators: constant-evaluable, with the final zeros of both
// names coming from the cleared record.
constexpr struct rng_alg ktest_rng(const char *name, const char *driver, unsigned int seedsize)
{
	struct rng_alg a = {};
	a.generate = ktest_rng_generate;
	a.seed = ktest_rng_seed;
	a.seedsize = seedsize;
	a.base.cra_ctxsize = sizeof(struct rng_ctx);
	a.base.cra_priority = 100;
	for (size_t i = 0; name[i]; i++)
		a.base.cra_name[i] = name[i];
	for (size_t i = 0; driver[i]; i++)
		a.base.cra_driver_name[i] = driver[i];
	return a;
}

/* Each registration starts from a fresh record: a removed one keeps its old state bits. */
struct rng_alg stdrng;
void fresh_stdrng() { stdrng = ktest_rng("stdrng", "stdrng-ktest", 16); }

void default_rng_is_shared_and_counted(struct ktest *t)
{
	// Drops a shared generator left from earlier, so that the first get below has to make one from
	// the algorithm registered here.
	KTEST_ASSERT(t, crypto_del_default_rng() == 0);
	fresh_stdrng();
	KTEST_ASSERT(t, crypto_register_rng(&stdrng) == 0);
	// Cleared after registration, so that only the seeding done by the gets below is counted.
	rng_seen = {};

	// The first get allocates the shared transform and seeds it once, with as many bytes as the
	// algorithm's seedsize, here 16.
	KTEST_EXPECT_EQ(t, crypto_get_default_rng(), 0);
	struct crypto_rng *first = crypto_default_rng;
	KTEST_ASSERT(t, first);
	KTEST_EXPECT_STREQ(t, crypto_tfm_alg_driver_name(crypto_rng_tfm(first)), "stdrng-ktest");
	KTEST_EXPECT_EQ(t, rng_seen.seeds, 1u);
	KTEST_EXPECT_EQ(t, rng_seen.last_slen, 16u);
	KTEST_EXPECT(t, rng_seen.last_seed_nonzero);

	// A second get returns the same transform: the count goes to 2 and no new seeding happens.
	KTEST_EXPECT_EQ(t, crypto_get_default_rng(), 0);
	KTEST_EXPECT(t, crypto_default_rng == first);
	KTEST_EXPECT_EQ(t, crypto_default_rng_refcnt, 2u);
	KTEST_EXPECT_EQ(t, rng_seen.seeds, 1u);

	// The count falls from 2 to 1, and with one user left deletion must be refused and leave the
	// generator in place.
	crypto_put_default_rng();
	KTEST_EXPECT_EQ(t, crypto_del_default_rng(), -EBUSY);
	KTEST_EXPECT(t, crypto_default_rng == first);
	// The last put brings the count to 0 but does not free the generator; that takes the explicit
	// deletion below.
	crypto_put_default_rng();
	KTEST_EXPECT_EQ(t, crypto_default_rng_refcnt, 0u);
	KTEST_EXPECT(t, crypto_default_rng == first);

	KTEST_EXPECT_EQ(t, crypto_del_default_rng(), 0);
	KTEST_EXPECT(t, !crypto_default_rng);
	// After the deletion a get builds a new transform, seen as the second seeding.
	KTEST_EXPECT_EQ(t, crypto_get_default_rng(), 0);
	KTEST_EXPECT(t, crypto_default_rng);
	KTEST_EXPECT_EQ(t, rng_seen.seeds, 2u);
	crypto_put_default_rng();
	// The shared transform is made from stdrng, so it has to go before that algorithm is
	// unregistered.
	KTEST_EXPECT_EQ(t, crypto_del_default_rng(), 0);

	/* With no "stdrng" nothing is recorded and the count stays. */
	crypto_unregister_rng(&stdrng);
	// -ENOENT also depends on no other algorithm named "stdrng" being registered in the running
	// kernel.
	KTEST_EXPECT_EQ(t, crypto_get_default_rng(), -ENOENT);
	KTEST_EXPECT(t, !crypto_default_rng);
	KTEST_EXPECT_EQ(t, crypto_default_rng_refcnt, 0u);
}

void rng_reset_seeds_and_registration(struct ktest *t)
{
	static constinit struct rng_alg r48 = ktest_rng("ktest-rng48", "ktest-rng48-generic", 48);
	KTEST_ASSERT(t, crypto_register_rng(&r48) == 0);
	struct crypto_rng *tfm = crypto_alloc_rng("ktest-rng48", 0, 0);
	KTEST_ASSERT(t, !IS_ERR(tfm));

	rng_seen = {};
	// A null seed with a length asks the front end to supply the bytes: the algorithm must see 48
	// of them at a non-null address, not all zero.
	KTEST_EXPECT_EQ(t, crypto_rng_reset(tfm, nullptr, 48), 0);
	KTEST_EXPECT_EQ(t, rng_seen.last_slen, 48u);
	KTEST_EXPECT(t, rng_seen.last_seed && rng_seen.last_seed_nonzero);

	static const u8 seed[5] = { 1, 2, 3, 4, 5 };
	// A caller's seed is passed on as it is, at the same address and with its own length, even
	// though 5 is not the algorithm's seedsize of 48.
	KTEST_EXPECT_EQ(t, crypto_rng_reset(tfm, seed, sizeof(seed)), 0);
	KTEST_EXPECT(t, rng_seen.last_seed == seed);
	KTEST_EXPECT_EQ(t, rng_seen.last_slen, 5u);

	// Null with length 0 supplies nothing, so the algorithm itself sees the null pointer. It is
	// the third seeding since the record was cleared.
	KTEST_EXPECT_EQ(t, crypto_rng_reset(tfm, nullptr, 0), 0);
	KTEST_EXPECT(t, !rng_seen.last_seed);
	KTEST_EXPECT_EQ(t, rng_seen.seeds, 3u);
	crypto_free_rng(tfm);

	char *text = read_proc_crypto();
	KTEST_ASSERT(t, text);
	char *blk = proc_block(text, "ktest-rng48-generic");
	KTEST_EXPECT(t, blk && strstr(blk, "type         : rng\n") && strstr(blk, "seedsize     : 48\n"));
	kfree(text);
	crypto_unregister_rng(&r48);

	static struct rng_alg arr[3];
	arr[0] = ktest_rng("ktest-rnga", "ktest-rnga-generic", 16);
	arr[1] = ktest_rng("ktest-rngb", "ktest-rngb-generic", 512);
	// 513 sits in the last place, so the array call must fail and take back the elements before
	// it; the loop below expects none of the three to be findable.
	arr[2] = ktest_rng("ktest-rngc", "ktest-rngc-generic", 513);
	KTEST_EXPECT_EQ(t, crypto_register_rngs(arr, 3), -EINVAL);
	for (auto &a : arr)
		KTEST_CASE_EQ(t, a.base.cra_driver_name, crypto_has_alg(a.base.cra_driver_name, 0, 0), 0);
}

/* ---- an IV-generator template on the kind's base ---- */

int ktgeniv_crypt(struct aead_request *req, bool enc)
{
	struct crypto_aead *tfm = crypto_aead_reqtfm(req);
	auto *ctx = static_cast<struct aead_geniv_ctx *>(crypto_aead_ctx(tfm));
	// The inner request lives in the context area behind the outer one. That area is big enough
	// because the transform's reqsize includes one more aead_request, which
	// geniv_transforms_get_independent_salts checks.
	auto *subreq = static_cast<struct aead_request *>(aead_request_ctx(req));

	// On encryption the transform's salt overwrites the caller's IV buffer, so the caller can read
	// back the IV that was used. On decryption the caller's IV is taken unchanged.
	if (enc)
		memcpy(req->iv, ctx->salt, crypto_aead_ivsize(tfm));
	aead_request_set_tfm(subreq, ctx->child);
	// The inner request gets the caller's own completion and data, so there is no completion step
	// of this template's own in between.
	aead_request_set_callback(subreq, req->base.flags, req->base.complete, req->base.data);
	aead_request_set_crypt(subreq, req->src, req->dst, req->cryptlen, req->iv);
	aead_request_set_ad(subreq, req->assoclen);
	return enc ? crypto_aead_encrypt(subreq) : crypto_aead_decrypt(subreq);
}

int ktgeniv_encrypt(struct aead_request *req) { return ktgeniv_crypt(req, true); }
int ktgeniv_decrypt(struct aead_request *req) { return ktgeniv_crypt(req, false); }

int ktgeniv_create(struct crypto_template *tmpl, struct rtattr **tb)
{
	// The generator base looks up the inner algorithm, builds the names and copies its sizes; what
	// is left for this function is to fill in the operations and register.
	struct aead_instance *inst = aead_geniv_alloc(tmpl, tb, 0, 0);
	if (IS_ERR(inst))
		return (int)PTR_ERR(inst);

	inst->alg.encrypt = ktgeniv_encrypt;
	inst->alg.decrypt = ktgeniv_decrypt;
	inst->alg.init = aead_init_geniv;
	inst->alg.exit = aead_exit_geniv;
	// The context made by the base covers struct aead_geniv_ctx alone. The salt needs ivsize bytes
	// more, 8 for an 8-byte IV; without them writing the salt would run past the context.
	inst->alg.base.cra_ctxsize += inst->alg.ivsize;
	inst->free = aead_geniv_free;

	int err = aead_register_instance(tmpl, inst);
	// An instance that could not be registered still belongs to this function. Once registered, it
	// is released through its free operation instead.
	if (err)
		aead_geniv_free(inst);
	return err;
}

constinit struct crypto_template ktgeniv_tmpl = {
	.list = LIST_HEAD_INIT(ktgeniv_tmpl.list),
	.instances = LIST_HEAD_INIT(ktgeniv_tmpl.instances),
	.module = nullptr,
	.alloc = nullptr,
	.free = nullptr,
	.create = ktgeniv_create,
	.name = "ktgeniv",
};

/* The two parameters a template gets: the requested type and mask, and the inner algorithm's name. */
struct geniv_params {
	struct {
		struct rtattr attr;
		struct crypto_attr_type data;
	} type;
	struct {
		struct rtattr attr;
		struct crypto_attr_alg data;
	} alg;
	// Points into this same object, so a copy of a geniv_params would still refer to the original;
	// it is built in place and passed by tb.
	struct rtattr *tb[3];

	geniv_params(const char *inner, u32 t, u32 m)
	{
		// The attribute's length covers header and data together, which is why each pair is a
		// struct of its own with the header first.
		type.attr = { sizeof(type), CRYPTOA_TYPE };
		type.data = { t, m };
		alg.attr = { sizeof(alg), CRYPTOA_ALG };
		// strscpy need not write beyond the final zero, so the rest of the name is cleared
		// beforehand.
		memset(alg.data.name, 0, sizeof(alg.data.name));
		strscpy(alg.data.name, inner, sizeof(alg.data.name));
		tb[0] = &type.attr;
		tb[1] = &alg.attr;
		tb[2] = nullptr;
	}
};

struct aead_alg geniv_inner[3];
// Rebuilds all three records, because two tests register them and a record must not carry state
// from one registration into the next.
void fresh_geniv_inner()
{
	geniv_inner[0] = plain_aead("ktest-iv8", "ktest-iv8-generic", 8);
	geniv_inner[1] = plain_aead("ktest-iv4", "ktest-iv4-generic", 4);
	// The driver name has 60 characters and grows to 69 inside "ktgeniv(...)", while the algorithm
	// name stays short even when wrapped. So it is the driver name that runs into the length
	// limit.
	geniv_inner[2] = plain_aead("ktest-longname", "ktest-longname-with-a-driver-name-of-sixty-characters-000000", 8);
}

void geniv_base_builds_and_refuses_instances(struct ktest *t)
{
	fresh_geniv_inner();
	KTEST_ASSERT(t, crypto_register_aeads(geniv_inner, 3) == 0);

	static constexpr struct {
		const char *what;
		const char *inner;
		u32 type, mask;
		long expect;
	} cases[] = {
		{ "8-byte IV", "ktest-iv8", CRA_TYPE_AEAD, CRA_TYPE_MASK, 0 },
		{ "4-byte IV", "ktest-iv4", CRA_TYPE_AEAD, CRA_TYPE_MASK, -EINVAL },
		{ "asked for a hash", "ktest-iv8", CRA_TYPE_SHASH, CRA_TYPE_MASK, -EINVAL },
		{ "driver name too long", "ktest-longname", CRA_TYPE_AEAD, CRA_TYPE_MASK, -ENAMETOOLONG },
		{ "no such inner", "ktest-none", CRA_TYPE_AEAD, CRA_TYPE_MASK, -ENOENT },
	};
	for (const auto &c : cases) {
		geniv_params p(c.inner, c.type, c.mask);
		// Calls the generator base directly, without registering ktgeniv_tmpl, so the error of
		// each refusal is seen as the base returns it.
		struct aead_instance *inst = aead_geniv_alloc(&ktgeniv_tmpl, p.tb, 0, 0);
		KTEST_CASE_EQ(t, c.what, PTR_ERR_OR_ZERO(inst), c.expect);
		if (IS_ERR(inst))
			continue;
		KTEST_CASE_EQ(t, c.what, strcmp(inst->alg.base.cra_name, "ktgeniv(ktest-iv8)"), 0);
		KTEST_CASE_EQ(t, c.what, strcmp(inst->alg.base.cra_driver_name, "ktgeniv(ktest-iv8-generic)"), 0);
		KTEST_CASE_EQ(t, c.what, inst->alg.ivsize, 8u);
		KTEST_CASE_EQ(t, c.what, inst->alg.maxauthsize, 16u);
		// The size before ktgeniv_create adds the salt's bytes.
		KTEST_CASE_EQ(t, c.what, inst->alg.base.cra_ctxsize, (unsigned int)sizeof(struct aead_geniv_ctx));
		// The instance was never registered, so the test still owns it and releases it here.
		aead_geniv_free(inst);
	}

	crypto_unregister_aeads(geniv_inner, 3);
}

void geniv_transforms_get_independent_salts(struct ktest *t)
{
	fresh_stdrng();
	fresh_geniv_inner();
	// The random-number algorithm has to be there before a transform is made, because
	// aead_init_geniv draws the salt from the shared default generator.
	KTEST_ASSERT(t, crypto_register_rng(&stdrng) == 0);
	KTEST_ASSERT(t, crypto_register_aeads(geniv_inner, 1) == 0);
	KTEST_ASSERT(t, crypto_register_template(&ktgeniv_tmpl) == 0);

	struct crypto_aead *a = crypto_alloc_aead("ktgeniv(ktest-iv8)", 0, 0);
	struct crypto_aead *b = crypto_alloc_aead("ktgeniv(ktest-iv8)", 0, 0);
	KTEST_EXPECT(t, !IS_ERR(a) && !IS_ERR(b));
	if (!IS_ERR(a) && !IS_ERR(b)) {
		auto *ca = static_cast<struct aead_geniv_ctx *>(crypto_aead_ctx(a));
		auto *cb = static_cast<struct aead_geniv_ctx *>(crypto_aead_ctx(b));
		KTEST_EXPECT_STREQ(t, crypto_tfm_alg_driver_name(crypto_aead_tfm(a)), "ktgeniv(ktest-iv8-generic)");
		// Both transforms draw from the same generator, whose state moves on with each draw, so
		// their salts must differ; the next line rules out a salt that was left all zero.
		KTEST_EXPECT(t, memcmp(ca->salt, cb->salt, 8) != 0);
		KTEST_EXPECT(t, memchr_inv(ca->salt, 0, 8));
		KTEST_EXPECT(t, ca->child != cb->child);
		KTEST_EXPECT_STREQ(t, crypto_tfm_alg_driver_name(crypto_aead_tfm(ca->child)), "ktest-iv8-generic");
		// The extra struct aead_request is the space in which ktgeniv_crypt builds its inner
		// request.
		KTEST_EXPECT_EQ(t, crypto_aead_reqsize(a), crypto_aead_reqsize(ca->child) + (unsigned int)sizeof(struct aead_request));
		/* Tag lengths go to the inner transform. */
		KTEST_EXPECT_EQ(t, crypto_aead_setauthsize(a, 8), 0);
		KTEST_EXPECT_EQ(t, crypto_aead_authsize(ca->child), 8u);
		// 17 is above the inner algorithm's maximum of 16. The refusal must leave the inner length
		// at the 8 set before.
		KTEST_EXPECT_EQ(t, crypto_aead_setauthsize(a, 17), -EINVAL);
		KTEST_EXPECT_EQ(t, crypto_aead_authsize(ca->child), 8u);
		// Initialising a transform takes the shared generator only for the draw, so no reference
		// is left although both transforms are alive.
		KTEST_EXPECT_EQ(t, crypto_default_rng_refcnt, 0u);
	}
	if (!IS_ERR(a))
		crypto_free_aead(a);
	if (!IS_ERR(b))
		crypto_free_aead(b);

	/* Over a 4-byte IV no instance is made. */
	KTEST_ASSERT(t, crypto_register_aead(&geniv_inner[1]) == 0);
	struct crypto_aead *c = crypto_alloc_aead("ktgeniv(ktest-iv4)", 0, 0);
	KTEST_EXPECT(t, IS_ERR(c));
	if (!IS_ERR(c))
		crypto_free_aead(c);
	crypto_unregister_aead(&geniv_inner[1]);

	// Taken down from the outside in: the template with its instances, then the inner algorithm
	// they use, then the shared generator, and last the algorithm that one is made from.
	crypto_unregister_template(&ktgeniv_tmpl);
	crypto_unregister_aeads(geniv_inner, 1);
	KTEST_EXPECT_EQ(t, crypto_del_default_rng(), 0);
	crypto_unregister_rng(&stdrng);
}

/* ---- the public-key and key-agreement kinds ---- */

unsigned int pk_inits, pk_exits;

int pk_init(struct crypto_akcipher *tfm)
{
	pk_inits++;
	return 0;
}
void pk_exit(struct crypto_akcipher *tfm) { pk_exits++; }
int pk_op(struct akcipher_request *req) { return 0; }
int kpp_op(struct kpp_request *req) { return 0; }

void akcipher_and_kpp_kinds(struct ktest *t)
{
	static struct akcipher_alg pk = {};
	// One stub serves all four operations; the test looks at registration, loading and listing and
	// runs no operation.
	pk.sign = pk.verify = pk.encrypt = pk.decrypt = pk_op;
	pk.init = pk_init;
	pk.exit = pk_exit;
	// The names "rsa" and "dh" select the self-test entries; the driver names keep these records
	// apart from other implementations and are what the allocations below ask for.
	strscpy(pk.base.cra_name, "rsa", CRYPTO_MAX_ALG_NAME);
	strscpy(pk.base.cra_driver_name, "ktest-pk-generic", CRYPTO_MAX_ALG_NAME);
	pk.base.cra_priority = 100;
	static struct kpp_alg ka = {};
	ka.generate_public_key = ka.compute_shared_secret = kpp_op;
	strscpy(ka.base.cra_name, "dh", CRYPTO_MAX_ALG_NAME);
	strscpy(ka.base.cra_driver_name, "ktest-kpp-generic", CRYPTO_MAX_ALG_NAME);
	ka.base.cra_priority = 100;

	KTEST_ASSERT(t, crypto_register_akcipher(&pk) == 0);
	KTEST_ASSERT(t, crypto_register_kpp(&ka) == 0);
	KTEST_EXPECT_EQ(t, pk.base.cra_flags & CRA_TYPE_MASK, (u32)CRA_TYPE_AKCIPHER);
	KTEST_EXPECT_EQ(t, ka.base.cra_flags & CRA_TYPE_MASK, (u32)CRA_TYPE_KPP);
	/* Their rows' procedures load a transform of the kind: both pass with no vectors to try. */
	KTEST_EXPECT(t, pk.base.cra_flags & CRA_TESTED);
	KTEST_EXPECT(t, ka.base.cra_flags & CRA_TESTED);

	// Reset after registration, since the self-test has itself loaded a transform and counted
	// there.
	pk_inits = pk_exits = 0;
	struct crypto_akcipher *tfm = crypto_alloc_akcipher("ktest-pk-generic", 0, 0);
	KTEST_ASSERT(t, !IS_ERR(tfm));
	KTEST_EXPECT_EQ(t, pk_inits, 1u);
	crypto_free_akcipher(tfm);
	KTEST_EXPECT_EQ(t, pk_exits, 1u);

	struct crypto_kpp *k = crypto_alloc_kpp("ktest-kpp-generic", 0, 0);
	KTEST_EXPECT(t, !IS_ERR(k));
	if (!IS_ERR(k))
		crypto_free_kpp(k);
	/* The kinds do not mix. */
	KTEST_EXPECT_EQ(t, PTR_ERR_OR_ZERO(crypto_alloc_kpp("ktest-pk-generic", 0, 0)), (long)-ENOENT);

	char *text = read_proc_crypto();
	KTEST_ASSERT(t, text);
	char *blk = proc_block(text, "ktest-pk-generic");
	KTEST_EXPECT(t, blk && strstr(blk, "type         : akcipher\n") && !strstr(blk, "blocksize"));
	kfree(text);
	text = read_proc_crypto();
	KTEST_ASSERT(t, text);
	blk = proc_block(text, "ktest-kpp-generic");
	KTEST_EXPECT(t, blk && strstr(blk, "type         : kpp\n") && !strstr(blk, "blocksize"));
	kfree(text);

	crypto_unregister_akcipher(&pk);
	crypto_unregister_kpp(&ka);
}


/* ---- the asynchronous block-cipher kinds behind the skcipher front end ---- */

struct ablk_ctx {
	u8 key[16];
	unsigned int keylen;
};

// Shared by all transforms, with a single slot for a pending request: a second request before the
// first completes would overwrite it.
struct {
	unsigned int setkeys;
	unsigned int last_keylen;
	struct work_struct work;
	struct ablkcipher_request *pending;
} ablk_seen;

int ablk_setkey(struct crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen)
{
	auto *ctx = static_cast<struct ablk_ctx *>(crypto_tfm_ctx(crypto_ablkcipher_tfm(tfm)));
	ablk_seen.setkeys++;
	// The full length is recorded even when the stored key is cut to 16 bytes, so a test can see
	// what the front end let through: 17 is recorded as 17.
	ablk_seen.last_keylen = keylen;
	ctx->keylen = keylen < sizeof(ctx->key) ? keylen : sizeof(ctx->key);
	memcpy(ctx->key, key, ctx->keylen);
	return 0;
}

/* XOR with the key, then the IV's first byte counts the operation; the result arrives later. */
void ablk_finish(struct work_struct *work)
{
	struct ablkcipher_request *req = ablk_seen.pending;
	auto *ctx = static_cast<struct ablk_ctx *>(crypto_tfm_ctx(req->base.tfm));
	u8 buf[64];
	// At most 64 bytes are processed, the size of the stack buffer; the requests made in this
	// suite are 24 bytes long.
	unsigned int n = req->nbytes < sizeof(buf) ? req->nbytes : sizeof(buf);

	scatterwalk_map_and_copy(buf, req->src, 0, n, 0);
	for (unsigned int i = 0; i < n && ctx->keylen; i++)
		buf[i] ^= ctx->key[i % ctx->keylen];
	scatterwalk_map_and_copy(buf, req->dst, 0, n, 1);
	static_cast<u8 *>(req->info)[0]++;
	// Completion comes last: it wakes the waiter, which may then free the request, so nothing may
	// touch req after this.
	req->base.complete(&req->base, 0);
}

int ablk_crypt(struct ablkcipher_request *req)
{
	// Stored before the work is scheduled, as the worker may run at once and reads it from there.
	// Encryption and decryption share this function because XOR with the same key undoes itself.
	ablk_seen.pending = req;
	INIT_WORK(&ablk_seen.work, ablk_finish);
	schedule_work(&ablk_seen.work);
	return -EINPROGRESS;
}

int ablk_cra_init(struct crypto_tfm *tfm)
{
	// A recognisable size: the test expects to find it in the front end's reqsize as 40 plus one
	// struct ablkcipher_request.
	tfm->crt_ablkcipher.reqsize = 40;
	return 0;
}

struct crypto_alg ablk_alg(const char *name, const char *driver, const struct crypto_type *type, u32 flags)
{
	struct crypto_alg a = {};
	a.cra_flags = flags | CRA_ASYNC;
	a.cra_blocksize = 1;
	a.cra_ctxsize = sizeof(struct ablk_ctx);
	a.cra_priority = 100;
	a.cra_type = type;
	a.cra_init = ablk_cra_init;
	a.cra_u.ablkcipher.setkey = ablk_setkey;
	a.cra_u.ablkcipher.encrypt = ablk_crypt;
	a.cra_u.ablkcipher.decrypt = ablk_crypt;
	a.cra_u.ablkcipher.min_keysize = 1;
	a.cra_u.ablkcipher.max_keysize = 16;
	a.cra_u.ablkcipher.ivsize = 8;
	strscpy(a.cra_name, name, CRYPTO_MAX_ALG_NAME);
	strscpy(a.cra_driver_name, driver, CRYPTO_MAX_ALG_NAME);
	return a;
}

struct ablk_wait {
	struct completion done;
	int err;
	void *data_seen;
};

void ablk_complete(struct crypto_async_request *req, int err)
{
	auto *w = static_cast<struct ablk_wait *>(req->data);
	// Both results are stored before complete(), so the waiter finds them in place when it wakes.
	w->err = err;
	w->data_seen = req->data;
	complete(&w->done);
}

void ablkcipher_kinds_through_skcipher(struct ktest *t)
{
	static const struct {
		const char *name, *driver, *type_line, *geniv_line;
		const struct crypto_type *type;
		u32 flags;
		bool key_checked;
	} kinds[] = {
		{ "ktest-ablk", "ktest-ablk-generic", "type         : ablkcipher\n", "geniv        : <default>\n",
		  &crypto_ablkcipher_type, CRA_TYPE_ABLKCIPHER, true },
		{ "ktest-giv", "ktest-giv-generic", "type         : givcipher\n", "geniv        : <built-in>\n",
		  &crypto_givcipher_type, CRA_TYPE_GIVCIPHER | CRA_GENIV, false },
	};
	static struct crypto_alg alg;

	for (const auto &k : kinds) {
		// One static record serves both kinds in turn and is overwritten here, so every path
		// through the loop has to unregister it first, including the early continue.
		alg = ablk_alg(k.name, k.driver, k.type, k.flags);
		KTEST_CASE_EQ(t, k.name, crypto_register_alg(&alg), 0);

		char *text = read_proc_crypto();
		KTEST_ASSERT(t, text);
		char *blk = proc_block(text, k.driver);
		KTEST_CASE_EQ(t, k.name, blk && strstr(blk, k.type_line) && strstr(blk, k.geniv_line) &&
						 strstr(blk, "async        : yes\n") && strstr(blk, "ivsize       : 8\n"),
			      true);
		kfree(text);

		struct crypto_skcipher *tfm = crypto_alloc_skcipher(k.name, 0, 0);
		KTEST_CASE_EQ(t, k.name, PTR_ERR_OR_ZERO(tfm), 0L);
		if (IS_ERR(tfm)) {
			crypto_unregister_alg(&alg);
			continue;
		}
		KTEST_CASE_EQ(t, k.name, tfm->reqsize, 40u + (unsigned int)sizeof(struct ablkcipher_request));
		KTEST_CASE_EQ(t, k.name, crypto_skcipher_ivsize(tfm), 8u);
		KTEST_CASE_EQ(t, k.name, tfm->keysize, 16u);

		/* Only the plain kind checks the length; a generator leaves that to what it wraps. */
		static const u8 key[17] = { 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99,
					    0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01, 0x02 };
		ablk_seen.setkeys = 0;
		// Cleared so that a bad-length flag seen afterwards can only come from the next setkey.
		crypto_skcipher_clear_flags(tfm, ~0u);
		// 17 bytes is one above max_keysize. The plain kind is refused before ablk_setkey runs, so
		// its count stays 0; the generator kind reaches it and counts 1.
		KTEST_CASE_EQ(t, k.name, crypto_skcipher_setkey(tfm, key, 17), k.key_checked ? -EINVAL : 0);
		KTEST_CASE_EQ(t, k.name, (crypto_skcipher_get_flags(tfm) & CRT_RES_BAD_KEY_LEN) != 0, k.key_checked);
		KTEST_CASE_EQ(t, k.name, ablk_seen.setkeys, k.key_checked ? 0u : 1u);
		// This 4-byte key replaces the earlier one and is what the data is encrypted with, hence
		// key[i % 4] in the comparison below.
		KTEST_CASE_EQ(t, k.name, crypto_skcipher_setkey(tfm, key, 4), 0);
		KTEST_CASE_EQ(t, k.name, ablk_seen.last_keylen, 4u);

		u8 src[24], dst[24] = {}, iv[8] = { 7 };
		for (unsigned int i = 0; i < sizeof(src); i++)
			src[i] = (u8)i;
		struct scatterlist ssg, dsg;
		sg_init_one(&ssg, src, sizeof(src));
		sg_init_one(&dsg, dst, sizeof(dst));
		struct skcipher_request *req = skcipher_request_alloc(tfm, GFP_KERNEL);
		KTEST_ASSERT(t, req);
		struct ablk_wait w = {};
		init_completion(&w.done);
		skcipher_request_set_callback(req, CRT_REQ_MAY_SLEEP, ablk_complete, &w);
		skcipher_request_set_crypt(req, &ssg, &dsg, sizeof(src), iv);
		KTEST_CASE_EQ(t, k.name, crypto_skcipher_encrypt(req), -EINPROGRESS);
		// The worker still uses the request, both buffers and w, most of them on this stack, so
		// the function must not go on before the completion.
		wait_for_completion(&w.done);
		KTEST_CASE_EQ(t, k.name, w.err, 0);
		KTEST_CASE_EQ(t, k.name, w.data_seen == &w, true);
		// The IV began with 7 and ablk_finish adds one, which shows that the caller's own IV
		// buffer reached the cipher.
		KTEST_CASE_EQ(t, k.name, iv[0], (u8)8);
		bool same = true;
		// For example dst[5] must be 0x05 ^ key[1] = 0x05 ^ 0x22 = 0x27.
		for (unsigned int i = 0; i < sizeof(src); i++)
			same &= dst[i] == (u8)(src[i] ^ key[i % 4]);
		KTEST_CASE_EQ(t, k.name, same, true);
		skcipher_request_free(req);
		crypto_free_skcipher(tfm);
		KTEST_CASE_EQ(t, k.name, crypto_unregister_alg(&alg), 0);
	}
}

/* A synchronous block cipher bound for the asynchronous interface finishes in the call. */
void blkcipher_bound_asynchronously(struct ktest *t)
{
	struct crypto_tfm *tfm = crypto_alloc_base("ecb(cipher_null)", CRA_TYPE_BLKCIPHER, CRA_TYPE_BLKCIPHER_MASK);
	KTEST_ASSERT(t, !IS_ERR(tfm));
	struct crypto_ablkcipher *abl = __crypto_ablkcipher_cast(tfm);
	KTEST_EXPECT_EQ(t, crypto_ablkcipher_crt(abl)->ivsize, 0u);
	// The null cipher has a key length of zero: an empty key is accepted and a single byte is
	// already too long.
	KTEST_EXPECT_EQ(t, crypto_ablkcipher_setkey(abl, nullptr, 0), 0);
	KTEST_EXPECT_EQ(t, crypto_ablkcipher_setkey(abl, reinterpret_cast<const u8 *>("k"), 1), -EINVAL);
	KTEST_EXPECT(t, tfm->crt_flags & CRT_RES_BAD_KEY_LEN);

	u8 src[40], dst[40] = {};
	for (unsigned int i = 0; i < sizeof(src); i++)
		src[i] = (u8)(0x80 + i);
	struct scatterlist ssg, dsg;
	sg_init_one(&ssg, src, sizeof(src));
	sg_init_one(&dsg, dst, sizeof(dst));
	struct {
		struct ablkcipher_request req;
	} r = {};
	struct ablk_wait w = {};
	init_completion(&w.done);
	ablkcipher_request_set_tfm(&r.req, abl);
	ablkcipher_request_set_callback(&r.req, 0, ablk_complete, &w);
	ablkcipher_request_set_crypt(&r.req, &ssg, &dsg, sizeof(src), nullptr);
	KTEST_EXPECT_EQ(t, crypto_ablkcipher_encrypt(&r.req), 0);
	KTEST_EXPECT(t, !memcmp(src, dst, sizeof(src)));
	// With the result returned directly as 0, the callback must not run as well; a caller that
	// handled both would finish the request twice.
	KTEST_EXPECT(t, !completion_done(&w.done));
	crypto_free_tfm(tfm);
}

/* ---- the asynchronous walk ---- */

/* One walk over an inverting "cipher": each step's whole blocks are flipped from source to destination. */
struct walk_run {
	// first is what starting the walk returned, result what its last step returned; they are equal
	// when there was no step.
	int first;
	int result;
	unsigned int steps;
	unsigned int slow_steps;
	bool iv_was_aligned_copy;
};

walk_run run_inverting_walk(struct ablkcipher_request *req, struct ablkcipher_walk *walk)
{
	walk_run r = {};
	int err = r.first = ablkcipher_walk_phys(req, walk);
	while (!err && walk->nbytes) {
		// The walk gives pages and offsets, not pointers, so the addresses are worked out here.
		const u8 *src = static_cast<u8 *>(page_address(walk->src.page)) + walk->src.offset;
		u8 *dst = static_cast<u8 *>(page_address(walk->dst.page)) + walk->dst.offset;
		/* Whole blocks only; the rest is handed back. */
		unsigned int n = walk->nbytes - walk->nbytes % walk->blocksize;
		// With 20 bytes left and 16-byte blocks n is 16, and the remaining 4 are reported to
		// ablkcipher_walk_done as not processed.
		for (unsigned int i = 0; i < n; i++)
			dst[i] = (u8)~src[i];
		r.steps++;
		r.slow_steps += (walk->flags & AWALK_SLOW) != 0;
		// A different address means the walk works on its own copy of the IV. The marker written
		// there must turn up in the caller's buffer after the walk, which shows the copy back.
		if (walk->iv != req->info) {
			r.iv_was_aligned_copy = !((unsigned long)walk->iv & 7);
			walk->iv[0] = 0x5a;
		}
		err = ablkcipher_walk_done(req, walk, (int)(walk->nbytes - n));
	}
	r.result = err;
	return r;
}

bool inverted(const u8 *out, const u8 *in, unsigned int len)
{
	for (unsigned int i = 0; i < len; i++)
		if (out[i] != (u8)~in[i])
			return false;
	return true;
}

void ablkcipher_walk_steps(struct ktest *t)
{
	static struct crypto_alg alg;
	alg = ablk_alg("ktest-ablk16", "ktest-ablk16-generic", &crypto_ablkcipher_type, CRA_TYPE_ABLKCIPHER);
	alg.cra_blocksize = 16;
	alg.cra_alignmask = 7;
	alg.cra_u.ablkcipher.ivsize = 16;
	KTEST_ASSERT(t, crypto_register_alg(&alg) == 0);
	struct crypto_tfm *tfm = crypto_alloc_base("ktest-ablk16", CRA_TYPE_ABLKCIPHER, CRA_TYPE_MASK);
	KTEST_ASSERT(t, !IS_ERR(tfm));

	u8 *src = static_cast<u8 *>(kmalloc(64, GFP_KERNEL));
	u8 *dst1 = static_cast<u8 *>(kzalloc(64, GFP_KERNEL));
	u8 *dst2 = static_cast<u8 *>(kzalloc(64, GFP_KERNEL));
	u8 *ivbuf = static_cast<u8 *>(kzalloc(32, GFP_KERNEL));
	KTEST_ASSERT(t, src && dst1 && dst2 && ivbuf);
	for (unsigned int i = 0; i < 64; i++)
		src[i] = (u8)(i * 7 + 1);

	struct ablkcipher_request req = {};
	struct ablkcipher_walk walk;
	struct scatterlist ssg, dsg[2];
	// The request is built by hand: the walk is called directly and no cipher operation runs, so
	// the transform, the IV and the flags are set without the request helpers.
	req.base.tfm = tfm;
	req.info = ivbuf;

	/* Nothing to do: no step, the IV untouched. */
	sg_init_one(&ssg, src, 32);
	ablkcipher_walk_init(&walk, &ssg, &ssg, 0);
	ivbuf[0] = 0x11;
	walk_run r = run_inverting_walk(&req, &walk);
	KTEST_EXPECT_EQ(t, r.first, 0);
	KTEST_EXPECT_EQ(t, r.steps, 0u);
	KTEST_EXPECT_EQ(t, walk.nbytes, 0u);
	KTEST_EXPECT_EQ(t, ivbuf[0], (u8)0x11);

	/* A block split over two destination entries is queued and lands where it began only at completion. */
	sg_init_table(dsg, 2);
	// The destination is 8 bytes in one buffer and 24 in another. The first 16-byte block
	// straddles the two and needs the slow path; the second lies whole at dst2 + 8.
	sg_set_buf(&dsg[0], dst1, 8);
	sg_set_buf(&dsg[1], dst2, 24);
	ablkcipher_walk_init(&walk, dsg, &ssg, 32);
	r = run_inverting_walk(&req, &walk);
	KTEST_EXPECT_EQ(t, r.result, 0);
	KTEST_EXPECT_EQ(t, r.steps, 2u);
	KTEST_EXPECT_EQ(t, r.slow_steps, 1u);
	// After the walk the straddling block exists only in the queue, so both of its halves are
	// still zero at the destination, while the second block has already been written directly.
	KTEST_EXPECT(t, !memchr_inv(dst1, 0, 8) && !memchr_inv(dst2, 0, 8));
	KTEST_EXPECT(t, inverted(dst2 + 8, src + 16, 16));
	// Copies the queued block out: its first 8 bytes go to dst1, the other 8 to the start of dst2.
	ablkcipher_walk_complete(&walk);
	KTEST_EXPECT(t, inverted(dst1, src, 8));
	KTEST_EXPECT(t, inverted(dst2, src + 8, 8));
	KTEST_EXPECT(t, list_empty(&walk.buffers));

	/* 20 bytes of a 16-byte cipher: the first block is written, then the short tail is refused. */
	memset(dst1, 0, 64);
	sg_init_one(&ssg, src, 20);
	// Makes dsg[0] a complete one-entry list again; the second entry of the earlier split no
	// longer takes part.
	sg_init_one(&dsg[0], dst1, 20);
	ablkcipher_walk_init(&walk, dsg, &ssg, 20);
	// Cleared so that the bad-block-length flag below can only come from this walk.
	req.base.flags = 0;
	r = run_inverting_walk(&req, &walk);
	KTEST_EXPECT_EQ(t, r.result, -EINVAL);
	KTEST_EXPECT_EQ(t, r.steps, 1u);
	KTEST_EXPECT(t, req.base.flags & CRT_RES_BAD_BLOCK_LEN);
	KTEST_EXPECT(t, inverted(dst1, src, 16));
	KTEST_EXPECT(t, !memchr_inv(dst1 + 16, 0, 4));

	/* An IV at an odd address: the steps see an aligned copy, the caller gets the last value back. */
	req.info = ivbuf + 1;
	// The 16-byte IV now starts one byte into the 32-byte buffer, against an alignment mask of 7,
	// so the walk cannot hand out the caller's address.
	sg_init_one(&ssg, src, 32);
	sg_init_one(&dsg[0], dst1, 32);
	ablkcipher_walk_init(&walk, dsg, &ssg, 32);
	r = run_inverting_walk(&req, &walk);
	KTEST_EXPECT_EQ(t, r.result, 0);
	KTEST_EXPECT(t, r.iv_was_aligned_copy);
	KTEST_EXPECT_EQ(t, ivbuf[1], (u8)0x5a);

	kfree(src);
	kfree(dst1);
	kfree(dst2);
	kfree(ivbuf);
	crypto_free_tfm(tfm);
	KTEST_EXPECT_EQ(t, crypto_unregister_alg(&alg), 0);
}

/* ---- the configuration interface's report records ---- */

struct report_view {
	int err;
	u16 len, type;
	// Points into the socket buffer behind the attribute header, so it holds until the next
	// report_of on that buffer. It stays null when the report failed or is shorter than a header.
	const u8 *rec;
};

report_view report_of(struct crypto_alg *alg, struct sk_buff *skb)
{
	// Empties the buffer first, so the new record starts at skb->data and earlier records do not
	// count.
	skb_trim(skb, 0);
	report_view v = {};
	v.err = alg->cra_type->report(skb, alg);
	if (!v.err && skb->len >= sizeof(struct nlattr)) {
		auto *nla = reinterpret_cast<const struct nlattr *>(skb->data);
		v.len = nla->nla_len;
		v.type = nla->nla_type;
		v.rec = skb->data + sizeof(struct nlattr);
	}
	return v;
}

u32 word_at(const u8 *rec, unsigned int off)
{
	u32 w;
	// Copied rather than read through a cast pointer, as the record carries no promise of
	// alignment for a u32.
	memcpy(&w, rec + off, sizeof(w));
	return w;
}

void reports_fill_kind_records(struct ktest *t)
{
	struct sk_buff *skb = alloc_skb(1024, GFP_KERNEL);
	struct sk_buff *tiny = alloc_skb(16, GFP_KERNEL);
	KTEST_ASSERT(t, skb && tiny);

	struct crypto_shash *sha = crypto_alloc_shash("sha256-generic", 0, 0);
	struct crypto_skcipher *null = crypto_alloc_skcipher("ecb-cipher_null", 0, 0);
	static struct aead_alg a;
	a = plain_aead("ktest-report", "ktest-report-generic", 12);
	a.base.cra_blocksize = 16;
	KTEST_ASSERT(t, !IS_ERR(sha) && !IS_ERR(null) && crypto_register_aead(&a) == 0);

	/* Inner transform of the skcipher front end: the older kind's own record. */
	struct crypto_alg *blk = null->base.__crt_alg;
	// Marks the end of a row's words, for records with fewer than four.
	static constexpr u32 NONE = ~0u;
	const struct {
		const char *what;
		struct crypto_alg *alg;
		// len is the record without its attribute header: 64 bytes of name plus two words make 72
		// for shash, two names plus four words 144 for blkcipher, two names plus three words 140
		// for aead.
		u16 type, len;
		const char *kind, *geniv;
		u32 words[4];
	} cases[] = {
		{ "shash", sha->base.__crt_alg, CRYPTOCFGA_REPORT_HASH, 72, "shash", nullptr, { 64, 32, NONE, NONE } },
		{ "blkcipher", blk, CRYPTOCFGA_REPORT_BLKCIPHER, 144, "blkcipher", "<default>", { 1, 0, 0, 0 } },
		{ "aead", &a.base, CRYPTOCFGA_REPORT_AEAD, 140, "aead", "<none>", { 16, 16, 12, NONE } },
	};
	for (const auto &c : cases) {
		report_view v = report_of(c.alg, skb);
		KTEST_CASE_EQ(t, c.what, v.err, 0);
		KTEST_CASE_EQ(t, c.what, v.type, c.type);
		KTEST_CASE_EQ(t, c.what, v.len, (u16)(sizeof(struct nlattr) + c.len));
		if (!v.rec)
			continue;
		KTEST_CASE_EQ(t, c.what, strncmp(reinterpret_cast<const char *>(v.rec), c.kind, 64), 0);
		/* Names are padded with zeros to their full width. */
		KTEST_CASE_EQ(t, c.what, memchr_inv(v.rec + strlen(c.kind), 0, 64 - strlen(c.kind)) == nullptr, true);
		// The words follow the names: at 64 after the kind alone, at 128 when a generator name
		// comes between. The aead's third word, its IV size 12, is therefore read at 128 + 8 =
		// 136.
		unsigned int words = 64;
		if (c.geniv) {
			KTEST_CASE_EQ(t, c.what, strncmp(reinterpret_cast<const char *>(v.rec + 64), c.geniv, 64), 0);
			words = 128;
		}
		for (unsigned int i = 0; i < 4 && c.words[i] != NONE; i++)
			KTEST_CASE_EQ(t, c.what, word_at(v.rec, words + 4 * i), c.words[i]);

		/* No room: the kind says so. */
		skb_trim(tiny, 0);
		// Fills the buffer up to the last 8 bytes, less than any of the records needs. The fill is
		// computed from the tailroom because an allocation may have more room than was asked for.
		skb_put(tiny, skb_tailroom(tiny) - 8);
		KTEST_CASE_EQ(t, c.what, c.alg->cra_type->report(tiny, c.alg), -EMSGSIZE);
	}

	crypto_free_shash(sha);
	crypto_free_skcipher(null);
	crypto_unregister_aead(&a);
	kfree_skb(skb);
	kfree_skb(tiny);
}

/* ---- the skcipher self-test procedure, over an "ecb(aes)" of the suite's own ---- */

struct ecb_fixture {
	// First member on purpose: ecb_crypt works back from the generic algorithm record to the
	// skcipher_alg and takes that address as the fixture's.
	struct skcipher_alg alg;
	fault f;
};

struct ecb_ctx {
	struct crypto_cipher *aes;
};

int ecb_init(struct crypto_skcipher *tfm)
{
	auto *ctx = static_cast<struct ecb_ctx *>(crypto_tfm_ctx(crypto_skcipher_tfm(tfm)));
	ctx->aes = crypto_alloc_cipher("aes", 0, 0);
	return IS_ERR(ctx->aes) ? (int)PTR_ERR(ctx->aes) : 0;
}

void ecb_exit(struct crypto_skcipher *tfm)
{
	crypto_free_cipher(static_cast<struct ecb_ctx *>(crypto_tfm_ctx(crypto_skcipher_tfm(tfm)))->aes);
}

int ecb_setkey(struct crypto_skcipher *tfm, const u8 *key, unsigned int keylen)
{
	auto *ctx = static_cast<struct ecb_ctx *>(crypto_tfm_ctx(crypto_skcipher_tfm(tfm)));
	return crypto_cipher_setkey(ctx->aes, key, keylen);
}

int ecb_crypt(struct skcipher_request *req, bool enc)
{
	struct crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);
	auto *ctx = static_cast<struct ecb_ctx *>(crypto_tfm_ctx(crypto_skcipher_tfm(tfm)));
	// __crt_alg points at the base member inside skcipher_alg, so the offset of base is subtracted
	// first; the result is the address of alg and with it of the fixture.
	fault f = reinterpret_cast<struct ecb_fixture *>(reinterpret_cast<char *>(tfm->base.__crt_alg) -
							 __builtin_offsetof(struct skcipher_alg, base))->f;
	struct scatterlist *dst = f == fault::in_place ? req->src : req->dst;

	// Partial blocks are refused before anything is written.
	if (req->cryptlen % 16)
		return -EINVAL;
	for (unsigned int off = 0; off < req->cryptlen; off += 16) {
		u8 block[16];
		// Each block passes through a local copy, so source and destination may be the same list,
		// as they are with the in_place fault.
		scatterwalk_map_and_copy(block, req->src, off, 16, 0);
		if (enc)
			crypto_cipher_encrypt_one(ctx->aes, block, block);
		else
			crypto_cipher_decrypt_one(ctx->aes, block, block);
		scatterwalk_map_and_copy(block, dst, off, 16, 1);
	}
	if (f == fault::overrun) {
		struct scatterlist *last = last_entry(dst);
		u8 *past = static_cast<u8 *>(sg_virt(last)) + last->length;
		if (offset_in_page(past))
			*past = 0xa5;
	}
	return 0;
}

int ecb_encrypt(struct skcipher_request *req) { return ecb_crypt(req, true); }
int ecb_decrypt(struct skcipher_request *req) { return ecb_crypt(req, false); }

struct skcipher_alg ecb_alg(const char *driver)
{
	struct skcipher_alg a = {};
	a.setkey = ecb_setkey;
	a.encrypt = ecb_encrypt;
	a.decrypt = ecb_decrypt;
	a.init = ecb_init;
	a.exit = ecb_exit;
	a.min_keysize = 16;
	a.max_keysize = 32;
	a.base.cra_blocksize = 16;
	a.base.cra_ctxsize = sizeof(struct ecb_ctx);
	a.base.cra_priority = 150;
	strscpy(a.base.cra_name, "ecb(aes)", CRYPTO_MAX_ALG_NAME);
	strscpy(a.base.cra_driver_name, driver, CRYPTO_MAX_ALG_NAME);
	return a;
}

void skcipher_selftest_catches_faults(struct ktest *t)
{
	// Every case has a record of its own, static because the registry keeps the record's address
	// while it is registered.
	static struct ecb_fixture fixtures[4];
	static const struct {
		const char *driver;
		fault f;
		bool passes;
	} cases[] = {
		{ "ecb-aes-ktest-good", fault::none, true },
		{ "ecb-aes-ktest-overrun", fault::overrun, false },
		{ "ecb-aes-ktest-in-place", fault::in_place, false },
	};
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		const auto &c = cases[i];
		fixtures[i] = { ecb_alg(c.driver), c.f };
		// As with the AEAD fixtures, registration returns 0 even when the self-test fails; the
		// verdict shows only in the tested flag.
		KTEST_CASE_EQ(t, c.driver, crypto_register_skcipher(&fixtures[i].alg), 0);
		KTEST_CASE_EQ(t, c.driver, (fixtures[i].alg.base.cra_flags & CRA_TESTED) != 0, c.passes);
		KTEST_CASE_EQ(t, c.driver, crypto_unregister_alg(&fixtures[i].alg.base), 0);
	}
}

/* ---- an skcipher template: instances over a spawned skcipher ---- */

int ktwrap_frees;

struct ktwrap_ctx {
	struct crypto_skcipher *child;
};

struct crypto_skcipher_spawn *ktwrap_spawn(struct crypto_skcipher *tfm)
{
	// The spawn lies directly behind the instance in the same allocation, which ktwrap_create
	// sizes for both.
	return static_cast<struct crypto_skcipher_spawn *>(skcipher_instance_ctx(skcipher_alg_instance(tfm)));
}

int ktwrap_init(struct crypto_skcipher *tfm)
{
	struct crypto_skcipher *child = crypto_spawn_skcipher(ktwrap_spawn(tfm));
	if (IS_ERR(child))
		return (int)PTR_ERR(child);
	static_cast<struct ktwrap_ctx *>(crypto_tfm_ctx(crypto_skcipher_tfm(tfm)))->child = child;
	// One request for ktwrap_crypt to build in the outer request's context, and behind it the
	// space the child asks for itself. Leaving out the child's part would let it write past the
	// request.
	tfm->reqsize = (unsigned int)sizeof(struct skcipher_request) + child->reqsize;
	return 0;
}

void ktwrap_exit(struct crypto_skcipher *tfm)
{
	crypto_free_skcipher(static_cast<struct ktwrap_ctx *>(crypto_tfm_ctx(crypto_skcipher_tfm(tfm)))->child);
}

int ktwrap_setkey(struct crypto_skcipher *tfm, const u8 *key, unsigned int keylen)
{
	return crypto_skcipher_setkey(static_cast<struct ktwrap_ctx *>(crypto_tfm_ctx(crypto_skcipher_tfm(tfm)))->child,
				      key, keylen);
}

int ktwrap_crypt(struct skcipher_request *req, bool enc)
{
	struct crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);
	auto *sub = static_cast<struct skcipher_request *>(skcipher_request_ctx(req));
	skcipher_request_set_tfm(sub, static_cast<struct ktwrap_ctx *>(crypto_tfm_ctx(crypto_skcipher_tfm(tfm)))->child);
	// The caller's completion and data go straight to the child's request; the wrapper has nothing
	// to do when it finishes.
	skcipher_request_set_callback(sub, req->base.flags, req->base.complete, req->base.data);
	skcipher_request_set_crypt(sub, req->src, req->dst, req->cryptlen, req->iv);
	return enc ? crypto_skcipher_encrypt(sub) : crypto_skcipher_decrypt(sub);
}

int ktwrap_encrypt(struct skcipher_request *req) { return ktwrap_crypt(req, true); }
int ktwrap_decrypt(struct skcipher_request *req) { return ktwrap_crypt(req, false); }

void ktwrap_free(struct skcipher_instance *inst)
{
	// The spawn is inside the memory freed next, so it has to be dropped first. The counter moves
	// last: whoever sees the new value knows the release is done.
	crypto_drop_skcipher(static_cast<struct crypto_skcipher_spawn *>(skcipher_instance_ctx(inst)));
	kfree(inst);
	WRITE_ONCE(ktwrap_frees, ktwrap_frees + 1);
}

int ktwrap_create(struct crypto_template *tmpl, struct rtattr **tb)
{
	const char *name = crypto_attr_alg_name(tb[1]);
	if (IS_ERR(name))
		return (int)PTR_ERR(name);
	// Instance and spawn share one zeroed block, so a single kfree releases both.
	auto *inst = static_cast<struct skcipher_instance *>(
		kzalloc(sizeof(struct skcipher_instance) + sizeof(struct crypto_skcipher_spawn), GFP_KERNEL));
	if (!inst)
		return -ENOMEM;
	INIT_LIST_HEAD(&inst->s.base.list);
	auto *spawn = static_cast<struct crypto_skcipher_spawn *>(skcipher_instance_ctx(inst));
	// Ties the spawn to its instance before it takes hold of the inner algorithm.
	crypto_set_skcipher_spawn(spawn, skcipher_crypto_instance(inst));
	int err = crypto_grab_skcipher(spawn, name, 0, 0);
	if (err) {
		// Nothing was grabbed, so there is no spawn to drop, unlike in the failure path at the
		// end.
		kfree(inst);
		return err;
	}
	struct skcipher_alg *inner = crypto_spawn_skcipher_alg(spawn);
	// Wraps both names of the inner algorithm: "ecb(aes)" becomes "ktwrap(ecb(aes))", and the
	// driver name is wrapped the same way. It fails if a result is too long.
	err = crypto_inst_setname(skcipher_crypto_instance(inst), "ktwrap", &inner->base);
	if (!err) {
		inst->alg.base.cra_blocksize = inner->base.cra_blocksize;
		inst->alg.base.cra_priority = inner->base.cra_priority;
		inst->alg.base.cra_ctxsize = sizeof(struct ktwrap_ctx);
		// The inner limits are taken over, so the wrapper accepts the key lengths its child does,
		// 16 to 32 bytes over ecb_alg.
		inst->alg.min_keysize = inner->min_keysize;
		inst->alg.max_keysize = inner->max_keysize;
		inst->alg.ivsize = inner->ivsize;
		inst->alg.setkey = ktwrap_setkey;
		inst->alg.encrypt = ktwrap_encrypt;
		inst->alg.decrypt = ktwrap_decrypt;
		inst->alg.init = ktwrap_init;
		inst->alg.exit = ktwrap_exit;
		// Set before registering, as from then on the instance is released through this pointer.
		inst->free = ktwrap_free;
		err = skcipher_register_instance(tmpl, inst);
	}
	// Covers a failed name as well as a failed registration. It does not go through ktwrap_free,
	// so ktwrap_frees counts only releases of registered instances.
	if (err) {
		crypto_drop_skcipher(spawn);
		kfree(inst);
	}
	return err;
}

constinit struct crypto_template ktwrap_tmpl = {
	.list = LIST_HEAD_INIT(ktwrap_tmpl.list),
	.instances = LIST_HEAD_INIT(ktwrap_tmpl.instances),
	.module = nullptr,
	.alloc = nullptr,
	.free = nullptr,
	.create = ktwrap_create,
	.name = "ktwrap",
};

/* FIPS-197 appendix C.1. */
constexpr u8 FIPS197_KEY[16] = { 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
				 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f };
constexpr u8 FIPS197_PLAIN[16] = { 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
				   0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff };
constexpr u8 FIPS197_CIPHER[16] = { 0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
				    0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a };

// Runs exactly one 16-byte block. There is no callback, so it suits transforms that finish within
// the call, as the ones used here do.
int skcipher_once(struct crypto_skcipher *tfm, bool enc, const u8 *in, u8 *out)
{
	struct skcipher_request *req = skcipher_request_alloc(tfm, GFP_KERNEL);
	if (!req)
		return -ENOMEM;
	struct scatterlist ssg, dsg;
	u8 src[16];
	// The input may be one of the constant vectors; a copy on the stack gives the scatterlist
	// ordinary writable memory.
	memcpy(src, in, 16);
	sg_init_one(&ssg, src, 16);
	sg_init_one(&dsg, out, 16);
	skcipher_request_set_callback(req, 0, nullptr, nullptr);
	skcipher_request_set_crypt(req, &ssg, &dsg, 16, nullptr);
	int err = enc ? crypto_skcipher_encrypt(req) : crypto_skcipher_decrypt(req);
	skcipher_request_free(req);
	return err;
}

void skcipher_instances_over_a_spawn(struct ktest *t)
{
	static struct ecb_fixture inner[2];
	inner[0] = { ecb_alg("ecb-aes-ktest-inner"), fault::none };
	inner[1] = { ecb_alg("ecb-aes-ktest-bad-iv"), fault::none };
	inner[1].alg.ivsize = 513;

	/* An array registers whole or not at all. */
	KTEST_EXPECT_EQ(t, crypto_register_skciphers(&inner[0].alg, 2), -EINVAL);
	struct crypto_skcipher *probe = crypto_alloc_skcipher("ecb-aes-ktest-inner", 0, 0);
	KTEST_EXPECT_EQ(t, PTR_ERR(probe), (long)-ENOENT);
	if (!IS_ERR(probe))
		crypto_free_skcipher(probe);

	inner[0] = { ecb_alg("ecb-aes-ktest-inner"), fault::none };
	KTEST_ASSERT(t, crypto_register_skciphers(&inner[0].alg, 1) == 0);
	KTEST_ASSERT(t, crypto_register_template(&ktwrap_tmpl) == 0);
	// The count so far, so that the check at the end measures this test's one instance whatever
	// ran before.
	int frees = ktwrap_frees;

	// Looking up this name makes the template build the instance through ktwrap_create.
	struct crypto_skcipher *w = crypto_alloc_skcipher("ktwrap(ecb-aes-ktest-inner)", 0, 0);
	KTEST_EXPECT(t, !IS_ERR(w));
	if (!IS_ERR(w)) {
		KTEST_EXPECT_STREQ(t, crypto_tfm_alg_driver_name(crypto_skcipher_tfm(w)), "ktwrap(ecb-aes-ktest-inner)");
		// Asked for by driver name, yet the algorithm name is built from the inner one's generic
		// name, so the two differ.
		KTEST_EXPECT_STREQ(t, crypto_tfm_alg_name(crypto_skcipher_tfm(w)), "ktwrap(ecb(aes))");
		u8 out[16], back[16];
		KTEST_EXPECT_EQ(t, crypto_skcipher_setkey(w, FIPS197_KEY, 16), 0);
		KTEST_EXPECT_EQ(t, skcipher_once(w, true, FIPS197_PLAIN, out), 0);
		KTEST_EXPECT(t, !memcmp(out, FIPS197_CIPHER, 16));
		KTEST_EXPECT_EQ(t, skcipher_once(w, false, out, back), 0);
		KTEST_EXPECT(t, !memcmp(back, FIPS197_PLAIN, 16));
		/* Key lengths are the inner algorithm's. */
		KTEST_EXPECT_EQ(t, crypto_skcipher_setkey(w, FIPS197_KEY, 15), -EINVAL);

		char *text = ktest_crypto::read_proc_crypto();
		KTEST_ASSERT(t, text);
		char *blk = ktest_crypto::proc_block(text, "ktwrap(ecb-aes-ktest-inner)");
		KTEST_EXPECT(t, blk && strstr(blk, "type         : skcipher\n") && strstr(blk, "max keysize  : 32\n"));
		kfree(text);
		// The wrapper's transform holds a child made from the inner algorithm, so it goes before
		// that algorithm is unregistered.
		crypto_free_skcipher(w);
	}

	/* Taking the inner algorithm away takes the instance with it, and its own release runs. */
	KTEST_EXPECT_EQ(t, crypto_unregister_alg(&inner[0].alg.base), 0);
	/* The self-test thread may still be dropping its reference to the instance: the release follows it. */
	for (int i = 0; i < 500 && READ_ONCE(ktwrap_frees) == frees; i++)
		msleep(10);
	// Exactly one release: neither a leaked instance nor one freed twice. The wait above gives it
	// up to 500 sleeps of 10 ms, about five seconds.
	KTEST_EXPECT_EQ(t, READ_ONCE(ktwrap_frees), frees + 1);
	// The template is still registered, but with its inner algorithm gone it cannot build the
	// instance again.
	w = crypto_alloc_skcipher("ktwrap(ecb-aes-ktest-inner)", 0, 0);
	KTEST_EXPECT_EQ(t, PTR_ERR(w), (long)-ENOENT);
	if (!IS_ERR(w))
		crypto_free_skcipher(w);
	crypto_unregister_template(&ktwrap_tmpl);
}

} // namespace

KTEST_SUITE(crypto_aead, KTEST_CASE(correct_aead_passes_selftest_and_is_listed), KTEST_CASE(skcipher_instances_over_a_spawn),
	    KTEST_CASE(faulty_aeads_fail_selftest), KTEST_CASE(aead_registration_checks_sizes),
	    KTEST_CASE(unaligned_key_reaches_aligned_copy), KTEST_CASE(default_rng_is_shared_and_counted),
	    KTEST_CASE(rng_reset_seeds_and_registration), KTEST_CASE(geniv_base_builds_and_refuses_instances),
	    KTEST_CASE(geniv_transforms_get_independent_salts), KTEST_CASE(akcipher_and_kpp_kinds),
	    KTEST_CASE(ablkcipher_kinds_through_skcipher), KTEST_CASE(blkcipher_bound_asynchronously),
	    KTEST_CASE(ablkcipher_walk_steps), KTEST_CASE(reports_fill_kind_records),
	    KTEST_CASE(skcipher_selftest_catches_faults));
