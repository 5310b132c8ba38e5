/* SHA-384 and SHA-512 (FIPS 180-4) as synchronous hashes. */
#include <varno/crypto/hash.h>
#include <varno/crypto/sha.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/string.h>

extern "C" {

// Offers "sha512" and "sha384" as synchronous hashes, with its own buffering, padding and
// compression for 128-byte blocks and a 128-bit length. crypto_sha512_update gathers bytes in the
// state's buffer and compresses each full block through sha512_generic_block_fn; sha512_final pads
// the rest, writes the digest and wipes the state. The byte count doubles as the buffer's fill
// level, so the two must move together. The variants differ only in their starting words and
// digest length.
constinit const u8 sha384_zero_message_hash[SHA384_DIGEST_SIZE] = {
	0x38, 0xb0, 0x60, 0xa7, 0x51, 0xac, 0x96, 0x38, 0x4c, 0xd9, 0x32, 0x7e, 0xb1, 0xb1, 0xe3, 0x6a,
	0x21, 0xfd, 0xb7, 0x11, 0x14, 0xbe, 0x07, 0x43, 0x4c, 0x0c, 0xc7, 0xbf, 0x63, 0xf6, 0xe1, 0xda,
	0x27, 0x4e, 0xde, 0xbf, 0xe7, 0x6f, 0x65, 0xfb, 0xd5, 0x1a, 0xd2, 0xf1, 0x48, 0x98, 0xb9, 0x5b,
};
EXPORT_SYMBOL(sha384_zero_message_hash);

constinit const u8 sha512_zero_message_hash[SHA512_DIGEST_SIZE] = {
	0xcf, 0x83, 0xe1, 0x35, 0x7e, 0xef, 0xb8, 0xbd, 0xf1, 0x54, 0x28, 0x50, 0xd6, 0x6d, 0x80, 0x07,
	0xd6, 0x20, 0xe4, 0x05, 0x0b, 0x57, 0x15, 0xdc, 0x83, 0xf4, 0xa9, 0x21, 0xd3, 0x6c, 0xe9, 0xce,
	0x47, 0xd0, 0xd1, 0x3c, 0x5d, 0x85, 0xf2, 0xb0, 0xff, 0x83, 0x18, 0xd2, 0x87, 0x7e, 0xec, 0x2f,
	0x63, 0xb9, 0x31, 0xbd, 0x47, 0x41, 0x7a, 0x81, 0xa5, 0x38, 0x32, 0x7a, 0xf9, 0x27, 0xda, 0x3e,
};
EXPORT_SYMBOL(sha512_zero_message_hash);

} // extern "C"

