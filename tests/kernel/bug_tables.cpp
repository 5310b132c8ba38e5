/*
 * The bug and exception tables as the real build lays them out: records
 * emitted by the assertion macros under the kernel's flags (relative file
 * names, flags, self-relative addresses) and an exception table that start-up
 * has sorted in place.
 */
#include <varno/bug.h>
#include <varno/extable.h>
#include <varno/ktest.h>
#include <varno/string.h>
#include <asm/setup.h>

extern "C" int bug_tables_warn_site(volatile int *cond);

static int warn_site_line;

/* Never fires here: only its record is looked at. */
extern "C" noinline int bug_tables_warn_site(volatile int *cond)
{
	warn_site_line = __LINE__; return WARN_ON(*cond);
}

static bool in_range(unsigned long addr, const char *start, const char *end)
{
	return addr >= (unsigned long)start && addr < (unsigned long)end;
}

static void records_are_well_formed(struct ktest *t)
{
	KTEST_ASSERT(t, &__stop___bug_table[0] > &__start___bug_table[0]);
	for (const bug_entry *bug = __start___bug_table; bug < __stop___bug_table; bug++) {
		unsigned long addr = bug_addr(bug);
		const char *file = bug_file(bug);
		bool core = in_range(addr, _stext, _etext);

		KTEST_EXPECT(t, core || in_range(addr, __init_begin, __init_end));
		/* Init text may be gone by now; core text still holds the ud2. */
		if (core)
			KTEST_EXPECT(t, is_valid_bugaddr(addr));
		KTEST_ASSERT(t, file != nullptr);
		KTEST_EXPECT(t, file[0] != '/');
		KTEST_EXPECT(t, bug->line != 0);
		KTEST_EXPECT(t, (bug->flags & 0xfe) == 0);
	}
}

static void warn_on_site_has_its_record(struct ktest *t)
{
	volatile int no = 0;
	const bug_entry *found = nullptr;

	KTEST_EXPECT_EQ(t, bug_tables_warn_site(&no), 0);
	for (const bug_entry *bug = __start___bug_table; bug < __stop___bug_table; bug++) {
		const char *file = bug_file(bug);
		if (file && !strcmp(file, "tests/kernel/bug_tables.cpp") && bug->line == warn_site_line)
			found = bug;
	}
	KTEST_ASSERT(t, found != nullptr);
	KTEST_EXPECT_EQ(t, found->flags, BUGFLAG_WARNING | BUGFLAG_TAINT(TAINT_WARN));
	KTEST_EXPECT(t, in_range(bug_addr(found), (const char *)bug_tables_warn_site, _etext));
	KTEST_EXPECT(t, find_bug(bug_addr(found)) == found);
}

/*
 * Two entries of our own, in descending order of their instructions, so that
 * the table is out of order unless start-up sorted it. Nothing faults there.
 */
extern "C" const char bug_tables_ex_insn[], bug_tables_ex_fixup[];
asm(".pushsection .text,\"ax\"\n"
    ".globl bug_tables_ex_insn, bug_tables_ex_fixup\n"
    "bug_tables_ex_insn: .skip 8, 0x90\n"
    "bug_tables_ex_fixup: .skip 8, 0x90\n"
    "ret\n"
    ".popsection\n"
    ".pushsection __ex_table,\"a\"\n"
    ".balign 4\n"
    ".long bug_tables_ex_insn + 4 - .\n .long bug_tables_ex_fixup + 4 - .\n .long bug_tables_ex_fixup - .\n"
    ".long bug_tables_ex_insn - .\n .long bug_tables_ex_fixup - .\n .long bug_tables_ex_fixup - .\n"
    ".popsection\n");

static void exception_table_is_sorted_and_searchable(struct ktest *t)
{
	const exception_table_entry *e;

	for (e = __start___ex_table; e + 1 < __stop___ex_table; e++)
		KTEST_EXPECT(t, ex_to_insn(e) <= ex_to_insn(e + 1));

	for (int i = 0; i < 2; i++) {
		e = search_exception_tables((unsigned long)bug_tables_ex_insn + 4 * i);
		KTEST_ASSERT(t, e != nullptr);
		KTEST_EXPECT_EQ(t, ex_to_fixup(e), (unsigned long)bug_tables_ex_fixup + 4 * i);
	}
	KTEST_EXPECT(t, search_exception_tables((unsigned long)bug_tables_ex_insn + 2) == nullptr);
}

/*
 * The fault path's lookup agrees with a plain bisection of the sorted table
 * at every entry's instruction and at the byte after it.
 */
static void every_exception_table_entry_is_found(struct ktest *t)
{
	const exception_table_entry *first = __start___ex_table;
	const size_t n = (size_t)(__stop___ex_table - first);
	const exception_table_entry *last = first + n - 1;
	int missed = 0, wrong = 0;

	for (size_t i = 0; i < n; i++) {
		const exception_table_entry *e = first + i;
		for (unsigned long addr = ex_to_insn(e); addr <= ex_to_insn(e) + 1; addr++) {
			const exception_table_entry *want = search_extable(first, last, addr);
			const exception_table_entry *found = search_exception_tables(addr);

			if (want && !found)
				missed++;
			else if (!want != !found || (found && ex_to_insn(found) != addr))
				wrong++;
		}
	}
	KTEST_EXPECT_EQ(t, missed, 0);
	KTEST_EXPECT_EQ(t, wrong, 0);
}

KTEST_SUITE(bug_tables,
	    KTEST_CASE(records_are_well_formed),
	    KTEST_CASE(warn_on_site_has_its_record),
	    KTEST_CASE(exception_table_is_sorted_and_searchable),
	    KTEST_CASE(every_exception_table_entry_is_found));
