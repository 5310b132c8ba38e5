/*
 * The dentry cache's name hash, a word at a time: the mixing steps shared by
 * full_name_hash and the path walk's hash_name (fs/namei_hash.cpp), and
 * full_name_hash's body in line for d_hash_and_lookup, which hashes a short
 * name of its caller's on every exit (the task's /proc entry) and for every
 * by-name child lookup.
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>
#include <asm/page.h>

namespace name_hash {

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

typedef u64 __attribute__((__aligned__(1), __may_alias__)) unaligned_u64;

/*
 * The last n (1..7) bytes of a name at p in the low bytes of a word. The
 * word is read whole where it stays within its page, and the bytes above
 * the name are then whatever follows it; where it would cross into the
 * next page (which need not be mapped) only the n bytes are read.
 */
__attribute__((no_sanitize_address)) inline u64 tail_word(const unsigned char *p, unsigned int n)
{
	return ((unsigned long)p & (PAGE_SIZE - 1)) <= PAGE_SIZE - sizeof(u64)
		       ? *reinterpret_cast<const unaligned_u64 *>(p)
		       : load_partial(p, n);
}

/* The bits of the low n bytes of a word. */
inline u64 low_bytes(unsigned int n)
{
	return (1ULL << (8 * n)) - 1;
}

/* full_name_hash()'s body: len bytes at name, salted with the parent's address. */
__attribute__((no_sanitize_address)) __always_inline unsigned int full_name_hash_inline(const void *salt,
											 const char *name,
											 unsigned int len)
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
		s.x ^= tail_word(p, len) & low_bytes(len);
	return fold_hash(s);
}

} // namespace name_hash
