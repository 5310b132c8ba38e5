/*
 * The string library: bounded copies and their truncation results, the
 * word-at-a-time routines against their plain semantics (alignments, page
 * ends), comparisons, searches and the in-place editors.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <csignal>
#include <unistd.h>
#include <cstring>
#include <string>
#include <vector>

#include "kstring.h"

namespace {

// varno_strscpy returns either the number of characters copied, which is zero or more, or this
// negated errno when the source did not fit, so the sign alone tells the two apart.
constexpr long E2BIG_RET = -7;
constexpr int EINVAL_RET = -22;

// One strscpy call and its outcome: ret is the copied length without the terminator, or E2BIG_RET,
// and dest is the string left in the buffer, which is terminated even after truncation.
struct ScpyCase {
	const char *src;
	size_t count;
	long ret;
	const char *dest;
};

TEST(Strscpy, Results)
{
	// count includes the terminator: "hello" with 6 fits and returns 5, while with 5 it keeps
	// "hell" and returns -7. The 8 and 16 character sources put the terminator just past a whole
	// number of 8-byte words, where a word loop has to go on to one more read.
	const ScpyCase cases[] = {
		{ "hello", 8, 5, "hello" },
		{ "hello world", 8, E2BIG_RET, "hello w" },
		{ "hello", 1, E2BIG_RET, "" },
		{ "hello", 6, 5, "hello" },
		{ "hello", 5, E2BIG_RET, "hell" },
		{ "", 1, 0, "" },
		{ "exactly8", 9, 8, "exactly8" },
		{ "exactly8", 8, E2BIG_RET, "exactly" },
		{ "sixteen chars!!!", 17, 16, "sixteen chars!!!" },
		{ "sixteen chars!!!", 16, E2BIG_RET, "sixteen chars!!" },
	};
	for (const ScpyCase &c : cases) {
		char dest[32];
		// The '#' fill makes untouched bytes recognisable, so the loop below can show that nothing
		// from count onwards was written.
		memset(dest, '#', sizeof(dest));
		EXPECT_EQ(varno_strscpy(dest, c.src, c.count), c.ret) << c.src << " count " << c.count;
		EXPECT_STREQ(dest, c.dest) << c.src << " count " << c.count;
		for (size_t i = c.count; i < sizeof(dest); i++)
			ASSERT_EQ(dest[i], '#') << c.src << " count " << c.count << " byte " << i;
	}

	// With a count of 0 there is no room even for a terminator, so the call must report truncation
	// and leave the buffer as it was.
	char dest[4] = "###";
	EXPECT_EQ(varno_strscpy(dest, "abc", 0), E2BIG_RET);
	EXPECT_STREQ(dest, "###");
}

TEST(Strscpy, EveryLengthCountAndAlignment)
{
	/* The word loop against the plain definition, for every source and destination offset. */
	alignas(8) char src_area[64 + 8];
	alignas(8) char dst_area[64 + 8];
	// Source offsets run from 0 to 7 and destination offsets are 0, 3 and 6, so the two pointers
	// are often misaligned against each other. The furthest source byte is 7 + 40 and the largest
	// count ends at 6 + 48, both inside the 72-byte areas.
	for (size_t soff = 0; soff < 8; soff++)
		for (size_t doff = 0; doff < 8; doff += 3)
			for (size_t len = 0; len <= 40; len++)
				for (size_t count = 1; count <= 48; count++) {
					char *src = src_area + soff;
					// Filling with a nonzero byte leaves the terminator set below as the only zero
					// in the area, so stale zeros from an earlier round cannot end the copy.
					memset(src_area, 'x', sizeof(src_area));
					for (size_t i = 0; i < len; i++)
						src[i] = (char)('a' + i % 26);
					src[len] = '\0';

					char *dst = dst_area + doff;
					memset(dst_area, '#', sizeof(dst_area));
					long ret = varno_strscpy(dst, src, count);

					// One byte of count is kept for the terminator: len 10 with count 8 copies 7
					// characters and returns -7, len 7 with count 8 copies 7 and returns 7.
					const size_t copied = len < count ? len : count - 1;
					ASSERT_EQ(ret, len < count ? (long)len : E2BIG_RET)
						<< "soff " << soff << " len " << len << " count " << count;
					ASSERT_EQ(memcmp(dst, src, copied), 0);
					ASSERT_EQ(dst[copied], '\0');
					/* Zeros may follow the terminator, but nothing at or past count changes. */
					for (size_t i = copied + 1; i < count; i++)
						ASSERT_TRUE(dst[i] == '\0' || dst[i] == '#');
					for (size_t i = count; doff + i < sizeof(dst_area); i++)
						ASSERT_EQ(dst[i], '#') << "len " << len << " count " << count;
					// Bytes in front of the destination must survive too, which would fail if a
					// word store were rounded down to an aligned address.
					for (size_t i = 0; i < doff; i++)
						ASSERT_EQ(dst_area[i], '#');
				}
}

