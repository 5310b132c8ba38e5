/*
 * Printing a saved stack trace, to the kernel log or into a buffer: one
 * line per address, indented, as a symbol with its offset.
 */
#include <asm/stacktrace.h>
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/sprintf.h>

extern "C" void print_stack_trace(struct stack_trace *trace, int spaces)
{
	if (WARN_ON(!trace->entries))
		return;
	for (unsigned int i = 0; i < trace->nr_entries; i++)
		printk("%*c%pS\n", 1 + spaces, ' ', (void *)trace->entries[i]);
}
EXPORT_SYMBOL_GPL(print_stack_trace);

/* The length of every line as if buf were large enough; lines that do not fit are only counted. */
extern "C" int snprint_stack_trace(char *buf, size_t size, struct stack_trace *trace, int spaces)
{
	int total = 0;

	if (WARN_ON(!trace->entries))
		return 0;
	for (unsigned int i = 0; i < trace->nr_entries; i++) {
		int generated = snprintf(buf, size, "%*c%pS\n", 1 + spaces, ' ', (void *)trace->entries[i]);
		total += generated;
		if ((size_t)generated >= size) {
			buf += size;
			size = 0;
		} else {
			buf += generated;
			size -= (size_t)generated;
		}
	}
	return total;
}
EXPORT_SYMBOL_GPL(snprint_stack_trace);
