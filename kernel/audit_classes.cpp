/*
 * The system-call classes of the audit rules, one bitmap of call numbers
 * each. A class is registered once, at start-up, and never changes after.
 */
#include "audit.h"
#include <varno/errno.h>
#include <varno/slab.h>

static u32 *classes[AUDIT_SYSCALL_CLASSES];

/* The top 16 bits of the last word select classes in a rule, not calls. */
#define AUDIT_CLASS_MAX_NR (AUDIT_BITMASK_SIZE * 32 - AUDIT_SYSCALL_CLASSES)

extern "C" int audit_register_class(int cls, const unsigned int *list)
{
	if (cls < 0 || cls >= AUDIT_SYSCALL_CLASSES || classes[cls])
		return -EINVAL;
	u32 *p = (u32 *)kzalloc(AUDIT_BITMASK_SIZE * sizeof(u32), GFP_KERNEL);
	if (!p)
		return -ENOMEM;
	for (; *list != AUDIT_CLASS_END; list++) {
		if (*list >= AUDIT_CLASS_MAX_NR) {
			kfree(p);
			return -EINVAL;
		}
		p[*list / 32] |= 1U << (*list % 32);
	}
	classes[cls] = p;
	return 0;
}

extern "C" int audit_match_class(int cls, unsigned int syscall)
{
	if (cls < 0 || cls >= AUDIT_SYSCALL_CLASSES || syscall >= AUDIT_BITMASK_SIZE * 32 || !classes[cls])
		return 0;
	return (classes[cls][syscall / 32] >> (syscall % 32)) & 1;
}

extern "C" void audit_or_class(int cls, u32 *mask)
{
	if (cls < 0 || cls >= AUDIT_SYSCALL_CLASSES || !classes[cls])
		return;
	for (int i = 0; i < AUDIT_BITMASK_SIZE; i++)
		mask[i] |= classes[cls][i];
}

extern "C" bool audit_mask_meets_class(int cls, const u32 *mask)
{
	if (cls < 0 || cls >= AUDIT_SYSCALL_CLASSES || !classes[cls])
		return false;
	for (int i = 0; i < AUDIT_BITMASK_SIZE; i++)
		if (mask[i] & classes[cls][i])
			return true;
	return false;
}