/* Two pages, the second inaccessible: reading a byte past the first faults. */
class PageEnd : public ::testing::Test {
protected:
	void SetUp() override
	{
		// mprotect works on whole pages, so the split between readable and forbidden memory has to
		// sit at a multiple of the system page size.
		page_ = (size_t)sysconf(_SC_PAGESIZE);
		void *p = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		// area_ is set only after this check, since MAP_FAILED is not a null pointer and must not
		// be taken for a mapping.
		ASSERT_NE(p, MAP_FAILED);
		area_ = static_cast<char *>(p);
		ASSERT_EQ(mprotect(area_ + page_, page_, PROT_NONE), 0);
	}
	void TearDown() override { munmap(area_, 2 * page_); }

	/* A string whose terminator is the last byte of the accessible page. */
	const char *string_at_page_end(const char *s)
	{
		// n counts the terminator: "abc" gives 4 and starts four bytes before the boundary, ""
		// gives 1 and points at the last readable byte. The same bytes are reused by the next
		// call, so an earlier result is valid only until then.
		size_t n = strlen(s) + 1;
		char *p = area_ + page_ - n;
		memcpy(p, s, n);
		return p;
	}

	size_t page_;
	char *area_ = nullptr;
};

TEST_F(PageEnd, StrscpyNeverReadsIntoTheNextPage)
{
	/* Lengths chosen so the source is unaligned and a word read would straddle the page. */
	for (const char *s : { "abc", "abcdefghij", "abcdefghijklm", "" }) {
		// From "abc" an 8-byte load would touch four bytes of the forbidden page and kill the
		// process instead of failing an expectation. The count of 64 is larger than each string,
		// so only the terminator can stop the read.
		const char *src = string_at_page_end(s);
		char dest[64];
		EXPECT_EQ(varno_strscpy(dest, src, sizeof(dest)), (long)strlen(s)) << s;
		EXPECT_STREQ(dest, s);
	}
}

TEST_F(PageEnd, MemchrInvNeverReadsPastTheArea)
{
	// The page size is a multiple of 8, so 37 bytes before its end lies 3 bytes into a word: five
	// single bytes, then four full words that end exactly at the boundary.
	char *p = area_ + page_ - 37;
	memset(p, 0x5a, 37);
	EXPECT_EQ(memchr_inv(p, 0x5a, 37), nullptr);
	// Only the very last byte now differs, so the routine must read right up to the boundary, but
	// not beyond it.
	p[36] = 0;
	EXPECT_EQ(memchr_inv(p, 0x5a, 37), p + 36);
}

/*
 * A destination with no terminator within count is the fatal assertion
 * itself (ud2), not a read past the buffer into whatever follows it.
 */
using PageEndDeathTest = PageEnd;
TEST_F(PageEndDeathTest, StrlcatOfAnUnterminatedDestinationAssertsWithoutReadingPastCount)
{
	// In this style the child process runs the test binary again from the start, so SetUp maps a
	// fresh pair of pages there.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	char *dest = area_ + page_ - 8;
	memset(dest, 'x', 8);
	// Reading dest[8] would hit the forbidden page and raise SIGSEGV, so asking for SIGILL tells
	// the assertion apart from an overrun.
	EXPECT_EXIT(varno_strlcat(dest, "y", 8), testing::KilledBySignal(SIGILL), "");
}

