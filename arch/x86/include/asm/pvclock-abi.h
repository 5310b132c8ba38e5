/*
 * The records a hypervisor shares with the guest to tell it the time: one per
 * virtual CPU converting its TSC into host system time, and one for the wall
 * clock at system time 0. The layout is the hypervisor's ABI.
 */
#pragma once
#include <varno/types.h>

struct pvclock_vcpu_time_info {
	u32 version; /* odd while the host updates the record */
	u32 pad0;
	u64 tsc_timestamp;
	u64 system_time;
	u32 tsc_to_system_mul; /* 32.32 fixed point */
	s8 tsc_shift;
	u8 flags;
	u8 pad[2];
} __attribute__((packed));

struct pvclock_wall_clock {
	u32 version;
	u32 sec;
	u32 nsec;
} __attribute__((packed));

/* Bits of pvclock_vcpu_time_info::flags. */
#define PVCLOCK_TSC_STABLE_BIT (1 << 0)
#define PVCLOCK_GUEST_STOPPED  (1 << 1)

static_assert(sizeof(struct pvclock_vcpu_time_info) == 32, "hypervisor ABI");
static_assert(sizeof(struct pvclock_wall_clock) == 12, "hypervisor ABI");
