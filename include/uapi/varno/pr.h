/*
 * Persistent reservations on a block device: the ioctl arguments and
 * commands user space sends to register keys, reserve, release, preempt
 * and clear.
 */
#pragma once
#include <varno/types.h>

enum pr_type {
	PR_WRITE_EXCLUSIVE = 1,
	PR_EXCLUSIVE_ACCESS = 2,
	PR_WRITE_EXCLUSIVE_REG_ONLY = 3,
	PR_EXCLUSIVE_ACCESS_REG_ONLY = 4,
	PR_WRITE_EXCLUSIVE_ALL_REGS = 5,
	PR_EXCLUSIVE_ACCESS_ALL_REGS = 6,
};

struct pr_reservation {
	u64 key;
	u32 type;
	u32 flags;
};

struct pr_registration {
	u64 old_key;
	u64 new_key;
	u32 flags;
	u32 __pad;
};

struct pr_preempt {
	u64 old_key;
	u64 new_key;
	u32 type;
	u32 flags;
};

struct pr_clear {
	u64 key;
	u32 flags;
	u32 __pad;
};

#define PR_FL_IGNORE_KEY	(1 << 0)	/* register or reserve whatever key is held */

#define IOC_PR_REGISTER		0x401870C8U	/* struct pr_registration */
#define IOC_PR_RESERVE		0x401070C9U	/* struct pr_reservation */
#define IOC_PR_RELEASE		0x401070CAU	/* struct pr_reservation */
#define IOC_PR_PREEMPT		0x401870CBU	/* struct pr_preempt */
#define IOC_PR_PREEMPT_ABORT	0x401870CCU	/* struct pr_preempt */
#define IOC_PR_CLEAR		0x401070CDU	/* struct pr_clear */