TEST(Strlcpy, TruncatesAndReportsSourceLength)
{
	struct {
		const char *src;
		size_t size;
		const char *dest; /* nullptr: nothing written */
	} cases[] = {
		{ "hello", 3, "he" },
		{ "hello", 0, nullptr },
		{ "hello", 1, "" },
		{ "hello", 6, "hello" },
		{ "hello", 100, "hello" },
		{ "", 4, "" },
	};
	for (const auto &c : cases) {
		char dest[16];
		memset(dest, '#', sizeof(dest));
		// The result is the full source length whatever the size: "hello" with size 3 stores "he"
		// and still returns 5. A caller detects truncation by a result that is not below size.
		EXPECT_EQ(varno_strlcpy(dest, c.src, c.size), strlen(c.src));
		if (c.dest)
			EXPECT_STREQ(dest, c.dest) << c.src << " size " << c.size;
		// Checking starts right after the terminator, so zero padding in the style of strncpy
		// would fail here. For size 0 it starts at byte 0, as not even a terminator may be stored.
		for (size_t i = c.dest ? strlen(c.dest) + 1 : 0; i < sizeof(dest); i++)
			ASSERT_EQ(dest[i], '#') << c.src << " size " << c.size;
	}
}

TEST(Strlcat, AppendsWithinCount)
{
	// count is the size of the whole buffer, not of the part to append, and ret is the length the
	// untruncated result would have. "ab" + "cd" with count 4 leaves "abc" and returns 4, which is
	// not below count and so reports truncation.
	struct {
		const char *dest;
		const char *src;
		size_t count;
		size_t ret;
		const char *result;
	} cases[] = {
		{ "ab", "cd", 4, 4, "abc" },
		{ "ab", "cd", 5, 4, "abcd" },
		{ "ab", "cd", 3, 4, "ab" },
		{ "", "xyz", 2, 3, "x" },
		{ "ab", "", 3, 2, "ab" },
	};
	for (const auto &c : cases) {
		char buf[16];
		memset(buf, '#', sizeof(buf));
		strcpy(buf, c.dest);
		EXPECT_EQ(varno_strlcat(buf, c.src, c.count), c.ret) << c.dest << "+" << c.src;
		EXPECT_STREQ(buf, c.result) << c.dest << "+" << c.src;
		for (size_t i = c.count; i < sizeof(buf); i++)
			ASSERT_EQ(buf[i], '#');
	}
}

TEST(StrlcatDeathTest, DestinationNotShorterThanCountIsFatal)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// The string is 3 long and count is 3, so no terminator lies within the first count bytes even
	// though the buffer itself has one.
	char buf[8] = "abc";
	EXPECT_DEATH(varno_strlcat(buf, "x", 3), "");
}

TEST(StrCopy, StrncpyPadsAndDoesNotTerminateWhenFull)
{
	// With count 6, "ab" is followed by four zeros and the last two bytes stay '#'.
	char buf[8];
	memset(buf, '#', sizeof(buf));
	EXPECT_EQ(varno_strncpy(buf, "ab", 6), buf);
	EXPECT_EQ(memcmp(buf, "ab\0\0\0\0##", 8), 0);

	memset(buf, '#', sizeof(buf));
	// Six characters into a count of 4 leave no terminator, so the buffer is compared by memcmp
	// rather than as a string.
	varno_strncpy(buf, "abcdef", 4);
	EXPECT_EQ(memcmp(buf, "abcd####", 8), 0);
}

TEST(StrCopy, StrcpyStrcatStrncat)
{
	// Each call appends to what the one before it left, so the order matters. The strncat limit
	// counts characters taken from the source, not buffer space: 2 takes "ef", 10 takes all of
	// "xy", 0 takes nothing.
	char buf[16];
	EXPECT_EQ(varno_strcpy(buf, "ab"), buf);
	EXPECT_EQ(varno_strcat(buf, "cd"), buf);
	EXPECT_STREQ(buf, "abcd");
	EXPECT_EQ(varno_strncat(buf, "efgh", 2), buf);
	EXPECT_STREQ(buf, "abcdef");
	varno_strncat(buf, "xy", 10);
	EXPECT_STREQ(buf, "abcdefxy");
	varno_strncat(buf, "zz", 0);
	EXPECT_STREQ(buf, "abcdefxy");
}

