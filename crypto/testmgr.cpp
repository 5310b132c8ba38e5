/*
 * Self-tests run on every algorithm as it registers: the test table names
 * each algorithm's known-answer vectors, and the procedures drive a
 * transform through its public operations as a user would, with buffers at
 * odd offsets and data split over pages, comparing every result.
 */
#define MODULE_PARAM_PREFIX "cryptomgr."
#include "internal.h"
#include <varno/bug.h>
#include <varno/crypto/ahash.h>
#include <varno/crypto/hash.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/hexdump.h>
#include <varno/moduleparam.h>
#include <varno/printk.h>
#include <varno/scatterlist.h>
#include <varno/slab.h>
#include <varno/string.h>
#include "testmgr.h"

namespace {

bool notests;
bool alg_test_descs_checked;

constexpr int XBUFSIZE = 8;
constexpr unsigned int TVMEMSIZE_PAGE = 4096;
constexpr unsigned int MAX_DIGEST_SIZE = 64;
constexpr unsigned int MAX_KEYLEN = 160;
constexpr unsigned int MAX_IVLEN = 32;
constexpr unsigned int COMP_BUF_SIZE = 512;
constexpr unsigned int IDX[8] = { 32, 32400, 1, 8193, 22222, 17101, 27333, 3000 };

struct alg_test_desc;
using test_fn = int (*)(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask);

struct alg_test_desc {
	const char *alg;
	test_fn test;
	int fips_allowed;
	union {
		struct aead_test_suite aead;
		struct cipher_test_suite cipher;
		struct comp_test_suite comp;
		struct hash_test_suite hash;
		struct cprng_test_suite cprng;
		struct drbg_test_suite drbg;
		struct akcipher_test_suite akcipher;
		struct kpp_test_suite kpp;
	} suite;
};

#define __VECS(tv) { .vecs = tv, .count = sizeof(tv) / sizeof((tv)[0]) }

void hexdump(const void *buf, unsigned int len)
{
	print_hex_dump(KERN_CONT, "", DUMP_PREFIX_OFFSET, 16, 1, buf, len, false);
}

int testmgr_alloc_buf(char *buf[XBUFSIZE])
{
	int i;

	for (i = 0; i < XBUFSIZE; i++) {
		buf[i] = reinterpret_cast<char *>(__get_free_page(GFP_KERNEL));
		if (!buf[i])
			goto err_free_buf;
	}
	return 0;

err_free_buf:
	while (i-- > 0)
		free_page((unsigned long)buf[i]);
	return -ENOMEM;
}

void testmgr_free_buf(char *buf[XBUFSIZE])
{
	for (int i = 0; i < XBUFSIZE; i++)
		free_page((unsigned long)buf[i]);
}

/* ---- hashes ---- */

struct tcrypt_result {
	struct completion completion;
	int err;
};

void tcrypt_complete(struct crypto_async_request *req, int err)
{
	auto *res = static_cast<struct tcrypt_result *>(req->data);

	/* A backlogged request has started: the real result comes later. */
	if (err == -EINPROGRESS)
		return;

	res->err = err;
	complete(&res->completion);
}

int wait_async_op(struct tcrypt_result *tr, int ret)
{
	if (ret == -EINPROGRESS || ret == -EBUSY) {
		wait_for_completion(&tr->completion);
		reinit_completion(&tr->completion);
		ret = tr->err;
	}
	return ret;
}

int set_hash_key(struct crypto_ahash *tfm, const struct hash_testvec *v, unsigned int j, const char *algo,
		 bool chunk)
{
	crypto_ahash_clear_flags(tfm, ~0u);
	if (v->ksize > MAX_KEYLEN) {
		pr_err("alg: hash: setkey failed on test %d for %s: key size %d > %d\n", j, algo, v->ksize,
		       MAX_KEYLEN);
		return -EINVAL;
	}
	u8 key[MAX_KEYLEN];
	memcpy(key, v->key, v->ksize);
	int ret = crypto_ahash_setkey(tfm, key, v->ksize);
	memzero_explicit(key, sizeof(key));
	if (ret) {
		if (chunk)
			pr_err("alg: hash: setkey failed on chunking test %d for %s: ret=%d\n", j, algo, -ret);
		else
			pr_err("alg: hash: setkey failed on test %d for %s: ret=%d\n", j, algo, -ret);
	}
	return ret;
}

struct ahash_request *new_request(struct crypto_ahash *tfm, struct tcrypt_result *tresult)
{
	struct ahash_request *req = ahash_request_alloc(tfm, GFP_KERNEL);
	if (req)
		ahash_request_set_callback(req, CRT_REQ_MAY_BACKLOG, tcrypt_complete, tresult);
	return req;
}

/* Waits for one step of a hash and names the step that failed, so every pass reports alike. */
int hash_step(struct tcrypt_result *tr, int ret, const char *step, unsigned int j, const char *algo)
{
	ret = wait_async_op(tr, ret);
	if (ret)
		pr_err("alt: hash: %s failed on test %d for %s: ret=%d\n", step, j, algo, -ret);
	return ret;
}

int check_digest(struct crypto_ahash *tfm, const char *result, const struct hash_testvec *v, const char *what,
		 unsigned int j, const char *algo)
{
	if (!memcmp(result, v->digest, crypto_ahash_digestsize(tfm)))
		return 0;
	pr_err("alg: hash: %s %d failed for %s\n", what, j, algo);
	hexdump(result, crypto_ahash_digestsize(tfm));
	return -EINVAL;
}

int __test_hash(struct crypto_ahash *tfm, const struct hash_testvec *tmpl, unsigned int tcount, bool use_digest,
		unsigned int align_offset)
{
	const char *algo = crypto_tfm_alg_driver_name(crypto_ahash_tfm(tfm));
	unsigned int digest_size = crypto_ahash_digestsize(tfm);
	unsigned int i, j, k, temp;
	struct scatterlist sg[8];
	char *result;
	struct ahash_request *req;
	struct tcrypt_result tresult;
	void *hash_buff;
	char *xbuf[XBUFSIZE];
	int ret = -ENOMEM;

	result = static_cast<char *>(kmalloc(digest_size < MAX_DIGEST_SIZE ? MAX_DIGEST_SIZE : digest_size, GFP_KERNEL));
	if (!result)
		return ret;
	if (testmgr_alloc_buf(xbuf))
		goto out_nobuf;

	init_completion(&tresult.completion);

	req = new_request(tfm, &tresult);
	if (!req) {
		pr_err("alg: hash: Failed to allocate request for %s\n", algo);
		goto out_noreq;
	}

	j = 0;
	for (i = 0; i < tcount; i++) {
		if (tmpl[i].np)
			continue;

		ret = -EINVAL;
		if (WARN_ON(align_offset + tmpl[i].psize > PAGE_SIZE))
			goto out;

		j++;
		memset(result, 0, MAX_DIGEST_SIZE);

		hash_buff = xbuf[0] + align_offset;
		memcpy(hash_buff, tmpl[i].plaintext, tmpl[i].psize);
		sg_init_one(&sg[0], hash_buff, tmpl[i].psize);

		if (tmpl[i].ksize) {
			ret = set_hash_key(tfm, &tmpl[i], j, algo, false);
			if (ret)
				goto out;
		}

		ahash_request_set_crypt(req, sg, reinterpret_cast<u8 *>(result), tmpl[i].psize);
		if (use_digest) {
			ret = wait_async_op(&tresult, crypto_ahash_digest(req));
			if (ret) {
				pr_err("alg: hash: digest failed on test %d for %s: ret=%d\n", j, algo, -ret);
				goto out;
			}
		} else {
			ret = hash_step(&tresult, crypto_ahash_init(req), "init", j, algo);
			if (ret)
				goto out;
			ret = hash_step(&tresult, crypto_ahash_update(req), "update", j, algo);
			if (ret)
				goto out;
			ret = hash_step(&tresult, crypto_ahash_final(req), "final", j, algo);
			if (ret)
				goto out;
		}

		ret = check_digest(tfm, result, &tmpl[i], "Test", j, algo);
		if (ret)
			goto out;
	}

	/* The chunked passes run at offset 0 only. */
	if (align_offset != 0) {
		ret = 0;
		goto out;
	}

	j = 0;
	for (i = 0; i < tcount; i++) {
		if (!tmpl[i].np)
			continue;

		j++;
		memset(result, 0, MAX_DIGEST_SIZE);

		temp = 0;
		sg_init_table(sg, tmpl[i].np);
		ret = -EINVAL;
		for (k = 0; k < tmpl[i].np; k++) {
			if (WARN_ON(offset_in_page(IDX[k]) + tmpl[i].tap[k] > PAGE_SIZE))
				goto out;
			char *dst = xbuf[IDX[k] >> PAGE_SHIFT] + offset_in_page(IDX[k]);
			memcpy(dst, tmpl[i].plaintext + temp, tmpl[i].tap[k]);
			sg_set_buf(&sg[k], dst, tmpl[i].tap[k]);
			temp += tmpl[i].tap[k];
		}

		if (tmpl[i].ksize) {
			ret = set_hash_key(tfm, &tmpl[i], j, algo, true);
			if (ret)
				goto out;
		}

		ahash_request_set_crypt(req, sg, reinterpret_cast<u8 *>(result), tmpl[i].psize);
		ret = wait_async_op(&tresult, crypto_ahash_digest(req));
		if (ret) {
			pr_err("alg: hash: digest failed on chunking test %d for %s: ret=%d\n", j, algo, -ret);
			goto out;
		}

		ret = check_digest(tfm, result, &tmpl[i], "Chunking test", j, algo);
		if (ret)
			goto out;
	}

	/* Partial updates, with the state carried across requests by export and import. */
	j = 0;
	for (i = 0; i < tcount; i++) {
		if (tmpl[i].np < 2)
			continue;

		j++;
		memset(result, 0, MAX_DIGEST_SIZE);

		ret = -EINVAL;
		hash_buff = xbuf[0];
		memcpy(hash_buff, tmpl[i].plaintext, tmpl[i].tap[0]);
		sg_init_one(&sg[0], hash_buff, tmpl[i].tap[0]);

		if (tmpl[i].ksize) {
			ret = set_hash_key(tfm, &tmpl[i], j, algo, false);
			if (ret)
				goto out;
		}

		ahash_request_set_crypt(req, sg, reinterpret_cast<u8 *>(result), tmpl[i].tap[0]);
		ret = hash_step(&tresult, crypto_ahash_init(req), "init", j, algo);
		if (ret)
			goto out;
		ret = hash_step(&tresult, crypto_ahash_update(req), "update", j, algo);
		if (ret)
			goto out;

		temp = tmpl[i].tap[0];
		for (k = 1; k < tmpl[i].np; k++) {
			static constexpr u8 guard[4] = { 0x00, 0xba, 0xad, 0x00 };
			unsigned int statesize = crypto_ahash_statesize(tfm);
			u8 *state = static_cast<u8 *>(kmalloc(statesize + sizeof(guard), GFP_KERNEL));
			if (!state) {
				pr_err("alt: hash: Failed to alloc state for %s\n", algo);
				ret = -ENOMEM;
				goto out;
			}
			memcpy(state + statesize, guard, sizeof(guard));
			ret = crypto_ahash_export(req, state);
			WARN_ON(memcmp(state + statesize, guard, sizeof(guard)));
			if (ret) {
				pr_err("alt: hash: Failed to export() for %s\n", algo);
				goto partial_failed;
			}

			ahash_request_free(req);
			req = new_request(tfm, &tresult);
			if (!req) {
				pr_err("alg: hash: Failed to alloc request for %s\n", algo);
				kfree(state);
				ret = -ENOMEM;
				goto out_noreq;
			}

			memcpy(hash_buff, tmpl[i].plaintext + temp, tmpl[i].tap[k]);
			sg_init_one(&sg[0], hash_buff, tmpl[i].tap[k]);
			ahash_request_set_crypt(req, sg, reinterpret_cast<u8 *>(result), tmpl[i].tap[k]);
			ret = crypto_ahash_import(req, state);
			if (ret) {
				pr_err("alg: hash: Failed to import() for %s\n", algo);
				goto partial_failed;
			}
			ret = wait_async_op(&tresult, crypto_ahash_update(req));
partial_failed:
			kfree(state);
			if (ret) {
				pr_err("hash: partial update failed on test %d for %s: ret=%d\n", j, algo, -ret);
				goto out;
			}
			temp += tmpl[i].tap[k];
		}

		ret = hash_step(&tresult, crypto_ahash_final(req), "final", j, algo);
		if (ret)
			goto out;
		ret = check_digest(tfm, result, &tmpl[i], "Partial Test", j, algo);
		if (ret)
			goto out;
	}

	ret = 0;

out:
	ahash_request_free(req);
out_noreq:
	testmgr_free_buf(xbuf);
out_nobuf:
	kfree(result);
	return ret;
}

int test_hash(struct crypto_ahash *tfm, const struct hash_testvec *tmpl, unsigned int tcount, bool use_digest)
{
	unsigned int alignmask;
	int ret;

	ret = __test_hash(tfm, tmpl, tcount, use_digest, 0);
	if (ret)
		return ret;

	/* An unaligned buffer must be served as well as an aligned one. */
	ret = __test_hash(tfm, tmpl, tcount, use_digest, 1);
	if (ret)
		return ret;

	alignmask = crypto_tfm_alg_alignmask(&tfm->base);
	if (alignmask) {
		ret = __test_hash(tfm, tmpl, tcount, use_digest, alignmask + 1);
		if (ret)
			return ret;
	}
	return 0;
}

/* ---- single-block ciphers ---- */

int test_cipher(struct crypto_cipher *tfm, int enc, const struct cipher_testvec *tmpl, unsigned int tcount)
{
	const char *algo = crypto_tfm_alg_driver_name(crypto_cipher_tfm(tfm));
	unsigned int i, j, k;
	char *q;
	const char *e;
	void *data;
	char *xbuf[XBUFSIZE];
	int ret = -ENOMEM;

	if (testmgr_alloc_buf(xbuf))
		goto out_nobuf;

	e = enc ? "encryption" : "decryption";

	j = 0;
	for (i = 0; i < tcount; i++) {
		if (tmpl[i].np)
			continue;

		ret = -EINVAL;
		if (WARN_ON(tmpl[i].ilen > PAGE_SIZE))
			goto out;

		j++;

		data = xbuf[0];
		memcpy(data, tmpl[i].input, tmpl[i].ilen);

		crypto_cipher_clear_flags(tfm, ~0u);
		if (tmpl[i].wk)
			crypto_cipher_set_flags(tfm, CRT_REQ_WEAK_KEY);

		ret = crypto_cipher_setkey(tfm, reinterpret_cast<const u8 *>(tmpl[i].key), tmpl[i].klen);
		if (tmpl[i].fail == !ret) {
			pr_err("alg: cipher: setkey failed on test %d for %s: flags=%x\n", j, algo,
			       crypto_cipher_get_flags(tfm));
			/* A key that should have been refused and was not is a failure too. */
			if (!ret)
				ret = -EINVAL;
			goto out;
		} else if (ret) {
			continue;
		}

		for (k = 0; k < tmpl[i].ilen; k += crypto_cipher_blocksize(tfm)) {
			if (enc)
				crypto_cipher_encrypt_one(tfm, static_cast<u8 *>(data) + k, static_cast<u8 *>(data) + k);
			else
				crypto_cipher_decrypt_one(tfm, static_cast<u8 *>(data) + k, static_cast<u8 *>(data) + k);
		}

		q = static_cast<char *>(data);
		if (memcmp(q, tmpl[i].result, tmpl[i].rlen)) {
			pr_err("alg: cipher: Test %d failed on %s for %s\n", j, e, algo);
			hexdump(q, tmpl[i].rlen);
			ret = -EINVAL;
			goto out;
		}
	}

	ret = 0;

out:
	testmgr_free_buf(xbuf);
out_nobuf:
	return ret;
}

/* ---- compressors ---- */

using comp_op = int (*)(struct crypto_comp *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen);

/* One direction's vectors; the two directions differ only in the operation and the words of the messages. */
int test_comp_dir(struct crypto_comp *tfm, const char *algo, char *result, const struct comp_testvec *tmpl, int tcount,
		  comp_op op, const char *verb, const char *title)
{
	for (int i = 0; i < tcount; i++) {
		unsigned int dlen = COMP_BUF_SIZE;

		memset(result, 0, COMP_BUF_SIZE);

		int ret = op(tfm, reinterpret_cast<const u8 *>(tmpl[i].input), (unsigned int)tmpl[i].inlen,
			     reinterpret_cast<u8 *>(result), &dlen);
		if (ret) {
			pr_err("alg: comp: %s failed on test %d for %s: ret=%d\n", verb, i + 1, algo, -ret);
			return ret;
		}

		if ((int)dlen != tmpl[i].outlen) {
			pr_err("alg: comp: %s test %d failed for %s: output len = %d\n", title, i + 1, algo, dlen);
			return -EINVAL;
		}

		if (memcmp(result, tmpl[i].output, dlen)) {
			pr_err("alg: comp: %s test %d failed for %s\n", title, i + 1, algo);
			hexdump(result, dlen);
			return -EINVAL;
		}
	}
	return 0;
}

int test_comp(struct crypto_comp *tfm, const struct comp_testvec *ctemplate, const struct comp_testvec *dtemplate,
	      int ctcount, int dtcount)
{
	const char *algo = crypto_tfm_alg_driver_name(crypto_comp_tfm(tfm));
	int ret;
	char *result = static_cast<char *>(kmalloc(COMP_BUF_SIZE, GFP_KERNEL));
	if (!result)
		return -ENOMEM;

	ret = test_comp_dir(tfm, algo, result, ctemplate, ctcount, crypto_comp_compress, "compression", "Compression");
	if (!ret)
		ret = test_comp_dir(tfm, algo, result, dtemplate, dtcount, crypto_comp_decompress, "decompression",
				    "Decompression");

	kfree(result);
	return ret;
}

/* ---- test functions of the table ---- */

int alg_test_null(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask) { return 0; }

int alg_test_hash(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
	struct crypto_ahash *tfm;
	int err;

	tfm = crypto_alloc_ahash(driver, type | CRA_INTERNAL, mask);
	if (IS_ERR(tfm)) {
		pr_err("alg: hash: Failed to load transform for %s: %ld\n", driver, PTR_ERR(tfm));
		return (int)PTR_ERR(tfm);
	}

	err = test_hash(tfm, desc->suite.hash.vecs, desc->suite.hash.count, true);
	if (!err)
		err = test_hash(tfm, desc->suite.hash.vecs, desc->suite.hash.count, false);

	crypto_free_ahash(tfm);
	return err;
}

int alg_test_crc32c(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
	struct crypto_shash *tfm;
	u32 val;
	int err;

	err = alg_test_hash(desc, driver, type, mask);
	if (err)
		return err;

	tfm = crypto_alloc_shash(driver, type | CRA_INTERNAL, mask);
	if (IS_ERR(tfm)) {
		pr_err("alg: crc32c: Failed to load transform for %s: %ld\n", driver, PTR_ERR(tfm));
		return (int)PTR_ERR(tfm);
	}

	do {
		SHASH_DESC_ON_STACK(shash, tfm);
		u32 *ctx = static_cast<u32 *>(shash_desc_ctx(shash));

		shash->tfm = tfm;
		shash->flags = 0;

		*ctx = 0x191121f7;
		err = crypto_shash_final(shash, reinterpret_cast<u8 *>(&val));
		if (err) {
			pr_err("alg: crc32c: Operation failed for %s: %d\n", driver, err);
			break;
		}

		if (val != ~*ctx) {
			pr_err("alg: crc32c: Test failed for %s: %d\n", driver, val);
			err = -EINVAL;
		}
	} while (0);

	crypto_free_shash(tfm);
	return err;
}

/*
 * FIXME: the symmetric-cipher, AEAD, random-number, public-key and
 * key-agreement kinds are not built yet, so no algorithm of theirs can
 * register and reach these rows; until then their transforms cannot be
 * loaded.
 */
int no_transform(const char *kind, const char *noun, const char *driver)
{
	pr_err("alg: %s: Failed to load %s for %s: %ld\n", kind, noun, driver, (long)-ENOENT);
	return -ENOENT;
}

int alg_test_skcipher(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
	return no_transform("skcipher", "transform", driver);
}

int alg_test_aead(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
	return no_transform("aead", "transform", driver);
}

int alg_test_cprng(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
	return no_transform("cprng", "transform", driver);
}

int alg_test_drbg(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
	pr_err("alg: drbg: could not allocate DRNG handle for %s\n", driver);
	return -ENOMEM;
}

int alg_test_akcipher(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
	return no_transform("akcipher", "tfm", driver);
}

int alg_test_kpp(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
	return no_transform("kpp", "tfm", driver);
}

int alg_test_comp(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
	struct crypto_comp *comp;
	int err;

	comp = crypto_alloc_comp(driver, type, mask);
	if (IS_ERR(comp)) {
		pr_err("alg: comp: Failed to load transform for %s: %ld\n", driver, PTR_ERR(comp));
		return (int)PTR_ERR(comp);
	}

	err = test_comp(comp, desc->suite.comp.comp.vecs, desc->suite.comp.decomp.vecs,
			(int)desc->suite.comp.comp.count, (int)desc->suite.comp.decomp.count);

	crypto_free_comp(comp);
	return err;
}

/* Sorted by name in byte order: alg_find_test searches it by halves. */
constinit const struct alg_test_desc alg_test_descs[] = {
	{ .alg = "__cbc-cast5-avx", .test = alg_test_null },
	{ .alg = "__cbc-cast6-avx", .test = alg_test_null },
	{ .alg = "__cbc-serpent-avx", .test = alg_test_null },
	{ .alg = "__cbc-serpent-avx2", .test = alg_test_null },
	{ .alg = "__cbc-serpent-sse2", .test = alg_test_null },
	{ .alg = "__cbc-twofish-avx", .test = alg_test_null },
	{ .alg = "__driver-cbc-aes-aesni", .test = alg_test_null },
	{ .alg = "__driver-cbc-camellia-aesni", .test = alg_test_null },
	{ .alg = "__driver-cbc-camellia-aesni-avx2", .test = alg_test_null },
	{ .alg = "__driver-cbc-cast5-avx", .test = alg_test_null },
	{ .alg = "__driver-cbc-cast6-avx", .test = alg_test_null },
	{ .alg = "__driver-cbc-serpent-avx", .test = alg_test_null },
	{ .alg = "__driver-cbc-serpent-avx2", .test = alg_test_null },
	{ .alg = "__driver-cbc-serpent-sse2", .test = alg_test_null },
	{ .alg = "__driver-cbc-twofish-avx", .test = alg_test_null },
	{ .alg = "__driver-ecb-aes-aesni", .test = alg_test_null },
	{ .alg = "__driver-ecb-camellia-aesni", .test = alg_test_null },
	{ .alg = "__driver-ecb-camellia-aesni-avx2", .test = alg_test_null },
	{ .alg = "__driver-ecb-cast5-avx", .test = alg_test_null },
	{ .alg = "__driver-ecb-cast6-avx", .test = alg_test_null },
	{ .alg = "__driver-ecb-serpent-avx", .test = alg_test_null },
	{ .alg = "__driver-ecb-serpent-avx2", .test = alg_test_null },
	{ .alg = "__driver-ecb-serpent-sse2", .test = alg_test_null },
	{ .alg = "__driver-ecb-twofish-avx", .test = alg_test_null },
	{ .alg = "__driver-gcm-aes-aesni", .test = alg_test_null },
	{ .alg = "__ghash-pclmulqdqni", .test = alg_test_null },
	{ .alg = "ansi_cprng", .test = alg_test_cprng },
	{ .alg = "authenc(hmac(md5),ecb(cipher_null))", .test = alg_test_aead },
	{ .alg = "authenc(hmac(sha1),cbc(aes))", .test = alg_test_aead },
	{ .alg = "authenc(hmac(sha1),cbc(des))", .test = alg_test_aead },
	{ .alg = "authenc(hmac(sha1),cbc(des3_ede))", .test = alg_test_aead },
	{ .alg = "authenc(hmac(sha1),ctr(aes))", .test = alg_test_null },
	{ .alg = "authenc(hmac(sha1),ecb(cipher_null))", .test = alg_test_aead },
	{ .alg = "authenc(hmac(sha1),rfc3686(ctr(aes)))", .test = alg_test_null },
	{ .alg = "authenc(hmac(sha224),cbc(des))", .test = alg_test_aead },
	{ .alg = "authenc(hmac(sha224),cbc(des3_ede))", .test = alg_test_aead },
	{ .alg = "authenc(hmac(sha256),cbc(aes))", .test = alg_test_aead },
	{ .alg = "authenc(hmac(sha256),cbc(des))", .test = alg_test_aead },
	{ .alg = "authenc(hmac(sha256),cbc(des3_ede))", .test = alg_test_aead },
	{ .alg = "authenc(hmac(sha256),ctr(aes))", .test = alg_test_null },
	{ .alg = "authenc(hmac(sha256),rfc3686(ctr(aes)))", .test = alg_test_null },
	{ .alg = "authenc(hmac(sha384),cbc(des))", .test = alg_test_aead },
	{ .alg = "authenc(hmac(sha384),cbc(des3_ede))", .test = alg_test_aead },
	{ .alg = "authenc(hmac(sha384),ctr(aes))", .test = alg_test_null },
	{ .alg = "authenc(hmac(sha384),rfc3686(ctr(aes)))", .test = alg_test_null },
	{ .alg = "authenc(hmac(sha512),cbc(aes))", .test = alg_test_aead },
	{ .alg = "authenc(hmac(sha512),cbc(des))", .test = alg_test_aead },
	{ .alg = "authenc(hmac(sha512),cbc(des3_ede))", .test = alg_test_aead },
	{ .alg = "authenc(hmac(sha512),ctr(aes))", .test = alg_test_null },
	{ .alg = "authenc(hmac(sha512),rfc3686(ctr(aes)))", .test = alg_test_null },
	{ .alg = "cbc(aes)", .test = alg_test_skcipher },
	{ .alg = "cbc(anubis)", .test = alg_test_skcipher },
	{ .alg = "cbc(blowfish)", .test = alg_test_skcipher },
	{ .alg = "cbc(camellia)", .test = alg_test_skcipher },
	{ .alg = "cbc(cast5)", .test = alg_test_skcipher },
	{ .alg = "cbc(cast6)", .test = alg_test_skcipher },
	{ .alg = "cbc(des)", .test = alg_test_skcipher },
	{ .alg = "cbc(des3_ede)", .test = alg_test_skcipher },
	{ .alg = "cbc(serpent)", .test = alg_test_skcipher },
	{ .alg = "cbc(twofish)", .test = alg_test_skcipher },
	{ .alg = "ccm(aes)", .test = alg_test_aead },
	{ .alg = "chacha20", .test = alg_test_skcipher },
	{ .alg = "cmac(aes)", .test = alg_test_hash },
	{ .alg = "cmac(des3_ede)", .test = alg_test_hash },
	{ .alg = "compress_null", .test = alg_test_null },
	{ .alg = "crc32", .test = alg_test_hash },
	{ .alg = "crc32c", .test = alg_test_crc32c },
	{ .alg = "crct10dif", .test = alg_test_hash, .suite = { .hash = __VECS(crct10dif_tv_template) } },
	{ .alg = "cryptd(__driver-cbc-aes-aesni)", .test = alg_test_null },
	{ .alg = "cryptd(__driver-cbc-camellia-aesni)", .test = alg_test_null },
	{ .alg = "cryptd(__driver-cbc-camellia-aesni-avx2)", .test = alg_test_null },
	{ .alg = "cryptd(__driver-cbc-serpent-avx2)", .test = alg_test_null },
	{ .alg = "cryptd(__driver-ecb-aes-aesni)", .test = alg_test_null },
	{ .alg = "cryptd(__driver-ecb-camellia-aesni)", .test = alg_test_null },
	{ .alg = "cryptd(__driver-ecb-camellia-aesni-avx2)", .test = alg_test_null },
	{ .alg = "cryptd(__driver-ecb-cast5-avx)", .test = alg_test_null },
	{ .alg = "cryptd(__driver-ecb-cast6-avx)", .test = alg_test_null },
	{ .alg = "cryptd(__driver-ecb-serpent-avx)", .test = alg_test_null },
	{ .alg = "cryptd(__driver-ecb-serpent-avx2)", .test = alg_test_null },
	{ .alg = "cryptd(__driver-ecb-serpent-sse2)", .test = alg_test_null },
	{ .alg = "cryptd(__driver-ecb-twofish-avx)", .test = alg_test_null },
	{ .alg = "cryptd(__driver-gcm-aes-aesni)", .test = alg_test_null },
	{ .alg = "cryptd(__ghash-pclmulqdqni)", .test = alg_test_null },
	{ .alg = "ctr(aes)", .test = alg_test_skcipher },
	{ .alg = "ctr(blowfish)", .test = alg_test_skcipher },
	{ .alg = "ctr(camellia)", .test = alg_test_skcipher },
	{ .alg = "ctr(cast5)", .test = alg_test_skcipher },
	{ .alg = "ctr(cast6)", .test = alg_test_skcipher },
	{ .alg = "ctr(des)", .test = alg_test_skcipher },
	{ .alg = "ctr(des3_ede)", .test = alg_test_skcipher },
	{ .alg = "ctr(serpent)", .test = alg_test_skcipher },
	{ .alg = "ctr(twofish)", .test = alg_test_skcipher },
	{ .alg = "cts(cbc(aes))", .test = alg_test_skcipher },
	{ .alg = "deflate", .test = alg_test_comp },
	{ .alg = "dh", .test = alg_test_kpp },
	{ .alg = "digest_null", .test = alg_test_null },
	{ .alg = "drbg_nopr_ctr_aes128", .test = alg_test_drbg },
	{ .alg = "drbg_nopr_ctr_aes192", .test = alg_test_drbg },
	{ .alg = "drbg_nopr_ctr_aes256", .test = alg_test_drbg },
	{ .alg = "drbg_nopr_hmac_sha1", .test = alg_test_null },
	{ .alg = "drbg_nopr_hmac_sha256", .test = alg_test_drbg },
	{ .alg = "drbg_nopr_hmac_sha384", .test = alg_test_null },
	{ .alg = "drbg_nopr_hmac_sha512", .test = alg_test_null },
	{ .alg = "drbg_nopr_sha1", .test = alg_test_null },
	{ .alg = "drbg_nopr_sha256", .test = alg_test_drbg },
	{ .alg = "drbg_nopr_sha384", .test = alg_test_null },
	{ .alg = "drbg_nopr_sha512", .test = alg_test_null },
	{ .alg = "drbg_pr_ctr_aes128", .test = alg_test_drbg },
	{ .alg = "drbg_pr_ctr_aes192", .test = alg_test_null },
	{ .alg = "drbg_pr_ctr_aes256", .test = alg_test_null },
	{ .alg = "drbg_pr_hmac_sha1", .test = alg_test_null },
	{ .alg = "drbg_pr_hmac_sha256", .test = alg_test_drbg },
	{ .alg = "drbg_pr_hmac_sha384", .test = alg_test_null },
	{ .alg = "drbg_pr_hmac_sha512", .test = alg_test_null },
	{ .alg = "drbg_pr_sha1", .test = alg_test_null },
	{ .alg = "drbg_pr_sha256", .test = alg_test_drbg },
	{ .alg = "drbg_pr_sha384", .test = alg_test_null },
	{ .alg = "drbg_pr_sha512", .test = alg_test_null },
	{ .alg = "ecb(__aes-aesni)", .test = alg_test_null },
	{ .alg = "ecb(aes)", .test = alg_test_skcipher, .suite = { .cipher = { .enc = __VECS(aes_enc_tv_template), .dec = __VECS(aes_dec_tv_template) } } },
	{ .alg = "ecb(anubis)", .test = alg_test_skcipher },
	{ .alg = "ecb(arc4)", .test = alg_test_skcipher },
	{ .alg = "ecb(blowfish)", .test = alg_test_skcipher },
	{ .alg = "ecb(camellia)", .test = alg_test_skcipher },
	{ .alg = "ecb(cast5)", .test = alg_test_skcipher },
	{ .alg = "ecb(cast6)", .test = alg_test_skcipher },
	{ .alg = "ecb(cipher_null)", .test = alg_test_null },
	{ .alg = "ecb(des)", .test = alg_test_skcipher },
	{ .alg = "ecb(des3_ede)", .test = alg_test_skcipher },
	{ .alg = "ecb(fcrypt)", .test = alg_test_skcipher },
	{ .alg = "ecb(khazad)", .test = alg_test_skcipher },
	{ .alg = "ecb(seed)", .test = alg_test_skcipher },
	{ .alg = "ecb(serpent)", .test = alg_test_skcipher },
	{ .alg = "ecb(tea)", .test = alg_test_skcipher },
	{ .alg = "ecb(tnepres)", .test = alg_test_skcipher },
	{ .alg = "ecb(twofish)", .test = alg_test_skcipher },
	{ .alg = "ecb(xeta)", .test = alg_test_skcipher },
	{ .alg = "ecb(xtea)", .test = alg_test_skcipher },
	{ .alg = "ecdh", .test = alg_test_kpp },
	{ .alg = "gcm(aes)", .test = alg_test_aead },
	{ .alg = "ghash", .test = alg_test_hash },
	{ .alg = "hmac(crc32)", .test = alg_test_hash },
	{ .alg = "hmac(md5)", .test = alg_test_hash, .suite = { .hash = __VECS(hmac_md5_tv_template) } },
	{ .alg = "hmac(rmd128)", .test = alg_test_hash },
	{ .alg = "hmac(rmd160)", .test = alg_test_hash },
	{ .alg = "hmac(sha1)", .test = alg_test_hash, .suite = { .hash = __VECS(hmac_sha1_tv_template) } },
	{ .alg = "hmac(sha224)", .test = alg_test_hash, .suite = { .hash = __VECS(hmac_sha224_tv_template) } },
	{ .alg = "hmac(sha256)", .test = alg_test_hash, .suite = { .hash = __VECS(hmac_sha256_tv_template) } },
	{ .alg = "hmac(sha3-224)", .test = alg_test_hash },
	{ .alg = "hmac(sha3-256)", .test = alg_test_hash },
	{ .alg = "hmac(sha3-384)", .test = alg_test_hash },
	{ .alg = "hmac(sha3-512)", .test = alg_test_hash },
	{ .alg = "hmac(sha384)", .test = alg_test_hash },
	{ .alg = "hmac(sha512)", .test = alg_test_hash },
	{ .alg = "jitterentropy_rng", .test = alg_test_null },
	{ .alg = "kw(aes)", .test = alg_test_skcipher },
	{ .alg = "lrw(aes)", .test = alg_test_skcipher },
	{ .alg = "lrw(camellia)", .test = alg_test_skcipher },
	{ .alg = "lrw(cast6)", .test = alg_test_skcipher },
	{ .alg = "lrw(serpent)", .test = alg_test_skcipher },
	{ .alg = "lrw(twofish)", .test = alg_test_skcipher },
	{ .alg = "lz4", .test = alg_test_comp },
	{ .alg = "lz4hc", .test = alg_test_comp },
	{ .alg = "lzo", .test = alg_test_comp, .suite = { .comp = { .comp = __VECS(lzo_comp_tv_template), .decomp = __VECS(lzo_decomp_tv_template) } } },
	{ .alg = "md4", .test = alg_test_hash },
	{ .alg = "md5", .test = alg_test_hash, .suite = { .hash = __VECS(md5_tv_template) } },
	{ .alg = "michael_mic", .test = alg_test_hash },
	{ .alg = "ofb(aes)", .test = alg_test_skcipher },
	{ .alg = "pcbc(fcrypt)", .test = alg_test_skcipher },
	{ .alg = "poly1305", .test = alg_test_hash },
	{ .alg = "rfc3686(ctr(aes))", .test = alg_test_skcipher },
	{ .alg = "rfc4106(gcm(aes))", .test = alg_test_aead },
	{ .alg = "rfc4309(ccm(aes))", .test = alg_test_aead },
	{ .alg = "rfc4543(gcm(aes))", .test = alg_test_aead },
	{ .alg = "rfc7539(chacha20,poly1305)", .test = alg_test_aead },
	{ .alg = "rfc7539esp(chacha20,poly1305)", .test = alg_test_aead },
	{ .alg = "rmd128", .test = alg_test_hash },
	{ .alg = "rmd160", .test = alg_test_hash },
	{ .alg = "rmd256", .test = alg_test_hash },
	{ .alg = "rmd320", .test = alg_test_hash },
	{ .alg = "rsa", .test = alg_test_akcipher },
	{ .alg = "salsa20", .test = alg_test_skcipher },
	{ .alg = "sha1", .test = alg_test_hash, .suite = { .hash = __VECS(sha1_tv_template) } },
	{ .alg = "sha224", .test = alg_test_hash, .suite = { .hash = __VECS(sha224_tv_template) } },
	{ .alg = "sha256", .test = alg_test_hash, .suite = { .hash = __VECS(sha256_tv_template) } },
	{ .alg = "sha3-224", .test = alg_test_hash },
	{ .alg = "sha3-256", .test = alg_test_hash },
	{ .alg = "sha3-384", .test = alg_test_hash },
	{ .alg = "sha3-512", .test = alg_test_hash },
	{ .alg = "sha384", .test = alg_test_hash },
	{ .alg = "sha512", .test = alg_test_hash },
	{ .alg = "tgr128", .test = alg_test_hash },
	{ .alg = "tgr160", .test = alg_test_hash },
	{ .alg = "tgr192", .test = alg_test_hash },
	{ .alg = "vmac(aes)", .test = alg_test_hash },
	{ .alg = "wp256", .test = alg_test_hash },
	{ .alg = "wp384", .test = alg_test_hash },
	{ .alg = "wp512", .test = alg_test_hash },
	{ .alg = "xcbc(aes)", .test = alg_test_hash },
	{ .alg = "xts(aes)", .test = alg_test_skcipher },
	{ .alg = "xts(camellia)", .test = alg_test_skcipher },
	{ .alg = "xts(cast6)", .test = alg_test_skcipher },
	{ .alg = "xts(serpent)", .test = alg_test_skcipher },
	{ .alg = "xts(twofish)", .test = alg_test_skcipher },
};

constexpr int ALG_TEST_DESCS = (int)(sizeof(alg_test_descs) / sizeof(alg_test_descs[0]));

void alg_check_test_descs_order()
{
	for (int i = 1; i < ALG_TEST_DESCS; i++) {
		int diff = strcmp(alg_test_descs[i - 1].alg, alg_test_descs[i].alg);

		if (WARN_ON(diff > 0)) {
			pr_warn("testmgr: alg_test_descs entries in wrong order: '%s' before '%s'\n",
				alg_test_descs[i - 1].alg, alg_test_descs[i].alg);
		}

		if (WARN_ON(diff == 0)) {
			pr_warn("testmgr: duplicate alg_test_descs entry: '%s'\n", alg_test_descs[i].alg);
		}
	}
}

int alg_find_test(const char *alg)
{
	int start = 0;
	int end = ALG_TEST_DESCS;

	while (start < end) {
		int i = (start + end) / 2;
		int diff = strcmp(alg_test_descs[i].alg, alg);

		if (diff > 0) {
			end = i;
			continue;
		}
		if (diff < 0) {
			start = i + 1;
			continue;
		}
		return i;
	}
	return -1;
}

} // namespace