namespace {

// Round i of sha512_transform adds entry i, so the order of the table matters.
constexpr u64 K[80] = {
	0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
	0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
	0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
	0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
	0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
	0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
	0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
	0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
	0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
	0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
	0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
	0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
	0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
	0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
	0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
	0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
	0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
	0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
	0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
	0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL,
};

// n must lie between 1 and 63, because n = 0 would shift by the full 64 bits, which is undefined.
// The callers here pass constants from 1 to 61.
constexpr u64 ror64(u64 x, unsigned int n) { return (x >> n) | (x << (64 - n)); }
// Picks bit by bit: where x is 1 the result is y, since z ^ (y ^ z) = y, and where x is 0 it is z.
constexpr u64 Ch(u64 x, u64 y, u64 z) { return z ^ (x & (y ^ z)); }
// A result bit is 1 when at least two of the three inputs have it set; x = 1, y = 0, z = 1 gives 0
// | (1 & 1) = 1.
constexpr u64 Maj(u64 x, u64 y, u64 z) { return (x & y) | (z & (x | y)); }
constexpr u64 e0(u64 x) { return ror64(x, 28) ^ ror64(x, 34) ^ ror64(x, 39); }
constexpr u64 e1(u64 x) { return ror64(x, 14) ^ ror64(x, 18) ^ ror64(x, 41); }
// The last term here and in s1 is a plain shift, not a rotation, unlike those in e0 and e1.
constexpr u64 s0(u64 x) { return ror64(x, 1) ^ ror64(x, 8) ^ (x >> 7); }
constexpr u64 s1(u64 x) { return ror64(x, 19) ^ ror64(x, 61) ^ (x >> 6); }

// Building the value byte by byte gives the same result on any byte order and needs no alignment
// of p. The first byte ends up as the most significant.
u64 load_be64(const u8 *p)
{
	u64 v = 0;
	for (int i = 0; i < 8; i++)
		v = (v << 8) | p[i];
	return v;
}

/*
 * One 128-byte block. The schedule is kept as a 16-word ring, which is all
 * the rounds ever look back at; it is wiped afterwards because it is a
 * function of the message.
 */
void sha512_transform(u64 *state, const u8 *input)
{
	u64 W[16];
	for (int i = 0; i < 16; i++)
		W[i] = load_be64(input + 8 * i);

	u64 a = state[0], b = state[1], c = state[2], d = state[3];
	u64 e = state[4], f = state[5], g = state[6], h = state[7];

	for (int i = 0; i < 80; i++) {
		// From round 16 on, slot i & 15 still holds the word from 16 rounds before, so += supplies
		// that term of the schedule. In round 16, slot 0 gains s1(W[14]) + W[9] + s0(W[1]).
		if (i >= 16)
			W[i & 15] += s1(W[(i - 2) & 15]) + W[(i - 7) & 15] + s0(W[(i - 15) & 15]);
		// Both sums are taken before any variable moves, as they need this round's old values.
		u64 t1 = h + e1(e) + Ch(e, f, g) + K[i] + W[i & 15];
		u64 t2 = e0(a) + Maj(a, b, c);
		// The shift runs from h back to a so that each variable is read before it is overwritten.
		// In particular, e must take d + t1 before d receives c.
		h = g;
		g = f;
		f = e;
		e = d + t1;
		d = c;
		c = b;
		b = a;
		a = t1 + t2;
	}

	// The block's result is added to the previous chaining value rather than replacing it; this is
	// what links each block to all those before it.
	state[0] += a;
	state[1] += b;
	state[2] += c;
	state[3] += d;
	state[4] += e;
	state[5] += f;
	state[6] += g;
	state[7] += h;

	memzero_explicit(W, sizeof(W));
}

void sha512_generic_block_fn(struct sha512_state *sst, const u8 *src, unsigned int blocks)
{
	while (blocks--) {
		sha512_transform(sst->state, src);
		src += SHA512_BLOCK_SIZE;
	}
}

// Same state record as SHA-512 with other starting words, so everything after init can be shared.
int sha384_base_init(struct shash_desc *desc)
{
	auto *sctx = static_cast<struct sha512_state *>(shash_desc_ctx(desc));
	static constexpr u64 IV[8] = { SHA384_H0, SHA384_H1, SHA384_H2, SHA384_H3,
				       SHA384_H4, SHA384_H5, SHA384_H6, SHA384_H7 };
	memcpy(sctx->state, IV, sizeof(IV));
	// The two words form one 128-bit byte count, low word first. Zero also means an empty buffer.
	sctx->count[0] = sctx->count[1] = 0;
	return 0;
}

int sha512_base_init(struct shash_desc *desc)
{
	auto *sctx = static_cast<struct sha512_state *>(shash_desc_ctx(desc));
	static constexpr u64 IV[8] = { SHA512_H0, SHA512_H1, SHA512_H2, SHA512_H3,
				       SHA512_H4, SHA512_H5, SHA512_H6, SHA512_H7 };
	memcpy(sctx->state, IV, sizeof(IV));
	sctx->count[0] = sctx->count[1] = 0;
	return 0;
}

/* Pads with 0x80, zeros and the 128-bit big-endian bit count, then compresses. */
void sha512_finalize(struct sha512_state *sctx)
{
	// The length field takes the last 16 bytes, so it starts at 128 - 16 = 112.
	constexpr unsigned int BIT_OFFSET = SHA512_BLOCK_SIZE - 2 * sizeof(u64);
	// At most 127, because update compresses a block as soon as it is full; there is always room
	// for the 0x80 byte.
	unsigned int partial = (unsigned int)(sctx->count[0] % SHA512_BLOCK_SIZE);
	u8 *buf = sctx->buf;

	buf[partial++] = 0x80;
	// With 111 bytes pending, partial is now 112 and the length still fits in this block. With 112
	// pending it is 113, so 15 zeros fill the block, it is compressed, and the length goes into a
	// second one.
	if (partial > BIT_OFFSET) {
		memset(buf + partial, 0, SHA512_BLOCK_SIZE - partial);
		partial = 0;
		sha512_generic_block_fn(sctx, buf, 1);
	}
	memset(buf + partial, 0, BIT_OFFSET - partial);
	// Turns bytes into bits by shifting the 128-bit count left by 3; the top three bits of the low
	// word move into the high word.
	u64 hi = (sctx->count[1] << 3) | (sctx->count[0] >> 61);
	u64 lo = sctx->count[0] << 3;
	for (int i = 0; i < 8; i++) {
		buf[BIT_OFFSET + i] = (u8)(hi >> (56 - 8 * i));
		buf[BIT_OFFSET + 8 + i] = (u8)(lo >> (56 - 8 * i));
	}
	sha512_generic_block_fn(sctx, buf, 1);
}

int sha512_final(struct shash_desc *desc, u8 *out)
{
	auto *sctx = static_cast<struct sha512_state *>(shash_desc_ctx(desc));
	// 64 / 8 gives 8 words for SHA-512 and 48 / 8 gives 6 for SHA-384, which leaves the last two
	// state words unwritten.
	unsigned int words = crypto_shash_digestsize(desc->tfm) / 8;

	sha512_finalize(sctx);
	for (unsigned int i = 0; i < words; i++) {
		u64 w = sctx->state[i];
		for (int j = 0; j < 8; j++)
			out[8 * i + j] = (u8)(w >> (56 - 8 * j));
	}
	// Clears chaining words, count and buffered message bytes alike, so the descriptor needs a new
	// init before further use.
	memzero_explicit(sctx, sizeof(*sctx));
	return 0;
}

} // namespace

