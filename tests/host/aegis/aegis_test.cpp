/*
 * Aegis on the host: DFA table sets (unpacking, the refusals, matching)
 * and the policy stream unpacker with a table of malformed streams, each
 * refused with its message and error and nothing left allocated.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "host_prefix.h"
#include <varno/types.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/list.h>
#include <varno/slab.h>
#include <varno/gfp.h>
#include "../../../security/aegis/include/match.h"
#include "../../../security/aegis/include/policy.h"
#include "../../../security/aegis/include/policy_unpack.h"
#include "host_unprefix.h"
#include "common/slab_host.h"
#include "aegis/aegis_fakes.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Table sets are big-endian: 0x1234 at width 2 gives the bytes 12 34. Bits above the width are
// dropped without notice.
void put_be(Bytes &b, uint64_t v, int width)
{
	for (int i = width - 1; i >= 0; i--)
		b.push_back((uint8_t)(v >> (8 * i)));
}

// The policy stream is little-endian, so 0x1234 at width 2 gives 34 12. Table sets embedded in it
// keep their own big-endian order.
void put_le(Bytes &b, uint64_t v, int width)
{
	for (int i = 0; i < width; i++)
		b.push_back((uint8_t)(v >> (8 * i)));
}

/* One table: id, width, values; padded to 8 bytes. */
Bytes table(int id, int width, const std::vector<uint32_t> &values)
{
	// Twelve bytes of table header come first: id, width, a zero word and the element count. Two
	// 4-byte values make 12 + 8 = 20 bytes, padded to 24.
	Bytes b;
	put_be(b, id, 2);
	put_be(b, width, 2);
	put_be(b, 0, 4);
	put_be(b, values.size(), 4);
	for (uint32_t v : values)
		put_be(b, v, width);
	// The set header is 16 bytes, so with each table a multiple of 8 long the next one begins on
	// an 8-byte offset in the set.
	while (b.size() % 8)
		b.push_back(0);
	return b;
}

/* A trie automaton over literal strings; accept words given per rule. */
struct DfaTables {
	// accept, accept2, base and def hold one entry per state, check and next one per transition
	// slot.
	std::vector<uint32_t> accept, accept2, base, check, def, next;
	std::vector<uint32_t> ec;
};

// Builds the automaton state by state: state 0 is dead, state 1 the start, and each new prefix
// adds a state. The rule "/x" with 4 gives state 2 for "/" and state 3 for "/x", so four states in
// all, with accept[3] = 4.
DfaTables trie(const std::vector<std::pair<std::string, uint32_t>> &rules)
{
	std::vector<std::map<uint8_t, uint32_t>> trans(2);
	DfaTables t;
	t.accept = { 0, 0 };
	for (const auto &[s, perm] : rules) {
		uint32_t st = 1;
		for (unsigned char c : s) {
			if (!trans[st].count(c)) {
				trans.push_back({});
				t.accept.push_back(0);
				trans[st][c] = (uint32_t)trans.size() - 1;
			}
			st = trans[st][c];
		}
		// Or-ed in, so a string given twice ends with the permissions of both rules.
		t.accept[st] |= perm;
	}
	size_t n = trans.size();
	t.accept2.assign(n, 0);
	t.def.assign(n, 0);
	// Every state gets a row of 256 slots of its own, so rows never overlap and no packing is
	// needed. For "/x" that is 4 * 256 = 1024 slots.
	t.next.assign(n * 256, 0);
	t.check.assign(n * 256, 0);
	for (size_t s = 0; s < n; s++) {
		t.base.push_back((uint32_t)(s * 256));
		for (auto [c, d] : trans[s]) {
			t.next[s * 256 + c] = d;
			// A slot counts only when check names the state being left; otherwise the default,
			// state 0, is taken. For "/x", slot 256 + 47 = 303 holds next 2 and check 1.
			t.check[s * 256 + c] = (uint32_t)s;
		}
	}
	return t;
}

// hsize is only the size claimed; the bytes written stay 4 + 4 + 4 + 2 + 2 = 16, which lets
// bad_sets() claim 1000.
Bytes header(uint32_t magic = 0x1B5E783D, int32_t hsize = 16)
{
	Bytes b;
	put_be(b, magic, 4);
	put_be(b, (uint32_t)hsize, 4);
	put_be(b, 0, 4);
	put_be(b, 0, 2);
	put_be(b, 0, 2);
	return b;
}

