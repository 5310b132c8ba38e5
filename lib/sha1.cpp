/* The SHA-1 compression function over one 64-byte block. */
#include <varno/cryptohash.h>

namespace {

inline u32 rol32(u32 v, int s) { return (v << s) | (v >> (32 - s)); }

inline u32 load_be32(const char *p)
{
	u32 v;
	__builtin_memcpy(&v, p, sizeof(v));
	return __builtin_bswap32(v);
}

} // namespace

extern "C" {

void sha_init(u32 *buf)
{
	buf[0] = 0x67452301;
	buf[1] = 0xefcdab89;
	buf[2] = 0x98badcfe;
	buf[3] = 0x10325476;
	buf[4] = 0xc3d2e1f0;
}

/*
 * The schedule lives in a 16-word ring: word t overwrites word t - 16, so the
 * caller's scratch stays at 64 bytes instead of 320.
 */
void sha_transform(u32 *digest, const char *data, u32 *array)
{
	u32 a = digest[0], b = digest[1], c = digest[2], d = digest[3], e = digest[4];

	for (int t = 0; t < 16; t++)
		array[t] = load_be32(data + 4 * t);

	for (int t = 0; t < 80; t++) {
		u32 w;
		if (t < 16) {
			w = array[t];
		} else {
			w = rol32(array[(t - 3) & 15] ^ array[(t - 8) & 15] ^
				  array[(t - 14) & 15] ^ array[t & 15], 1);
			array[t & 15] = w;
		}
		u32 f, k;
		if (t < 20) {
			f = d ^ (b & (c ^ d));
			k = 0x5a827999;
		} else if (t < 40) {
			f = b ^ c ^ d;
			k = 0x6ed9eba1;
		} else if (t < 60) {
			f = (b & c) | (d & (b | c));
			k = 0x8f1bbcdc;
		} else {
			f = b ^ c ^ d;
			k = 0xca62c1d6;
		}
		u32 tmp = rol32(a, 5) + f + e + k + w;
		e = d;
		d = c;
		c = rol32(b, 30);
		b = a;
		a = tmp;
	}

	digest[0] += a;
	digest[1] += b;
	digest[2] += c;
	digest[3] += d;
	digest[4] += e;
}

} // extern "C"
