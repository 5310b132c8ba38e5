/*
 * Self-tests run on every algorithm as it registers: the test table names
 * each algorithm's known-answer vectors, and the procedures drive a
 * transform through its public operations as a user would, with buffers at
 * odd offsets and data split over pages, comparing every result.
 */
#define MODULE_PARAM_PREFIX "cryptomgr."
#include "internal.h"
#include <varno/bug.h>
#include <varno/crypto/aead.h>
#include <varno/crypto/akcipher.h>
#include <varno/crypto/ahash.h>
#include <varno/crypto/hash.h>
#include <varno/crypto/rng.h>
#include <varno/crypto/skcipher.h>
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

// Checks an algorithm against known answers when it registers. alg_test looks up the generic and
// the driver name in a sorted table, and a row supplies both the vectors and the function that
// runs them, which as a rule allocates the transform, drives it and frees it again. Asynchronous
// operations report through a tcrypt_result that the test waits on. Multi-block vectors are laid
// out in single pages, contiguous or scattered at the IDX offsets, and the output is compared with
// the expected bytes. Zero means passed or not tested, and other values mean failure.
bool notests;
// Set after the first call to alg_test has checked the order of the table, so later calls skip the
// scan.
bool alg_test_descs_checked;

// Pages in one buffer set. The largest IDX offset, 32400, falls in page 7 when pages are 4096
// bytes, so fewer than 8 would put that chunk outside the array.
constexpr int XBUFSIZE = 8;
constexpr unsigned int TVMEMSIZE_PAGE = 4096;
// Lower bound for the digest buffer, and the number of bytes the hash test clears before a vector.
// Both uses must keep to the same value.
constexpr unsigned int MAX_DIGEST_SIZE = 64;
// Size of the key copies in the hash and AEAD tests. Longer vector keys are refused before the
// copy.
constexpr unsigned int MAX_KEYLEN = 160;
constexpr unsigned int MAX_IVLEN = 32;
// Both the size of the result buffer and the capacity told to the compressor, so a vector's output
// must fit in 512 bytes.
constexpr unsigned int COMP_BUF_SIZE = 512;
// Where chunk k of a scattered vector goes, as a byte offset into the 8 pages. With 4096-byte
// pages, 8193 is page 2, offset 1. Entries 0, 2 and 7 share page 0 at offsets 32, 1 and 3000, so a
// third chunk has to stay short of byte 32 or it would overwrite the first. There are eight
// entries, which caps np and anp at 8.
constexpr unsigned int IDX[8] = { 32, 32400, 1, 8193, 22222, 17101, 27333, 3000 };

struct alg_test_desc;
using test_fn = int (*)(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask);

// One row of the test table, found by its name. The row is also passed to its own test function,
// which reads the vectors from it.
struct alg_test_desc {
	const char *alg;
	test_fn test;
	int fips_allowed;
	// The test function decides which member is read, so the two must match in a row. A row that
	// gives no suite leaves the vectors null and the counts zero, and its vector loops then run
	// zero times.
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

// Takes the count from the array's size, so the argument must be a real array; a pointer would
// give a wrong count without an error.
#define __VECS(tv) { .vecs = tv, .count = sizeof(tv) / sizeof((tv)[0]) }

// Prints 16 bytes a row with offsets and no ASCII column, to follow the error line that names the
// failed test.
void hexdump(const void *buf, unsigned int len)
{
	print_hex_dump(KERN_CONT, "", DUMP_PREFIX_OFFSET, 16, 1, buf, len, false);
}

// Fills the set with separately allocated pages, so they need not be adjacent and a chunk must not
// cross a page end. On failure nothing stays allocated and the caller must not free the set.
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
	// The slot at i is the one that failed, so freeing starts just below it: a failure at slot 3
	// frees 2, 1 and 0.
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
	// Signalled by tcrypt_complete and rearmed by wait_async_op, which lets one result serve a
	// series of operations on the same request.
	struct completion completion;
	// Final status of an operation that finished late. It means something only after the
	// completion has been signalled.
	int err;
};

// Completion callback for the requests in these tests; req->data is the tcrypt_result given when
// the callback was set.
void tcrypt_complete(struct crypto_async_request *req, int err)
{
	auto *res = static_cast<struct tcrypt_result *>(req->data);

	/* A backlogged request has started: the real result comes later. */
	if (err == -EINPROGRESS)
		return;

	// The status is stored before the waiter is woken, since wait_async_op reads it as soon as the
	// wait ends.
	res->err = err;
	complete(&res->completion);
}

// Turns a possibly asynchronous call into a synchronous one. -EINPROGRESS means the request was
// accepted, and -EBUSY that it went to the backlog, which the requests allow with
// CRT_REQ_MAY_BACKLOG; in both cases the callback brings the real status. Other values, 0
// included, are already final and pass straight through.
int wait_async_op(struct tcrypt_result *tr, int ret)
{
	if (ret == -EINPROGRESS || ret == -EBUSY) {
		wait_for_completion(&tr->completion);
		// Without this, the next wait would return at once with the status of the operation that
		// has just ended.
		reinit_completion(&tr->completion);
		ret = tr->err;
	}
	return ret;
}

// Sets a vector's key on the hash transform from a local copy. The chunk argument changes nothing
// but the wording of the message.
int set_hash_key(struct crypto_ahash *tfm, const struct hash_testvec *v, unsigned int j, const char *algo,
		 bool chunk)
{
	// Clears flags left on the transform by the vector before, so that this setkey starts from a
	// known state.
	crypto_ahash_clear_flags(tfm, ~0u);
	if (v->ksize > MAX_KEYLEN) {
		pr_err("alg: hash: setkey failed on test %d for %s: key size %d > %d\n", j, algo, v->ksize,
		       MAX_KEYLEN);
		return -EINVAL;
	}
	u8 key[MAX_KEYLEN];
	memcpy(key, v->key, v->ksize);
	int ret = crypto_ahash_setkey(tfm, key, v->ksize);
	// A plain memset of a dying local may be optimised away; memzero_explicit is not, so the key
	// bytes do not stay on the stack.
	memzero_explicit(key, sizeof(key));
	if (ret) {
		if (chunk)
			pr_err("alg: hash: setkey failed on chunking test %d for %s: ret=%d\n", j, algo, -ret);
		else
			pr_err("alg: hash: setkey failed on test %d for %s: ret=%d\n", j, algo, -ret);
	}
	return ret;
}

// Builds a request already tied to the completion. It is a helper because the partial pass throws
// its request away and makes another for every chunk after the first. Returns null when the
// allocation fails.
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

// Compares as many bytes as the transform's digest has and dumps the computed digest on a
// mismatch, so the log shows what the driver produced.
int check_digest(struct crypto_ahash *tfm, const char *result, const struct hash_testvec *v, const char *what,
		 unsigned int j, const char *algo)
{
	if (!memcmp(result, v->digest, crypto_ahash_digestsize(tfm)))
		return 0;
	pr_err("alg: hash: %s %d failed for %s\n", what, j, algo);
	hexdump(result, crypto_ahash_digestsize(tfm));
	return -EINVAL;
}