void append(Bytes &a, const Bytes &b)
{
	a.insert(a.end(), b.begin(), b.end());
}

// check, def and next go out 2 bytes wide, so a trie put through here must stay below 65536
// states; larger numbers would be cut.
Bytes tableset(const DfaTables &t)
{
	Bytes b = header();
	append(b, table(1, 4, t.accept));
	append(b, table(2, 4, t.base));
	append(b, table(3, 2, t.check));
	append(b, table(4, 2, t.def));
	if (!t.ec.empty())
		append(b, table(5, 1, t.ec));
	append(b, table(7, 4, t.accept2));
	append(b, table(8, 2, t.next));
	return b;
}

// 0x1000 asks for the base rows to be verified; the test of unverified rows passes 0x104 without
// it.
constexpr int FLAGS = 0x104 | 0x1000;

struct aa_dfa *unpack(Bytes b, int flags = FLAGS)
{
	return aa_dfa_unpack(b.data(), b.size(), flags);
}

// aa_dfa_match() gives the state reached and aa_dfa_accept() that state's permission word.
// "/etc/o" is a shared prefix and ends in a live state with accept 0, while "/nothing" falls into
// state 0 at the "n".
TEST(AegisDfa, MatchesLiteralRules)
{
	Bytes b = tableset(trie({ { "/etc/ok", 4 }, { "/etc/other", 6 } }));
	struct aa_dfa *dfa = unpack(b);
	ASSERT_FALSE(IS_ERR(dfa));
	EXPECT_EQ(aa_dfa_accept(dfa, aa_dfa_match(dfa, 1, "/etc/ok")), 4u);
	EXPECT_EQ(aa_dfa_accept(dfa, aa_dfa_match(dfa, 1, "/etc/other")), 6u);
	EXPECT_EQ(aa_dfa_accept(dfa, aa_dfa_match(dfa, 1, "/etc/o")), 0u);
	EXPECT_EQ(aa_dfa_match(dfa, 1, "/nothing"), 0u);
	/* the empty string stays in the start state; the dead state stays dead */
	EXPECT_EQ(aa_dfa_match(dfa, 1, ""), 1u);
	EXPECT_EQ(aa_dfa_match(dfa, 0, "/etc/ok"), 0u);
	EXPECT_EQ(aa_dfa_match_len(dfa, 0, "/etc/ok", 7), 0u);
	aa_put_dfa(dfa);
	EXPECT_EQ(slab_host_live_objects(), 0);
}

TEST(AegisDfa, MatchLenConsumesNulBytes)
{
	std::string pair("/a\0/b", 5);
	Bytes b = tableset(trie({ { pair, 0x10 } }));
	struct aa_dfa *dfa = unpack(b);
	ASSERT_FALSE(IS_ERR(dfa));
	EXPECT_EQ(aa_dfa_accept(dfa, aa_dfa_match_len(dfa, 1, pair.data(), 5)), 0x10u);
	// aa_dfa_match() stops at a NUL, so the rule is walked in three steps here: "/a", the null
	// transition, then "/b".
	unsigned int s = aa_dfa_null_transition(dfa, aa_dfa_match(dfa, 1, "/a"));
	EXPECT_EQ(aa_dfa_accept(dfa, aa_dfa_match(dfa, s, "/b")), 0x10u);
	aa_put_dfa(dfa);
}

TEST(AegisDfa, EquivalenceClassesMapInputBytes)
{
	/* one class for every byte: any string of the rule's length matches */
	DfaTables t = trie({ { "a", 4 } });
	// Byte "z" is mapped to "a" before the slot is looked up, so it takes the one transition the
	// trie has from state 1.
	t.ec.assign(256, 'a');
	Bytes b = tableset(t);
	struct aa_dfa *dfa = unpack(b);
	ASSERT_FALSE(IS_ERR(dfa));
	EXPECT_EQ(aa_dfa_accept(dfa, aa_dfa_match(dfa, 1, "z")), 4u);
	aa_put_dfa(dfa);
}

