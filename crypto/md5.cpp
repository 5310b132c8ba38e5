/*
 * MD5 (RFC 1321) as a synchronous hash over the library's compression. The
 * pending block is kept as words in processor order, which on this
 * little-endian machine are the message bytes as they come.
 */
#include <varno/crypto/hash.h>
#include <varno/crypto/md5.h>
#include <varno/cryptohash.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/string.h>

extern "C" {

// Hashes a byte stream in 64-byte blocks, holding an unfinished block in the descriptor between
// calls. md5_init must come first or md5_import in its place; md5_update then compresses each
// block as it fills, and md5_final pads, adds the length and wipes the state. The low six bits of
// byte_count tell how full the pending block is.
constinit const u8 md5_zero_message_hash[MD5_DIGEST_SIZE] = {
	0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04, 0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e,
};
EXPORT_SYMBOL(md5_zero_message_hash);

} // extern "C"

namespace {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the block words are the message bytes in place");

inline void md5_transform_helper(struct md5_state *ctx) { md5_transform(ctx->hash, ctx->block); }

int md5_init(struct shash_desc *desc)
{
	auto *mctx = static_cast<struct md5_state *>(shash_desc_ctx(desc));

	mctx->hash[0] = MD5_H0;
	mctx->hash[1] = MD5_H1;
	mctx->hash[2] = MD5_H2;
	mctx->hash[3] = MD5_H3;
	mctx->byte_count = 0;
	return 0;
}

int md5_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
	auto *mctx = static_cast<struct md5_state *>(shash_desc_ctx(desc));
	// Free room in the block, from 1 to 64: after 70 bytes 6 are pending and 58 are free. Taken
	// before byte_count moves on.
	const u32 avail = (u32)(sizeof(mctx->block) - (mctx->byte_count & 0x3f));

	mctx->byte_count += len;

	// Strictly greater, so data that exactly fills the block is compressed now and a full block is
	// never left pending.
	if (avail > len) {
		memcpy(reinterpret_cast<char *>(mctx->block) + (sizeof(mctx->block) - avail), data, len);
		return 0;
	}

	memcpy(reinterpret_cast<char *>(mctx->block) + (sizeof(mctx->block) - avail), data, avail);

	md5_transform_helper(mctx);
	data += avail;
	len -= avail;

	while (len >= sizeof(mctx->block)) {
		memcpy(mctx->block, data, sizeof(mctx->block));
		md5_transform_helper(mctx);
		data += sizeof(mctx->block);
		len -= (unsigned int)sizeof(mctx->block);
	}

	memcpy(mctx->block, data, len);
	return 0;
}

int md5_final(struct shash_desc *desc, u8 *out)
{
	auto *mctx = static_cast<struct md5_state *>(shash_desc_ctx(desc));
	const unsigned int offset = (unsigned int)(mctx->byte_count & 0x3f);
	char *p = reinterpret_cast<char *>(mctx->block) + offset;
	// Zeros needed between the 0x80 byte and the length at byte 56: 45 for offset 10, 0 for 55,
	// and -5 for 60, where the length no longer fits.
	int padding = 56 - (int)(offset + 1);

	*p++ = (char)0x80;
	if (padding < 0) {
		// Zeros the rest of this block, for offset 60 the 3 bytes 61 to 63; the length then goes
		// into a block of its own.
		memset(p, 0x00, (size_t)(padding + (int)sizeof(u64)));
		md5_transform_helper(mctx);
		p = reinterpret_cast<char *>(mctx->block);
		padding = 56;
	}

	memset(p, 0, (size_t)padding);
	// The length in bits as two words, low one first; the shift by 29 keeps the bits that the
	// shift by 3 pushes out of the low word.
	mctx->block[14] = (u32)(mctx->byte_count << 3);
	mctx->block[15] = (u32)(mctx->byte_count >> 29);
	md5_transform(mctx->hash, mctx->block);
	memcpy(out, mctx->hash, sizeof(mctx->hash));
	memzero_explicit(mctx, sizeof(*mctx));
	return 0;
}

int md5_export(struct shash_desc *desc, void *out)
{
	memcpy(out, shash_desc_ctx(desc), sizeof(struct md5_state));
	return 0;
}

int md5_import(struct shash_desc *desc, const void *in)
{
	memcpy(shash_desc_ctx(desc), in, sizeof(struct md5_state));
	return 0;
}

constinit struct shash_alg alg = {
	.init = md5_init,
	.update = md5_update,
	.final = md5_final,
	.export_ = md5_export,
	.import = md5_import,
	.descsize = sizeof(struct md5_state),
	.digestsize = MD5_DIGEST_SIZE,
	.statesize = sizeof(struct md5_state),
	.base = {
		.cra_flags = CRA_TYPE_SHASH,
		.cra_blocksize = MD5_HMAC_BLOCK_SIZE,
		.cra_name = "md5",
	},
};


} // namespace

extern "C" int md5_mod_init(void);
int __init md5_mod_init(void) { return crypto_register_shash(&alg); }
device_initcall(md5_mod_init);
