/*
 * Sorting and searching of exception tables.
 *
 * Lookups happen on the fault path, so the tables are sorted once (the
 * image's at start-up, a module's when it is loaded) and then searched by
 * bisection over the 12-byte relative entries. The image's table also gets
 * a bucket index over its address span when it is sorted, which narrows a
 * lookup to the handful of entries of one bucket.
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

namespace {

/*
 * Bucket b covers [ex_index_base + (b << ex_index_shift), ... + (1 <<
 * ex_index_shift)) and its entries are [ex_index[b], ex_index[b + 1]) of the
 * sorted table. Not init data: faults are looked up for the whole run.
 */
constexpr unsigned int EX_INDEX_BUCKETS = 1024;
u32 ex_index[EX_INDEX_BUCKETS + 1];
unsigned long ex_index_base;
unsigned int ex_index_shift;
bool ex_index_ready;

void build_main_extable_index(void)
{
	const exception_table_entry *start = __start___ex_table;
	const size_t n = static_cast<size_t>(__stop___ex_table - start);

	if (!n)
		return;
	unsigned long base = ex_to_insn(start);
	unsigned long span = ex_to_insn(start + n - 1) - base + 1;
	unsigned int shift = 0;

	while ((span >> shift) >= EX_INDEX_BUCKETS)
		shift++;
	size_t i = 0;
	for (unsigned int b = 0; b <= EX_INDEX_BUCKETS; b++) {
		unsigned long from = base + (static_cast<unsigned long>(b) << shift);

		while (i < n && ex_to_insn(start + i) < from)
			i++;
		ex_index[b] = static_cast<u32>(i);
	}
	ex_index_base = base;
	ex_index_shift = shift;
	ex_index_ready = true;
}

const exception_table_entry *search_main_extable(unsigned long addr)
{
	const exception_table_entry *start = __start___ex_table;

	if (!ex_index_ready)
		return search_extable(start, __stop___ex_table - 1, addr);
	unsigned long b = (addr - ex_index_base) >> ex_index_shift;
	if (addr < ex_index_base || b >= EX_INDEX_BUCKETS)
		return nullptr;
	return search_extable(start + ex_index[b], start + ex_index[b + 1] - 1, addr);
}

} // namespace

extern "C" void __init sort_main_extable(void)
{
	if (main_extable_sort_needed) {
		pr_notice("Sorting __ex_table...\n");
		sort_extable(__start___ex_table, __stop___ex_table);
	}
	build_main_extable_index();
}

extern "C" const struct exception_table_entry *search_exception_tables(unsigned long addr)
{
	const struct exception_table_entry *e = search_main_extable(addr);
	if (!e)
		e = search_module_extables(addr);
	return e;
}
