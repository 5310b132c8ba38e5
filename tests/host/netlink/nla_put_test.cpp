/* Netlink attributes appended to socket buffers, and the buffer tail edits under them. */
#include <gtest/gtest.h>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host_prefix.h"
#include <varno/netlink.h>
#include <varno/skbuff.h>
#include <varno/errno.h>
#include "host_unprefix.h"

extern "C" {
extern int netlink_test_warnings;
}

namespace {

constexpr uint8_t GARBAGE = 0xa5;

/*
 * A linear buffer over a host array: `room` bytes between the tail and the
 * end, some bytes already in it, and a guard area past `end` standing for
 * the shared information, so writes past the end show up.
 */
struct Buf {
	std::vector<uint8_t> mem;
	sk_buff skb{};

	explicit Buf(int room, int used = 8) : mem(used + room + 64, GARBAGE)
	{
		skb.head = skb.data = mem.data();
		skb.tail = used;
		skb.len = used;
		skb.end = used + room;
	}
	uint8_t *at(unsigned off) { return mem.data() + off; }
	const nlattr *attr(unsigned off) { return reinterpret_cast<const nlattr *>(at(off)); }
};

/* One appending call: its result as success or not, and the error it gives. */
struct Op {
	const char *name;
	int attrlen;
	int needed;   /* room it must find */
	int consumed; /* bytes it adds */
	bool header;  /* writes an attribute header */
	bool copies;  /* copies the payload */
	std::function<int(sk_buff *, int, const void *)> call; /* 0 or -EMSGSIZE */
};

int ptr_result(const void *p) { return p ? 0 : -EMSGSIZE; }

std::vector<Op> ops(int n)
{
	const int total = nla_total_size(n), aligned = NLA_ALIGN(n);
	return {
		{ "nla_reserve", n, total, total, true, false,
		  [](sk_buff *skb, int len, const void *) { return ptr_result(nla_reserve(skb, 7, len)); } },
		{ "nla_reserve_64bit", n, total, total, true, false,
		  [](sk_buff *skb, int len, const void *) {
			  return ptr_result(nla_reserve_64bit(skb, 7, len, 99));
		  } },
		{ "nla_put", n, total, total, true, true,
		  [](sk_buff *skb, int len, const void *d) { return nla_put(skb, 7, len, d); } },
		{ "nla_put_64bit", n, total, total, true, true,
		  [](sk_buff *skb, int len, const void *d) { return nla_put_64bit(skb, 7, len, d, 99); } },
		{ "nla_reserve_nohdr", n, aligned, aligned, false, false,
		  [](sk_buff *skb, int len, const void *) { return ptr_result(nla_reserve_nohdr(skb, len)); } },
		{ "nla_put_nohdr", n, aligned, aligned, false, true,
		  [](sk_buff *skb, int len, const void *d) { return nla_put_nohdr(skb, len, d); } },
		{ "nla_append", n, aligned, n, false, true,
		  [](sk_buff *skb, int len, const void *d) { return nla_append(skb, len, d); } },
	};
}

class NlaPutTest : public ::testing::Test {
protected:
	void SetUp() override { netlink_test_warnings = 0; }
};

TEST_F(NlaPutTest, ExactRoomFitsAndOneByteShortLeavesTheBufferAlone)
{
	const uint8_t payload[9] = { 1, 2, 3, 4, 5, 6, 7, 8, 9 };

	for (int n : { 0, 1, 3, 4, 5, 8, 9 }) {
		for (const Op &op : ops(n)) {
			SCOPED_TRACE(std::string(op.name) + " of " + std::to_string(n));

			/* Exactly the room needed: it fits and fills the buffer. */
			Buf b(op.needed);
			ASSERT_EQ(op.call(&b.skb, n, payload), 0);
			EXPECT_EQ(b.skb.tail, 8u + op.consumed);
			EXPECT_EQ(b.skb.len, 8u + op.consumed);
			unsigned start = 8, pay = 8;
			if (op.header) {
				EXPECT_EQ(b.attr(start)->nla_len, 4 + n);
				EXPECT_EQ(b.attr(start)->nla_type, 7);
				pay += 4;
			}
			if (op.copies)
				EXPECT_EQ(memcmp(b.at(pay), payload, n), 0);
			else if (!op.header) /* nohdr reserve zeroes the payload too */
				for (int k = 0; k < n; k++)
					EXPECT_EQ(*b.at(pay + k), 0) << "payload byte " << k;
			/* Padding is zero; everything past the consumed bytes is untouched. */
			for (unsigned k = pay + n; k < start + op.consumed; k++)
				EXPECT_EQ(*b.at(k), 0) << "padding byte " << k;
			for (size_t k = start + op.consumed; k < b.mem.size(); k++)
				ASSERT_EQ(*b.at(k), GARBAGE) << "byte " << k << " past the attribute";

			/* One byte short: refused, nothing written, nothing moved. */
			if (op.needed == 0)
				continue;
			Buf s(op.needed - 1);
			EXPECT_EQ(op.call(&s.skb, n, payload), -EMSGSIZE);
			EXPECT_EQ(s.skb.tail, 8u);
			EXPECT_EQ(s.skb.len, 8u);
			for (size_t k = 0; k < s.mem.size(); k++)
				ASSERT_EQ(*s.at(k), GARBAGE) << "byte " << k;
		}
	}
}

TEST_F(NlaPutTest, ExamplesOfConsumedSpace)
{
	/* nla_put of 5 bytes takes 12 with nla_len 9; nla_append of 5 takes 5. */
	const char data[5] = { 'a', 'b', 'c', 'd', 'e' };
	Buf b(64);
	ASSERT_EQ(nla_put(&b.skb, 3, 5, data), 0);
	EXPECT_EQ(b.skb.tail, 8u + 12);
	EXPECT_EQ(b.attr(8)->nla_len, 9);
	EXPECT_EQ(std::vector<uint8_t>(b.at(17), b.at(20)), std::vector<uint8_t>(3, 0));
	ASSERT_EQ(nla_append(&b.skb, 5, data), 0);
	EXPECT_EQ(b.skb.tail, 8u + 12 + 5);
	EXPECT_EQ(memcmp(b.at(20), data, 5), 0);
}

TEST_F(NlaPutTest, PagedBufferHasNoRoom)
{
	const char data[4] = {};
	for (const Op &op : ops(4)) {
		Buf b(256);
		b.skb.data_len = 100;
		b.skb.len += 100;
		EXPECT_EQ(op.call(&b.skb, 4, data), -EMSGSIZE) << op.name;
		EXPECT_EQ(b.skb.tail, 8u) << op.name;
	}
}

TEST_F(NlaPutTest, LengthsThatCannotBeDescribedAreRefused)
{
	/* A negative length would put the header outside the space reserved; an
	 * attribute over 65535 bytes cannot carry its own nla_len. */
	std::vector<uint8_t> big(70000, 1);
	const struct {
		int attrlen;
		bool with_header_ok, nohdr_ok;
	} cases[] = {
		{ -1, false, false },
		{ -4, false, false },
		{ 65531, true, true },
		{ 65532, false, true },
		{ 66000, false, true },
	};
	for (const auto &c : cases) {
		for (const Op &op : ops(c.attrlen)) {
			Buf b(70000);
			bool ok = op.header ? c.with_header_ok : c.nohdr_ok;
			EXPECT_EQ(op.call(&b.skb, c.attrlen, big.data()), ok ? 0 : -EMSGSIZE)
				<< op.name << " " << c.attrlen;
			if (!ok)
				EXPECT_EQ(b.skb.tail, 8u) << op.name << " " << c.attrlen;
			else if (op.header)
				EXPECT_EQ(b.attr(8)->nla_len, c.attrlen + 4) << op.name;
		}
	}
}

TEST_F(NlaPutTest, AttributesStayFourByteAlignedAndParseBack)
{
	/* Odd payloads and a 64-bit one behind them: each starts on a 4-byte
	 * boundary and no padding attribute is slipped in for the 64-bit value. */
	Buf b(256, 0);
	const uint64_t v64 = 0x1122334455667788ULL;
	const uint8_t u8 = 0x42;
	const uint16_t u16 = 0xbeef;
	ASSERT_EQ(nla_put(&b.skb, 1, 1, &u8), 0);
	ASSERT_EQ(nla_put(&b.skb, 2, 3, "ab"), 0);
	ASSERT_EQ(nla_put_64bit(&b.skb, 3, 8, &v64, 4), 0);
	ASSERT_EQ(nla_put(&b.skb, 5, 2, &u16), 0);
	EXPECT_EQ(b.skb.tail, 8u + 8 + 12 + 8);

	const nlattr *nla;
	int rem, count = 0;
	unsigned expect_off[] = { 0, 8, 16, 28 };
	nla_for_each_attr(nla, reinterpret_cast<const nlattr *>(b.at(0)), (int)b.skb.len, rem) {
		ASSERT_LT(count, 4);
		EXPECT_EQ((const uint8_t *)nla - b.at(0), expect_off[count]);
		EXPECT_NE(nla_type(nla), 4) << "padding attribute";
		count++;
	}
	EXPECT_EQ(count, 4);
	EXPECT_EQ(rem, 0);

	nla_policy policy[6] = { {}, { NLA_U8, 0 }, { NLA_NUL_STRING, 0 }, { NLA_U64, 0 }, {},
				 { NLA_U16, 0 } };
	nlattr *tb[6];
	ASSERT_EQ(nla_parse(tb, 5, reinterpret_cast<const nlattr *>(b.at(0)), (int)b.skb.len, policy), 0);
	uint64_t got64;
	memcpy(&got64, nla_data(tb[3]), 8);
	EXPECT_EQ(got64, v64);
	EXPECT_EQ(*(uint8_t *)nla_data(tb[1]), u8);
	EXPECT_EQ(nla_strcmp(tb[2], "ab"), 0);
	EXPECT_EQ(tb[4], nullptr);
}

TEST_F(NlaPutTest, NestedAttributesRoundTrip)
{
	/* The outer header is reserved empty and closed over what follows, as
	 * a nesting caller does. */
	Buf b(128, 0);
	nlattr *outer = nla_reserve(&b.skb, 1 | NLA_F_NESTED, 0);
	ASSERT_NE(outer, nullptr);
	const uint32_t a = 7, c = 9;
	ASSERT_EQ(nla_put(&b.skb, 1, 4, &a), 0);
	ASSERT_EQ(nla_put(&b.skb, 2, 5, "name"), 0);
	ASSERT_EQ(nla_put(&b.skb, 3, 4, &c), 0);
	outer->nla_len = (uint16_t)(skb_tail_pointer(&b.skb) - (unsigned char *)outer);
	ASSERT_EQ(nla_put(&b.skb, 2, 4, &c), 0);

	nla_policy top[3] = { {}, { NLA_NESTED, 0 }, { NLA_U32, 0 } };
	nla_policy inner[4] = { {}, { NLA_U32, 0 }, { NLA_NUL_STRING, 8 }, { NLA_U32, 0 } };
	nlattr *tb[3], *in[4];
	ASSERT_EQ(nla_parse(tb, 2, reinterpret_cast<const nlattr *>(b.at(0)), (int)b.skb.len, top), 0);
	ASSERT_NE(tb[1], nullptr);
	EXPECT_EQ(nla_len(tb[1]), 8 + 12 + 8);
	ASSERT_EQ(nla_parse(in, 3, (const nlattr *)nla_data(tb[1]), nla_len(tb[1]), inner), 0);
	ASSERT_NE(in[2], nullptr);
	EXPECT_EQ(nla_strcmp(in[2], "name"), 0);
	EXPECT_EQ(nla_memcmp(in[3], &c, 4), 0);
	EXPECT_EQ(nla_memcmp(tb[2], &c, 4), 0);
}

TEST_F(NlaPutTest, NestStartWritesTheTypeAsGiven)
{
	/* Clients that compare types unmasked miss a nest whose header gained
	 * a mark the caller did not ask for. */
	const struct {
		int type;
		uint16_t wire;
	} cases[] = { { 8, 8 }, { 6, 6 }, { 12 | NLA_F_NESTED, 0x800c } };
	for (const auto &c : cases) {
		Buf b(64, 0);
		nlattr *nest = nla_nest_start(&b.skb, c.type);
		ASSERT_NE(nest, nullptr);
		const uint32_t v = 3;
		ASSERT_EQ(nla_put(&b.skb, 1, 4, &v), 0);
		EXPECT_EQ(nla_nest_end(&b.skb, nest), 12);
		EXPECT_EQ(nest->nla_type, c.wire) << c.type;
		EXPECT_EQ(nest->nla_len, 12);
	}
}

TEST_F(NlaPutTest, UncheckedPutPastTheEndStopsTheSystem)
{
	const char data[16] = {};
	EXPECT_DEATH(
		{
			Buf b(8);
			__nla_put(&b.skb, 1, 5, data);
		},
		"");
	EXPECT_DEATH(
		{
			Buf b(64);
			b.skb.data_len = 4;
			skb_put(&b.skb, 4);
		},
		"");
}

TEST_F(NlaPutTest, UncheckedFormsFillExactlyLikeTheCheckedOnes)
{
	const char data[6] = { 'x', 'y', 'z', 'u', 'v', 'w' };
	Buf c(64), u(64);
	ASSERT_EQ(nla_put(&c.skb, 4, 6, data), 0);
	__nla_put(&u.skb, 4, 6, data);
	ASSERT_EQ(nla_put_64bit(&c.skb, 5, 6, data, 0), 0);
	__nla_put_64bit(&u.skb, 5, 6, data, 0);
	ASSERT_EQ(nla_put_nohdr(&c.skb, 6, data), 0);
	__nla_put_nohdr(&u.skb, 6, data);
	EXPECT_EQ(c.skb.tail, u.skb.tail);
	EXPECT_EQ(c.mem, u.mem);
}

TEST_F(NlaPutTest, TrimShortensLinearBuffersOnly)
{
	const struct {
		unsigned len, trim_to, data_len;
		unsigned expect_len;
		bool warns;
	} cases[] = {
		{ 20, 12, 0, 12, false },
		{ 20, 20, 0, 20, false },
		{ 20, 30, 0, 20, false },
		{ 20, 0, 0, 0, false },
		{ 20, 10, 4, 20, true },
	};
	for (const auto &c : cases) {
		Buf b(64, 0);
		b.skb.data = b.at(4); /* 4 bytes of headroom */
		b.skb.tail = 4 + c.len - c.data_len;
		b.skb.len = c.len;
		b.skb.data_len = c.data_len;
		netlink_test_warnings = 0;
		skb_trim(&b.skb, c.trim_to);
		EXPECT_EQ(b.skb.len, c.expect_len) << c.len << "->" << c.trim_to;
		if (!c.warns)
			EXPECT_EQ(b.skb.tail, 4 + c.expect_len) << c.len << "->" << c.trim_to;
		EXPECT_EQ(netlink_test_warnings, c.warns ? 1 : 0) << c.len << "->" << c.trim_to;
	}
}

} // namespace