/* A table set made wrong in one way, and the flags it is unpacked with. */
struct BadSet {
	const char *what;
	Bytes blob;
	int flags;
};

std::vector<BadSet> bad_sets()
{
	DfaTables t = trie({ { "/x", 4 } });
	std::vector<BadSet> v;
	Bytes good = tableset(t);

	v.push_back({ "shorter than 16 bytes", Bytes(good.begin(), good.begin() + 15), FLAGS });
	v.push_back({ "wrong magic", [&] { Bytes b = good; b[0] = 0; return b; }(), FLAGS });
	v.push_back({ "header larger than the blob", [&] {
			      Bytes b = header(0x1B5E783D, 1000);
			      return b;
		      }(), FLAGS });
	v.push_back({ "header of exactly the blob size", header(0x1B5E783D, 16), FLAGS });
	v.push_back({ "ends right after the header", header(), FLAGS });
	v.push_back({ "two base tables", [&] { Bytes b = good; append(b, table(2, 4, t.base)); return b; }(), FLAGS });
	v.push_back({ "a meta table", [&] { Bytes b = good; append(b, table(6, 1, { 0 })); return b; }(), FLAGS });
	// 255 and 257 stand on either side of the 256 entries a class table needs, one for each byte
	// value.
	v.push_back({ "255 equivalence classes", [&] { DfaTables u = t; u.ec.assign(255, 0); return tableset(u); }(), FLAGS });
	v.push_back({ "257 equivalence classes", [&] { DfaTables u = t; u.ec.assign(257, 0); return tableset(u); }(), FLAGS });
	v.push_back({ "stream id 0", [&] { Bytes b = good; append(b, table(0, 1, { 0 })); return b; }(), FLAGS });
	v.push_back({ "stream id 10", [&] { Bytes b = good; append(b, table(10, 1, { 0 })); return b; }(), FLAGS });
	v.push_back({ "element width 3", [&] { Bytes b = good; append(b, table(5, 3, {})); return b; }(), FLAGS });
	v.push_back({ "base of width 2", [&] {
			      Bytes b = header();
			      append(b, table(1, 4, t.accept));
			      append(b, table(2, 2, t.base));
			      append(b, table(3, 2, t.check));
			      append(b, table(4, 2, t.def));
			      append(b, table(7, 4, t.accept2));
			      append(b, table(8, 2, t.next));
			      return b;
		      }(), FLAGS });
	v.push_back({ "accept of width 2 where 4 is asked", [&] {
			      Bytes b = header();
			      append(b, table(1, 2, t.accept));
			      append(b, table(2, 4, t.base));
			      append(b, table(3, 2, t.check));
			      append(b, table(4, 2, t.def));
			      append(b, table(7, 4, t.accept2));
			      append(b, table(8, 2, t.next));
			      return b;
		      }(), FLAGS });
	v.push_back({ "no next table", [&] {
			      Bytes b = header();
			      append(b, table(1, 4, t.accept));
			      append(b, table(2, 4, t.base));
			      append(b, table(3, 2, t.check));
			      append(b, table(4, 2, t.def));
			      append(b, table(7, 4, t.accept2));
			      return b;
		      }(), FLAGS });
	v.push_back({ "accept shorter than base", [&] { DfaTables u = t; u.accept.pop_back(); return tableset(u); }(), FLAGS });
	v.push_back({ "check shorter than next", [&] { DfaTables u = t; u.check.pop_back(); return tableset(u); }(), FLAGS });
	// The last table is next: 12 + 1024 * 2 = 2060 bytes, padded to 2064. Taking off 8 removes the
	// 4 padding bytes and 4 bytes of data; taking off 4 would leave the data whole.
	v.push_back({ "a table past the data", [&] { Bytes b = good; b.resize(b.size() - 8); return b; }(), FLAGS });
	v.push_back({ "a default state past the states", [&] { DfaTables u = t; u.def[1] = 100; return tableset(u); }(), FLAGS });
	// Slot 300 lies in the row of state 1 but its check is 0, so no match would take it; next
	// entries are verified whether or not they can be reached.
	v.push_back({ "a next state past the states", [&] { DfaTables u = t; u.next[300] = 100; return tableset(u); }(), FLAGS });
	v.push_back({ "a base row past next (verified)", [&] { DfaTables u = t; u.base[1] = 100000; return tableset(u); }(), FLAGS });
	return v;
}

