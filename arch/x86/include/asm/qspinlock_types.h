/*
 * Queued spinlock and queued reader/writer lock words.
 *
 * The spinlock is one 32-bit word: the locked byte (bits 0-7), the pending
 * byte (bit 8 used), and the tail of the MCS queue of waiting CPUs (bits
 * 16-31: 2 bits of nesting level, 14 bits of CPU number plus one). The
 * locked and pending bytes are also addressed as one 16-bit half, and the
 * tail as the other, so hand-over and queue joining are single stores or
 * exchanges.
 */
#pragma once
#include <varno/types.h>

typedef struct qspinlock {
	union {
		u32 val;
		struct {
			u8 locked;
			u8 pending;
		};
		struct {
			u16 locked_pending;
			u16 tail;
		};
	};
} arch_spinlock_t;

#define __ARCH_SPIN_LOCK_UNLOCKED { { 0 } }

#define _Q_LOCKED_OFFSET   0
#define _Q_LOCKED_BITS     8
#define _Q_LOCKED_MASK     0x000000ffU
#define _Q_PENDING_OFFSET  8
#define _Q_PENDING_BITS    8
#define _Q_PENDING_MASK    0x0000ff00U
#define _Q_TAIL_IDX_OFFSET 16
#define _Q_TAIL_IDX_BITS   2
#define _Q_TAIL_IDX_MASK   0x00030000U
#define _Q_TAIL_CPU_OFFSET 18
#define _Q_TAIL_CPU_BITS   14
#define _Q_TAIL_CPU_MASK   0xfffc0000U
#define _Q_TAIL_OFFSET     _Q_TAIL_IDX_OFFSET
#define _Q_TAIL_MASK       (_Q_TAIL_IDX_MASK | _Q_TAIL_CPU_MASK)
#define _Q_LOCKED_VAL      (1U << _Q_LOCKED_OFFSET)
#define _Q_PENDING_VAL     (1U << _Q_PENDING_OFFSET)
/* Locked byte of a paravirtual lock whose waiter halted and hashed it. */
#define _Q_SLOW_VAL        (3U << _Q_LOCKED_OFFSET)

/*
 * Reader/writer word: the writer byte (0xff held, 0x01 a writer waits) and
 * the reader count in units of 256 above it; lockers that cannot enter
 * queue on wait_lock.
 */
typedef struct qrwlock {
	union {
		u32 cnts;
		struct {
			u8 wlocked;
			u8 __lstate[3];
		};
	};
	arch_spinlock_t wait_lock;
} arch_rwlock_t;

#define __ARCH_RW_LOCK_UNLOCKED { { 0 }, __ARCH_SPIN_LOCK_UNLOCKED }

#define _QW_WAITING 0x01U
#define _QW_LOCKED  0xffU
#define _QW_WMASK   0xffU
#define _QR_SHIFT   8
#define _QR_BIAS    (1U << _QR_SHIFT)
