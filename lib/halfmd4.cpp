/*
 * Half MD4: 24 MD4 steps over 8 words. Cheap mixing for hashing names, not a
 * cryptographic hash.
 */
#include <varno/cryptohash.h>

namespace {

inline u32 rol32(u32 v, int s) { return (v << s) | (v >> (32 - s)); }

inline u32 F(u32 x, u32 y, u32 z) { return z ^ (x & (y ^ z)); }
inline u32 G(u32 x, u32 y, u32 z) { return (x & y) + ((x ^ y) & z); }
inline u32 H(u32 x, u32 y, u32 z) { return x ^ y ^ z; }

struct Round {
	u32 (*f)(u32, u32, u32);
	u32 k;
	u8 word[8];
	u8 shift[4];
};

constexpr Round rounds[3] = {
	{ F, 0, { 0, 1, 2, 3, 4, 5, 6, 7 }, { 3, 7, 11, 19 } },
	{ G, 0x5a827999, { 1, 3, 5, 7, 0, 2, 4, 6 }, { 3, 5, 9, 13 } },
	{ H, 0x6ed9eba1, { 3, 7, 2, 6, 1, 5, 0, 4 }, { 3, 9, 11, 15 } },
};

} // namespace

extern "C" u32 half_md4_transform(u32 buf[4], u32 const in[8])
{
	u32 v[4] = { buf[0], buf[1], buf[2], buf[3] };

	/*
	 * Step j updates v[(4 - j) % 4] from the three after it: the roles
	 * rotate (a, b, c, d), (d, a, b, c), (c, d, a, b), (b, c, d, a).
	 */
	for (const Round &r : rounds) {
		for (int j = 0; j < 8; j++) {
			int t = (4 - (j & 3)) & 3;
			u32 x = v[(t + 1) & 3], y = v[(t + 2) & 3], z = v[(t + 3) & 3];
			v[t] = rol32(v[t] + r.f(x, y, z) + in[r.word[j]] + r.k, r.shift[j & 3]);
		}
	}

	for (int i = 0; i < 4; i++)
		buf[i] += v[i];
	return buf[1];
}
