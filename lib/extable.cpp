/*
 * Sorting and searching of exception tables.
 *
 * Lookups happen on the fault path, so the tables are sorted once (the
 * image's at start-up, a module's when it is loaded) and then searched by
 * bisection over the 12-byte relative entries.
 */
#include <varno/extable.h>
#include <varno/module.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/sort.h>

/*
 * Our link step does not post-process the image, so the table comes out in
 * link order and has to be sorted at start-up.
 */
u32 main_extable_sort_needed = 1;

namespace {

int cmp_ex(const void *a, const void *b)
{
	unsigned long x = ex_to_insn(static_cast<const exception_table_entry *>(a));
	unsigned long y = ex_to_insn(static_cast<const exception_table_entry *>(b));

	if (x > y)
		return 1;
	if (x < y)
		return -1;
	return 0;
}

/*
 * Exchange two entries. The fields are relative to their own address, so an
 * entry moving forward by d bytes must have every field decreased by d (and
 * the one moving back increased) to keep pointing at the same places.
 */
void swap_ex(void *a, void *b, int size)
{
	auto *x = static_cast<exception_table_entry *>(a);
	auto *y = static_cast<exception_table_entry *>(b);
	int delta = static_cast<int>(static_cast<char *>(b) - static_cast<char *>(a));
	exception_table_entry tmp = *x;

	x->insn = y->insn + delta;
	y->insn = tmp.insn - delta;
	x->fixup = y->fixup + delta;
	y->fixup = tmp.fixup - delta;
	x->handler = y->handler + delta;
	y->handler = tmp.handler - delta;
}

} // namespace

extern "C" void sort_extable(struct exception_table_entry *start,
			     struct exception_table_entry *finish)
{
	sort(start, static_cast<size_t>(finish - start), sizeof(*start), cmp_ex, swap_ex);
}

/*
 * Bisection between first and last, both inclusive. An empty range
 * (first > last) reads nothing.
 */
extern "C" const struct exception_table_entry *
search_extable(const struct exception_table_entry *first,
	       const struct exception_table_entry *last, unsigned long value)
{
	while (first <= last) {
		const exception_table_entry *mid = first + (last - first) / 2;
		unsigned long addr = ex_to_insn(mid);

		if (addr < value)
			first = mid + 1;
		else if (addr > value)
			last = mid - 1;
		else
			return mid;
	}
	return nullptr;
}

extern "C" void __init sort_main_extable(void)
{
	if (main_extable_sort_needed) {
		pr_notice("Sorting __ex_table...\n");
		sort_extable(__start___ex_table, __stop___ex_table);
	}
}

extern "C" const struct exception_table_entry *search_exception_tables(unsigned long addr)
{
	const struct exception_table_entry *e =
		search_extable(__start___ex_table, __stop___ex_table - 1, addr);
	if (!e)
		e = search_module_extables(addr);
	return e;
}
