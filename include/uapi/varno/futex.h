/*
 * The futex system call's commands, options and word bits, and the robust
 * lists a thread keeps in its own memory of the locks it holds.
 */
#pragma once
#include <varno/types.h>

#define FUTEX_CMD_WAIT            0
#define FUTEX_CMD_WAKE            1
#define FUTEX_CMD_REQUEUE         3
#define FUTEX_CMD_CMP_REQUEUE     4
#define FUTEX_CMD_WAKE_OP         5
#define FUTEX_CMD_LOCK_PI         6
#define FUTEX_CMD_UNLOCK_PI       7
#define FUTEX_CMD_TRYLOCK_PI      8
#define FUTEX_CMD_WAIT_BITSET     9
#define FUTEX_CMD_WAKE_BITSET     10
#define FUTEX_CMD_WAIT_REQUEUE_PI 11
#define FUTEX_CMD_CMP_REQUEUE_PI  12

#define FUTEX_OPT_PRIVATE        128
#define FUTEX_OPT_CLOCK_REALTIME 256
#define FUTEX_CMD_MASK           (~(FUTEX_OPT_PRIVATE | FUTEX_OPT_CLOCK_REALTIME))

/* The word of a PI or robust futex: owner's thread id, owner-died and waiters bits. */
#define FUTEX_WORD_WAITERS    0x80000000u
#define FUTEX_WORD_OWNER_DIED 0x40000000u
#define FUTEX_WORD_TID_MASK   0x3fffffffu

#define FUTEX_BITSET_ANY 0xffffffffu

/* Wake-op encoding: op in bits 28-30 (bit 31 shifts oparg), cmp 24-27, oparg 12-23, cmparg 0-11. */
#define WAKE_OP_SET  0
#define WAKE_OP_ADD  1
#define WAKE_OP_OR   2
#define WAKE_OP_ANDN 3
#define WAKE_OP_XOR  4
#define WAKE_OP_OPARG_SHIFT 8 /* the flag within the 4-bit op field */

#define WAKE_CMP_EQ 0
#define WAKE_CMP_NE 1
#define WAKE_CMP_LT 2
#define WAKE_CMP_LE 3
#define WAKE_CMP_GT 4
#define WAKE_CMP_GE 5

#define FUTEX_WAKE_OP_ENCODE(op, oparg, cmp, cmparg)                                      \
	((((u32)(op) & 15) << 28) | (((u32)(cmp) & 15) << 24) | (((u32)(oparg) & 0xfff) << 12) | \
	 ((u32)(cmparg) & 0xfff))

/* Robust lists; bit 0 of every pointer read from them flags a PI futex. */
struct robust_list {
	struct robust_list *next;
};

struct robust_list_head {
	struct robust_list list;
	long futex_offset;
	struct robust_list *list_op_pending;
};

struct compat_robust_list {
	u32 next;
};

struct compat_robust_list_head {
	struct compat_robust_list list;
	s32 futex_offset;
	u32 list_op_pending;
};

/* Entries walked per list at exit, which also ends a circular list. */
#define ROBUST_LIST_MAX_ENTRIES 2048
