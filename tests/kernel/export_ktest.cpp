/*
 * The image's export table: one 16-byte record per export, sorted by name in
 * byte order (lookups bisect it), each naming a real address.
 */
#include <varno/export.h>
#include <varno/ktest.h>
#include <varno/string.h>

extern "C" const struct kernel_symbol __start___ksymtab[], __stop___ksymtab[];

static void table_is_sorted_and_resolves(struct ktest *t)
{
	const struct kernel_symbol *s;
	bool seen_memcpy = false;

	KTEST_ASSERT(t, __stop___ksymtab - __start___ksymtab >= 3);
	for (s = __start___ksymtab; s < __stop___ksymtab; s++) {
		if (s + 1 < __stop___ksymtab)
			KTEST_EXPECT(t, strcmp(s->name, (s + 1)->name) < 0);
		if (!strcmp(s->name, "memcpy")) {
			seen_memcpy = true;
			KTEST_EXPECT(t, s->value == (unsigned long)&memcpy);
		}
	}
	KTEST_EXPECT(t, seen_memcpy);
}

KTEST_SUITE(export_table, KTEST_CASE(table_is_sorted_and_resolves));