TEST(AegisDfa, MalformedTableSetsAreRefused)
{
	for (const auto &c : bad_sets()) {
		struct aa_dfa *dfa = unpack(c.blob, c.flags);
		EXPECT_TRUE(IS_ERR(dfa)) << c.what;
		if (IS_ERR(dfa))
			EXPECT_EQ(PTR_ERR(dfa), -EPROTO) << c.what;
		else
			aa_put_dfa(dfa);
		EXPECT_EQ(slab_host_live_objects(), 0) << c.what;
	}
}

TEST(AegisDfa, UnverifiedRowsPastNextAreLoadedButNeverReadOutside)
{
	DfaTables t = trie({ { "/x", 4 } });
	t.base[1] = 100000;
	Bytes b = tableset(t);
	struct aa_dfa *dfa = unpack(b, 0x104);
	ASSERT_FALSE(IS_ERR(dfa));
	/* the slot is out of range: the default (dead) state, no read past the tables */
	EXPECT_EQ(aa_dfa_match(dfa, 1, "/x"), 0u);
	// The state number itself is out of range here: the set has 4 states, so 60000 has no base
	// entry.
	EXPECT_EQ(aa_dfa_match(dfa, 60000, "/x"), 0u);
	aa_put_dfa(dfa);
}

/* ---- namespace-qualified names ---- */

TEST(AegisNames, SplitFqname)
{
	// A leading colon marks a namespace, which ends at the next colon or the end of the string;
	// "//" after that colon is dropped and blanks around both parts are trimmed. An empty part
	// comes back as null.
	struct Case {
		const char *in;
		const char *ns;
		const char *name;
	} cases[] = {
		{ ":ns:p", "ns", "p" },
		{ ":ns://p", "ns", "p" },
		{ ": ns: p ", "ns", "p" },
		{ ":ns", "ns", nullptr },
		{ ":ns:", "ns", nullptr },
		{ "/bin/p", nullptr, "/bin/p" },
		{ "  /bin/p  ", nullptr, "/bin/p" },
		{ "", nullptr, nullptr },
	};
	for (const auto &c : cases) {
		char buf[32];
		// Starts unset, so the null expected for a name without a namespace has to be written by
		// the call.
		char *ns;
		strcpy(buf, c.in);
		char *name = aa_split_fqname(buf, &ns);
		if (c.ns)
			EXPECT_STREQ(ns, c.ns) << c.in;
		else
			EXPECT_EQ(ns, nullptr) << c.in;
		if (c.name)
			EXPECT_STREQ(name, c.name) << c.in;
		else
			EXPECT_EQ(name, nullptr) << c.in;
	}
}

TEST(AegisNames, LargeBuffersAreZeroedAndIdentifiersCountUp)
{
	EXPECT_EQ(__aa_kvmalloc(0, 0), nullptr);
	// One byte over 64 KiB; index 65536 is the last byte, so the check below covers the far end of
	// the zeroing.
	void *p = __aa_kvmalloc(65537, __GFP_ZERO);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(((unsigned char *)p)[65536], 0);
	kvfree(p);
	u32 first = aa_alloc_sid();
	EXPECT_EQ(aa_alloc_sid(), first + 1);
}

/* ---- the policy stream ---- */

