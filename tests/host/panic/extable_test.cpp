/* Exception tables: in-place sort of self-relative entries and the bisection. */
#include <gtest/gtest.h>
#include <algorithm>
#include <string>
#include <tuple>
#include <vector>
#include "panic/panic_host.h"

namespace {

/*
 * Stands for code, and a place for tables next to it: the fields are 32-bit
 * offsets, so a table must lie within 2 GiB of what it points at.
 */
char text[256];
exception_table_entry table_store[64];

using Targets = std::tuple<unsigned long, unsigned long, unsigned long>; /* insn, fixup, handler */

struct Table {
	exception_table_entry *first;
	size_t n;
	exception_table_entry *begin() const { return first; }
	exception_table_entry *end() const { return first + n; }
	exception_table_entry &operator[](size_t i) const { return first[i]; }
};

/* A table whose entry i points at text + insn[i] (fixup and handler derived from it). */
Table make_table(const std::vector<int> &insn)
{
	Table t = { table_store, insn.size() };
	for (size_t i = 0; i < insn.size(); i++) {
		exception_table_entry *e = &t[i];
		e->insn = (int)((unsigned long)(text + insn[i]) - (unsigned long)&e->insn);
		e->fixup = (int)((unsigned long)(text + 128 + insn[i] % 100) - (unsigned long)&e->fixup);
		e->handler = (int)((unsigned long)(text + 250 - insn[i] % 7) - (unsigned long)&e->handler);
	}
	return t;
}

std::vector<Targets> targets(const Table &t)
{
	std::vector<Targets> v;
	for (const exception_table_entry &e : t)
		v.emplace_back(ex_to_insn(&e), ex_to_fixup(&e), ex_to_handler(&e));
	return v;
}

std::vector<int> permutation(int n)
{
	std::vector<int> v;
	for (int i = 0; i < n; i++)
		v.push_back((i * 37 + 11) % n); /* 37 is prime to n: every offset once */
	return v;
}

TEST(Extable, SortKeepsEveryEntryPointingAtItsTargets)
{
	struct Case {
		const char *name;
		std::vector<int> insn;
	} cases[] = {
		{ "empty", {} },
		{ "one", { 5 } },
		{ "two descending", { 9, 1 } },
		/* The first and last swap places: 24 bytes apart. */
		{ "three descending", { 30, 20, 10 } },
		{ "already sorted", { 1, 2, 3, 4 } },
		{ "equal instructions", { 4, 4, 1, 7, 4 } },
		{ "fifty shuffled", permutation(50) },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Table t = make_table(c.insn);
		std::vector<Targets> before = targets(t);
		sort_extable(t.begin(), t.end());
		std::vector<Targets> after = targets(t);

		EXPECT_TRUE(std::is_sorted(after.begin(), after.end(),
					   [](const Targets &a, const Targets &b) {
						   return std::get<0>(a) < std::get<0>(b);
					   }));
		std::sort(before.begin(), before.end());
		std::sort(after.begin(), after.end());
		EXPECT_EQ(after, before);
	}
}

TEST(Extable, SearchFindsExactInstructionsOnly)
{
	Table t = make_table({ 40, 10, 30, 20, 50, 0, 60 });
	sort_extable(t.begin(), t.end());
	const exception_table_entry *first = t.begin(), *last = t.end() - 1;

	for (int off : { 0, 10, 20, 30, 40, 50, 60 }) {
		const exception_table_entry *e = search_extable(first, last, (unsigned long)(text + off));
		ASSERT_NE(e, nullptr) << off;
		EXPECT_EQ(ex_to_insn(e), (unsigned long)(text + off));
		EXPECT_EQ(ex_to_fixup(e), (unsigned long)(text + 128 + off % 100));
	}
	for (int off : { 1, 15, 59, 61, 200 })
		EXPECT_EQ(search_extable(first, last, (unsigned long)(text + off)), nullptr) << off;
	EXPECT_EQ(search_extable(first, last, (unsigned long)text - 1), nullptr);
}

TEST(Extable, SearchEdgeRanges)
{
	Table one = make_table({ 7 });
	EXPECT_EQ(search_extable(&one[0], &one[0], (unsigned long)(text + 7)), &one[0]);
	EXPECT_EQ(search_extable(&one[0], &one[0], (unsigned long)(text + 8)), nullptr);

	/* first > last: nothing is read (the sanitizer sees any read past the entry). */
	auto *alone = new exception_table_entry[1];
	EXPECT_EQ(search_extable(alone + 1, alone, (unsigned long)text), nullptr);
	delete[] alone;
}

/*
 * Faults taken during set-up, before the start-up sort, search the image's
 * table as the link left it (here descending): each entry is still found.
 * Runs before the sort below, which puts the table in order for good.
 */
TEST(Extable, ImageTableIsSearchedBeforeItIsSorted)
{
	reset_kernel_state();
	ASSERT_EQ(__stop___ex_table - __start___ex_table, 3);
	ASSERT_EQ(ex_to_insn(&__start___ex_table[0]), (unsigned long)(fx_ex_insn + 8));

	for (int i = 0; i < 3; i++) {
		const exception_table_entry *e = search_exception_tables((unsigned long)(fx_ex_insn + 4 * i));
		ASSERT_NE(e, nullptr) << i;
		EXPECT_EQ(ex_to_fixup(e), (unsigned long)(fx_ex_fixup + 4 * i));
	}
	EXPECT_EQ(search_exception_tables((unsigned long)(fx_ex_insn + 2)), nullptr);
	EXPECT_EQ(ex_to_insn(&__start___ex_table[0]), (unsigned long)(fx_ex_insn + 8));
}

TEST(Extable, ImageTableIsSortedAtStartUpAndSearched)
{
	reset_kernel_state();
	ASSERT_EQ(__stop___ex_table - __start___ex_table, 3);
	ASSERT_NE(main_extable_sort_needed, 0u);

	sort_main_extable();
	EXPECT_EQ(std::string(fake_log()), "\0015Sorting __ex_table...\n");
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(ex_to_insn(&__start___ex_table[i]), (unsigned long)(fx_ex_insn + 4 * i));

	for (int i = 0; i < 3; i++) {
		const exception_table_entry *e = search_exception_tables((unsigned long)(fx_ex_insn + 4 * i));
		ASSERT_NE(e, nullptr) << i;
		EXPECT_EQ(ex_to_fixup(e), (unsigned long)(fx_ex_fixup + 4 * i));
		EXPECT_EQ(ex_to_handler(e), (unsigned long)fx_ex_handler);
	}
	EXPECT_EQ(search_exception_tables((unsigned long)(fx_ex_insn + 2)), nullptr);
}

} // namespace
