/*
 * Name hashing for the dentry cache: names are read eight bytes at a time
 * (little-endian, the first character in the low byte) and mixed with the
 * parent dentry's address, so equal names in different directories land in
 * different buckets.
 */
#include <varno/dcache.h>
#include <varno/export.h>

namespace {

struct name_hash_state {
	u64 x;
	u64 y;
};

inline u64 rol64(u64 word, unsigned int shift)
{
	return (word << shift) | (word >> (64 - shift));
}

inline void hash_mix(name_hash_state &s, u64 a)
{
	s.x ^= a;
	s.y ^= s.x;
	s.x = rol64(s.x, 12);
	s.x += s.y;
	s.y = rol64(s.y, 45);
	s.y *= 9;
}

inline u32 fold_hash(name_hash_state &s)
{
	constexpr u64 K = 0x61c8864680b583ebULL;

	s.y ^= s.x * K;
	s.y *= K;
	return (u32)(s.y >> 32);
}

/* The first n (0..7) bytes at p as the low bytes of a word; nothing past them is read. */
inline u64 load_partial(const unsigned char *p, unsigned int n)
{
	u64 a = 0;

	for (unsigned int i = 0; i < n; i++)
		a |= (u64)p[i] << (8 * i);
	return a;
}

} // namespace

unsigned int full_name_hash(const void *salt, const char *name, unsigned int len)
{
	const unsigned char *p = (const unsigned char *)name;
	name_hash_state s = { 0, (u64)(unsigned long)salt };

	while (len >= sizeof(u64)) {
		u64 a;

		__builtin_memcpy(&a, p, sizeof(a));
		hash_mix(s, a);
		p += sizeof(u64);
		len -= sizeof(u64);
	}
	if (len)
		s.x ^= load_partial(p, len);
	return fold_hash(s);
}
EXPORT_SYMBOL(full_name_hash);

u64 hashlen_string(const void *salt, const char *name)
{
	unsigned int len = 0;

	while (name[len])
		len++;
	return hashlen_create(full_name_hash(salt, name, len), len);
}
EXPORT_SYMBOL(hashlen_string);
