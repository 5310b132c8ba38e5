#include <gtest/gtest.h>
#include <cstring>
#include <string>

#include "ktext.h"
#include "user_env.h"

namespace {

struct SeqBufFixture : ::testing::Test {
	char storage[20];
	struct seq_buf s;

	void reset(size_t size)
	{
		memset(storage, '#', sizeof(storage));
		s = {storage, size, 0, 0};
	}
	std::string used() const { return std::string(storage, std::min(s.len, s.size)); }
	/* Nothing may land beyond the buffer's size. */
	void expect_untouched_tail() const
	{
		for (size_t i = s.size; i < sizeof(storage); i++)
			EXPECT_EQ(storage[i], '#') << "byte " << i;
	}
};

TEST_F(SeqBufFixture, PutsFillsCompletelyPrintfNeedsRoomForNul)
{
	reset(16);
	EXPECT_EQ(seq_buf_puts(&s, "0123456789abcdef"), 0);
	EXPECT_EQ(s.len, 16u);
	reset(16);
	EXPECT_EQ(seq_buf_printf(&s, "%s", "0123456789abcdef"), -1);
	EXPECT_EQ(s.len, 17u);
	reset(16);
	EXPECT_EQ(seq_buf_printf(&s, "%s", "0123456789abcde"), 0);
	EXPECT_EQ(s.len, 15u);
	expect_untouched_tail();
}

TEST_F(SeqBufFixture, AppendsAndSizes)
{
	const struct {
		size_t size;
		const char *first;
		int rc_second; /* for "+xyz" as a second puts */
		size_t len;
	} cases[] = {
		{16, "abc", 0, 7},
		{7, "abc", 0, 7},
		{6, "abc", -1, 7},  /* len = size + 1 */
		{3, "abc", -1, 4},
	};
	for (const auto &c : cases) {
		reset(c.size);
		EXPECT_EQ(seq_buf_puts(&s, c.first), 0);
		EXPECT_EQ(seq_buf_puts(&s, "+xyz"), c.rc_second) << c.size;
		EXPECT_EQ(s.len, c.len) << c.size;
		if (c.rc_second == 0)
			EXPECT_EQ(used(), "abc+xyz");
		else
			EXPECT_EQ(std::string(storage, 3), "abc"); /* the refused append stored nothing */
		if (c.rc_second && c.size > 3)
			EXPECT_EQ(storage[3], '#');
		expect_untouched_tail();
	}
}

TEST_F(SeqBufFixture, OverflowIsSticky)
{
	reset(8);
	EXPECT_EQ(seq_buf_puts(&s, "abcdef"), 0);
	EXPECT_EQ(seq_buf_puts(&s, "0123456789"), -1);
	/* One byte would fit in the space left, but the buffer has overflowed. */
	EXPECT_EQ(seq_buf_putc(&s, 'x'), -1);
	EXPECT_EQ(seq_buf_putmem(&s, "x", 1), -1);
	EXPECT_EQ(seq_buf_printf(&s, "x"), -1);
	EXPECT_EQ(seq_buf_putmem_hex(&s, "x", 1), -1);
	EXPECT_EQ(s.len, 9u);
	EXPECT_EQ(used(), "abcdef##");
	expect_untouched_tail();
}

TEST_F(SeqBufFixture, PutcAndPutmem)
{
	reset(3);
	EXPECT_EQ(seq_buf_putc(&s, 'a'), 0);
	EXPECT_EQ(seq_buf_putmem(&s, "\0b", 2), 0);
	EXPECT_EQ(used(), std::string("a\0b", 3));
	EXPECT_EQ(seq_buf_putc(&s, 'c'), -1);
	EXPECT_EQ(s.len, 4u);
	expect_untouched_tail();
}

TEST_F(SeqBufFixture, PutmemHex)
{
	const u8 bytes[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
	reset(20);
	EXPECT_EQ(seq_buf_putmem_hex(&s, bytes, 4), 0);
	EXPECT_EQ(used(), "04030201 ");
	reset(20);
	/* Ten bytes: a chunk of 8 (17 characters) fits, the chunk of 2 does not. */
	EXPECT_EQ(seq_buf_putmem_hex(&s, bytes, 10), -1);
	EXPECT_EQ(used(), "0807060504030201 ###");
	expect_untouched_tail();

	char big[64];
	struct seq_buf b = {big, sizeof(big), 0, 0};
	EXPECT_EQ(seq_buf_putmem_hex(&b, bytes, 10), 0);
	EXPECT_EQ(std::string(big, b.len), "0807060504030201 0a09 ");
}

TEST_F(SeqBufFixture, Bprintf)
{
	u32 bin[16];
	ASSERT_GT(bprintf(bin, 16, "%d-%s", 42, "ok"), 0);
	reset(16);
	EXPECT_EQ(seq_buf_bprintf(&s, "%d-%s", bin), 0);
	EXPECT_EQ(used(), "42-ok");
	reset(5);
	EXPECT_EQ(seq_buf_bprintf(&s, "%d-%s", bin), -1);
	EXPECT_EQ(s.len, 6u);
	expect_untouched_tail();
}

TEST_F(SeqBufFixture, ZeroSizeWarnsAtEveryAppend)
{
	reset(0);
	size_t before = captured_warnings().size();
	EXPECT_EQ(seq_buf_puts(&s, ""), 0); /* nothing to add still fits */
	EXPECT_EQ(seq_buf_putc(&s, 'a'), -1);
	EXPECT_EQ(seq_buf_printf(&s, "a"), -1);
	EXPECT_EQ(captured_warnings().size(), before + 3);
	expect_untouched_tail();
}

TEST_F(SeqBufFixture, ToUser)
{
	reset(16);
	ASSERT_EQ(seq_buf_puts(&s, "hello world"), 0);
	char out[32] = {};
	EXPECT_EQ(seq_buf_to_user(&s, out, 0), 0);
	EXPECT_EQ(seq_buf_to_user(&s, out, 5), 5);
	EXPECT_EQ(std::string(out, 5), "hello");
	EXPECT_EQ(s.readpos, 5);
	EXPECT_EQ(seq_buf_to_user(&s, out, 100), 6);
	EXPECT_EQ(std::string(out, 6), " world");
	EXPECT_EQ(seq_buf_to_user(&s, out, 100), -16);

	/* An overflowed buffer still reads its bytes in use. */
	reset(4);
	seq_buf_puts(&s, "abcdef");
	seq_buf_puts(&s, "ab");
	EXPECT_EQ(seq_buf_to_user(&s, out, 100), 4);

	/* A copy that faults at once is -EFAULT; a short one counts what arrived. */
	static char user[8];
	reset(16);
	seq_buf_puts(&s, "abcdef");
	user_fault_start = (unsigned long)user;
	user_fault_end = user_fault_start + sizeof(user);
	EXPECT_EQ(seq_buf_to_user(&s, user, 4), -14);
	EXPECT_EQ(s.readpos, 0);
	user_fault_start = (unsigned long)(user + 3);
	EXPECT_EQ(seq_buf_to_user(&s, user, 6), 3);
	EXPECT_EQ(s.readpos, 3);
	user_fault_start = user_fault_end = 0;
}

} /* namespace */
