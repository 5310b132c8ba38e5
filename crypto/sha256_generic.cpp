/* SHA-224 and SHA-256 (FIPS 180-4) as synchronous hashes. */
#include <varno/crypto/hash.h>
#include <varno/crypto/sha.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/string.h>
#include "sha_base.h"

/* The block transform is the library's (the kexec loader's) SHA-256. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include <varno/sha256_core.h>
#pragma GCC diagnostic pop

extern "C" {

// Offers "sha256" and "sha224" as synchronous hashes over one state record and one block
// transform. The two differ in their starting words, set by separate init functions, and in how
// many state words are written out at the end. Data flows from crypto_sha256_update through
// sha_base's 64-byte buffering into sha256_generic_block_fn, and sha256_final pads, writes the
// digest and wipes the state. Both algorithms are registered together from one table.
constinit const u8 sha224_zero_message_hash[SHA224_DIGEST_SIZE] = {
	0xd1, 0x4a, 0x02, 0x8c, 0x2a, 0x3a, 0x2b, 0xc9, 0x47, 0x61, 0x02, 0xbb, 0x28, 0x82,
	0x34, 0xc4, 0x15, 0xa2, 0xb0, 0x1f, 0x82, 0x8e, 0xa6, 0x2a, 0xc5, 0xb3, 0xe4, 0x2f,
};
EXPORT_SYMBOL(sha224_zero_message_hash);

constinit const u8 sha256_zero_message_hash[SHA256_DIGEST_SIZE] = {
	0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4, 0xc8, 0x99, 0x6f, 0xb9, 0x24,
	0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b, 0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55,
};
EXPORT_SYMBOL(sha256_zero_message_hash);

} // extern "C"

namespace {

// Called by sha_base with whole blocks only, either the single buffered block or a run taken
// straight from the caller's data.
void sha256_generic_block_fn(struct sha256_state *sst, const u8 *src, unsigned int blocks)
{
	while (blocks--) {
		sha256_core::transform(sst->state, src);
		src += SHA256_BLOCK_SIZE;
	}
}

int sha224_base_init(struct shash_desc *desc)
{
	auto *sctx = static_cast<struct sha256_state *>(shash_desc_ctx(desc));
	static constexpr u32 IV[8] = { SHA224_H0, SHA224_H1, SHA224_H2, SHA224_H3,
				       SHA224_H4, SHA224_H5, SHA224_H6, SHA224_H7 };
	// Overwrites all eight chaining words, so nothing of an earlier message carries over.
	memcpy(sctx->state, IV, sizeof(IV));
	sctx->count = 0;
	return 0;
}

int sha256_base_init(struct shash_desc *desc)
{
	auto *sctx = static_cast<struct sha256_state *>(shash_desc_ctx(desc));
	static constexpr u32 IV[8] = { SHA256_H0, SHA256_H1, SHA256_H2, SHA256_H3,
				       SHA256_H4, SHA256_H5, SHA256_H6, SHA256_H7 };
	memcpy(sctx->state, IV, sizeof(IV));
	// Zero also marks the block buffer as empty, because sha_base derives the fill level from this
	// count; the buffer itself need not be cleared.
	sctx->count = 0;
	return 0;
}

int sha256_final(struct shash_desc *desc, u8 *out)
{
	// The digest size of the transform decides the truncation: 32 / 4 gives 8 words for SHA-256,
	// while 28 / 4 gives 7 for SHA-224, whose eighth state word is computed but not written. This
	// lets one function finish both.
	unsigned int words = crypto_shash_digestsize(desc->tfm) / 4;
	sha_base::do_finalize<struct sha256_state>(desc, sha256_generic_block_fn);
	return sha_base::do_finish<struct sha256_state>(desc, out, words);
}

} // namespace

extern "C" {

// Serves SHA-224 as well, since absorbing data does not depend on the starting words or the digest
// length.
int crypto_sha256_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
	return sha_base::do_update<struct sha256_state>(desc, data, len, sha256_generic_block_fn);
}
EXPORT_SYMBOL(crypto_sha256_update);

int crypto_sha256_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
	// do_update has no failure path, so its result is not looked at.
	sha_base::do_update<struct sha256_state>(desc, data, len, sha256_generic_block_fn);
	return sha256_final(desc, out);
}
EXPORT_SYMBOL(crypto_sha256_finup);

} // extern "C"

namespace {

// The entries share update, final and finup, so init and digestsize must agree within each entry:
// a mismatch would pair one variant's starting words with the other's output length. Registration
// writes into the table, hence no const.
constinit struct shash_alg sha256_algs[2] = {
	{
		.init = sha256_base_init,
		.update = crypto_sha256_update,
		.final = sha256_final,
		.finup = crypto_sha256_finup,
		.descsize = sizeof(struct sha256_state),
		.digestsize = SHA256_DIGEST_SIZE,
		.base = {
			.cra_flags = CRA_TYPE_SHASH,
			.cra_blocksize = SHA256_BLOCK_SIZE,
			.cra_name = "sha256",
			.cra_driver_name = "sha256-generic",
		},
	},
	{
		.init = sha224_base_init,
		.update = crypto_sha256_update,
		.final = sha256_final,
		.finup = crypto_sha256_finup,
		.descsize = sizeof(struct sha256_state),
		.digestsize = SHA224_DIGEST_SIZE,
		.base = {
			.cra_flags = CRA_TYPE_SHASH,
			.cra_blocksize = SHA224_BLOCK_SIZE,
			.cra_name = "sha224",
			.cra_driver_name = "sha224-generic",
		},
	},
};


} // namespace

extern "C" int sha256_generic_mod_init(void);
// If the second registration fails, crypto_register_shashes takes the first back, so either both
// names appear or neither does.
int __init sha256_generic_mod_init(void) { return crypto_register_shashes(sha256_algs, 2); }
device_initcall(sha256_generic_mod_init);
