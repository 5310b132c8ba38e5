/*
 * Allocation flags in the lines and print formats of the allocators' and
 * reclaim's events: the names of the allocation-flag table, composite
 * ones first, and "none" for no flags.
 */
#pragma once
#include <varno/mmdebug.h>
#include <varno/trace_seq.h>
#include <varno/types.h>

/* Allocation flags by their names (composite ones first), unknown bits in hexadecimal; none as "none". */
inline void print_gfp(struct trace_seq *s, gfp_t flags)
{
	/* Without this return a value of 0 would print nothing at all, as neither the loop nor the
	   remainder below would run. */
	if (!flags) {
		trace_seq_puts(s, "none");
		return;
	}
	/* Bits still to be named. A widened copy, because the table's masks are unsigned long. */
	unsigned long rest = flags;
	bool first = true;
	/* The table ends with an entry without a name. The walk also stops once no bits are left. */
	for (const struct trace_print_flags *f = gfpflag_names; f->name && rest; f++) {
		/* An entry counts when all its bits are still there. With the values in GFP_FLAGS_FMT,
		   0x24080c0 contains GFP_KERNEL (0x24000c0) and then __GFP_ZERO (0x8000), and prints as
		   GFP_KERNEL|__GFP_ZERO. */
		if ((rest & f->mask) != f->mask)
			continue;
		trace_seq_printf(s, "%s%s", first ? "" : "|", f->name);
		first = false;
		/* Clearing the bits keeps the parts of a composite name from being listed again. It is
		   also why composites must come first: a part placed earlier would take its bit and the
		   composite could no longer match. */
		rest &= ~f->mask;
	}
	/* No newline is added here or above; the caller finishes the line. */
	if (rest)
		trace_seq_printf(s, "%s0x%lx", first ? "" : "|", rest);
}

/* The same names for readers that decode raw records, with masks written as numbers since such
   readers do not know the constants. The record's member must be called gfp_flags. Order matters
   as in print_gfp: GFP_TRANSHUGE (0x4342ca) precedes GFP_TRANSHUGE_LIGHT (0x342ca), which it
   contains. Where two names have one value, as GFP_NOWAIT and __GFP_KSWAPD_RECLAIM do, the earlier
   one is shown. */
