/*
 * Block buffering and padding shared by SHA-1 and the SHA-256 family: the
 * state record holds the chaining words, the byte count and one pending
 * block; `block_fn` compresses whole 64-byte blocks.
 */
#pragma once
#include <varno/crypto/hash.h>
#include <varno/string.h>

namespace sha_base {

constexpr unsigned int BLOCK = 64;

template <typename State, typename BlockFn>
int do_update(struct shash_desc *desc, const u8 *data, unsigned int len, BlockFn block_fn)
{
	auto *sctx = static_cast<State *>(shash_desc_ctx(desc));
	unsigned int partial = (unsigned int)(sctx->count % BLOCK);
	u8 *buf = reinterpret_cast<u8 *>(sctx) + (sizeof(State) - BLOCK);

	sctx->count += len;

	/* Compared as room left, not as a sum: partial + len wraps for lengths near 4 GiB. */
	if (unlikely(len >= BLOCK - partial)) {
		if (partial) {
			unsigned int p = BLOCK - partial;
			memcpy(buf + partial, data, p);
			data += p;
			len -= p;
			block_fn(sctx, buf, 1);
		}
		unsigned int blocks = len / BLOCK;
		len %= BLOCK;
		if (blocks) {
			block_fn(sctx, data, blocks);
			data += blocks * BLOCK;
		}
		partial = 0;
	}
	if (len)
		memcpy(buf + partial, data, len);
	return 0;
}

template <typename State, typename BlockFn>
int do_finalize(struct shash_desc *desc, BlockFn block_fn)
{
	constexpr unsigned int BIT_OFFSET = BLOCK - sizeof(u64);
	auto *sctx = static_cast<State *>(shash_desc_ctx(desc));
	u8 *buf = reinterpret_cast<u8 *>(sctx) + (sizeof(State) - BLOCK);
	unsigned int partial = (unsigned int)(sctx->count % BLOCK);

	buf[partial++] = 0x80;
	if (partial > BIT_OFFSET) {
		memset(buf + partial, 0, BLOCK - partial);
		partial = 0;
		block_fn(sctx, buf, 1);
	}

	memset(buf + partial, 0, BIT_OFFSET - partial);
	u64 bits = sctx->count << 3;
	for (int i = 0; i < 8; i++)
		buf[BIT_OFFSET + i] = (u8)(bits >> (56 - 8 * i));
	block_fn(sctx, buf, 1);
	return 0;
}

/* Writes `words` big-endian state words and wipes the whole state. */
template <typename State>
int do_finish(struct shash_desc *desc, u8 *out, unsigned int words)
{
	auto *sctx = static_cast<State *>(shash_desc_ctx(desc));
	for (unsigned int i = 0; i < words; i++) {
		u32 w = sctx->state[i];
		out[4 * i] = (u8)(w >> 24);
		out[4 * i + 1] = (u8)(w >> 16);
		out[4 * i + 2] = (u8)(w >> 8);
		out[4 * i + 3] = (u8)w;
	}
	memzero_explicit(sctx, sizeof(*sctx));
	return 0;
}

} // namespace sha_base
