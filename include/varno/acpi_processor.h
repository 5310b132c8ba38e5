/*
 * The ACPI processor driver's records that the architecture's idle-state
 * hooks read and fill: one C-state, the register descriptor _CST gives for
 * it, and the processor's flags.
 */
#pragma once
#include <varno/types.h>

#define ACPI_PROCESSOR_MAX_POWER 8
#define ACPI_CX_DESC_LEN         32

/* How a C-state is entered. */
#define ACPI_CSTATE_SYSTEMIO 0
#define ACPI_CSTATE_FFH      1
#define ACPI_CSTATE_HALT     2

/* The generic register descriptor of a _CST entry. */
struct [[gnu::packed]] acpi_power_register {
	u8 descriptor;
	u16 length;
	u8 space_id;
	u8 bit_width;
	u8 bit_offset;
	u8 access_size;
	u64 address;
};

struct acpi_processor_cx {
	u8 valid;
	u8 type;          /* C1 to C3 */
	u32 address;      /* I/O port, or the MWAIT hint of a native state */
	u8 entry_method;
	u8 index;         /* position in the _CST list, from 1 */
	u32 latency;      /* worst-case exit latency, microseconds */
	u8 bm_sts_skip;   /* bus-master status need not be checked first */
	char desc[ACPI_CX_DESC_LEN];
};

struct acpi_processor_flags {
	u8 power : 1;
	u8 performance : 1;
	u8 throttling : 1;
	u8 limit : 1;
	u8 bm_control : 1;
	u8 bm_check : 1;
	u8 has_cst : 1;
	u8 has_lpi : 1;
	u8 power_setup_done : 1;
	u8 bm_rld_set : 1;
	u8 need_hotplug_init : 1;
};