module_param(notests, bool, 0644);

extern "C" int alg_test(const char *driver, const char *alg, u32 type, u32 mask)
{
	int i;
	int j;
	int rc;

	if (notests) {
		static bool said;
		if (!said) {
			said = true;
			pr_info("alg: self-tests disabled\n");
		}
		return 0;
	}

	if (!alg_test_descs_checked) {
		alg_check_test_descs_order();
		alg_test_descs_checked = true;
	}

	if ((type & CRA_TYPE_MASK) == CRA_TYPE_CIPHER) {
		char nalg[CRYPTO_MAX_ALG_NAME];

		if (snprintf(nalg, sizeof(nalg), "ecb(%s)", alg) >= (int)sizeof(nalg))
			return -ENAMETOOLONG;

		i = alg_find_test(nalg);
		if (i < 0)
			goto notest;

		struct crypto_cipher *tfm = crypto_alloc_cipher(driver, ((type & ~CRA_TYPE_MASK) | CRA_TYPE_CIPHER) | CRA_INTERNAL,
								mask | CRA_TYPE_MASK);
		if (IS_ERR(tfm)) {
			pr_err("alg: cipher: Failed to load transform for %s: %ld\n", driver, PTR_ERR(tfm));
			return (int)PTR_ERR(tfm);
		}

		const struct cipher_test_suite *suite = &alg_test_descs[i].suite.cipher;
		rc = 0;
		if (suite->enc.vecs)
			rc = test_cipher(tfm, 1, suite->enc.vecs, suite->enc.count);
		if (!rc && suite->dec.vecs)
			rc = test_cipher(tfm, 0, suite->dec.vecs, suite->dec.count);
		crypto_free_cipher(tfm);
		return rc;
	}

	i = alg_find_test(alg);
	j = alg_find_test(driver);
	if (i < 0 && j < 0)
		goto notest;

	rc = 0;
	if (i >= 0)
		rc |= alg_test_descs[i].test(alg_test_descs + i, driver, type, mask);
	if (j >= 0 && j != i)
		rc |= alg_test_descs[j].test(alg_test_descs + j, driver, type, mask);
	return rc;

notest:
	pr_info("alg: No test for %s (%s)\n", alg, driver);
	return 0;
}
EXPORT_SYMBOL(alg_test);