TEST(Memmove, OverlappingMovesInBothDirections)
{
	struct {
		size_t from, to, n;
	} cases[] = {
		{ 0, 3, 8 },  /* forward overlap */
		{ 3, 0, 8 },  /* backward overlap */
		{ 0, 1, 15 },
		{ 1, 0, 15 },
		{ 4, 4, 6 },  /* onto itself */
		{ 0, 8, 8 },  /* adjacent, disjoint */
		{ 2, 5, 0 },
	};
	for (const auto &c : cases) {
		char buf[24], want[24];
		for (int i = 0; i < 24; i++)
			buf[i] = want[i] = (char)('A' + i);
		// Going through a separate string makes the expected result independent of overlap. For 0
		// to 3 with n 8, "ABCDEFGH" lands at index 3 and gives "ABCABCDEFGHLMN...", whereas a
		// plain ascending byte copy would overwrite 'D' before reading it.
		std::string moved(want + c.from, c.n);
		memcpy(want + c.to, moved.data(), c.n);
		EXPECT_EQ(varno_memmove(buf + c.to, buf + c.from, c.n), buf + c.to);
		EXPECT_EQ(memcmp(buf, want, sizeof(buf)), 0) << c.from << "->" << c.to << " n " << c.n;
	}
}

TEST(MemFill, MemsetMemcpyAndMemzeroExplicit)
{
	char buf[16];
	EXPECT_EQ(varno_memset(buf, 0x1ab, sizeof(buf)), buf); /* only the low byte counts */
	for (char c : buf)
		ASSERT_EQ((unsigned char)c, 0xab);
	EXPECT_EQ(varno_memcpy(buf + 2, "xyz", 3), buf + 2);
	// Covers one byte past the copy as well: the 0xab after "xyz" shows that memcpy stopped at 3
	// bytes.
	EXPECT_EQ(memcmp(buf, "\xab\xabxyz\xab", 6), 0);
	memzero_explicit(buf, 10);
	EXPECT_EQ(memchr_inv(buf, 0, 10), nullptr);
	EXPECT_EQ((unsigned char)buf[10], 0xab);
}

TEST(MemchrInv, FindsFirstDifferingByteAtAnyOffsetAndLength)
{
	/* Short (byte loop) and long (word loop) areas, every alignment, every position. */
	alignas(8) unsigned char area[96];
	// The longest area ends at 7 + 80 = 87 of 96 bytes and is surrounded by 0xff, so a scan that
	// runs past len returns a pointer where null is wanted. pos -1 stands for no differing byte
	// and is the only round when len is 0.
	for (size_t off = 0; off < 8; off++)
		for (size_t len = 0; len <= 80; len++)
			for (long pos = -1; pos < (long)len; pos++) {
				memset(area, 0xff, sizeof(area));
				memset(area + off, 0x00, len);
				if (pos >= 0)
					area[off + pos] = 0x80;
				void *want = pos >= 0 ? area + off + pos : nullptr;
				ASSERT_EQ(memchr_inv(area + off, 0, len), want)
					<< "off " << off << " len " << len << " pos " << pos;
			}

	unsigned char zeros[100] = {};
	EXPECT_EQ(memchr_inv(zeros, 0, sizeof(zeros)), nullptr);
	EXPECT_EQ(memchr_inv(zeros, 0xff, sizeof(zeros)), zeros);
	EXPECT_EQ(memchr_inv(zeros, 0x100, sizeof(zeros)), nullptr); /* only the low byte counts */
}

