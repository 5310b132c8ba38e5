/*
 * SHA-256 (FIPS 180-4), with internal linkage only: lib/sha256.cpp gives the
 * kernel its entry points, and the purgatory includes this file so that its
 * calls stay inside one object and need no relocation.
 */
#pragma once
#include <varno/sha256.h>

namespace sha256_core {

// Computes a SHA-256 digest over one sha256_state: init sets the starting hash and a zero byte
// count, update takes in message bytes over as many calls as needed, and final pads, writes the
// digest and wipes the state. Bytes of an unfinished block wait in buf, and count modulo 64 is the
// only record of how many are there. Full blocks go through transform, which mixes them into state
// using the constants in K. A state needs init again after final, and concurrent callers must not
// share one, since nothing here locks.
static constexpr u32 K[64] = {
	0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
	0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
	0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
	0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
	0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
	0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
	0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
	0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// n must lie between 1 and 31: with 0 the left shift would be by 32, which is undefined for a u32.
static inline u32 ror32(u32 x, unsigned int n) { return (x >> n) | (x << (32 - n)); }

static void transform(u32 *state, const u8 *input)
{
	u32 W[64];

	// Words are built most significant byte first whatever the CPU's byte order: 61 62 63 80
	// becomes 0x61626380.
	for (int i = 0; i < 16; i++)
		W[i] = (u32)input[4 * i] << 24 | (u32)input[4 * i + 1] << 16 | (u32)input[4 * i + 2] << 8 |
		       (u32)input[4 * i + 3];
	for (int i = 16; i < 64; i++) {
		u32 s0 = ror32(W[i - 15], 7) ^ ror32(W[i - 15], 18) ^ (W[i - 15] >> 3);
		u32 s1 = ror32(W[i - 2], 17) ^ ror32(W[i - 2], 19) ^ (W[i - 2] >> 10);
		W[i] = W[i - 16] + s0 + W[i - 7] + s1;
	}

	u32 a = state[0], b = state[1], c = state[2], d = state[3];
	u32 e = state[4], f = state[5], g = state[6], h = state[7];
	for (int i = 0; i < 64; i++) {
		u32 S1 = ror32(e, 6) ^ ror32(e, 11) ^ ror32(e, 25);
		u32 ch = (e & f) ^ (~e & g);
		u32 t1 = h + S1 + ch + K[i] + W[i];
		u32 S0 = ror32(a, 2) ^ ror32(a, 13) ^ ror32(a, 22);
		u32 maj = (a & b) ^ (a & c) ^ (b & c);
		u32 t2 = S0 + maj;
		h = g;
		g = f;
		f = e;
		e = d + t1;
		d = c;
		c = b;
		b = a;
		a = t1 + t2;
	}
	state[0] += a;
	state[1] += b;
	state[2] += c;
	state[3] += d;
	state[4] += e;
	state[5] += f;
	state[6] += g;
	state[7] += h;
	/* The schedule is a function of the message: it does not outlive the call. */
	for (u32 &w : W)
		*(volatile u32 *)&w = 0;
}

static void init(struct sha256_state *sctx)
{
	static constexpr u32 H0[8] = { 0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
				       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19 };
	for (int i = 0; i < 8; i++)
		sctx->state[i] = H0[i];
	sctx->count = 0;
}

static void update(struct sha256_state *sctx, const u8 *data, unsigned long len)
{
	// Must be read before count grows, as it is the fill level of buf left by earlier calls.
	unsigned int partial = (unsigned int)(sctx->count % SHA256_BLOCK_SIZE);
	sctx->count += len;

	if (partial) {
		while (len && partial < SHA256_BLOCK_SIZE) {
			sctx->buf[partial++] = *data++;
			len--;
		}
		if (partial < SHA256_BLOCK_SIZE)
			return;
		transform(sctx->state, sctx->buf);
	}
	// With count 60 and len 100, 4 bytes complete buf, one block is hashed straight from data, and
	// the last 32 bytes go to the start of buf.
	while (len >= SHA256_BLOCK_SIZE) {
		transform(sctx->state, data);
		data += SHA256_BLOCK_SIZE;
		len -= SHA256_BLOCK_SIZE;
	}
	for (unsigned long i = 0; i < len; i++)
		sctx->buf[i] = data[i];
}

static void final(struct sha256_state *sctx, u8 *out)
{
	// The message length in bits, without the padding; it wraps modulo 2^64.
	u64 bits = sctx->count << 3;
	unsigned int partial = (unsigned int)(sctx->count % SHA256_BLOCK_SIZE);

	sctx->buf[partial++] = 0x80;
	// The length needs the last 8 bytes of a block. A 55-byte message plus 0x80 fills 56 bytes and
	// still fits; a 56-byte one reaches 57, so this block is zero-filled and hashed and the length
	// goes into another.
	if (partial > SHA256_BLOCK_SIZE - 8) {
		while (partial < SHA256_BLOCK_SIZE)
			sctx->buf[partial++] = 0;
		transform(sctx->state, sctx->buf);
		partial = 0;
	}
	while (partial < SHA256_BLOCK_SIZE - 8)
		sctx->buf[partial++] = 0;
	for (int i = 0; i < 8; i++)
		sctx->buf[SHA256_BLOCK_SIZE - 8 + i] = (u8)(bits >> (56 - 8 * i));
	transform(sctx->state, sctx->buf);

	for (int i = 0; i < 8; i++) {
		out[4 * i] = (u8)(sctx->state[i] >> 24);
		out[4 * i + 1] = (u8)(sctx->state[i] >> 16);
		out[4 * i + 2] = (u8)(sctx->state[i] >> 8);
		out[4 * i + 3] = (u8)sctx->state[i];
	}
	for (unsigned int i = 0; i < sizeof(*sctx); i++)
		((volatile u8 *)sctx)[i] = 0;
}

} // namespace sha256_core
