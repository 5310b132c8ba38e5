/* Processor match tables: drivers list the processors they apply to. */
#pragma once
#include <varno/types.h>

#define X86_VENDOR_ANY  0xffff
#define X86_FAMILY_ANY  0
#define X86_MODEL_ANY   0
#define X86_FEATURE_ANY 0 /* bit 0 (fpu) cannot be asked for: every processor has it */

/*
 * One record of a match table; a table ends with a record whose vendor,
 * family, model and feature are all 0. Vendor 0 is Intel, not "any".
 */
struct x86_cpu_id {
	u16 vendor;
	u16 family;
	u16 model;
	u16 feature;
	unsigned long driver_data;
};

#define X86_FEATURE_MATCH(x) { X86_VENDOR_ANY, X86_FAMILY_ANY, X86_MODEL_ANY, (x), 0 }

#ifdef __cplusplus
extern "C" {
#endif
/* First record of @match that fits the boot processor, or nullptr. */
const struct x86_cpu_id *x86_match_cpu(const struct x86_cpu_id *match);
#ifdef __cplusplus
}
#endif