struct Stream {
	// Each method appends one or more elements here and returns the stream for chaining. An
	// element is a type byte, then its payload if it has one; nothing checks the sequence, so
	// malformed streams are built the same way.
	Bytes b;
	Stream &name(const std::string &n)
	{
		b.push_back(4);
		// The length counts the closing NUL: "rename" gives 7, and the element takes 1 + 2 + 6 + 1
		// = 10 bytes.
		put_le(b, n.size() + 1, 2);
		b.insert(b.end(), n.begin(), n.end());
		b.push_back(0);
		return *this;
	}
	Stream &u32(uint32_t v, const char *tag = nullptr)
	{
		if (tag)
			name(tag);
		b.push_back(2);
		put_le(b, v, 4);
		return *this;
	}
	Stream &u64(uint64_t v)
	{
		b.push_back(3);
		put_le(b, v, 8);
		return *this;
	}
	Stream &str(const std::string &s, const char *tag = nullptr)
	{
		if (tag)
			name(tag);
		b.push_back(5);
		// size() counts inner NULs too, so a string of 10 characters with a NUL in the middle gets
		// length 11 and goes out whole.
		put_le(b, s.size() + 1, 2);
		b.insert(b.end(), s.begin(), s.end());
		b.push_back(0);
		return *this;
	}
	Stream &open(const char *tag)
	{
		name(tag);
		b.push_back(7);
		return *this;
	}
	Stream &close()
	{
		b.push_back(8);
		return *this;
	}
	Stream &array(int n)
	{
		b.push_back(11);
		put_le(b, (uint64_t)n, 2);
		return *this;
	}
	Stream &array_end()
	{
		b.push_back(12);
		return *this;
	}
	/* Blob "aadfa" with its table set 8-byte aligned in the stream. */
	Stream &dfa(const Bytes &set)
	{
		name("aadfa");
		b.push_back(6);
		size_t start = b.size() + 4;
		// The end of the blob depends on the pad, so each pad is tried until the distance from s
		// up to the next multiple of 8 is that same pad. With start 14 and a set of 2000 bytes,
		// pad 0 gives end 2014 and s = 14 - 6 = 8, a fit. Sets built by tableset() are multiples
		// of 8 long; for another length no pad fits, and neither length nor data is written.
		for (size_t pad = 0; pad < 8; pad++) {
			size_t end = start + pad + set.size();
			size_t s = start - end % 8;
			if ((8 - s % 8) % 8 == pad) {
				put_le(b, pad + set.size(), 4);
				b.insert(b.end(), pad, 0);
				append(b, set);
				return *this;
			}
		}
		return *this;
	}
	Stream &flags(uint32_t hat, uint32_t mode, uint32_t audit)
	{
		return open("flags").u32(hat).u32(mode).u32(audit).close();
	}
	Stream &caps()
	{
		return u32(0).u32(0).u32(0).u32(0);
	}
	/* The common start of a profile: header, group, name, flags, caps. */
	Stream &begin(const std::string &pname, uint32_t mode = 0)
	{
		u32(5, "version");
		// The profile group stays open on return, so the caller adds the optional elements and
		// then calls close().
		open("profile").str(pname);
		flags(0, mode, 0);
		return caps();
	}
};

struct Unpacked {
	int error;
	// Borrowed pointers: load_list holds the entries, and free_unpacked() leaves these dangling.
	std::vector<struct aa_profile *> profiles;
	std::string ns;
};

LIST_HEAD(load_list);

Unpacked run_unpack(Stream &s)
{
	Unpacked u;
	const char *ns = nullptr;
	// Forgets whatever is still linked, so results of an earlier run must be freed first or they
	// leak.
	INIT_LIST_HEAD(&load_list);
	u.error = aa_unpack(s.b.data(), s.b.size(), &load_list, &ns);
	if (ns)
		u.ns = ns;
	struct aa_load_ent *ent;
	list_for_each_entry(ent, &load_list, list)
		u.profiles.push_back(ent->new_profile);
	return u;
}

void free_unpacked()
{
	struct aa_load_ent *ent, *tmp;
	list_for_each_entry_safe(ent, tmp, &load_list, list) {
		list_del(&ent->list);
		aa_load_ent_free(ent);
	}
}

class AegisUnpack : public ::testing::Test {
protected:
	void SetUp() override { aegis_fake_reset(); }
	void TearDown() override
	{
		// Has to come before the counts, as loaded profiles are still alive until then.
		free_unpacked();
		EXPECT_EQ(aegis_fake_live_profiles, 0);
		EXPECT_EQ(slab_host_live_objects(), 0);
	}
};

TEST_F(AegisUnpack, EmptyStreamGivesNoProfiles)
{
	Stream s;
	Unpacked u = run_unpack(s);
	EXPECT_EQ(u.error, 0);
	EXPECT_TRUE(u.profiles.empty());
}