TEST(MemSearch, MemscanMemchrMemcmp)
{
	// The two searches differ on a miss: memscan returns the address just past the area, memchr
	// returns null. 0x102 is reduced to its low byte 2, found at index 1.
	unsigned char area[4] = { 1, 2, 3, 2 };
	EXPECT_EQ(varno_memscan(area, 9, 4), area + 4);
	EXPECT_EQ(varno_memscan(area, 2, 4), area + 1);
	EXPECT_EQ(varno_memscan(area, 1, 0), area);
	EXPECT_EQ(varno_memchr(area, 3, 4), area + 2);
	EXPECT_EQ(varno_memchr(area, 3, 2), nullptr);
	EXPECT_EQ(varno_memchr(area, 0x102, 4), area + 1);

	// The exact difference of the first unequal bytes is required, not just its sign: 0xff against
	// 0x01 must give 254, which signed bytes would turn into -2.
	struct {
		const char *a, *b;
		size_t n;
		int ret;
	} cmp[] = {
		{ "abc", "abd", 3, 'c' - 'd' },
		{ "abc", "abd", 2, 0 },
		{ "\xff", "\x01", 1, 0xff - 0x01 }, /* bytes compare unsigned */
		{ "x", "y", 0, 0 },
	};
	for (const auto &c : cmp)
		EXPECT_EQ(varno_memcmp(c.a, c.b, c.n), c.ret) << c.a << " " << c.b;
}

// One comparison with its limit n and the exact result wanted; each test decides how n is used.
struct CmpCase {
	const char *a, *b;
	size_t n;
	int ret;
};

TEST(StrCompare, StrcmpAndStrncmpGiveOnlySigns)
{
	const CmpCase cases[] = {
		{ "a", "b", 9, -1 },
		{ "b", "a", 9, 1 },
		{ "a", "c", 9, -1 },   /* -1, never -2 */
		{ "abc", "abc", 9, 0 },
		{ "ab", "abc", 9, -1 },
		{ "abc", "ab", 9, 1 },
		{ "\xe4", "a", 9, 1 },  /* unsigned: 0xE4 sorts after 'a' */
		{ "", "", 9, 0 },
		{ "abX", "abY", 2, 0 },
		{ "x", "y", 0, 0 },
	};
	for (const CmpCase &c : cases) {
		// A limit of 9 is longer than every string here, so strcmp and strncmp must agree on those
		// rows. Rows with a smaller n hold only for strncmp: "abX" and "abY" are equal within 2
		// but not as whole strings.
		if (c.n == 9)
			EXPECT_EQ(varno_strcmp(c.a, c.b), c.ret) << c.a << " vs " << c.b;
		EXPECT_EQ(varno_strncmp(c.a, c.b, c.n), c.ret) << c.a << " vs " << c.b << " n " << c.n;
	}
}

TEST(StrCompare, CaseInsensitive)
{
	// The result is the difference of the lowercased bytes: "B" against "a" gives 'b' - 'a' = 1.
	// When one string ends first its terminator counts as 0, so "ab" against "abc" gives -'c'. The
	// n column is not used by this loop.
	const CmpCase cases[] = {
		{ "Hello", "hELLO", 9, 0 },
		{ "\xc4\x42", "\xe4\x62", 9, 0 },  /* Latin-1 letters fold too */
		{ "a", "B", 9, 'a' - 'b' },
		{ "B", "a", 9, 'b' - 'a' },
		{ "ab", "abc", 9, -'c' },
		{ "A", "", 9, 'a' },
	};
	for (const CmpCase &c : cases)
		EXPECT_EQ(varno_strcasecmp(c.a, c.b), c.ret) << c.a << " vs " << c.b;

	// At the end of a string this differs from strcasecmp above: "A" against "" gives 65, the byte
	// as it stands, not 97 for 'a'. Unequal letters inside both strings still give the lowercased
	// difference.
	const CmpCase ncases[] = {
		{ "A", "", 5, 65 },               /* raw byte difference when one string ends */
		{ "", "b", 5, -'b' },
		{ "Hello", "hELLO", 5, 0 },
		{ "abcX", "ABCY", 3, 0 },
		{ "abcX", "ABCY", 4, 'x' - 'y' },
		{ "ab", "AB", 10, 0 },
		{ "x", "y", 0, 0 },
		{ "\xc4", "\xe4", 1, 0 },
	};
	for (const CmpCase &c : ncases)
		EXPECT_EQ(varno_strncasecmp(c.a, c.b, c.n), c.ret) << c.a << " vs " << c.b << " n " << c.n;
}