#define GFP_FLAGS_FMT "(REC->gfp_flags) ? __print_flags(REC->gfp_flags, \"|\", {(unsigned long)(((((((( gfp_t)(0x400000u|0x2000000u)) | (( gfp_t)0x40u) | (( gfp_t)0x80u) | (( gfp_t)0x20000u)) | (( gfp_t)0x02u)) | (( gfp_t)0x08u)) | (( gfp_t)0x4000u) | (( gfp_t)0x10000u) | (( gfp_t)0x200u)) & ~(( gfp_t)(0x400000u|0x2000000u))) | (( gfp_t)0x400000u)), \"GFP_TRANSHUGE\"}, {(unsigned long)((((((( gfp_t)(0x400000u|0x2000000u)) | (( gfp_t)0x40u) | (( gfp_t)0x80u) | (( gfp_t)0x20000u)) | (( gfp_t)0x02u)) | (( gfp_t)0x08u)) | (( gfp_t)0x4000u) | (( gfp_t)0x10000u) | (( gfp_t)0x200u)) & ~(( gfp_t)(0x400000u|0x2000000u))), \"GFP_TRANSHUGE_LIGHT\"}, {(unsigned long)((((( gfp_t)(0x400000u|0x2000000u)) | (( gfp_t)0x40u) | (( gfp_t)0x80u) | (( gfp_t)0x20000u)) | (( gfp_t)0x02u)) | (( gfp_t)0x08u)), \"GFP_HIGHUSER_MOVABLE\"}, {(unsigned long)(((( gfp_t)(0x400000u|0x2000000u)) | (( gfp_t)0x40u) | (( gfp_t)0x80u) | (( gfp_t)0x20000u)) | (( gfp_t)0x02u)), \"GFP_HIGHUSER\"}, {(unsigned long)((( gfp_t)(0x400000u|0x2000000u)) | (( gfp_t)0x40u) | (( gfp_t)0x80u) | (( gfp_t)0x20000u)), \"GFP_USER\"}, {(unsigned long)((( gfp_t)(0x400000u|0x2000000u)) | (( gfp_t)0x40u) | (( gfp_t)0x80u) | (( gfp_t)0x10u)), \"GFP_TEMPORARY\"}, {(unsigned long)(((( gfp_t)(0x400000u|0x2000000u)) | (( gfp_t)0x40u) | (( gfp_t)0x80u)) | (( gfp_t)0x100000u)), \"GFP_KERNEL_ACCOUNT\"}, {(unsigned long)((( gfp_t)(0x400000u|0x2000000u)) | (( gfp_t)0x40u) | (( gfp_t)0x80u)), \"GFP_KERNEL\"}, {(unsigned long)((( gfp_t)(0x400000u|0x2000000u)) | (( gfp_t)0x40u)), \"GFP_NOFS\"}, {(unsigned long)((( gfp_t)0x20u)|(( gfp_t)0x80000u)|(( gfp_t)0x2000000u)), \"GFP_ATOMIC\"}, {(unsigned long)((( gfp_t)(0x400000u|0x2000000u))), \"GFP_NOIO\"}, {(unsigned long)((( gfp_t)0x2000000u)), \"GFP_NOWAIT\"}, {(unsigned long)(( gfp_t)0x01u), \"GFP_DMA\"}, {(unsigned long)(( gfp_t)0x02u), \"__GFP_HIGHMEM\"}, {(unsigned long)(( gfp_t)0x04u), \"GFP_DMA32\"}, {(unsigned long)(( gfp_t)0x20u), \"__GFP_HIGH\"}, {(unsigned long)(( gfp_t)0x80000u), \"__GFP_ATOMIC\"}, {(unsigned long)(( gfp_t)0x40u), \"__GFP_IO\"}, {(unsigned long)(( gfp_t)0x80u), \"__GFP_FS\"}, {(unsigned long)(( gfp_t)0x100u), \"__GFP_COLD\"}, {(unsigned long)(( gfp_t)0x200u), \"__GFP_NOWARN\"}, {(unsigned long)(( gfp_t)0x400u), \"__GFP_REPEAT\"}, {(unsigned long)(( gfp_t)0x800u), \"__GFP_NOFAIL\"}, {(unsigned long)(( gfp_t)0x1000u), \"__GFP_NORETRY\"}, {(unsigned long)(( gfp_t)0x4000u), \"__GFP_COMP\"}, {(unsigned long)(( gfp_t)0x8000u), \"__GFP_ZERO\"}, {(unsigned long)(( gfp_t)0x10000u), \"__GFP_NOMEMALLOC\"}, {(unsigned long)(( gfp_t)0x2000u), \"__GFP_MEMALLOC\"}, {(unsigned long)(( gfp_t)0x20000u), \"__GFP_HARDWALL\"}, {(unsigned long)(( gfp_t)0x40000u), \"__GFP_THISNODE\"}, {(unsigned long)(( gfp_t)0x10u), \"__GFP_RECLAIMABLE\"}, {(unsigned long)(( gfp_t)0x08u), \"__GFP_MOVABLE\"}, {(unsigned long)(( gfp_t)0x100000u), \"__GFP_ACCOUNT\"}, {(unsigned long)(( gfp_t)0x200000u), \"__GFP_NOTRACK\"}, {(unsigned long)(( gfp_t)0x1000000u), \"__GFP_WRITE\"}, {(unsigned long)(( gfp_t)(0x400000u|0x2000000u)), \"__GFP_RECLAIM\"}, {(unsigned long)(( gfp_t)0x400000u), \"__GFP_DIRECT_RECLAIM\"}, {(unsigned long)(( gfp_t)0x2000000u), \"__GFP_KSWAPD_RECLAIM\"}, {(unsigned long)(( gfp_t)0x800000u), \"__GFP_OTHER_NODE\"} ) : \"none\""