TEST_F(AegisUnpack, ProfilesInStreamOrderWithTheirFields)
{
	Stream s;
	s.u32(5, "version").str("ns1", "namespace");
	s.open("profile").str("/bin/a").str("/bin/old", "rename").str("/bin/a*", "attach");
	// path_flags is given as 0 and must stay 0; the second profile leaves it out and gets 0x10000.
	s.flags(1, 1, 1).u32(0, "path_flags").caps();
	s.open("rlimits").u32(0x3).array(2).u64(10).u64(20).array_end().close();
	s.dfa(tableset(trie({ { "/etc/x", 4 } }))).u32(1, "dfa_start");
	// The explicit length of 10 keeps the NUL between namespace and name; a plain literal would
	// end after ":ns".
	s.open("xtable").array(2).str("/bin/b").str(std::string(":ns\0/bin/c", 10)).array_end().close();
	s.close();
	/* the second header has no version: it inherits the first's */
	s.open("profile").str("/bin/b").flags(0, 7, 0).caps().close();
	Unpacked u = run_unpack(s);
	ASSERT_EQ(u.error, 0);
	ASSERT_EQ(u.profiles.size(), 2u);
	EXPECT_EQ(u.ns, "ns1");
	struct aa_profile *a = u.profiles[0], *b = u.profiles[1];
	EXPECT_STREQ(a->base.hname, "/bin/a");
	EXPECT_STREQ(a->rename, "/bin/old");
	EXPECT_STREQ(a->attach, "/bin/a*");
	EXPECT_TRUE(a->flags & PFLAG_HAT);
	EXPECT_EQ(a->mode, AEGIS_COMPLAIN);
	EXPECT_EQ(a->audit, AUDIT_ALL);
	EXPECT_EQ(a->path_flags, 0u);
	EXPECT_EQ(a->rlimits.mask, 3u);
	EXPECT_EQ(a->rlimits.limits[1], 20u);
	EXPECT_EQ(a->file.trans.size, 2);
	EXPECT_STREQ(a->file.trans.table[0], "/bin/b");
	ASSERT_NE(a->file.dfa, nullptr);
	EXPECT_EQ(aa_dfa_accept(a->file.dfa, aa_dfa_match(a->file.dfa, a->file.start, "/etc/x")), 4u);
	/* mode 7 is no mode: enforce; no path_flags: deleted files mediated */
	EXPECT_EQ(b->mode, AEGIS_ENFORCE);
	EXPECT_EQ(b->path_flags, 0x10000u);
	EXPECT_EQ(b->file.dfa, nullptr);
}

TEST_F(AegisUnpack, NamesInFrontOfUnnamedElementsAreSkipped)
{
	Stream s;
	s.u32(5, "version").open("profile").name("ignored").str("/bin/a");
	/*
	 * A wrongly named optional element is absent (path_flags defaults); the
	 * unnamed capability word read next skips its name and takes its value.
	 */
	s.flags(0, 0, 0).u32(7, "path_flagz").u32(0).u32(0).u32(0).close();
	Unpacked u = run_unpack(s);
	ASSERT_EQ(u.error, 0);
	ASSERT_EQ(u.profiles.size(), 1u);
	EXPECT_STREQ(u.profiles[0]->base.hname, "/bin/a");
	EXPECT_EQ(u.profiles[0]->path_flags, 0x10000u);
	// The 7 written under the wrong name, with the three zeros after it, makes up the four
	// capability words.
	EXPECT_EQ(u.profiles[0]->caps.allow.cap[0], 7u);
}

/* A malformed stream: the message and error the refusal carries. */
struct BadStream {
	const char *what;
	Stream stream;
	const char *info;
	int error;
	bool paranoid;
};