extern "C" {

int crypto_sha512_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
	auto *sctx = static_cast<struct sha512_state *>(shash_desc_ctx(desc));
	// Has to be read before len is added to the count, as it is the fill level that the new data
	// is appended to.
	unsigned int partial = (unsigned int)(sctx->count[0] % SHA512_BLOCK_SIZE);

	sctx->count[0] += len;
	// An unsigned sum smaller than what was added has wrapped, so one is carried into the high
	// word.
	if (sctx->count[0] < len)
		sctx->count[1]++;

	/* Compared as room left, not as a sum: partial + len wraps for lengths near 4 GiB. */
	if (unlikely(len >= SHA512_BLOCK_SIZE - partial)) {
		// Tops up the pending block first to keep the message in order. With 100 bytes pending and
		// len 300, 28 complete the block, 272 remain, two blocks are compressed directly from data
		// and 16 bytes are left for the buffer.
		if (partial) {
			unsigned int p = SHA512_BLOCK_SIZE - partial;
			memcpy(sctx->buf + partial, data, p);
			data += p;
			len -= p;
			sha512_generic_block_fn(sctx, sctx->buf, 1);
		}
		unsigned int blocks = len / SHA512_BLOCK_SIZE;
		len %= SHA512_BLOCK_SIZE;
		if (blocks) {
			sha512_generic_block_fn(sctx, data, blocks);
			data += blocks * SHA512_BLOCK_SIZE;
		}
		// Whatever was pending has been compressed, so the tail now goes to the start of the
		// buffer. If the block was not filled, partial keeps its value and the tail is appended.
		partial = 0;
	}
	if (len)
		memcpy(sctx->buf + partial, data, len);
	return 0;
}
EXPORT_SYMBOL(crypto_sha512_update);

int crypto_sha512_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
	// The result is dropped because update returns 0 on its only path.
	crypto_sha512_update(desc, data, len);
	return sha512_final(desc, out);
}
EXPORT_SYMBOL(crypto_sha512_finup);

} // extern "C"

namespace {

// The digestsize given here is what sha512_final reads back through the transform to choose the
// number of output words, so it has to match the init function of the same entry.
constinit struct shash_alg sha512_algs[2] = {
	{
		.init = sha512_base_init,
		.update = crypto_sha512_update,
		.final = sha512_final,
		.finup = crypto_sha512_finup,
		.descsize = sizeof(struct sha512_state),
		.digestsize = SHA512_DIGEST_SIZE,
		.base = {
			.cra_flags = CRA_TYPE_SHASH,
			.cra_blocksize = SHA512_BLOCK_SIZE,
			.cra_name = "sha512",
			.cra_driver_name = "sha512-generic",
		},
	},
	{
		.init = sha384_base_init,
		.update = crypto_sha512_update,
		.final = sha512_final,
		.finup = crypto_sha512_finup,
		.descsize = sizeof(struct sha512_state),
		.digestsize = SHA384_DIGEST_SIZE,
		.base = {
			.cra_flags = CRA_TYPE_SHASH,
			.cra_blocksize = SHA384_BLOCK_SIZE,
			.cra_name = "sha384",
			.cra_driver_name = "sha384-generic",
		},
	},
};

} // namespace

extern "C" int sha512_generic_mod_init(void);
int __init sha512_generic_mod_init(void) { return crypto_register_shashes(sha512_algs, 2); }
device_initcall(sha512_generic_mod_init);
