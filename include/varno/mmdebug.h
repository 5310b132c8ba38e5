/*
 * Names of page, memory-area and allocation flags, for printing flag words
 * with "%pGp", "%pGv" and "%pGg". Each table ends with an entry whose name
 * is NULL; entries are tried in order, so combined masks come first.
 */
#pragma once
#include <varno/types.h>

struct trace_print_flags {
	unsigned long mask;
	const char *name;
};

/* Page flags occupy the low bits of a page's flag word, below its zone and node fields. */
#define NR_PAGEFLAGS 23

#ifdef __cplusplus
extern "C" {
#endif
extern const struct trace_print_flags pageflag_names[];
extern const struct trace_print_flags vmaflag_names[];
extern const struct trace_print_flags gfpflag_names[];
#ifdef __cplusplus
}
#endif

struct page;
#ifdef __cplusplus
extern "C" {
#endif
/* Print a page descriptor; reason (may be NULL) says why. */
void __dump_page(struct page *page, const char *reason);
void dump_page(struct page *page, const char *reason);
#ifdef __cplusplus
}
#endif

/*
 * A broken invariant about a page: its descriptor is printed, then the
 * kernel stops. (Users include <varno/bug.h>: this header is included by
 * <varno/mm.h> everywhere, also where kernel.h's helpers must not appear.)
 */
#define VM_BUG_ON_PAGE(cond, page)                                                 \
	do {                                                                       \
		if (unlikely(cond)) {                                              \
			dump_page(page, "VM_BUG_ON_PAGE(" #cond ")");              \
			BUG();                                                     \
		}                                                                  \
	} while (0)