std::vector<BadStream> bad_streams()
{
	std::vector<BadStream> v;
	Bytes set = tableset(trie({ { "/x", 4 } }));
	auto xtable = [](std::vector<std::string> entries) {
		Stream s;
		s.begin("/bin/a").open("xtable").array((int)entries.size());
		for (auto &e : entries)
			s.str(e);
		s.array_end().close().close();
		return s;
	};
	/* an accept word naming x-table entry 1 of a one-entry table: user exec index field 5 */
	DfaTables tx = trie({ { "/x", 0x1 | (5u << 10) } });

	v.push_back({ "no version in the first header", Stream().open("profile").str("/a").flags(0, 0, 0).caps().close(),
		      "invalid profile format", -EPROTONOSUPPORT, true });
	v.push_back({ "version 4", Stream().u32(4, "version").open("profile").str("/a").flags(0, 0, 0).caps().close(),
		      "unsupported interface version", -EPROTONOSUPPORT, true });
	v.push_back({ "no profile group", Stream().u32(5, "version").str("/a"), "failed to unpack profile", -EPROTO, true });
	v.push_back({ "no profile name", Stream().u32(5, "version").open("profile").flags(0, 0, 0).close(),
		      "failed to unpack profile", -EPROTO, true });
	v.push_back({ "no flags group", Stream().u32(5, "version").open("profile").str("/a").caps().close(),
		      "failed to unpack profile", -EPROTO, true });
	v.push_back({ "three capability words", Stream().u32(5, "version").open("profile").str("/a").flags(0, 0, 0).u32(0).u32(0).u32(0).close(),
		      "failed to unpack profile", -EPROTO, true });
	v.push_back({ "no closing group end", Stream().begin("/a"), "failed to unpack profile", -EPROTO, true });
	v.push_back({ "a string without its NUL", [] {
			      Stream s;
			      s.u32(5, "version").open("profile");
			      s.b.push_back(5);
			      // Length 2 covers "/" and "a", so the last counted byte is no NUL.
			      put_le(s.b, 2, 2);
			      s.b.push_back('/');
			      s.b.push_back('a');
			      return s;
		      }(), "failed to unpack profile", -EPROTO, true });
	v.push_back({ "an optional string of no bytes", [] {
			      Stream s;
			      s.u32(5, "version").open("profile").str("/a").name("rename");
			      s.b.push_back(5);
			      // A length of 0 leaves no room even for the NUL. The element bears the right
			      // name, so it is refused and not treated as absent.
			      put_le(s.b, 0, 2);
			      s.flags(0, 0, 0).caps().close();
			      return s;
		      }(), "failed to unpack profile", -EPROTO, true });
	v.push_back({ "17 rlimits", [] {
			      Stream s;
			      s.begin("/a").open("rlimits").u32(1).array(17);
			      // As many elements follow as the count says, so the count of 17 itself is what
			      // is refused.
			      for (int i = 0; i < 17; i++)
				      s.u64(1);
			      s.array_end().close().close();
			      return s;
		      }(), "failed to unpack profile", -EPROTO, true });
	v.push_back({ "a bad file automaton", [&] {
			      Stream s;
			      Bytes bad = set;
			      bad[0] = 0;
			      s.begin("/a").dfa(bad).close();
			      return s;
		      }(), "failed to unpack profile", -EPROTO, true });
	v.push_back({ "policydb without its automaton", Stream().begin("/a").open("policydb").close().close(),
		      "failed to unpack profile", -EPROTO, true });
	v.push_back({ "13 x-table entries", xtable(std::vector<std::string>(13, "/b")), "failed to unpack profile",
		      -EPROTO, true });
	v.push_back({ "x-table: colon and no namespace", xtable({ std::string(":\0/b", 4) }), "failed to unpack profile",
		      -EPROTO, true });
	v.push_back({ "x-table: colon without the inner NUL", xtable({ ":ns/b" }), "failed to unpack profile", -EPROTO,
		      true });
	v.push_back({ "x-table: inner NUL without a colon", xtable({ std::string("ns\0/b", 5) }),
		      "failed to unpack profile", -EPROTO, true });
	// Length 3 keeps the trailing NUL, and str() adds its own, so the entry ends in two.
	v.push_back({ "x-table: a NUL just before the terminator", xtable({ std::string("/b\0", 3) }),
		      "failed to unpack profile", -EPROTO, true });
	v.push_back({ "x-table: colon entry with a second NUL at its end", xtable({ std::string(":ns\0/b\0", 7) }),
		      "failed to unpack profile", -EPROTO, true });
	v.push_back({ "x-table: leading blank", xtable({ " /b" }), "failed to unpack profile", -EPROTO, true });
	v.push_back({ "named transition past the x-table", [&] {
			      Stream s;
			      s.begin("/a").dfa(tableset(tx)).open("xtable").array(1).str("/b").array_end().close().close();
			      return s;
		      }(), "Invalid named transition", -EPROTO, true });
	return v;
}

