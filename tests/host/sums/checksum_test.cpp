/*
 * Checks CRC, SHA-1, MD5, half MD4 and ChaCha20 primitives against known answers and against slow
 * references written out here. The CRC tests run from tables that pair each function with its
 * bitwise reference and polynomial, so one loop covers all variants. The functions work on raw
 * state: the tests supply initial values, final inversion and message padding themselves. Random
 * inputs come from fixed generator seeds, so a failure repeats on the next run.
 */
#include "sums_api.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>


namespace {

// The array also holds a terminator, so callers pass a length of 9 instead of sizeof.
const char CHECK[] = "123456789";

/* Bit-at-a-time references, independent of the table construction. */
uint32_t bitwise_reflected(uint32_t crc, const uint8_t *p, size_t len, uint32_t poly)
{
	// The low bit leaves first, so the polynomial is given in reversed bit order. A state of 1
	// shifts to 0 and becomes poly itself. No inversion is applied at either end; that is left to
	// the caller.
	while (len--) {
		crc ^= *p++;
		for (int i = 0; i < 8; i++)
			crc = (crc >> 1) ^ ((crc & 1) ? poly : 0);
	}
	return crc;
}

uint32_t bitwise_normal(uint32_t crc, const uint8_t *p, size_t len, uint32_t poly)
{
	// The mirror image of the function above: each byte enters at the top and the high bit leaves
	// first, so the polynomial is in its usual bit order.
	while (len--) {
		crc ^= uint32_t(*p++) << 24;
		for (int i = 0; i < 8; i++)
			crc = (crc << 1) ^ ((crc & 0x80000000u) ? poly : 0);
	}
	return crc;
}

std::vector<uint8_t> random_bytes(size_t n, unsigned seed)
{
	// The output sequence of mt19937 is fixed by the C++ standard, so equal seeds give equal bytes
	// on every platform; each byte is the low 8 bits of one draw.
	std::mt19937 gen(seed);
	std::vector<uint8_t> v(n);
	for (auto &b : v)
		b = uint8_t(gen());
	return v;
}

using CrcFn = uint32_t (*)(uint32_t, const void *, size_t);

// ref and poly must match in bit order: 0xedb88320 for the reflected form is 0x04c11db7 with its
// bits reversed.
struct CrcCase {
	const char *name;
	CrcFn fn;
	uint32_t check; /* published check value of "123456789", init ~0, final ~ */
	uint32_t (*ref)(uint32_t, const uint8_t *, size_t, uint32_t);
	uint32_t poly;
};

const CrcCase CRCS[] = {
	{ "crc32_le", crc32_le, 0xcbf43926, bitwise_reflected, 0xedb88320 },
	{ "crc32c_le", __crc32c_le, 0xe3069283, bitwise_reflected, 0x82f63b78 },
	{ "crc32_be", crc32_be, 0xfc891918, bitwise_normal, 0x04c11db7 },
};

TEST(Crc32, PublishedCheckValues)
{
	// The functions neither preset nor invert the state, so both are done here to reach the
	// published values.
	for (const auto &c : CRCS)
		EXPECT_EQ(c.fn(~0u, CHECK, 9) ^ ~0u, c.check) << c.name;
}

TEST(Crc32, ZeroLengthReturnsCrcUnchanged)
{
	for (const auto &c : CRCS)
		for (uint32_t crc : { 0u, 1u, 0x12345678u, ~0u })
			EXPECT_EQ(c.fn(crc, CHECK, 0), crc) << c.name;
}

/* Every length around the 8-byte groups, at every misalignment, any seed. */
TEST(Crc32, MatchesBitwiseAtEveryAlignmentAndLength)
{
	// Lengths go up one at a time to 40 and then in steps of 37 (77, 114 and so on), bounded so
	// that offset plus length stays within the 300 bytes.
	auto buf = random_bytes(300, 1);
	for (const auto &c : CRCS)
		for (size_t off = 0; off < 8; off++)
			for (size_t len = 0; len + off <= buf.size(); len += (len < 40 ? 1 : 37))
				for (uint32_t seed : { 0u, ~0u, 0xdeadbeefu })
					ASSERT_EQ(c.fn(seed, buf.data() + off, len),
						  c.ref(seed, buf.data() + off, len, c.poly))
						<< c.name << " off " << off << " len " << len;
}

/*
 * Lengths around the sizes where large buffers are split into parts that are
 * summed side by side (512 and 4096 bytes) and what follows them, at every
 * misalignment: the parts must join into exactly the byte-at-a-time CRC.
 */
TEST(Crc32, MatchesBitwiseAcrossBlockSizes)
{
	// Each size is tried just below, at and just above. 4096 + 512 + 7 makes a large part, a small
	// part and loose bytes follow one another in a single call.
	const size_t lens[] = { 511, 512, 513, 519, 1024 + 8, 4095, 4096, 4097, 4103,
				4096 + 512 + 7, 8192 + 511, 3 * 4096 + 1 };
	// The longest length 12289 plus the largest offset 7 is 12296, within the 12304 bytes
	// allocated.
	auto buf = random_bytes(3 * 4096 + 8 + 8, 3);
	for (const auto &c : CRCS)
		for (size_t len : lens)
			for (size_t off = 0; off < 8; off++)
				for (uint32_t seed : { 0u, ~0u, 0x5a5a1234u })
					ASSERT_EQ(c.fn(seed, buf.data() + off, len),
						  c.ref(seed, buf.data() + off, len, c.poly))
						<< c.name << " off " << off << " len " << len;
}

TEST(Crc32, LeMatchesZlibOnLargeBuffers)
{
	for (size_t n : { size_t(4096), size_t(65536), size_t(65536 + 7) }) {
		auto buf = random_bytes(n + 3, unsigned(n));
		for (size_t off = 0; off < 4; off++) {
			// zlib inverts the state on entry and exit by itself and starts from 0, so only
			// crc32_le needs the explicit ~0 and final inversion to agree.
			uLong z = crc32(0L, buf.data() + off, uInt(n));
			EXPECT_EQ(crc32_le(~0u, buf.data() + off, n) ^ ~0u, uint32_t(z)) << n;
		}
	}
}

TEST(Crc32, SplitBuffersContinue)
{
	auto buf = random_bytes(1000, 2);
	for (const auto &c : CRCS) {
		uint32_t whole = c.fn(~0u, buf.data(), buf.size());
		for (size_t cut : { 0, 1, 3, 5, 8, 13, 500, 999, 1000 }) {
			// part is the raw state without final inversion, which is what the second call needs
			// to carry on. Cuts at 0 and 1000 make one of the halves empty.
			uint32_t part = c.fn(~0u, buf.data(), cut);
			EXPECT_EQ(c.fn(part, buf.data() + cut, buf.size() - cut), whole)
				<< c.name << " cut " << cut;
		}
	}
}

using ShiftFn = uint32_t (*)(uint32_t, size_t);

// Pairs a CRC with the function that advances its state over a number of zero bytes; both must use
// the same polynomial.
struct ShiftCase {
	const char *name;
	CrcFn fn;
	ShiftFn shift;
};

const ShiftCase SHIFTS[] = {
	{ "crc32_le", crc32_le, crc32_le_shift },
	{ "crc32c_le", __crc32c_le, __crc32c_le_shift },
};

TEST(Crc32Shift, ZeroLengthIsIdentity)
{
	for (const auto &s : SHIFTS)
		for (uint32_t crc : { 0u, 1u, 0x80000000u, 0xcafef00du, ~0u })
			EXPECT_EQ(s.shift(crc, 0), crc) << s.name;
}

/* Equal to running the CRC over that many zero bytes. */
TEST(Crc32Shift, EqualsCrcOfZeroBytes)
{
	// A state of 0 stays 0 over zero bytes in either function, so only nonzero seeds are tried.
	// The buffer is longer than the largest length, 4999.
	std::vector<uint8_t> zeros(5000, 0);
	for (const auto &s : SHIFTS)
		for (size_t len : { 1, 2, 3, 4, 5, 7, 8, 9, 31, 64, 100, 1023, 4096, 4999 })
			for (uint32_t crc : { 1u, 0x12345678u, ~0u })
				EXPECT_EQ(s.shift(crc, len), s.fn(crc, zeros.data(), len))
					<< s.name << " len " << len;
}

TEST(Crc32Shift, CombinesConcatenatedBuffers)
{
	auto buf = random_bytes(777, 3);
	for (const auto &s : SHIFTS)
		for (size_t cut : { 0, 1, 4, 6, 100, 511, 776, 777 })
			for (uint32_t c : { 0u, ~0u, 0x5a5a5a5au }) {
				const uint8_t *a = buf.data(), *b = buf.data() + cut;
				size_t blen = buf.size() - cut;
				// A CRC is linear under XOR: the state after the first part, moved on by blen zero
				// bytes, combines with the CRC of the second part started from 0. With cut 777 the
				// second part is empty, the shift is by 0 and the other term is 0.
				uint32_t combined = s.shift(s.fn(c, a, cut), blen) ^ s.fn(0, b, blen);
				EXPECT_EQ(combined, s.fn(c, a, buf.size())) << s.name << " cut " << cut;
			}
}

uint16_t t10dif_bitwise(uint16_t crc, const uint8_t *p, size_t len)
{
	// The operands are promoted to int, so the cast back to 16 bits in each step drops the bits
	// shifted out at the top.
	while (len--) {
		crc ^= uint16_t(*p++ << 8);
		for (int i = 0; i < 8; i++)
			crc = uint16_t((crc << 1) ^ ((crc & 0x8000) ? 0x8bb7 : 0));
	}
	return crc;
}

TEST(CrcT10Dif, CheckValueAndContinuation)
{
	/* With no crypto transform registered this takes the table fallback. */
	ASSERT_EQ(crc_t10dif_mod_init(), 0);
	const auto *check = reinterpret_cast<const unsigned char *>(CHECK);
	EXPECT_EQ(crc_t10dif(check, 9), 0xd0db);
	// Splitting after 4 bytes must give the same value as one call over all 9, so the returned CRC
	// can be passed straight on as the next starting state.
	EXPECT_EQ(crc_t10dif_update(crc_t10dif(check, 4), check + 4, 5), 0xd0db);
	EXPECT_EQ(crc_t10dif_update(0x1234, check, 0), 0x1234);
	auto buf = random_bytes(257, 4);
	for (size_t len : { 1, 2, 255, 257 })
		EXPECT_EQ(crc_t10dif_update(0xabcd, buf.data(), len),
			  t10dif_bitwise(0xabcd, buf.data(), len)) << len;
}

/* Pads one short message into a single block, length in bits at the end. */
std::vector<uint8_t> pad_one_block(const std::string &msg, bool big_endian_length)
{
	// The message may be at most 55 bytes, since the 0x80 marker follows it and the length fills
	// bytes 56 to 63. "abc" has 24 bits: the value 0x18 goes to byte 63 in big-endian order and to
	// byte 56 in little-endian order.
	std::vector<uint8_t> block(64, 0);
	std::memcpy(block.data(), msg.data(), msg.size());
	block[msg.size()] = 0x80;
	uint64_t bits = uint64_t(msg.size()) * 8;
	for (int i = 0; i < 8; i++)
		block[big_endian_length ? 63 - i : 56 + i] = uint8_t(bits >> (8 * i));
	return block;
}

TEST(Sha1, FipsVectors)
{
	struct Case {
		std::string msg;
		uint32_t digest[5];
	} cases[] = {
		{ "abc", { 0xa9993e36, 0x4706816a, 0xba3e2571, 0x7850c26c, 0x9cd0d89d } },
		{ "", { 0xda39a3ee, 0x5e6b4b0d, 0x3255bfef, 0x95601890, 0xafd80709 } },
	};
	for (const auto &c : cases) {
		uint32_t digest[SHA_DIGEST_WORDS], ws[SHA_WORKSPACE_WORDS];
		// sha_init must come before the transform, which updates digest in place; with a single
		// padded block the state after one call is the digest.
		sha_init(digest);
		auto block = pad_one_block(c.msg, true);
		sha_transform(digest, reinterpret_cast<const char *>(block.data()), ws);
		for (int i = 0; i < 5; i++)
			EXPECT_EQ(digest[i], c.digest[i]) << '"' << c.msg << "\" word " << i;
	}
}

TEST(Sha1, TwoBlockMessage)
{
	/* "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 448 bits. */
	std::string msg = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
	// The marker lands in byte 56 of the first block, where the length would start, so the length
	// has to go to the end of a second block.
	std::vector<uint8_t> data(128, 0);
	std::memcpy(data.data(), msg.data(), msg.size());
	data[msg.size()] = 0x80;
	data[126] = 0x01; /* 448 = 0x1c0 */
	data[127] = 0xc0;
	uint32_t digest[5], ws[16];
	sha_init(digest);
	sha_transform(digest, reinterpret_cast<const char *>(data.data()), ws);
	// The second call continues from the state left by the first, so the blocks must be processed
	// in this order.
	sha_transform(digest, reinterpret_cast<const char *>(data.data() + 64), ws);
	const uint32_t want[5] = { 0x84983e44, 0x1c3bd26e, 0xbaae4aa1, 0xf95129e5, 0xe54670f1 };
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(digest[i], want[i]) << i;
}

TEST(Md5, RfcVectors)
{
	struct Case {
		std::string msg;
		const char *hex;
	} cases[] = {
		{ "", "d41d8cd98f00b204e9800998ecf8427e" },
		{ "abc", "900150983cd24fb0d6963f7d28e17f72" },
		{ "message digest", "f96b697d7cb7938d525a2f31aaf161d0" },
	};
	for (const auto &c : cases) {
		// md5_transform only updates a state, so the standard MD5 starting values are set here for
		// each message.
		uint32_t hash[4] = { 0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476 };
		auto block = pad_one_block(c.msg, false);
		uint32_t in[16];
		std::memcpy(in, block.data(), 64); /* little-endian words, as on x86 */
		md5_transform(hash, in);
		char out[33];
		// Each word is printed low byte first: 0xd98c1dd4 becomes "d41d8cd9". Every snprintf
		// writes two digits and a terminator, which the next one overwrites.
		for (int i = 0; i < 16; i++)
			snprintf(out + 2 * i, 3, "%02x", (hash[i / 4] >> (8 * (i % 4))) & 0xff);
		EXPECT_STREQ(out, c.hex) << '"' << c.msg << '"';
	}
}

/*
 * Half MD4 has no published vectors: check it against the step list written
 * out in full, one line per step (variable roles, word, shift).
 */
uint32_t rol(uint32_t v, int s) { return (v << s) | (v >> (32 - s)); }
// Takes the bit of y where x is 1 and the bit of z where x is 0.
uint32_t f1(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
// Bitwise majority of the three inputs. The two terms never have a bit in common, so the addition
// cannot carry and acts as an OR.
uint32_t f2(uint32_t x, uint32_t y, uint32_t z) { return (x & y) + ((x ^ y) & z); }
uint32_t f3(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }

// Updates buf in place and returns its second word, the same convention the tested function is
// checked for.
uint32_t half_md4_reference(uint32_t buf[4], const uint32_t in[8])
{
	uint32_t a = buf[0], b = buf[1], c = buf[2], d = buf[3];
	const uint32_t K2 = 0x5a827999, K3 = 0x6ed9eba1;
// Each step overwrites w, and the following steps read the new value, so the order of the lines
// below is part of the algorithm.
#define STEP(f, w, x, y, z, k, K, s) w = rol(w + f(x, y, z) + in[k] + K, s)
	STEP(f1, a, b, c, d, 0, 0, 3);  STEP(f1, d, a, b, c, 1, 0, 7);
	STEP(f1, c, d, a, b, 2, 0, 11); STEP(f1, b, c, d, a, 3, 0, 19);
	STEP(f1, a, b, c, d, 4, 0, 3);  STEP(f1, d, a, b, c, 5, 0, 7);
	STEP(f1, c, d, a, b, 6, 0, 11); STEP(f1, b, c, d, a, 7, 0, 19);
	// The second round takes the odd words first and then the even ones, with K2 added in each
	// step.
	STEP(f2, a, b, c, d, 1, K2, 3);  STEP(f2, d, a, b, c, 3, K2, 5);
	STEP(f2, c, d, a, b, 5, K2, 9);  STEP(f2, b, c, d, a, 7, K2, 13);
	STEP(f2, a, b, c, d, 0, K2, 3);  STEP(f2, d, a, b, c, 2, K2, 5);
	STEP(f2, c, d, a, b, 4, K2, 9);  STEP(f2, b, c, d, a, 6, K2, 13);
	// The third round uses the word order 3, 7, 2, 6, 1, 5, 0, 4.
	STEP(f3, a, b, c, d, 3, K3, 3);  STEP(f3, d, a, b, c, 7, K3, 9);
	STEP(f3, c, d, a, b, 2, K3, 11); STEP(f3, b, c, d, a, 6, K3, 15);
	STEP(f3, a, b, c, d, 1, K3, 3);  STEP(f3, d, a, b, c, 5, K3, 9);
	STEP(f3, c, d, a, b, 0, K3, 11); STEP(f3, b, c, d, a, 4, K3, 15);
#undef STEP
	// The old state is added to the mixed one, so the four locals must be finished before buf is
	// changed.
	buf[0] += a;
	buf[1] += b;
	buf[2] += c;
	buf[3] += d;
	return buf[1];
}

TEST(HalfMd4, MatchesStepList)
{
	std::mt19937 gen(5);
	for (int round = 0; round < 50; round++) {
		// got and want start out identical, so any later difference comes from the transforms
		// themselves.
		uint32_t in[8], got[4], want[4];
		for (auto &w : in)
			w = gen();
		for (int i = 0; i < 4; i++)
			got[i] = want[i] = gen();
		uint32_t r = half_md4_transform(got, in);
		uint32_t rr = half_md4_reference(want, in);
		EXPECT_EQ(r, rr);
		EXPECT_EQ(r, got[1]);
		EXPECT_EQ(0, std::memcmp(got, want, sizeof(got)));
	}
}

void chacha_rfc_state(uint32_t st[16], uint32_t counter)
{
	// Words 0 to 3 hold the fixed ChaCha constants, 4 to 11 the key bytes 0 to 31, 12 the counter
	// and 13 to 15 the nonce. Copying bytes gives the little-endian words ChaCha needs only on a
	// little-endian host.
	const uint32_t head[4] = { 0x61707865, 0x3320646e, 0x79622d32, 0x6b206574 };
	std::memcpy(st, head, sizeof(head));
	uint8_t key[32];
	for (int i = 0; i < 32; i++)
		key[i] = uint8_t(i);
	std::memcpy(st + 4, key, 32);
	st[12] = counter;
	const uint8_t nonce[12] = { 0, 0, 0, 9, 0, 0, 0, 0x4a, 0, 0, 0, 0 };
	std::memcpy(st + 13, nonce, 12);
}

TEST(ChaCha20, RfcBlockVector)
{
	uint32_t st[16];
	chacha_rfc_state(st, 1);
	uint8_t out[64];
	chacha20_block(st, out);
	const char *want =
		"10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
		"d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e";
	char hex[129];
	for (int i = 0; i < 64; i++)
		snprintf(hex + 2 * i, 3, "%02x", out[i]);
	EXPECT_STREQ(hex, want);
	// The block function moves the counter on by itself, from 1 to 2, so a caller gets the next
	// block by calling again with the same state.
	EXPECT_EQ(st[12], 2u);
}

/* The all-zero key and nonce at block counters 0 and 1. */
TEST(ChaCha20, RfcZeroKeyVectors)
{
	static const struct {
		uint32_t counter;
		const char *want;
	} cases[] = {
		{ 0, "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
		     "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586" },
		{ 1, "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed"
		     "29b721769ce64e43d57133b074d839d531ed1f28510afb45ace10a1f4b794d6f" },
	};
	for (const auto &c : cases) {
		uint32_t st[16] = { 0x61707865, 0x3320646e, 0x79622d32, 0x6b206574 };
		st[12] = c.counter;
		uint8_t out[64];
		chacha20_block(st, out);
		char hex[129];
		for (int i = 0; i < 64; i++)
			snprintf(hex + 2 * i, 3, "%02x", out[i]);
		EXPECT_STREQ(hex, c.want) << "counter " << c.counter;
	}
}

TEST(ChaCha20, CounterWrapsWithoutCarry)
{
	uint32_t st[16];
	// The increment from 0xffffffff must wrap to 0 within word 12; a carry into word 13 would
	// alter the nonce.
	chacha_rfc_state(st, 0xffffffff);
	uint32_t word13 = st[13];
	uint8_t a[64], b[64];
	chacha20_block(st, a);
	EXPECT_EQ(st[12], 0u);
	EXPECT_EQ(st[13], word13);
	chacha20_block(st, b); /* the next block differs: the counter moved */
	EXPECT_NE(0, std::memcmp(a, b, 64));
}

} // namespace
