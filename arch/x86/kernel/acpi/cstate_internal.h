/*
 * Whether the processor can enter the C-state an ACPI _CST hint names with
 * MWAIT, decided on its CPUID leaf 5 alone.
 */
#pragma once
#include <varno/types.h>

namespace cstate_detail {

enum class ffh_verdict {
	ok,
	no_substates,   /* a firmware bug: the hint names a state the processor lacks */
	no_extensions,  /* MWAIT cannot take hints or break on masked interrupts */
};

struct ffh_check_result {
	ffh_verdict verdict;
	unsigned int type;       /* MWAIT C-state type, from 1 */
	u32 substates;           /* the processor's sub-state count for it */
};

/*
 * The leaf's EDX has a 4-bit sub-state count per type; types beyond its
 * eight fields have no sub-states the processor could report.
 */
inline ffh_check_result ffh_check(u32 hint, u32 ecx, u32 edx)
{
	ffh_check_result r = { ffh_verdict::ok, ((hint >> 4) & 0xf) + 1, 0 };
	if (r.type < 8)
		r.substates = (edx >> (4 * r.type)) & 0xf;
	if (!r.substates)
		r.verdict = ffh_verdict::no_substates;
	else if ((ecx & 0x3) != 0x3)
		r.verdict = ffh_verdict::no_extensions;
	return r;
}

} // namespace cstate_detail
