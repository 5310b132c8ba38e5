/*
 * Exception tables: for every instruction that may fault by design (user
 * memory access, probing reads, unsafe MSR access), where execution resumes
 * and which handler applies the fix-up. Every field is relative to its own
 * address, so the table is position independent, and moving an entry changes
 * its stored values.
 */
#pragma once
#include <varno/types.h>

struct exception_table_entry {
	int insn;    /* faulting instruction - &insn */
	int fixup;   /* resume address - &fixup */
	int handler; /* fix-up handler - &handler */
};
static_assert(sizeof(struct exception_table_entry) == 12);

static inline unsigned long ex_to_insn(const struct exception_table_entry *x)
{
	return (unsigned long)&x->insn + x->insn;
}

static inline unsigned long ex_to_fixup(const struct exception_table_entry *x)
{
	return (unsigned long)&x->fixup + x->fixup;
}

static inline unsigned long ex_to_handler(const struct exception_table_entry *x)
{
	return (unsigned long)&x->handler + x->handler;
}

#ifdef __cplusplus
extern "C" {
#endif

extern struct exception_table_entry __start___ex_table[], __stop___ex_table[];
/* Non-zero when the build left the image's table unsorted. */
extern u32 main_extable_sort_needed;

void sort_extable(struct exception_table_entry *start, struct exception_table_entry *finish);
const struct exception_table_entry *search_extable(const struct exception_table_entry *first,
						   const struct exception_table_entry *last,
						   unsigned long value);
void sort_main_extable(void);
const struct exception_table_entry *search_exception_tables(unsigned long addr);

/* Text and data of the image (kernel/extable.cpp): 1 when addr lies in it, else 0. */
int core_kernel_text(unsigned long addr);
int core_kernel_data(unsigned long addr);
/* Core text, module text or a tracer trampoline. */
int kernel_text_address(unsigned long addr);
/* As kernel_text_address, and init text even after boot (saved back traces). */
int __kernel_text_address(unsigned long addr);
int func_ptr_is_kernel_text(void *ptr);

#ifdef __cplusplus
}
#endif
