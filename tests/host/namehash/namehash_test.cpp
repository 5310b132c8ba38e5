#include <gtest/gtest.h>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "host_prefix.h"
#include <varno/dcache.h>
#include "host_unprefix.h"

namespace {

/*
 * The definition, one byte at a time: bytes are gathered into little-endian
 * words; each full word is mixed, a partial last word is only xored in.
 */
uint32_t reference_hash(const void *salt, const unsigned char *name, size_t len)
{
	uint64_t x = 0, y = (uint64_t)(uintptr_t)salt;
	auto rol = [](uint64_t w, unsigned s) { return (w << s) | (w >> (64 - s)); };
	size_t i = 0;

	for (; i + 8 <= len; i += 8) {
		uint64_t a = 0;
		for (size_t b = 0; b < 8; b++)
			a |= (uint64_t)name[i + b] << (8 * b);
		x ^= a;
		y ^= x;
		x = rol(x, 12);
		x += y;
		y = rol(y, 45);
		y *= 9;
	}
	uint64_t tail = 0;
	for (size_t b = 0; i + b < len; b++)
		tail |= (uint64_t)name[i + b] << (8 * b);
	x ^= tail;
	const uint64_t K = 0x61c8864680b583ebULL;
	y ^= x * K;
	y *= K;
	return (uint32_t)(y >> 32);
}

std::string pattern(size_t len)
{
	std::string s;
	for (size_t i = 0; i < len; i++)
		s.push_back((char)('a' + (i * 7) % 26));
	return s;
}

TEST(NameHash, MatchesTheByteWiseDefinitionAtEveryLength)
{
	const void *salts[] = { nullptr, (void *)0xffff888012345678ULL, (void *)0x40 };

	for (const void *salt : salts) {
		for (size_t len = 0; len <= 40; len++) {
			std::string s = pattern(len);
			/* Exactly len bytes and no terminator: reading past them is caught. */
			std::unique_ptr<char[]> exact(new char[len ? len : 1]);
			memcpy(exact.get(), s.data(), len);

			uint32_t want = reference_hash(salt, (const unsigned char *)s.data(), len);
			EXPECT_EQ(full_name_hash(salt, exact.get(), (unsigned)len), want) << "len " << len;

			u64 hl = hashlen_string(salt, s.c_str());
			EXPECT_EQ(hashlen_len(hl), len);
			EXPECT_EQ(hashlen_hash(hl), want) << "len " << len;
			EXPECT_EQ(hl, hashlen_create(want, len));
		}
	}
}

TEST(NameHash, ParentAndEveryByteCount)
{
	const void *p1 = (void *)0xffff888000001000ULL, *p2 = (void *)0xffff888000002000ULL;

	/* The same name under two parents lands apart. */
	EXPECT_NE(full_name_hash(p1, "passwd", 6), full_name_hash(p2, "passwd", 6));

	/* A change in any one byte, at any position of a 17-byte name, changes the hash. */
	std::string base = pattern(17);
	std::set<uint32_t> seen = { full_name_hash(p1, base.data(), 17) };
	for (size_t i = 0; i < base.size(); i++) {
		std::string v = base;
		v[i] ^= 0x20;
		seen.insert(full_name_hash(p1, v.data(), 17));
	}
	EXPECT_EQ(seen.size(), base.size() + 1);

	/* Trailing zero bytes within a partial word count through the length only. */
	const char zeros[8] = { 'a', 0, 0, 0, 0, 0, 0, 0 };
	EXPECT_EQ(hashlen_string(p1, "a"), hashlen_create(full_name_hash(p1, zeros, 1), 1));
}

/* Two pages of which only the first is mapped (to be unmapped by the caller), or null. */
char *page_before_a_hole(long page)
{
	char *two = (char *)mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (two == MAP_FAILED)
		return nullptr;
	if (mprotect(two + page, page, PROT_NONE) != 0) {
		munmap(two, 2 * page);
		return nullptr;
	}
	return two;
}

/*
 * A path component's hash and length, read a word at a time: the component
 * ends at "/" or at the end of the string, at every length and alignment,
 * and ending right at a page after which nothing is mapped.
 */
TEST(NameHash, ComponentsEndAtSlashOrEndOfStringWithoutReadingPastThePage)
{
	const long page = sysconf(_SC_PAGESIZE);
	char *two = page_before_a_hole(page);
	ASSERT_NE(two, nullptr);
	const void *salt = (void *)0xffff888012345678ULL;
	const char ends[] = { '/', '\0' };

	for (size_t len = 1; len <= 40; len++) {
		std::string s = pattern(len);
		uint32_t want = reference_hash(salt, (const unsigned char *)s.data(), len);

		for (char end : ends) {
			/* Anywhere in the page, so every alignment of the words. */
			for (size_t shift = 0; shift < 8; shift++) {
				char *at = two + 64 + shift;
				memcpy(at, s.data(), len);
				at[len] = end;
				at[len + 1] = 'z';
				at[len + 2] = '\0';
				EXPECT_EQ(hash_name(salt, at), hashlen_create(want, len))
					<< "len " << len << " end " << (int)end << " shift " << shift;
			}
			/* The terminator is the page's last byte. */
			char *last = two + page - len - 1;
			memcpy(last, s.data(), len);
			last[len] = end;
			EXPECT_EQ(hash_name(salt, last), hashlen_create(want, len)) << "len " << len << " at the page end";
		}
	}
	/* A component is never longer than its first slash, even after a full word. */
	EXPECT_EQ(hashlen_len(hash_name(salt, "abcdefgh/ijk")), 8u);
	EXPECT_EQ(hash_name(salt, "abcdefgh/ijk"), hashlen_string(salt, "abcdefgh"));
	munmap(two, 2 * page);
}

/*
 * The hash of len bytes depends on those bytes only: not on what follows
 * them in the page, at every length and alignment, and a name that ends
 * at a page after which nothing is mapped is hashed without a fault.
 */
TEST(NameHash, FullHashReadsOnlyTheNameAndItsPage)
{
	const long page = sysconf(_SC_PAGESIZE);
	char *two = page_before_a_hole(page);
	ASSERT_NE(two, nullptr);
	const void *salt = (void *)0xffff888012345678ULL;

	for (size_t len = 0; len <= 40; len++) {
		std::string s = pattern(len);
		uint32_t want = reference_hash(salt, (const unsigned char *)s.data(), len);

		for (size_t shift = 0; shift < 8; shift++) {
			char *at = two + 64 + shift;
			memcpy(at, s.data(), len);
			memset(at + len, 0xa5, 8);
			EXPECT_EQ(full_name_hash(salt, at, (unsigned)len), want) << "len " << len << " shift " << shift;
		}
		char *last = two + page - len;
		memcpy(last, s.data(), len);
		EXPECT_EQ(full_name_hash(salt, last, (unsigned)len), want) << "len " << len << " at the page end";
	}
	munmap(two, 2 * page);
}

/*
 * The check of a single component for "/" and zero bytes: only the name's
 * own bytes count, whatever follows them, at every length, position of the
 * bad byte (with 0x01 bytes after it, which a careless word test would
 * also flag), alignment, and with the name ending at an unmapped page.
 */
TEST(NameHash, SlashOrZeroByteFoundOnlyWithinTheName)
{
	const long page = sysconf(_SC_PAGESIZE);
	char *two = (char *)mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	ASSERT_NE(two, MAP_FAILED);
	ASSERT_EQ(mprotect(two + page, page, PROT_NONE), 0);
	const char bads[] = { '/', '\0' };

	for (size_t len = 0; len <= 20; len++) {
		/* bad == len: a clean name, followed by a bad byte. */
		for (size_t bad = 0; bad <= len; bad++) {
			for (char b : bads) {
				std::string s = pattern(len) + std::string(8, '/');
				s[bad] = b;
				for (size_t i = bad + 1; i < len; i++)
					s[i] = 1;
				const bool want = bad < len;
				for (size_t shift = 0; shift < 8; shift++) {
					char *at = two + 64 + shift;
					memcpy(at, s.data(), s.size());
					EXPECT_EQ(name_has_slash_or_nul(at, (unsigned)len), want)
						<< "len " << len << " bad " << bad << " byte " << (int)b << " shift " << shift;
				}
				char *last = two + page - len;
				memcpy(last, s.data(), len);
				EXPECT_EQ(name_has_slash_or_nul(last, (unsigned)len), want)
					<< "len " << len << " bad " << bad << " byte " << (int)b << " at the page end";
			}
		}
	}
	munmap(two, 2 * page);
}

} // namespace