TEST(StrSearch, CharacterSearches)
{
	// Every result is compared as a pointer into s, so the right character at the wrong place
	// fails. Searching for '\0' finds the terminator at s + 6, and strchrnul returns that same
	// address on a miss.
	const char *s = "abcabc";
	EXPECT_EQ(varno_strchr(s, 'b'), s + 1);
	EXPECT_EQ(varno_strchr(s, 'z'), nullptr);
	EXPECT_EQ(varno_strchr(s, '\0'), s + 6);
	EXPECT_EQ(varno_strchrnul(s, 'c'), s + 2);
	EXPECT_EQ(varno_strchrnul(s, 'z'), s + 6);
	EXPECT_EQ(varno_strrchr(s, 'a'), s + 3);
	EXPECT_EQ(varno_strrchr(s, 'z'), nullptr);
	EXPECT_EQ(varno_strrchr(s, '\0'), s + 6);
	EXPECT_EQ(varno_strnchr(s, 3, 'c'), s + 2);
	EXPECT_EQ(varno_strnchr(s, 2, 'c'), nullptr);
	EXPECT_EQ(varno_strnchr(s, 100, '\0'), nullptr); /* only characters before the terminator */
	EXPECT_EQ(varno_strpbrk(s, "xc"), s + 2);
	EXPECT_EQ(varno_strpbrk(s, "xyz"), nullptr);
	EXPECT_EQ(varno_strspn("aabxa", "ab"), 3u);
	EXPECT_EQ(varno_strspn("xyz", "ab"), 0u);
	EXPECT_EQ(varno_strcspn("abc,def", ",;"), 3u);
	EXPECT_EQ(varno_strcspn("abc", ",;"), 3u);
	EXPECT_EQ(varno_strlen(""), 0u);
	EXPECT_EQ(varno_strnlen("abcdef", 3), 3u);
	EXPECT_EQ(varno_strnlen("ab", 10), 2u);
}

TEST(StrSearch, Substrings)
{
	struct {
		const char *hay, *needle;
		size_t n;       /* for strnstr; 99 means "no limit" */
		long at;        /* offset of the match, -1 for none */
	} cases[] = {
		{ "hello", "llo", 4, -1 },
		{ "hello", "llo", 5, 2 },
		{ "hello", "", 0, 0 },
		{ "hello", "hello!", 99, -1 },
		{ "aaab", "aab", 99, 1 },
		{ "abc", "c", 99, 2 },
		{ "", "a", 99, -1 },
		{ "", "", 99, 0 },
		{ "ab", "abc", 99, -1 },
	};
	for (const auto &c : cases) {
		// "llo" in "hello" occupies offsets 2 to 4, so a limit of 4 misses it and 5 finds it. In
		// "aaab" the try at offset 0 fails on its third character, and the search must resume at
		// offset 1 to find "aab".
		char *want = c.at < 0 ? nullptr : const_cast<char *>(c.hay) + c.at;
		EXPECT_EQ(varno_strnstr(c.hay, c.needle, c.n), want) << c.hay << " / " << c.needle << " n " << c.n;
		if (c.n == 99)
			EXPECT_EQ(varno_strstr(c.hay, c.needle), want) << c.hay << " / " << c.needle;
	}
}

TEST(StrSearch, StrnstrStopsAtTheTerminator)
{
	/* A limit beyond the string must not make the search read past it. */
	std::vector<char> exact = { 'a', 'b', '\0' };
	// The block holds just three bytes, so the limit of 1000 cannot be relied on. 'b' matches at
	// index 1, but the terminator comes where 'c' is needed.
	EXPECT_EQ(varno_strnstr(exact.data(), "bc", 1000), nullptr);
	EXPECT_EQ(varno_strnstr(exact.data(), "b", 1000), exact.data() + 1);
}

