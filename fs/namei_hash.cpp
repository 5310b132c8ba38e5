/*
 * Name hashing for the dentry cache: names are read eight bytes at a time
 * (little-endian, the first character in the low byte) and mixed with the
 * parent dentry's address, so equal names in different directories land in
 * different buckets.
 */
#include <varno/dcache.h>
#include <varno/export.h>
#include <asm/page.h>
#include "namei_hash.h"

using namespace name_hash;

__attribute__((no_sanitize_address)) unsigned int full_name_hash(const void *salt, const char *name,
								 unsigned int len)
{
	return full_name_hash_inline(salt, name, len);
}
EXPORT_SYMBOL(full_name_hash);

namespace {

constexpr u64 ONES = 0x0101010101010101ULL;
constexpr u64 HIGHS = 0x8080808080808080ULL;
constexpr u64 SLASHES = 0x2f2f2f2f2f2f2f2fULL;

/* The high bit of each byte that may be zero; the lowest set one marks the first zero byte. */
inline u64 zero_bits(u64 c)
{
	return (c - ONES) & ~c & HIGHS;
}

/*
 * Eight bytes of a name from p, the first in the low byte. A name is only
 * known to be readable up to its terminator: a word that would run into
 * the next page (which need not be mapped) is gathered byte by byte up to
 * the component's end ("/" or the zero byte) instead. Within a page the
 * bytes past the end are read but never used.
 */
inline u64 name_word_near_page_end(const char *p)
{
	u64 a = 0;

	for (unsigned int i = 0; i < sizeof(u64); i++) {
		const u64 c = (unsigned char)p[i];

		a |= c << (8 * i);
		if (!c || c == '/')
			break;
	}
	return a;
}

/*
 * One word a of the component: mixed in when the component goes on past
 * it (false), or its bytes before the end folded into the result (true).
 */
inline bool hash_word(name_hash_state &s, unsigned int &len, u64 a, u64 &result)
{
	const u64 ends = zero_bits(a) | zero_bits(a ^ SLASHES);

	if (ends) {
		/* All bytes below the first end, and how many they are. */
		const u64 below = ((ends - 1) & ~ends) >> 7;

		s.x ^= a & below;
		len += (unsigned int)((below * 0x0001020304050608ULL) >> 56);
		result = hashlen_create(fold_hash(s), len);
		return true;
	}
	hash_mix(s, a);
	len += sizeof(u64);
	return false;
}

/* hash_name from a word that would cross into the next page on: byte by byte at page ends. */
__attribute__((no_sanitize_address)) noinline __cold u64
hash_name_near_page_end(u64 x, u64 y, const char *name, unsigned int len)
{
	name_hash_state s = { x, y };
	u64 result;

	for (;;) {
		const char *p = name + len;
		const u64 a = ((unsigned long)p & (PAGE_SIZE - 1)) <= PAGE_SIZE - sizeof(u64)
				      ? *reinterpret_cast<const unaligned_u64 *>(p)
				      : name_word_near_page_end(p);

		if (hash_word(s, len, a, result))
			return result;
	}
}

} // namespace

/*
 * The hash and length of the path component at name, which ends at the
 * first "/" or at the end of the string: the same value as full_name_hash
 * over the component's bytes, found a word at a time.
 */
__attribute__((no_sanitize_address)) u64 hash_name(const void *salt, const char *name)
{
	name_hash_state s = { 0, (u64)(unsigned long)salt };
	unsigned int len = 0;
	u64 result;

	for (;;) {
		const char *p = name + len;

		if (unlikely(((unsigned long)p & (PAGE_SIZE - 1)) > PAGE_SIZE - sizeof(u64)))
			return hash_name_near_page_end(s.x, s.y, name, len);
		if (hash_word(s, len, *reinterpret_cast<const unaligned_u64 *>(p), result))
			return result;
	}
}
EXPORT_SYMBOL(hash_name);

/*
 * Whether the len bytes at name hold a "/" or a zero byte, a word at a
 * time; the matches in the bytes past the name are masked off.
 */
__attribute__((no_sanitize_address)) bool name_has_slash_or_nul(const char *name, unsigned int len)
{
	for (; len >= sizeof(u64); name += sizeof(u64), len -= sizeof(u64)) {
		u64 a;

		__builtin_memcpy(&a, name, sizeof(a));
		if (zero_bits(a) | zero_bits(a ^ SLASHES))
			return true;
	}
	if (!len)
		return false;
	const u64 a = tail_word(reinterpret_cast<const unsigned char *>(name), len);
	/* A byte is marked wrongly only above a real match, so the mask keeps the answer exact. */
	return (zero_bits(a) | zero_bits(a ^ SLASHES)) & low_bytes(len);
}
EXPORT_SYMBOL(name_has_slash_or_nul);

u64 hashlen_string(const void *salt, const char *name)
{
	unsigned int len = 0;

	while (name[len])
		len++;
	return hashlen_create(full_name_hash(salt, name, len), len);
}
EXPORT_SYMBOL(hashlen_string);
