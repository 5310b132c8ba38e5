/*
 * The decisions of the vSMP platform code that depend only on register
 * values: recognising the control device, the first node's processor
 * count, what to change in the control register, and the interrupt-flag
 * protocol in which AC shadows IF.
 */
#pragma once
#include <varno/types.h>

namespace vsmp_detail {

/* Vendor 0x8686, device 0x1010 at bus 0, device 0x1f, function 0. */
constexpr u32 CTL_DEVICE_ID = 0x10108686;
constexpr u8 CTL_SLOT = 0x1f;

/* Capability and control register bits. */
constexpr u32 CTL_IRQ_ROUTING = 1u << 8; /* the platform may route interrupts itself */
constexpr u32 CTL_IRQ_FLAG_PV = 1u << 4; /* interrupt-flag fast path */

/* Offsets into the register block BAR 0 points to. */
constexpr unsigned CTL_CAPS = 0x0;
constexpr unsigned CTL_CONTROL = 0x4;
constexpr unsigned CTL_TOPOLOGY = 0x10;

constexpr unsigned long FLAG_IF = 0x200;
constexpr unsigned long FLAG_AC = 0x40000;

/* Config reads: Read is callable as u32(u8 bus, u8 slot, u8 func, u8 offset). */
template <class Read> inline bool is_ctl_device(bool config_access, Read read)
{
	return config_access && read(0, CTL_SLOT, 0, 0) == CTL_DEVICE_ID;
}

/* Bits 18:16 give the node shift (0 means 8); the low shift bits, CPUs - 1. */
inline unsigned int first_node_cpus(u32 topology)
{
	unsigned int shift = (topology >> 16) & 0x7;
	if (!shift)
		shift = 8;
	return (topology & ((1u << shift) - 1)) + 1;
}

struct ctl_plan {
	u32 control;          /* the value to write back */
	bool free_routing;    /* any CPU may take any interrupt */
	bool irq_flag_pv;     /* install the AC-shadow interrupt-flag operations */
};

/* A feature is taken when the platform offers it and has it switched on. */
inline ctl_plan plan_control(u32 caps, u32 control)
{
	ctl_plan p = { control, false, false };
	if ((caps & control) & CTL_IRQ_ROUTING) {
		p.control &= ~CTL_IRQ_ROUTING;
		p.free_routing = true;
	}
	if ((caps & control) & CTL_IRQ_FLAG_PV) {
		p.control &= ~CTL_IRQ_FLAG_PV;
		p.irq_flag_pv = true;
	}
	return p;
}

/*
 * Interrupts count as enabled only with IF set and AC clear: the platform
 * sees AC set as "interrupts off" without the cost of a real CLI.
 */
inline unsigned long save_fl(unsigned long flags)
{
	if ((flags & FLAG_IF) && !(flags & FLAG_AC))
		return flags;
	return flags & ~FLAG_IF;
}

inline unsigned long restore_fl(unsigned long flags)
{
	if (flags & FLAG_IF)
		return flags & ~FLAG_AC;
	return flags | FLAG_AC;
}

inline unsigned long irq_disable(unsigned long flags)
{
	return (flags & ~FLAG_IF) | FLAG_AC;
}

inline unsigned long irq_enable(unsigned long flags)
{
	return (flags | FLAG_IF) & ~FLAG_AC;
}

} // namespace vsmp_detail
