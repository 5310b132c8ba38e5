/*
 * The null algorithms: a cipher, a compressor and a digest that pass data
 * through unchanged, for configurations that ask for no protection.
 */
#include <varno/crypto/algapi.h>
#include <varno/crypto/hash.h>
#include <varno/crypto/skcipher.h>
#include <varno/err.h>
#include <varno/export.h>
#include <varno/mutex.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/string.h>

namespace {

// Registers do-nothing algorithms and keeps one shared null skcipher for users in the kernel. The
// cipher and compressor copy input to output, while the digest has zero length and writes nothing.
// The shared transform is created by the first crypto_get_default_null_skcipher call and freed by
// the last matching put, with a mutex guarding both the pointer and its count.
constexpr unsigned int NULL_KEY_SIZE = 0;
constexpr unsigned int NULL_BLOCK_SIZE = 1;
constexpr unsigned int NULL_DIGEST_SIZE = 0;

int null_compress(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
	// On entry *dlen is the room in dst, on return the length written. Ten bytes into room for
	// eight fail with nothing copied.
	if (slen > *dlen)
		return -EINVAL;
	memcpy(dst, src, slen);
	*dlen = slen;
	return 0;
}

int null_init(struct shash_desc *desc) { return 0; }
int null_update(struct shash_desc *desc, const u8 *data, unsigned int len) { return 0; }
int null_final(struct shash_desc *desc, u8 *out) { return 0; }
// Also serves as finup in digest_null, since the signatures match. out stays untouched because the
// digest size is 0.
int null_digest(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out) { return 0; }
int null_hash_setkey(struct crypto_shash *tfm, const u8 *key, unsigned int keylen) { return 0; }
int null_setkey(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen) { return 0; }
void null_crypt(struct crypto_tfm *tfm, u8 *dst, const u8 *src) { memcpy(dst, src, NULL_BLOCK_SIZE); }

int skcipher_null_crypt(struct blkcipher_desc *desc, struct scatterlist *dst, struct scatterlist *src,
			unsigned int nbytes)
{
	struct blkcipher_walk walk;
	int err;

	blkcipher_walk_init(&walk, dst, src, nbytes);
	err = blkcipher_walk_virt(desc, &walk);

	while (walk.nbytes) {
		// The addresses are equal for an in-place request and for a step through the spare page;
		// then the data is already where it belongs.
		if (walk.src.virt.addr != walk.dst.virt.addr)
			memcpy(walk.dst.virt.addr, walk.src.virt.addr, walk.nbytes);
		// Zero reports the whole step as processed. The final call's result is what the function
		// returns; for an empty request it is that of blkcipher_walk_virt.
		err = blkcipher_walk_done(desc, &walk, 0);
	}
	return err;
}

constinit struct shash_alg digest_null = {
	.init = null_init,
	.update = null_update,
	.final = null_final,
	.finup = null_digest,
	.digest = null_digest,
	.setkey = null_hash_setkey,
	.descsize = 0,
	.digestsize = NULL_DIGEST_SIZE,
	.base = {
		.cra_flags = CRA_TYPE_SHASH,
		.cra_blocksize = NULL_BLOCK_SIZE,
		.cra_name = "digest_null",
	},
};

// Minimum and maximum key size are both 0, so the setkey front ends accept only an empty key and
// refuse any other length before null_setkey runs.
constinit struct crypto_alg null_algs[] = {
	{
		.cra_flags = CRA_TYPE_CIPHER,
		.cra_blocksize = NULL_BLOCK_SIZE,
		.cra_name = "cipher_null",
		.cra_u = { .cipher = {
			.cia_min_keysize = NULL_KEY_SIZE,
			.cia_max_keysize = NULL_KEY_SIZE,
			.cia_setkey = null_setkey,
			.cia_encrypt = null_crypt,
			.cia_decrypt = null_crypt,
		} },
	},
	{
		.cra_flags = CRA_TYPE_BLKCIPHER,
		.cra_blocksize = NULL_BLOCK_SIZE,
		.cra_priority = 100,
		.cra_name = "ecb(cipher_null)",
		.cra_driver_name = "ecb-cipher_null",
		.cra_type = &crypto_blkcipher_type,
		.cra_u = { .blkcipher = {
			.setkey = null_setkey,
			.encrypt = skcipher_null_crypt,
			.decrypt = skcipher_null_crypt,
			.min_keysize = NULL_KEY_SIZE,
			.max_keysize = NULL_KEY_SIZE,
			.ivsize = 0,
		} },
	},
	{
		.cra_flags = CRA_TYPE_COMPRESS,
		.cra_blocksize = NULL_BLOCK_SIZE,
		.cra_name = "compress_null",
		.cra_u = { .compress = {
			.coa_compress = null_compress,
			.coa_decompress = null_compress,
		} },
	},
};


DEFINE_MUTEX(crypto_default_null_skcipher_lock);
struct crypto_skcipher *crypto_default_null_skcipher;
int crypto_default_null_skcipher_refcnt;

} // namespace

extern "C" {

struct crypto_skcipher *crypto_get_default_null_skcipher(void)
{
	MutexGuard guard(crypto_default_null_skcipher_lock);
	struct crypto_skcipher *tfm = crypto_default_null_skcipher;

	if (!tfm) {
		// Type 0 with CRA_ASYNC in the mask asks for an algorithm whose asynchronous bit is clear.
		tfm = crypto_alloc_skcipher("ecb(cipher_null)", 0, CRA_ASYNC);
		// A failure is returned as an error pointer, so callers test with IS_ERR. Neither pointer
		// nor count has changed, and a later call tries again.
		if (IS_ERR(tfm))
			return tfm;
		crypto_default_null_skcipher = tfm;
	}
	crypto_default_null_skcipher_refcnt++;
	return tfm;
}
EXPORT_SYMBOL(crypto_get_default_null_skcipher);

void crypto_put_default_null_skcipher(void)
{
	MutexGuard guard(crypto_default_null_skcipher_lock);
	// Each put must match one successful get. Clearing the pointer after the last one makes the
	// next get allocate afresh instead of returning freed memory.
	if (!--crypto_default_null_skcipher_refcnt) {
		crypto_free_skcipher(crypto_default_null_skcipher);
		crypto_default_null_skcipher = nullptr;
	}
}
EXPORT_SYMBOL(crypto_put_default_null_skcipher);

} // extern "C"

extern "C" int crypto_null_mod_init(void);
int __init crypto_null_mod_init(void)
{
	int ret = crypto_register_algs(null_algs, (int)(sizeof(null_algs) / sizeof(null_algs[0])));
	if (ret < 0)
		return ret;

	ret = crypto_register_shash(&digest_null);
	if (ret < 0) {
		// Takes back the first registration, so a failed init leaves none of the algorithms
		// behind.
		crypto_unregister_algs(null_algs, (int)(sizeof(null_algs) / sizeof(null_algs[0])));
		return ret;
	}
	return 0;
}
device_initcall(crypto_null_mod_init);