TEST_F(AegisUnpack, MalformedStreamsAreRefusedWithTheirMessage)
{
	for (auto &c : bad_streams()) {
		aegis_fake_reset();
		// Comes after the reset, which would otherwise turn the setting back on.
		aegis_fake_set_paranoid(c.paranoid);
		Unpacked u = run_unpack(c.stream);
		EXPECT_EQ(u.error, c.error) << c.what;
		EXPECT_TRUE(u.profiles.empty()) << c.what;
		ASSERT_GE(aegis_fake_nr_records, 1) << c.what;
		EXPECT_STREQ(aegis_fake_records[aegis_fake_nr_records - 1].info, c.info) << c.what;
		EXPECT_EQ(aegis_fake_records[aegis_fake_nr_records - 1].error, c.error) << c.what;
		free_unpacked();
		EXPECT_EQ(aegis_fake_live_profiles, 0) << c.what;
	}
}

TEST_F(AegisUnpack, ProfileFaultRecordNamesTheProfileAndOffset)
{
	// There is no flags group: the failure comes after the name was read, so the record can carry
	// it.
	Stream s = Stream().u32(5, "version").open("profile").str("/bin/a").caps().close();
	Unpacked u = run_unpack(s);
	EXPECT_EQ(u.error, -EPROTO);
	ASSERT_EQ(aegis_fake_nr_records, 1);
	EXPECT_STREQ(aegis_fake_records[0].name, "/bin/a");
	EXPECT_TRUE(aegis_fake_records[0].has_target);
	EXPECT_GT(aegis_fake_records[0].pos, 0);
	Stream t = Stream().u32(5, "version").str("/bin/a");
	run_unpack(t);
	// Entry 1, as the records are not reset between the runs. This stream fails before a profile
	// name is known.
	EXPECT_STREQ(aegis_fake_records[1].name, "unknown");
}

TEST_F(AegisUnpack, NamedTransitionPastTheTableOnlyRefusedWhenParanoid)
{
	DfaTables tx = trie({ { "/x", 0x1 | (5u << 10) } });
	Stream s;
	s.begin("/a").dfa(tableset(tx)).open("xtable").array(1).str("/b").array_end().close().close();
	aegis_fake_set_paranoid(0);
	Unpacked u = run_unpack(s);
	EXPECT_EQ(u.error, 0);
	EXPECT_EQ(u.profiles.size(), 1u);
}

TEST_F(AegisUnpack, AFailingSecondProfileLeavesNothing)
{
	Stream s;
	s.begin("/a").close();
	// This profile has a name and nothing else, so it fails after "/a" was unpacked whole; that
	// one has to be released as well.
	s.open("profile").str("/b").close();
	Unpacked u = run_unpack(s);
	EXPECT_EQ(u.error, -EPROTO);
	EXPECT_TRUE(u.profiles.empty());
}

TEST_F(AegisUnpack, EveryTruncationIsRefusedOrWhole)
{
	Stream s;
	s.begin("/bin/a").open("rlimits").u32(1).array(1).u64(5).array_end().close();
	s.dfa(tableset(trie({ { "/etc/x", 4 } })));
	s.open("xtable").array(1).str("/bin/b").array_end().close().close();
	// len stays below the full size, and the stream holds a single profile, so no prefix is
	// complete. Only length 0, the empty stream, succeeds.
	for (size_t len = 0; len < s.b.size(); len++) {
		Stream t;
		t.b.assign(s.b.begin(), s.b.begin() + (long)len);
		Unpacked u = run_unpack(t);
		if (len == 0)
			EXPECT_EQ(u.error, 0);
		else
			EXPECT_NE(u.error, 0) << len;
		free_unpacked();
		ASSERT_EQ(aegis_fake_live_profiles, 0) << len;
	}
}

} // namespace