TEST(StrEdit, Strsep)
{
	// strsep writes a terminator over each delimiter, so the text has to be a writable array. The
	// adjacent ";;" yields an empty token between "b" and "c".
	char text[] = "a,b;;c";
	char *s = text;
	const char *want[] = { "a", "b", "", "c" };
	for (const char *w : want)
		EXPECT_STREQ(varno_strsep(&s, ",;"), w);
	// Taking the last token sets the cursor to null, which a further call accepts and answers with
	// null; that is how a loop over tokens ends.
	EXPECT_EQ(s, nullptr);
	EXPECT_EQ(varno_strsep(&s, ",;"), nullptr);

	char two[] = "a,b";
	s = two;
	EXPECT_STREQ(varno_strsep(&s, ","), "a");
	EXPECT_STREQ(varno_strsep(&s, ","), "b");
	EXPECT_EQ(varno_strsep(&s, ","), nullptr);
}

TEST(StrEdit, SkipSpacesAndStrim)
{
	struct {
		const char *in;
		size_t start;       /* offset of the returned pointer */
		const char *result; /* the string from there */
	} cases[] = {
		{ "  x y \n", 2, "x y" },
		{ "", 0, "" },
		{ "   ", 0, "" },      /* all blank: cut at the start, nothing left to skip */
		{ "abc", 0, "abc" },
		{ "\t\v\f\rz", 4, "z" },
		{ "z\xa0", 0, "z" },   /* the Latin-1 hard space is white space too */
	};
	for (const auto &c : cases) {
		char buf[16];
		// strim cuts trailing blanks by writing a terminator, so it needs a writable copy. Leading
		// blanks are not moved, only skipped by the returned pointer.
		strcpy(buf, c.in);
		char *r = varno_strim(buf);
		EXPECT_EQ(r, buf + c.start) << "\"" << c.in << "\"";
		EXPECT_STREQ(r, c.result) << "\"" << c.in << "\"";
	}
	// Only leading blanks are skipped; the trailing one stays, as the function takes no write
	// access to the text.
	const char *s = " \t\nword ";
	EXPECT_EQ(varno_skip_spaces(s), s + 3);
	const char *empty = "";
	EXPECT_EQ(varno_skip_spaces(empty), empty);
}

TEST(StrEdit, Strreplace)
{
	char buf[] = "a/b/c";
	// The return value is the address of the terminator, also when no character was replaced, as
	// the last call shows.
	EXPECT_EQ(varno_strreplace(buf, '/', '!'), buf + 5);
	EXPECT_STREQ(buf, "a!b!c");
	EXPECT_EQ(varno_strreplace(buf, 'z', 'y'), buf + 5);
}

TEST(StrMatch, SysfsStreq)
{
	// One trailing newline on either side is ignored: "on\n" equals "on", but "on\n\n" still has a
	// newline left over and does not.
	struct {
		const char *a, *b;
		bool eq;
	} cases[] = {
		{ "on\n", "on", true },
		{ "on", "on\n", true },
		{ "on", "on", true },
		{ "on\n\n", "on", false },
		{ "on", "onx", false },
		{ "", "\n", true },
		{ "\n", "", true },
		{ "\n", "\n", true },
		{ "o", "on", false },
		{ "on\n", "off", false },
	};
	for (const auto &c : cases)
		EXPECT_EQ(sysfs_streq(c.a, c.b), c.eq) << "\"" << c.a << "\" vs \"" << c.b << "\"";
}

TEST(StrMatch, MatchString)
{
	// The result is the index of the match. Both the count and a null entry end the scan, so "c"
	// at index 3 is out of reach and "b" is not found with a count of 1.
	const char *const array[] = { "a", "b", nullptr, "c" };
	EXPECT_EQ(match_string(array, 4, "a"), 0);
	EXPECT_EQ(match_string(array, 4, "b"), 1);
	EXPECT_EQ(match_string(array, 4, "c"), EINVAL_RET); /* the scan stops at the NULL entry */
	EXPECT_EQ(match_string(array, 1, "b"), EINVAL_RET);
	EXPECT_EQ(match_string(array, 0, "a"), EINVAL_RET);
}

} // namespace
