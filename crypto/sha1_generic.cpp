/* SHA-1 (FIPS 180-4) as a synchronous hash over the library's compression. */
#include <varno/crypto/hash.h>
#include <varno/crypto/sha.h>
#include <varno/cryptohash.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/string.h>
#include "sha_base.h"

extern "C" {

// Offers "sha1" as a synchronous hash, leaving buffering and padding to sha_base and compression
// to sha_transform. A message passes through sha1_base_init, any number of crypto_sha1_update
// calls and then sha1_final, or crypto_sha1_finup for the last two steps at once. The running
// state lives in the descriptor's context, and finishing wipes it, so a descriptor needs a new
// init before it is used again.
constinit const u8 sha1_zero_message_hash[SHA1_DIGEST_SIZE] = {
	0xda, 0x39, 0xa3, 0xee, 0x5e, 0x6b, 0x4b, 0x0d, 0x32, 0x55,
	0xbf, 0xef, 0x95, 0x60, 0x18, 0x90, 0xaf, 0xd8, 0x07, 0x09,
};
EXPORT_SYMBOL(sha1_zero_message_hash);

} // extern "C"

namespace {

void sha1_generic_block_fn(struct sha1_state *sst, const u8 *src, unsigned int blocks)
{
	// One workspace serves all blocks of the call and is wiped once after the loop, because it
	// holds words derived from the message. memzero_explicit is used since the compiler may not
	// drop it as a dead store.
	u32 temp[SHA_WORKSPACE_WORDS];

	while (blocks--) {
		sha_transform(sst->state, reinterpret_cast<const char *>(src), temp);
		src += SHA1_BLOCK_SIZE;
	}
	memzero_explicit(temp, sizeof(temp));
}

int sha1_base_init(struct shash_desc *desc)
{
	auto *sctx = static_cast<struct sha1_state *>(shash_desc_ctx(desc));
	sctx->state[0] = SHA1_H0;
	sctx->state[1] = SHA1_H1;
	sctx->state[2] = SHA1_H2;
	sctx->state[3] = SHA1_H3;
	sctx->state[4] = SHA1_H4;
	// The count is also the buffer's fill level, taken modulo 64, so a stale value would put the
	// first bytes in the wrong place.
	sctx->count = 0;
	return 0;
}

int sha1_final(struct shash_desc *desc, u8 *out)
{
	sha_base::do_finalize<struct sha1_state>(desc, sha1_generic_block_fn);
	return sha_base::do_finish<struct sha1_state>(desc, out, SHA1_DIGEST_SIZE / 4);
}

} // namespace

extern "C" {

int crypto_sha1_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
	return sha_base::do_update<struct sha1_state>(desc, data, len, sha1_generic_block_fn);
}
EXPORT_SYMBOL(crypto_sha1_update);

int crypto_sha1_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
	// The result can be ignored because do_update returns 0 on every path.
	sha_base::do_update<struct sha1_state>(desc, data, len, sha1_generic_block_fn);
	return sha1_final(desc, out);
}
EXPORT_SYMBOL(crypto_sha1_finup);

} // extern "C"

namespace {

// Not const, because registration fills in the hooks left out here, such as digest and setkey, and
// sets the type.
constinit struct shash_alg alg = {
	.init = sha1_base_init,
	.update = crypto_sha1_update,
	.final = sha1_final,
	.finup = crypto_sha1_finup,
	.descsize = sizeof(struct sha1_state),
	.digestsize = SHA1_DIGEST_SIZE,
	.base = {
		.cra_flags = CRA_TYPE_SHASH,
		.cra_blocksize = SHA1_BLOCK_SIZE,
		.cra_name = "sha1",
		.cra_driver_name = "sha1-generic",
	},
};


} // namespace

extern "C" int sha1_generic_mod_init(void);
int __init sha1_generic_mod_init(void) { return crypto_register_shash(&alg); }
device_initcall(sha1_generic_mod_init);