// Runs the vectors in three passes: contiguous data at align_offset, then split vectors digested
// in a single call, then split vectors fed chunk by chunk with the state moved between requests.
// The last two run at offset 0. In each pass j counts the vectors tried, so the number in a
// message is not the table index.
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

	// At least MAX_DIGEST_SIZE even for a short digest, because the passes below clear that many
	// bytes whatever the digest size is.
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
		// A non-zero np marks a vector meant to be split, which the later passes take.
		if (tmpl[i].np)
			continue;

		ret = -EINVAL;
		// The data has to fit in one page behind the offset: with 4096-byte pages and an offset of
		// 1, at most 4095 bytes.
		if (WARN_ON(align_offset + tmpl[i].psize > PAGE_SIZE))
			goto out;

		j++;
		// Wipes the previous digest, so a driver that writes nothing cannot match by leaving an
		// old result behind.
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
		// The one-shot and the stepwise route can be separate code in a driver, so callers run the
		// test once with each. In the stepwise route the same request and scatterlist serve init,
		// update and final.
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
		// Reaching this point means the contiguous vectors passed, so the early exit is a success.
		ret = 0;
		goto out;
	}

	j = 0;
	for (i = 0; i < tcount; i++) {
		if (!tmpl[i].np)
			continue;

		j++;
		memset(result, 0, MAX_DIGEST_SIZE);

		// Running offset into the plaintext, moved on by the length of each chunk. The chunk
		// lengths have to add up to psize, which is the length given to the request.
		temp = 0;
		sg_init_table(sg, tmpl[i].np);
		ret = -EINVAL;
		for (k = 0; k < tmpl[i].np; k++) {
			// A chunk may end at the page boundary but not cross it, as the next page of the set
			// lies somewhere else in memory.
			if (WARN_ON(offset_in_page(IDX[k]) + tmpl[i].tap[k] > PAGE_SIZE))
				goto out;
			// The upper bits of the offset choose the page and the lower bits the place in it:
			// 22222 gives page 5, offset 1742, with 4096-byte pages.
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
		// With fewer than two chunks there is no point between updates at which the state could be
		// exported.
		if (tmpl[i].np < 2)
			continue;

		j++;
		memset(result, 0, MAX_DIGEST_SIZE);

		ret = -EINVAL;
		// This pass copies each chunk to the start of the first page in turn. That works because
		// an update is waited for before the next chunk overwrites the data.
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

		// The first chunk has been hashed already, so the loop starts at chunk 1 with the offset
		// just behind chunk 0.
		temp = tmpl[i].tap[0];
		for (k = 1; k < tmpl[i].np; k++) {
			// Placed right behind the exported state. If export writes more than statesize bytes,
			// the pattern changes and the WARN_ON reports it.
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

			// The old request goes away before the import, so the hash can continue only from what
			// export wrote. A driver that keeps part of its state elsewhere in the request then
			// gives a wrong digest.
			ahash_request_free(req);
			req = new_request(tfm, &tresult);
			if (!req) {
				pr_err("alg: hash: Failed to alloc request for %s\n", algo);
				kfree(state);
				ret = -ENOMEM;
				// Skips the request free at the out label, since the old request is gone and no
				// new one exists.
				goto out_noreq;
			}

			memcpy(hash_buff, tmpl[i].plaintext + temp, tmpl[i].tap[k]);
			sg_init_one(&sg[0], hash_buff, tmpl[i].tap[k]);
			ahash_request_set_crypt(req, sg, reinterpret_cast<u8 *>(result), tmpl[i].tap[k]);
			// Import takes the place of init on the new request; the following update adds to the
			// restored state.
			ret = crypto_ahash_import(req, state);
			if (ret) {
				pr_err("alg: hash: Failed to import() for %s\n", algo);
				goto partial_failed;
			}
			ret = wait_async_op(&tresult, crypto_ahash_update(req));
// Success and failure meet here, so the state buffer is freed once for each round. ret tells them
// apart, and after a failure a second message names the vector.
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

// The labels undo the set-up in reverse order, and a jump goes to the one matching what had been
// acquired by then.
out:
	ahash_request_free(req);
out_noreq:
	testmgr_free_buf(xbuf);
out_nobuf:
	kfree(result);
	return ret;
}

// Repeats the whole test at offset 0, at offset 1 and, when the driver states an alignment, at
// alignmask + 1. The first failure ends it.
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

	// With a mask of 15 the extra run uses offset 16: aligned for the driver, but no longer at the
	// start of the page. A mask of 0 asks for nothing more than the earlier runs cover.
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
		// Split vectors make no sense for an interface that takes one block at a time, so they are
		// left out.
		if (tmpl[i].np)
			continue;

		ret = -EINVAL;
		if (WARN_ON(tmpl[i].ilen > PAGE_SIZE))
			goto out;

		j++;

		data = xbuf[0];
		memcpy(data, tmpl[i].input, tmpl[i].ilen);

		// Starts from clean flags for each vector. The weak-key request below is then in force
		// only for vectors that ask for it.
		crypto_cipher_clear_flags(tfm, ~0u);
		if (tmpl[i].wk)
			crypto_cipher_set_flags(tfm, CRT_REQ_WEAK_KEY);

		ret = crypto_cipher_setkey(tfm, reinterpret_cast<const u8 *>(tmpl[i].key), tmpl[i].klen);
		// True when the outcome differs from the expectation: fail set and setkey returned 0, or
		// fail clear and setkey returned an error. A refusal that was expected falls to the branch
		// below, which moves on to the next vector without encrypting.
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

		// Works in place, one block per call: 32 bytes with a 16-byte block take two calls, at 0
		// and 16. The calls return no status, so errors show up only in the comparison. An ilen
		// that is no multiple of the block size would make the last call run past the input.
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
		// Holds the buffer's capacity on the way in and the number of bytes produced on the way
		// out, so it is set afresh for each vector.
		unsigned int dlen = COMP_BUF_SIZE;

		memset(result, 0, COMP_BUF_SIZE);

		int ret = op(tfm, reinterpret_cast<const u8 *>(tmpl[i].input), (unsigned int)tmpl[i].inlen,
			     reinterpret_cast<u8 *>(result), &dlen);
		if (ret) {
			pr_err("alg: comp: %s failed on test %d for %s: ret=%d\n", verb, i + 1, algo, -ret);
			return ret;
		}

		// The length is checked before the bytes, so the comparison covers exactly the expected
		// output and a result that is merely a correct prefix does not pass.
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

// One result buffer serves both directions. Decompression has its own vectors and does not take
// the output of the compression run; it is skipped when compression failed.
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

// Loads the driver through the ahash interface and runs the vectors twice, first with the single
// digest call and then with init, update and final.
int alg_test_hash(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
	struct crypto_ahash *tfm;
	int err;

	// CRA_INTERNAL is added to the requested type here, as it is for the other transforms of these
	// tests apart from compressors.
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

// Adds one check to the ordinary hash test: final must return the complement of the running state.
// The state is planted directly in the descriptor's context, which therefore has to begin with the
// 32-bit CRC.
int alg_test_crc32c(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
	struct crypto_shash *tfm;
	u32 val;
	int err;

	err = alg_test_hash(desc, driver, type, mask);
	if (err)
		return err;

	// Needs the synchronous interface, because it reaches into the descriptor's context and an
	// ahash request does not expose the state in that way.
	tfm = crypto_alloc_shash(driver, type | CRA_INTERNAL, mask);
	if (IS_ERR(tfm)) {
		pr_err("alg: crc32c: Failed to load transform for %s: %ld\n", driver, PTR_ERR(tfm));
		return (int)PTR_ERR(tfm);
	}

	// Runs once; the loop form lets the error case leave by break and still reach the common free
	// below.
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

		// If the planted state were 0x0000ffff, final would have to give 0xffff0000. No data goes
		// in, so the inversion is the sole transformation tested.
		if (val != ~*ctx) {
			pr_err("alg: crc32c: Test failed for %s: %d\n", driver, val);
			err = -EINVAL;
		}
	} while (0);

	crypto_free_shash(tfm);
	return err;
}

/* ---- symmetric ciphers and AEADs ---- */

constexpr int ENCRYPT = 1;
constexpr int DECRYPT = 0;

/* Sets a vector's key and judges the outcome against what the vector expects: 1 skips the vector. */
template <typename Tfm>
int set_vector_key(Tfm *tfm, int (*setkey)(Tfm *, const u8 *, unsigned int), u32 (*get_flags)(Tfm *),
		   const char *kind, const char *d, const char *chunk, bool fail, unsigned int j, const char *algo,
		   const u8 *key, unsigned int klen)
{
	// Shared by the skcipher and AEAD tests, with the differing calls passed in as function
	// pointers. Negative means a failed test, 0 means go on with this key, and 1 means the key was
	// refused as the vector demanded, leaving nothing to encrypt.
	int ret = setkey(tfm, key, klen);
	if (fail == !ret) {
		pr_err("alg: %s%s: setkey failed on %stest %d for %s: flags=%x\n", kind, d, chunk, j, algo, get_flags(tfm));
		// A key accepted against expectation leaves ret at 0, which would read as success, so
		// -EINVAL takes its place.
		return ret ?: -EINVAL;
	}
	return ret ? 1 : 0;
}

// Adapter whose signature matches the get_flags pointer of set_vector_key; the AEAD one below does
// the same job.
u32 skcipher_flags(struct crypto_skcipher *tfm) { return crypto_skcipher_get_flags(tfm); }
u32 aead_flags(struct crypto_aead *tfm) { return crypto_aead_get_flags(tfm); }

/* The number of stray non-zero bytes after a chunk, up to its page end. */
unsigned int stray_bytes(const char *q)
{
	// Relies on the callers having zeroed the byte behind the chunk beforehand, so a non-zero byte
	// there was written by the cipher. The count stops at the first zero. A chunk that ends
	// exactly at the page end gives offset 0 and so a count of 0, without touching the next page.
	unsigned int n = 0;
	while (offset_in_page(q + n) && q[n])
		n++;
	return n;
}

// Runs one direction of a cipher in two passes: contiguous data at align_offset, then, at offset
// 0, vectors scattered over pages. With diff_dst the output goes to a second set of pages,
// otherwise over the input. Keys that are refused as expected skip their vector.
int __test_skcipher(struct crypto_skcipher *tfm, int enc, const struct cipher_testvec *tmpl, unsigned int tcount,
		    bool diff_dst, unsigned int align_offset)
{
	const char *algo = crypto_tfm_alg_driver_name(crypto_skcipher_tfm(tfm));
	unsigned int ivsize = crypto_skcipher_ivsize(tfm);
	const char *d = diff_dst ? "-ddst" : "";
	const char *e = enc == ENCRYPT ? "encryption" : "decryption";
	struct skcipher_request *req;
	struct scatterlist sg[8];
	struct scatterlist sgout[8];
	struct tcrypt_result result;
	char *xbuf[XBUFSIZE];
	char *xoutbuf[XBUFSIZE];
	char iv[MAX_IVLEN];
	unsigned int i, j, k, n, temp;
	char *data;
	char *q;
	int ret = -ENOMEM;

	// The IV buffer is a fixed array, so a transform with a larger IV is turned away before
	// anything is copied.
	if (ivsize > MAX_IVLEN)
		return -EINVAL;
	if (testmgr_alloc_buf(xbuf))
		goto out_nobuf;
	// The output pages exist only for diff_dst runs; the clean-up below tests the same flag before
	// freeing them.
	if (diff_dst && testmgr_alloc_buf(xoutbuf))
		goto out_nooutbuf;

	init_completion(&result.completion);

	req = skcipher_request_alloc(tfm, GFP_KERNEL);
	if (!req) {
		pr_err("alg: skcipher%s: Failed to allocate request for %s\n", d, algo);
		goto out;
	}
	skcipher_request_set_callback(req, CRT_REQ_MAY_BACKLOG, tcrypt_complete, &result);

	j = 0;
	for (i = 0; i < tcount; i++) {
		// Split vectors are left to the second pass unless also_non_np asks for them in both.
		if (tmpl[i].np && !tmpl[i].also_non_np)
			continue;

		// Copied for each vector because the cipher may write the chaining value back into the
		// buffer, and that would spoil both the vector and the next test. A vector without an IV
		// gets zeros.
		if (tmpl[i].iv)
			memcpy(iv, tmpl[i].iv, ivsize);
		else
			memset(iv, 0, MAX_IVLEN);

		j++;
		ret = -EINVAL;
		// Input and output have the same length here, so one check covers both buffers.
		if (WARN_ON(align_offset + tmpl[i].ilen > PAGE_SIZE))
			goto out;

		data = xbuf[0] + align_offset;
		memcpy(data, tmpl[i].input, tmpl[i].ilen);

		crypto_skcipher_clear_flags(tfm, ~0u);
		if (tmpl[i].wk)
			crypto_skcipher_set_flags(tfm, CRT_REQ_WEAK_KEY);

		ret = set_vector_key(tfm, crypto_skcipher_setkey, skcipher_flags, "skcipher", d, "", tmpl[i].fail, j,
				     algo, reinterpret_cast<const u8 *>(tmpl[i].key), tmpl[i].klen);
		if (ret < 0)
			goto out;
		if (ret > 0)
			continue;

		sg_init_one(&sg[0], data, tmpl[i].ilen);
		if (diff_dst) {
			// From here on data points at the place where the output is expected, so the
			// comparison below works for both layouts.
			data = xoutbuf[0] + align_offset;
			sg_init_one(&sgout[0], data, tmpl[i].ilen);
		}

		skcipher_request_set_crypt(req, sg, diff_dst ? sgout : sg, tmpl[i].ilen, iv);
		ret = wait_async_op(&result, enc == ENCRYPT ? crypto_skcipher_encrypt(req) : crypto_skcipher_decrypt(req));
		if (ret) {
			pr_err("alg: skcipher%s: %s failed on test %d for %s: ret=%d\n", d, e, j, algo, -ret);
			goto out;
		}

		if (memcmp(data, tmpl[i].result, tmpl[i].rlen)) {
			pr_err("alg: skcipher%s: Test %d failed (invalid result) on %s for %s\n", d, j, e, algo);
			hexdump(data, tmpl[i].rlen);
			ret = -EINVAL;
			goto out;
		}

		// Only vectors that give iv_out check the IV left behind by the cipher, which is what a
		// caller would use to continue the stream.
		if (tmpl[i].iv_out && memcmp(iv, tmpl[i].iv_out, ivsize)) {
			pr_err("alg: skcipher%s: Test %d failed (invalid output IV) on %s for %s\n", d, j, e, algo);
			hexdump(iv, ivsize);
			ret = -EINVAL;
			goto out;
		}
	}

	/* The chunked pass runs at offset 0 only. */
	ret = 0;
	if (align_offset)
		goto out;

	// Second pass: the same request flow, with source and destination spread over np scatterlist
	// entries.
	j = 0;
	for (i = 0; i < tcount; i++) {
		if (!tmpl[i].np)
			continue;

		if (tmpl[i].iv)
			memcpy(iv, tmpl[i].iv, ivsize);
		else
			memset(iv, 0, MAX_IVLEN);

		j++;
		crypto_skcipher_clear_flags(tfm, ~0u);
		if (tmpl[i].wk)
			crypto_skcipher_set_flags(tfm, CRT_REQ_WEAK_KEY);

		ret = set_vector_key(tfm, crypto_skcipher_setkey, skcipher_flags, "skcipher", d, "chunk ", tmpl[i].fail,
				     j, algo, reinterpret_cast<const u8 *>(tmpl[i].key), tmpl[i].klen);
		if (ret < 0)
			goto out;
		if (ret > 0) {
			// Clears the skip marker so that it cannot be taken for an error code.
			ret = 0;
			continue;
		}

		temp = 0;
		ret = -EINVAL;
		sg_init_table(sg, (unsigned int)tmpl[i].np);
		if (diff_dst)
			sg_init_table(sgout, (unsigned int)tmpl[i].np);
		for (k = 0; k < (unsigned int)tmpl[i].np; k++) {
			if (WARN_ON(offset_in_page(IDX[k]) + tmpl[i].tap[k] > PAGE_SIZE))
				goto out;

			q = xbuf[IDX[k] >> PAGE_SHIFT] + offset_in_page(IDX[k]);
			memcpy(q, tmpl[i].input + temp, tmpl[i].tap[k]);
			// Plants the zero that stray_bytes looks for. When the chunk fills the page to its end
			// there is no such byte, and writing one would touch foreign memory.
			if (offset_in_page(q) + tmpl[i].tap[k] < PAGE_SIZE)
				q[tmpl[i].tap[k]] = 0;
			sg_set_buf(&sg[k], q, tmpl[i].tap[k]);

			if (diff_dst) {
				q = xoutbuf[IDX[k] >> PAGE_SHIFT] + offset_in_page(IDX[k]);
				sg_set_buf(&sgout[k], q, tmpl[i].tap[k]);
				// Clears the destination so that old output cannot pass for a result, and plants
				// the same zero marker behind it.
				memset(q, 0, tmpl[i].tap[k]);
				if (offset_in_page(q) + tmpl[i].tap[k] < PAGE_SIZE)
					q[tmpl[i].tap[k]] = 0;
			}
			temp += tmpl[i].tap[k];
		}

		skcipher_request_set_crypt(req, sg, diff_dst ? sgout : sg, tmpl[i].ilen, iv);
		ret = wait_async_op(&result, enc == ENCRYPT ? crypto_skcipher_encrypt(req) : crypto_skcipher_decrypt(req));
		if (ret) {
			pr_err("alg: skcipher%s: %s failed on chunk test %d for %s: ret=%d\n", d, e, j, algo, -ret);
			goto out;
		}

		temp = 0;
		ret = -EINVAL;
		for (k = 0; k < (unsigned int)tmpl[i].np; k++) {
			// Finds the output at the same page and offset used to lay it out. The chunks are
			// compared one by one, as they are not adjacent in memory.
			q = (diff_dst ? xoutbuf : xbuf)[IDX[k] >> PAGE_SHIFT] + offset_in_page(IDX[k]);
			if (memcmp(q, tmpl[i].result + temp, tmpl[i].tap[k])) {
				pr_err("alg: skcipher%s: Chunk test %d failed on %s at page %u for %s\n", d, j, e, k, algo);
				hexdump(q, tmpl[i].tap[k]);
				goto out;
			}

			// Steps past the chunk to see whether the cipher wrote beyond the length it was given,
			// an error that comparing the result alone would miss.
			q += tmpl[i].tap[k];
			n = stray_bytes(q);
			if (n) {
				pr_err("alg: skcipher%s: Result buffer corruption in chunk test %d on %s at page %u for %s: %u bytes:\n",
				       d, j, e, k, algo, n);
				hexdump(q, n);
				goto out;
			}
			temp += tmpl[i].tap[k];
		}
	}
	ret = 0;

out:
	// Frees in reverse order of allocation. Whether the output pages are released depends on
	// diff_dst, since xoutbuf is left unset otherwise.
	skcipher_request_free(req);
	if (diff_dst)
		testmgr_free_buf(xoutbuf);
out_nooutbuf:
	testmgr_free_buf(xbuf);
out_nobuf:
	return ret;
}

/* In place, into a separate destination, and there at odd offsets. */
template <typename Tfm, typename Vec, typename Run>
int test_at_offsets(Tfm *tfm, unsigned int alignmask, int enc, const Vec *tmpl, unsigned int tcount, Run run)
{
	// The first run works in place and the other three use a separate destination: at offset 0, at
	// offset 1, and at alignmask + 1 when the mask is not 0. Each run repeats the complete vector
	// list, and the first error stops the series.
	int ret = run(tfm, enc, tmpl, tcount, false, 0u);
	if (ret)
		return ret;
	ret = run(tfm, enc, tmpl, tcount, true, 0u);
	if (ret)
		return ret;
	ret = run(tfm, enc, tmpl, tcount, true, 1u);
	if (ret)
		return ret;
	if (alignmask)
		ret = run(tfm, enc, tmpl, tcount, true, alignmask + 1);
	return ret;
}

int test_skcipher(struct crypto_skcipher *tfm, int enc, const struct cipher_testvec *tmpl, unsigned int tcount)
{
	return test_at_offsets(tfm, crypto_skcipher_alignmask(tfm), enc, tmpl, tcount, __test_skcipher);
}

int aead_step(struct tcrypt_result *result, struct aead_request *req, int enc, bool novrfy, const char *d,
	      const char *e, const char *chunk, unsigned int j, const char *algo)
{
	// Runs the operation and judges its status: negative is a failed test, 0 means compare the
	// output, and 1 means the tag was rejected as the vector demanded, so there is no output to
	// compare.
	int ret = wait_async_op(result, enc == ENCRYPT ? crypto_aead_encrypt(req) : crypto_aead_decrypt(req));
	switch (ret) {
	case 0:
		// An authentication failure that goes unnoticed must fail the test, so success turns into
		// -EBADMSG here.
		if (novrfy) {
			pr_err("alg: aead%s: %s failed on %stest %d for %s: ret was 0, expected -EBADMSG\n", d, e, chunk, j,
			       algo);
			return -EBADMSG;
		}
		return 0;
	case -EBADMSG:
		/* A vector whose tag must not verify ends here. */
		if (novrfy)
			return 1;
		[[fallthrough]];
	default:
		pr_err("alg: aead%s: %s failed on %stest %d for %s: ret=%d\n", d, e, chunk, j, algo, -ret);
		return ret;
	}
}

/* Key and tag size of one vector: 1 skips the vector (a setkey that had to fail did). */
int aead_prepare(struct crypto_aead *tfm, const struct aead_testvec *v, u8 *key, const char *d, const char *chunk,
		 unsigned int j, const char *algo, unsigned int *authsize)
{
	// Flags, key and tag size are set in this order for each vector, since vectors differ in all
	// three and the transform is reused.
	crypto_aead_clear_flags(tfm, ~0u);
	if (v->wk)
		crypto_aead_set_flags(tfm, CRT_REQ_WEAK_KEY);

	if (v->klen > MAX_KEYLEN) {
		pr_err("alg: aead%s: setkey failed on %stest %d for %s: key size %d > %d\n", d, chunk, j, algo, v->klen,
		       MAX_KEYLEN);
		return -EINVAL;
	}
	memcpy(key, v->key, v->klen);

	int ret = set_vector_key(tfm, crypto_aead_setkey, aead_flags, "aead", d, chunk, v->fail, j, algo, key, v->klen);
	if (ret)
		return ret;

	*authsize = (unsigned int)abs((int)v->rlen - (int)v->ilen);
	// The tag accounts for the difference between input and output length: encrypting 16 bytes to
	// 32, or decrypting 32 to 16, both give a tag of 16. Taking the absolute value makes one
	// formula serve both directions.
	ret = crypto_aead_setauthsize(tfm, *authsize);
	if (ret) {
		pr_err("alg: aead%s: Failed to set authsize to %u on %stest %d for %s\n", d, *authsize, chunk, j, algo);
		return ret;
	}
	return 0;
}

// The AEAD counterpart of __test_skcipher. It adds pages for the associated data and room for the
// tag, which follows the output on encryption and the input on decryption. Again the contiguous
// pass comes first and the scattered one runs at offset 0 only.
int __test_aead(struct crypto_aead *tfm, int enc, const struct aead_testvec *tmpl, unsigned int tcount,
		bool diff_dst, unsigned int align_offset)
{
	const char *algo = crypto_tfm_alg_driver_name(crypto_aead_tfm(tfm));
	unsigned int ivsize = crypto_aead_ivsize(tfm);
	const char *d = diff_dst ? "-ddst" : "";
	const char *e = enc == ENCRYPT ? "encryption" : "decryption";
	unsigned int i, j, k, n, temp, authsize = 0;
	struct aead_request *req = nullptr;
	struct scatterlist *sg;
	struct scatterlist *sgout;
	struct tcrypt_result result;
	char *xbuf[XBUFSIZE];
	char *xoutbuf[XBUFSIZE];
	char *axbuf[XBUFSIZE];
	char *input, *output, *assoc, *q;
	u8 *iv = nullptr;
	u8 *key = nullptr;
	int ret = -ENOMEM;

	if (ivsize > MAX_IVLEN)
		return -EINVAL;
	if (testmgr_alloc_buf(xbuf))
		goto out_noxbuf;
	if (testmgr_alloc_buf(axbuf))
		goto out_noaxbuf;
	if (diff_dst && testmgr_alloc_buf(xoutbuf))
		goto out_nooutbuf;

	/* Associated data and input in the source; the same again for the destination. */
	sg = static_cast<struct scatterlist *>(kmalloc(sizeof(*sg) * 8 * (diff_dst ? 4 : 2), GFP_KERNEL));
	if (!sg)
		goto out_nosg;
	// The first 16 entries describe the source, up to 8 for associated data and 8 for input, and
	// the next 16 the destination. Without diff_dst just 16 are allocated and this pointer stands
	// one past the end, where it is not used.
	sgout = &sg[16];

	iv = static_cast<u8 *>(kzalloc(MAX_IVLEN, GFP_KERNEL));
	key = static_cast<u8 *>(kmalloc(MAX_KEYLEN, GFP_KERNEL));
	if (!iv || !key)
		goto out;

	init_completion(&result.completion);

	req = aead_request_alloc(tfm, GFP_KERNEL);
	if (!req) {
		pr_err("alg: aead%s: Failed to allocate request for %s\n", d, algo);
		goto out;
	}
	aead_request_set_callback(req, CRT_REQ_MAY_BACKLOG, tcrypt_complete, &result);

	j = 0;
	for (i = 0; i < tcount; i++) {
		const struct aead_testvec *v = &tmpl[i];
		if (v->np)
			continue;

		j++;
		ret = -EINVAL;
		if (WARN_ON(align_offset + v->ilen > PAGE_SIZE || v->alen > PAGE_SIZE))
			goto out;

		input = xbuf[0] + align_offset;
		assoc = axbuf[0];
		memcpy(input, v->input, v->ilen);
		memcpy(assoc, v->assoc, v->alen);
		if (v->iv)
			memcpy(iv, v->iv, ivsize);
		else
			memset(iv, 0, ivsize);

		// Also works out authsize, so it has to come before the scatterlists, whose lengths depend
		// on it.
		ret = aead_prepare(tfm, v, key, d, "", j, algo, &authsize);
		if (ret < 0)
			goto out;
		if (ret > 0)
			continue;

		// Index of the input entry. Without associated data it is 0, and the input overwrites the
		// empty entry set just before, so the list has one entry instead of two.
		k = v->alen ? 1 : 0;
		sg_init_table(sg, k + 1);
		sg_set_buf(&sg[0], assoc, v->alen);
		// An in-place encryption appends the tag to the text, so the entry is longer than ilen;
		// the length given to the request stays ilen.
		sg_set_buf(&sg[k], input, v->ilen + (enc == ENCRYPT ? authsize : 0));
		output = input;

		if (diff_dst) {
			sg_init_table(sgout, k + 1);
			sg_set_buf(&sgout[0], assoc, v->alen);
			output = xoutbuf[0] + align_offset;
			// On encryption rlen already includes the tag. On decryption the tag size is added,
			// which makes the destination entry as long as the input.
			sg_set_buf(&sgout[k], output, v->rlen + (enc == ENCRYPT ? 0 : authsize));
		}

		aead_request_set_crypt(req, sg, diff_dst ? sgout : sg, v->ilen, iv);
		aead_request_set_ad(req, v->alen);

		ret = aead_step(&result, req, enc, v->novrfy, d, e, "", j, algo);
		if (ret < 0)
			goto out;
		if (ret > 0)
			continue;

		if (memcmp(output, v->result, v->rlen)) {
			pr_err("alg: aead%s: Test %d failed on %s for %s\n", d, j, e, algo);
			hexdump(output, v->rlen);
			ret = -EINVAL;
			goto out;
		}
	}

	ret = 0;
	// The contiguous vectors have passed, and runs at other offsets end here with success.
	if (align_offset)
		goto out;

	j = 0;
	for (i = 0; i < tcount; i++) {
		const struct aead_testvec *v = &tmpl[i];
		if (!v->np)
			continue;

		j++;
		if (v->iv)
			memcpy(iv, v->iv, ivsize);
		else
			memset(iv, 0, MAX_IVLEN);

		ret = aead_prepare(tfm, v, key, d, "chunk ", j, algo, &authsize);
		if (ret < 0)
			goto out;
		if (ret > 0) {
			ret = 0;
			continue;
		}

		ret = -EINVAL;
		// One list holds the associated data entries first and the input entries behind them, the
		// order in which the AEAD interface expects them.
		sg_init_table(sg, (unsigned int)(v->anp + v->np));
		if (diff_dst)
			sg_init_table(sgout, (unsigned int)(v->anp + v->np));

		for (k = 0, temp = 0; k < (unsigned int)v->anp; k++) {
			if (WARN_ON(offset_in_page(IDX[k]) + v->atap[k] > PAGE_SIZE))
				goto out;
			q = axbuf[IDX[k] >> PAGE_SHIFT] + offset_in_page(IDX[k]);
			memcpy(q, v->assoc + temp, v->atap[k]);
			sg_set_buf(&sg[k], q, v->atap[k]);
			// The destination list points at the same associated data pages as the source; only
			// the text is written elsewhere.
			if (diff_dst)
				sg_set_buf(&sgout[k], q, v->atap[k]);
			temp += v->atap[k];
		}

		for (k = 0, temp = 0; k < (unsigned int)v->np; k++) {
			if (WARN_ON(offset_in_page(IDX[k]) + v->tap[k] > PAGE_SIZE))
				goto out;

			q = xbuf[IDX[k] >> PAGE_SHIFT] + offset_in_page(IDX[k]);
			memcpy(q, v->input + temp, v->tap[k]);
			// Input entries follow the anp associated ones, so input chunk k sits at anp + k in
			// both lists.
			sg_set_buf(&sg[v->anp + k], q, v->tap[k]);

			if (diff_dst) {
				q = xoutbuf[IDX[k] >> PAGE_SHIFT] + offset_in_page(IDX[k]);
				memset(q, 0, v->tap[k]);
				sg_set_buf(&sgout[v->anp + k], q, v->tap[k]);
			}

			// Finds where the marker byte goes. On encryption the last chunk is followed by the
			// tag, so with 8 bytes of text and a 16-byte tag the zero is written at 24, not at 8.
			// At this point q is the output page, or the shared one when working in place.
			n = v->tap[k];
			if (k == (unsigned int)v->np - 1 && enc == ENCRYPT)
				n += authsize;
			if (offset_in_page(q) + n < PAGE_SIZE)
				q[n] = 0;

			temp += v->tap[k];
		}

		// Makes room for the tag by lengthening the last text entry in place. After the loop k
		// equals np, so the last entry is at anp + k - 1. The page check comes first, as the tag
		// must follow in the same page.
		if (enc == ENCRYPT) {
			struct scatterlist *last = &sg[v->anp + k - 1];
			if (WARN_ON(last->offset + last->length + authsize > PAGE_SIZE))
				goto out;
			if (diff_dst)
				sgout[v->anp + k - 1].length += authsize;
			last->length += authsize;
		}

		aead_request_set_crypt(req, sg, diff_dst ? sgout : sg, v->ilen, iv);
		aead_request_set_ad(req, v->alen);

		ret = aead_step(&result, req, enc, v->novrfy, d, e, "chunk ", j, algo);
		if (ret < 0)
			goto out;
		if (ret > 0) {
			ret = 0;
			continue;
		}

		ret = -EINVAL;
		for (k = 0, temp = 0; k < (unsigned int)v->np; k++) {
			bool last = k == (unsigned int)v->np - 1;

			q = (diff_dst ? xoutbuf : xbuf)[IDX[k] >> PAGE_SHIFT] + offset_in_page(IDX[k]);
			n = v->tap[k];
			// Output bytes expected in the last chunk. A 32-byte chunk with a 16-byte tag yields
			// 48 on encryption and 16 on decryption, where the tag is consumed; other chunks keep
			// their length.
			if (last)
				n = enc == ENCRYPT ? n + authsize : n - authsize;

			if (memcmp(q, v->result + temp, n)) {
				pr_err("alg: aead%s: Chunk test %d failed on %s at page %u for %s\n", d, j, e, k, algo);
				hexdump(q, n);
				goto out;
			}

			q += n;
			// After a decryption the bytes behind the last output are the input tag, not a planted
			// zero, so that case is compared with the vector while the others use the zero marker.
			if (last && enc == DECRYPT) {
				/* In place the tag that followed the input must be left as it was. */
				n = !diff_dst && memcmp(q, v->input + temp + n, authsize) ? authsize : 0;
			} else {
				n = stray_bytes(q);
			}
			if (n) {
				pr_err("alg: aead%s: Result buffer corruption in chunk test %d on %s at page %u for %s: %u bytes:\n",
				       d, j, e, k, algo, n);
				hexdump(q, n);
				goto out;
			}
			temp += v->tap[k];
		}
	}
	ret = 0;

// Request, key, IV and lists are released before the pages they refer to, and the later labels
// serve failures that came before those allocations.
out:
	aead_request_free(req);
	kfree(key);
	kfree(iv);
	kfree(sg);
out_nosg:
	if (diff_dst)
		testmgr_free_buf(xoutbuf);
out_nooutbuf:
	testmgr_free_buf(axbuf);
out_noaxbuf:
	testmgr_free_buf(xbuf);
out_noxbuf:
	return ret;
}

int test_aead(struct crypto_aead *tfm, int enc, const struct aead_testvec *tmpl, unsigned int tcount)
{
	return test_at_offsets(tfm, crypto_aead_alignmask(tfm), enc, tmpl, tcount, __test_aead);
}

/* Loads the transform, runs the encryption vectors, then (if they passed) the decryption vectors. */
template <typename Tfm, typename Suite, typename Test>
int test_both_directions(const char *kind, Tfm *tfm, const char *driver, const Suite *suite, Test test,
			 void (*free)(Tfm *))
{
	int err = 0;

	// The caller passes the allocation result in directly, so a failed allocation arrives here as
	// an error pointer and is returned without being freed.
	if (IS_ERR(tfm)) {
		pr_err("alg: %s: Failed to load transform for %s: %ld\n", kind, driver, PTR_ERR(tfm));
		return (int)PTR_ERR(tfm);
	}

	// A direction without vectors is skipped and counts as passed.
	if (suite->enc.vecs)
		err = test(tfm, ENCRYPT, suite->enc.vecs, suite->enc.count);
	if (!err && suite->dec.vecs)
		err = test(tfm, DECRYPT, suite->dec.vecs, suite->dec.count);

	// This function takes over the transform and frees it whatever the tests returned.
	free(tfm);
	return err;
}

// Wrapper with the plain function type that the free parameter of test_both_directions calls for;
// free_aead serves the AEAD tests likewise.
void free_skcipher(struct crypto_skcipher *tfm) { crypto_free_skcipher(tfm); }
void free_aead(struct crypto_aead *tfm) { crypto_free_aead(tfm); }

int alg_test_skcipher(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
	return test_both_directions("skcipher", crypto_alloc_skcipher(driver, type | CRA_INTERNAL, mask), driver,
				    &desc->suite.cipher, test_skcipher, free_skcipher);
}

int alg_test_aead(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
	return test_both_directions("aead", crypto_alloc_aead(driver, type | CRA_INTERNAL, mask), driver,
				    &desc->suite.aead, test_aead, free_aead);
}

/* ---- random-number generators ---- */

int test_cprng(struct crypto_rng *tfm, const struct cprng_testvec *tmpl, unsigned int tcount)
{
	const char *algo = crypto_tfm_alg_driver_name(crypto_rng_tfm(tfm));
	// The seed buffer is as large as the generator wants, and the vector's three parts have to fit
	// into it.
	unsigned int seedsize = crypto_rng_seedsize(tfm);
	char result[32];
	int err = 0;

	u8 *seed = static_cast<u8 *>(kmalloc(seedsize, GFP_KERNEL));
	if (!seed) {
		pr_err("alg: cprng: Failed to allocate seed space for %s\n", algo);
		return -ENOMEM;
	}

	for (unsigned int i = 0; i < tcount; i++) {
		const struct cprng_testvec *v = &tmpl[i];

		memset(result, 0, sizeof(result));
		err = -EINVAL;
		// Guards the copies into seed and the output into the 32-byte result array.
		if (WARN_ON((unsigned int)(v->vlen + v->klen + v->dtlen) > seedsize || v->rlen > sizeof(result)))
			break;

		// The seed is the vector's v, key and dt fields joined in that order: lengths of 16, 16
		// and 16 put them at 0, 16 and 32.
		memcpy(seed, v->v, v->vlen);
		memcpy(seed + v->vlen, v->key, v->klen);
		memcpy(seed + v->vlen + v->klen, v->dt, v->dtlen);

		err = crypto_rng_reset(tfm, seed, seedsize);
		if (err) {
			pr_err("alg: cprng: Failed to reset rng for %s\n", algo);
			break;
		}

		// Each round overwrites the result, so the comparison sees the last one. An error in an
		// early round still changes it, because the generator's state carries on from round to
		// round.
		for (unsigned int j = 0; j < v->loops; j++) {
			err = crypto_rng_get_bytes(tfm, reinterpret_cast<u8 *>(result), v->rlen);
			if (err < 0) {
				pr_err("alg: cprng: Failed to obtain the correct amount of random data for %s (requested %d)\n",
				       algo, v->rlen);
				goto out;
			}
		}

		err = memcmp(result, v->result, v->rlen);
		if (err) {
			pr_err("alg: cprng: Test %d failed for %s\n", i, algo);
			hexdump(result, v->rlen);
			err = -EINVAL;
			break;
		}
	}

out:
	// The buffer held seed and key bytes, so it is cleared as it is freed.
	kzfree(seed);
	return err;
}

int alg_test_cprng(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
	struct crypto_rng *rng = crypto_alloc_rng(driver, type | CRA_INTERNAL, mask);
	if (IS_ERR(rng)) {
		pr_err("alg: cprng: Failed to load transform for %s: %ld\n", driver, PTR_ERR(rng));
		return (int)PTR_ERR(rng);
	}

	int err = test_cprng(rng, desc->suite.cprng.vecs, desc->suite.cprng.count);
	crypto_free_rng(rng);
	return err;
}

/* A generator without fixed-entropy support draws its own: its output then fails the comparison. */
void drbg_test_entropy(struct crypto_rng *drng, const unsigned char *data, size_t len)
{
	if (crypto_rng_alg(drng)->set_ent)
		crypto_rng_set_entropy(drng, data, (unsigned int)len);
}

// Instantiates the generator with fixed entropy and the personalisation string, generates twice,
// and compares the second output. The return value is 0 on a match; otherwise it can be an error
// code or the raw memcmp result, so callers may test it only for non-zero.
int drbg_cavs_test(const struct drbg_testvec *test, bool pr, const char *driver, u32 type, u32 mask)
{
	struct crypto_rng *drng;
	int ret;

	u8 *buf = static_cast<u8 *>(kzalloc(test->expectedlen, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;

	drng = crypto_alloc_rng(driver, type | CRA_INTERNAL, mask);
	if (IS_ERR(drng)) {
		pr_err("alg: drbg: could not allocate DRNG handle for %s\n", driver);
		kzfree(buf);
		return -ENOMEM;
	}

	// Has to come before the reset, which seeds the generator and should draw on this entropy.
	drbg_test_entropy(drng, test->entropy, test->entropylen);
	ret = crypto_rng_reset(drng, test->pers, (unsigned int)test->perslen);
	if (ret) {
		pr_err("alg: drbg: Failed to reset rng\n");
		goto out;
	}

	{
		const unsigned char *const addtl[2] = { test->addtla, test->addtlb };
		const unsigned char *const entpr[2] = { test->entpra, test->entprb };

		// Both rounds write to the same buffer and only the second is compared, but it depends on
		// the state the first one left.
		for (int r = 0; r < 2; r++) {
			// With prediction resistance the generator takes fresh entropy for each request, so a
			// new fixed value is supplied before each round.
			if (pr)
				drbg_test_entropy(drng, entpr[r], test->entprlen);
			ret = crypto_rng_generate(drng, addtl[r], (unsigned int)test->addtllen, buf,
						  (unsigned int)test->expectedlen);
			if (ret < 0) {
				pr_err("alg: drbg: could not obtain random data for driver %s\n", driver);
				goto out;
			}
		}
	}

	ret = memcmp(test->expected, buf, test->expectedlen);

out:
	crypto_free_rng(drng);
	kzfree(buf);
	return ret;
}

int alg_test_drbg(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
	// The driver name tells the mode: a name starting with drbg_pr_ gets entropy before each
	// generate call, and one such as drbg_nopr_sha256 does not.
	bool pr = !strncmp("drbg_pr_", driver, 8);

	for (unsigned int i = 0; i < desc->suite.drbg.count; i++) {
		if (drbg_cavs_test(&desc->suite.drbg.vecs[i], pr, driver, type, mask)) {
			pr_err("alg: drbg: Test %d failed for %s\n", i, driver);
			return -EINVAL;
		}
	}
	return 0;
}

/* ---- public-key ciphers and key agreement ---- */

int test_akcipher_one(struct crypto_akcipher *tfm, const struct akcipher_testvec *vecs, char *xbuf[XBUFSIZE])
{
	// Encrypts the vector's message and compares it with the ciphertext, then, if the vector holds
	// a private key, decrypts the ciphertext given in the vector. The decryption thus does not
	// depend on the driver's own encryption output.
	struct akcipher_request *req;
	struct tcrypt_result result;
	struct scatterlist src, dst, src_tab[2];
	void *outbuf_enc = nullptr;
	void *outbuf_dec = nullptr;
	unsigned int out_len_max, out_len = 0;
	int err;

	req = akcipher_request_alloc(tfm, GFP_KERNEL);
	if (!req)
		return -ENOMEM;
	init_completion(&result.completion);

	if (vecs->public_key_vec)
		err = crypto_akcipher_set_pub_key(tfm, vecs->key, vecs->key_len);
	else
		err = crypto_akcipher_set_priv_key(tfm, vecs->key, vecs->key_len);
	if (err)
		goto free_req;

	err = -ENOMEM;
	// Asked for after the key is set, since the largest output depends on the key. Both output
	// buffers have this size.
	out_len_max = (unsigned int)crypto_akcipher_maxsize(tfm);
	outbuf_enc = kzalloc(out_len_max, GFP_KERNEL);
	if (!outbuf_enc)
		goto free_req;

	/* The message comes in two entries, its first 8 bytes and the rest. */
	if (WARN_ON(vecs->m_size > PAGE_SIZE || vecs->m_size < 8))
		goto free_all;
	memcpy(xbuf[0], vecs->m, vecs->m_size);
	sg_init_table(src_tab, 2);
	// Splitting the message makes the driver gather its input from more than one scatterlist
	// entry. A message of 20 bytes is given as 8 and 12.
	sg_set_buf(&src_tab[0], xbuf[0], 8);
	sg_set_buf(&src_tab[1], xbuf[0] + 8, vecs->m_size - 8);
	sg_init_one(&dst, outbuf_enc, out_len_max);
	akcipher_request_set_crypt(req, src_tab, &dst, vecs->m_size, out_len_max);
	akcipher_request_set_callback(req, CRT_REQ_MAY_BACKLOG, tcrypt_complete, &result);

	err = wait_async_op(&result, crypto_akcipher_encrypt(req));
	if (err) {
		pr_err("alg: akcipher: encrypt test failed. err %d\n", err);
		goto free_all;
	}
	// The driver reports the length it produced in dst_len. It is checked first, so the comparison
	// reads only bytes the operation claims to have written.
	if (req->dst_len != vecs->c_size) {
		pr_err("alg: akcipher: encrypt test failed. Invalid output len\n");
		err = -EINVAL;
		goto free_all;
	}
	if (memcmp(vecs->c, outbuf_enc, vecs->c_size)) {
		pr_err("alg: akcipher: encrypt test failed. Invalid output\n");
		hexdump(outbuf_enc, vecs->c_size);
		err = -EINVAL;
		goto free_all;
	}
	/* A public key cannot decrypt. */
	if (vecs->public_key_vec) {
		err = 0;
		goto free_all;
	}

	outbuf_dec = kzalloc(out_len_max, GFP_KERNEL);
	if (!outbuf_dec) {
		err = -ENOMEM;
		goto free_all;
	}
	err = -EINVAL;
	if (WARN_ON(vecs->c_size > PAGE_SIZE))
		goto free_all;
	memcpy(xbuf[0], vecs->c, vecs->c_size);
	sg_init_one(&src, xbuf[0], vecs->c_size);
	sg_init_one(&dst, outbuf_dec, out_len_max);
	// The same request is used again with its callback still in place; only the buffers and the
	// lengths change.
	init_completion(&result.completion);
	akcipher_request_set_crypt(req, &src, &dst, vecs->c_size, out_len_max);

	err = wait_async_op(&result, crypto_akcipher_decrypt(req));
	if (err) {
		pr_err("alg: akcipher: decrypt test failed. err %d\n", err);
		goto free_all;
	}
	out_len = req->dst_len;
	// Keeps the subtraction below from wrapping. With an output of 128 bytes and a message of 8,
	// the first 120 must be zero and the message has to start at 120.
	if (out_len < vecs->m_size) {
		pr_err("alg: akcipher: decrypt test failed. Invalid output len %u\n", out_len);
		err = -EINVAL;
		goto free_all;
	}
	/* The message ends the output; what comes before it is zeros. */
	if (memchr_inv(outbuf_dec, 0, out_len - vecs->m_size) ||
	    memcmp(vecs->m, static_cast<u8 *>(outbuf_dec) + out_len - vecs->m_size, vecs->m_size)) {
		pr_err("alg: akcipher: decrypt test failed. Invalid output\n");
		hexdump(outbuf_dec, out_len);
		err = -EINVAL;
	}

free_all:
	kfree(outbuf_dec);
	kfree(outbuf_enc);
free_req:
	akcipher_request_free(req);
	return err;
}

// One transform and one set of pages serve the whole list; each vector sets its own key. A row
// without vectors still proves that the transform can be loaded.
int alg_test_akcipher(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
	struct crypto_akcipher *tfm = crypto_alloc_akcipher(driver, type | CRA_INTERNAL, mask);
	char *xbuf[XBUFSIZE];
	int err = 0;

	if (IS_ERR(tfm)) {
		pr_err("alg: akcipher: Failed to load tfm for %s: %ld\n", driver, PTR_ERR(tfm));
		return (int)PTR_ERR(tfm);
	}

	if (desc->suite.akcipher.vecs) {
		err = testmgr_alloc_buf(xbuf);
		if (!err) {
			for (unsigned int i = 0; i < desc->suite.akcipher.count; i++) {
				err = test_akcipher_one(tfm, desc->suite.akcipher.vecs + i, xbuf);
				if (err) {
					pr_err("alg: akcipher: test %d failed for %s, err=%d\n", i + 1,
					       crypto_tfm_alg_driver_name(crypto_akcipher_tfm(tfm)), err);
					break;
				}
			}
			testmgr_free_buf(xbuf);
		}
	}

	crypto_free_akcipher(tfm);
	return err;
}

// Plays one side of a key agreement: sets the secret, generates the public key and compares it,
// then combines the secret with the other side's public key and compares the shared result.
int do_test_kpp(struct crypto_kpp *tfm, const struct kpp_testvec *vec, const char *alg)
{
	struct kpp_request *req;
	void *input_buf = nullptr;
	void *output_buf = nullptr;
	struct tcrypt_result result;
	unsigned int out_len_max;
	struct scatterlist src, dst;
	int err = -ENOMEM;

	req = kpp_request_alloc(tfm, GFP_KERNEL);
	if (!req)
		return err;
	init_completion(&result.completion);

	// Comes before the size query, because the size of the output depends on the parameters in the
	// secret.
	err = crypto_kpp_set_secret(tfm, vec->secret, vec->secret_size);
	if (err < 0)
		goto free_req;

	out_len_max = (unsigned int)crypto_kpp_maxsize(tfm);
	output_buf = kzalloc(out_len_max, GFP_KERNEL);
	if (!output_buf) {
		err = -ENOMEM;
		goto free_req;
	}

	// Generating a public key needs nothing but the secret already set, so the request has no
	// input.
	kpp_request_set_input(req, nullptr, 0);
	sg_init_one(&dst, output_buf, out_len_max);
	kpp_request_set_output(req, &dst, out_len_max);
	kpp_request_set_callback(req, CRT_REQ_MAY_BACKLOG, tcrypt_complete, &result);

	err = wait_async_op(&result, crypto_kpp_generate_public_key(req));
	if (err) {
		pr_err("alg: %s: generate public key test failed. err %d\n", alg, err);
		goto free_output;
	}
	// The size test stands first so that memcmp cannot read past the output buffer when a vector
	// expects more than the transform can produce.
	if (vec->expected_a_public_size > out_len_max ||
	    memcmp(vec->expected_a_public, output_buf, vec->expected_a_public_size)) {
		pr_err("alg: %s: generate public key test failed. Invalid output\n", alg);
		err = -EINVAL;
		goto free_output;
	}

	input_buf = kzalloc(vec->b_public_size, GFP_KERNEL);
	if (!input_buf) {
		err = -ENOMEM;
		goto free_output;
	}
	memcpy(input_buf, vec->b_public, vec->b_public_size);
	sg_init_one(&src, input_buf, vec->b_public_size);
	// The output buffer is used again: the public key has been checked and may be overwritten by
	// the shared secret.
	sg_init_one(&dst, output_buf, out_len_max);
	kpp_request_set_input(req, &src, vec->b_public_size);
	kpp_request_set_output(req, &dst, out_len_max);
	kpp_request_set_callback(req, CRT_REQ_MAY_BACKLOG, tcrypt_complete, &result);

	err = wait_async_op(&result, crypto_kpp_compute_shared_secret(req));
	if (err) {
		pr_err("alg: %s: compute shard secret test failed. err %d\n", alg, err);
		goto free_all;
	}
	if (vec->expected_ss_size > out_len_max || memcmp(vec->expected_ss, output_buf, vec->expected_ss_size)) {
		pr_err("alg: %s: compute shared secret test failed. Invalid output\n", alg);
		err = -EINVAL;
	}

free_all:
	kfree(input_buf);
free_output:
	kfree(output_buf);
free_req:
	kpp_request_free(req);
	return err;
}

int alg_test_kpp(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
	struct crypto_kpp *tfm = crypto_alloc_kpp(driver, type | CRA_INTERNAL, mask);
	int err = 0;

	if (IS_ERR(tfm)) {
		pr_err("alg: kpp: Failed to load tfm for %s: %ld\n", driver, PTR_ERR(tfm));
		return (int)PTR_ERR(tfm);
	}

	// Testing vecs in the loop condition makes a row without vectors a pass that only loads the
	// transform.
	for (unsigned int i = 0; desc->suite.kpp.vecs && i < desc->suite.kpp.count; i++) {
		err = do_test_kpp(tfm, desc->suite.kpp.vecs + i, desc->alg);
		if (err) {
			pr_err("alg: %s: test failed on vector %d, err=%d\n", desc->alg, i + 1, err);
			break;
		}
	}

	crypto_free_kpp(tfm);
	return err;
}

// Compression and decompression vectors are separate lists in the row, and both run on the same
// transform.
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
	{ .alg = "authenc(hmac(sha1),cbc(aes))",
	  .test = alg_test_aead,
	  .suite = { .aead = { .enc = __VECS(hmac_sha1_aes_cbc_enc_tv_template),
			       .dec = __VECS(hmac_sha1_aes_cbc_dec_tv_template) } } },
	{ .alg = "authenc(hmac(sha1),cbc(des))", .test = alg_test_aead },
	{ .alg = "authenc(hmac(sha1),cbc(des3_ede))", .test = alg_test_aead },
	{ .alg = "authenc(hmac(sha1),ctr(aes))", .test = alg_test_null },
	{ .alg = "authenc(hmac(sha1),ecb(cipher_null))",
	  .test = alg_test_aead,
	  .suite = { .aead = { .enc = __VECS(hmac_sha1_ecb_cipher_null_enc_tv_template),
			       .dec = __VECS(hmac_sha1_ecb_cipher_null_dec_tv_template) } } },
	{ .alg = "authenc(hmac(sha1),rfc3686(ctr(aes)))", .test = alg_test_null },
	{ .alg = "authenc(hmac(sha224),cbc(des))", .test = alg_test_aead },
	{ .alg = "authenc(hmac(sha224),cbc(des3_ede))", .test = alg_test_aead },
	{ .alg = "authenc(hmac(sha256),cbc(aes))",
	  .test = alg_test_aead,
	  .suite = { .aead = { .enc = __VECS(hmac_sha256_aes_cbc_enc_tv_template),
			       .dec = __VECS(hmac_sha256_aes_cbc_dec_tv_template) } } },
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
	{ .alg = "cbc(aes)", .test = alg_test_skcipher, .suite = { .cipher = { .enc = __VECS(aes_cbc_enc_tv_template), .dec = __VECS(aes_cbc_dec_tv_template) } } },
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
	{ .alg = "gcm(aes)",
	  .test = alg_test_aead,
	  .suite = { .aead = { .enc = __VECS(aes_gcm_enc_tv_template), .dec = __VECS(aes_gcm_dec_tv_template) } } },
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
	{ .alg = "hmac(sha384)", .test = alg_test_hash, .suite = { .hash = __VECS(hmac_sha384_tv_template) } },
	{ .alg = "hmac(sha512)", .test = alg_test_hash, .suite = { .hash = __VECS(hmac_sha512_tv_template) } },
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
	{ .alg = "rfc4106(gcm(aes))",
	  .test = alg_test_aead,
	  .suite = { .aead = { .enc = __VECS(aes_gcm_rfc4106_enc_tv_template), .dec = __VECS(aes_gcm_rfc4106_dec_tv_template) } } },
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
	{ .alg = "sha384", .test = alg_test_hash, .suite = { .hash = __VECS(sha384_tv_template) } },
	{ .alg = "sha512", .test = alg_test_hash, .suite = { .hash = __VECS(sha512_tv_template) } },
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

// Compares each row with the one before it. A problem is logged and does not stop the tests, but
// the binary search may then miss a row, and the algorithm would be treated as having no test.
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

// Returns the row's index or -1. The half-open range from start up to but excluding end holds the
// rows still possible: with 0 and 5 the first probe is row 2, and the range becomes 0 to 2 if that
// name sorts behind the one sought, or 3 to 5 if before. The loop ends when the range is empty.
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

// Mode 0644 lets the administrator change the setting at run time as well. With the prefix defined
// at the top, the parameter is named cryptomgr.notests.
module_param(notests, bool, 0644);

// Entry point for registration. Bare block ciphers go through the single-block test with the
// vectors of their ecb row; other algorithms run the functions of the rows that match their
// generic name or driver name. An algorithm without a row is logged and passes with 0.
extern "C" int alg_test(const char *driver, const char *alg, u32 type, u32 mask)
{
	int i;
	int j;
	int rc;

	if (notests) {
		// Remembers that the message was printed, so it appears once and not for every algorithm.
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

		// A block cipher shares its vectors with its ecb mode, so aes is looked up as ecb(aes).
		// snprintf returns the length it needed, and a result not below the buffer size means the
		// name was cut and could match the wrong row.
		if (snprintf(nalg, sizeof(nalg), "ecb(%s)", alg) >= (int)sizeof(nalg))
			return -ENAMETOOLONG;

		i = alg_find_test(nalg);
		if (i < 0)
			goto notest;

		// The type bits are replaced by the plain cipher type and the mask is widened to cover
		// them, so the lookup cannot return another kind of algorithm under the same driver name.
		struct crypto_cipher *tfm = crypto_alloc_cipher(driver, ((type & ~CRA_TYPE_MASK) | CRA_TYPE_CIPHER) | CRA_INTERNAL,
								mask | CRA_TYPE_MASK);
		if (IS_ERR(tfm)) {
			pr_err("alg: cipher: Failed to load transform for %s: %ld\n", driver, PTR_ERR(tfm));
			return (int)PTR_ERR(tfm);
		}

		// The row's own test function is bypassed: it would test the ecb mode, whereas here the
		// same vectors go to test_cipher block by block.
		const struct cipher_test_suite *suite = &alg_test_descs[i].suite.cipher;
		rc = 0;
		if (suite->enc.vecs)
			rc = test_cipher(tfm, 1, suite->enc.vecs, suite->enc.count);
		if (!rc && suite->dec.vecs)
			rc = test_cipher(tfm, 0, suite->dec.vecs, suite->dec.count);
		crypto_free_cipher(tfm);
		return rc;
	}

	// The generic name finds tests shared by the implementations of an algorithm, the driver name
	// finds a row for one implementation. Either is enough.
	i = alg_find_test(alg);
	j = alg_find_test(driver);
	if (i < 0 && j < 0)
		goto notest;

	rc = 0;
	if (i >= 0)
		rc |= alg_test_descs[i].test(alg_test_descs + i, driver, type, mask);
	// When both names lead to the same row it runs once. The results are combined by OR, so a
	// failure in either test keeps the result non-zero, though two different error codes may merge
	// into a value that is neither.
	if (j >= 0 && j != i)
		rc |= alg_test_descs[j].test(alg_test_descs + j, driver, type, mask);
	return rc;

notest:
	pr_info("alg: No test for %s (%s)\n", alg, driver);
	return 0;
}
EXPORT_SYMBOL(alg_test);
