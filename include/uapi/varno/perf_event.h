/*
 * The user interface of performance events: the attribute record of
 * perf_event_open, the read formats, the control commands of an event file,
 * the control page of a mapped event and the records of its ring buffer.
 */
#ifndef _UAPI_VARNO_PERF_EVENT_H
#define _UAPI_VARNO_PERF_EVENT_H

#include <stdint.h>

/* The type decides how perf_event_attr.config is read: a perf_hw_id, a perf_sw_ids value, a packed
   cache triple and so on. The same config number therefore means different events under different
   types. */
enum perf_type_id {
	PERF_TYPE_HARDWARE = 0,
	PERF_TYPE_SOFTWARE = 1,
	PERF_TYPE_TRACEPOINT = 2,
	PERF_TYPE_HW_CACHE = 3,
	PERF_TYPE_RAW = 4,
	PERF_TYPE_BREAKPOINT = 5,
	PERF_TYPE_MAX = 6,
};

/* Generic hardware events (PERF_TYPE_HARDWARE configs). */
enum perf_hw_id {
	PERF_COUNT_HW_CPU_CYCLES = 0,
	PERF_COUNT_HW_INSTRUCTIONS = 1,
	PERF_COUNT_HW_CACHE_REFERENCES = 2,
	PERF_COUNT_HW_CACHE_MISSES = 3,
	PERF_COUNT_HW_BRANCH_INSTRUCTIONS = 4,
	PERF_COUNT_HW_BRANCH_MISSES = 5,
	PERF_COUNT_HW_BUS_CYCLES = 6,
	PERF_COUNT_HW_STALLED_CYCLES_FRONTEND = 7,
	PERF_COUNT_HW_STALLED_CYCLES_BACKEND = 8,
	PERF_COUNT_HW_REF_CPU_CYCLES = 9,
	PERF_COUNT_HW_MAX = 10,
};

/* PERF_TYPE_HW_CACHE configs: cache | operation << 8 | result << 16. */
enum perf_hw_cache_id {
	PERF_COUNT_HW_CACHE_L1D = 0,
	PERF_COUNT_HW_CACHE_L1I = 1,
	PERF_COUNT_HW_CACHE_LL = 2,
	PERF_COUNT_HW_CACHE_DTLB = 3,
	PERF_COUNT_HW_CACHE_ITLB = 4,
	PERF_COUNT_HW_CACHE_BPU = 5,
	PERF_COUNT_HW_CACHE_NODE = 6,
	PERF_COUNT_HW_CACHE_MAX = 7,
};
enum perf_hw_cache_op_id {
	PERF_COUNT_HW_CACHE_OP_READ = 0,
	PERF_COUNT_HW_CACHE_OP_WRITE = 1,
	PERF_COUNT_HW_CACHE_OP_PREFETCH = 2,
	PERF_COUNT_HW_CACHE_OP_MAX = 3,
};
/* A worked config: a data TLB (3) write (1) that misses (1) is 3 | 1 << 8 | 1 << 16 = 0x10103. */
enum perf_hw_cache_op_result_id {
	PERF_COUNT_HW_CACHE_RESULT_ACCESS = 0,
	PERF_COUNT_HW_CACHE_RESULT_MISS = 1,
	PERF_COUNT_HW_CACHE_RESULT_MAX = 2,
};

enum perf_sw_ids {
	PERF_COUNT_SW_CPU_CLOCK = 0,
	PERF_COUNT_SW_TASK_CLOCK = 1,
	PERF_COUNT_SW_PAGE_FAULTS = 2,
	PERF_COUNT_SW_CONTEXT_SWITCHES = 3,
	PERF_COUNT_SW_CPU_MIGRATIONS = 4,
	PERF_COUNT_SW_PAGE_FAULTS_MIN = 5,
	PERF_COUNT_SW_PAGE_FAULTS_MAJ = 6,
	PERF_COUNT_SW_ALIGNMENT_FAULTS = 7,
	PERF_COUNT_SW_EMULATION_FAULTS = 8,
	PERF_COUNT_SW_DUMMY = 9,
	PERF_COUNT_SW_BPF_OUTPUT = 10,
	PERF_COUNT_SW_MAX = 11,
};

/* Bits for perf_event_attr.sample_type; each one set adds its data to the sample records.
   PERF_SAMPLE_MAX is the first unused bit, so PERF_SAMPLE_MAX - 1 = 0x7ffff covers all the kinds
   defined here. */
enum perf_event_sample_format {
	PERF_SAMPLE_IP = 1U << 0,
	PERF_SAMPLE_TID = 1U << 1,
	PERF_SAMPLE_TIME = 1U << 2,
	PERF_SAMPLE_ADDR = 1U << 3,
	PERF_SAMPLE_READ = 1U << 4,
	PERF_SAMPLE_CALLCHAIN = 1U << 5,
	PERF_SAMPLE_ID = 1U << 6,
	PERF_SAMPLE_CPU = 1U << 7,
	PERF_SAMPLE_PERIOD = 1U << 8,
	PERF_SAMPLE_STREAM_ID = 1U << 9,
	PERF_SAMPLE_RAW = 1U << 10,
	PERF_SAMPLE_BRANCH_STACK = 1U << 11,
	PERF_SAMPLE_REGS_USER = 1U << 12,
	PERF_SAMPLE_STACK_USER = 1U << 13,
	PERF_SAMPLE_WEIGHT = 1U << 14,
	PERF_SAMPLE_DATA_SRC = 1U << 15,
	PERF_SAMPLE_IDENTIFIER = 1U << 16,
	PERF_SAMPLE_TRANSACTION = 1U << 17,
	PERF_SAMPLE_REGS_INTR = 1U << 18,
	PERF_SAMPLE_MAX = 1U << 19,
};

/* The bit numbers of the branch-sample kinds. */
enum perf_branch_sample_type_shift {
	PERF_SAMPLE_BRANCH_USER_SHIFT = 0,
	PERF_SAMPLE_BRANCH_KERNEL_SHIFT = 1,
	PERF_SAMPLE_BRANCH_HV_SHIFT = 2,
	PERF_SAMPLE_BRANCH_ANY_SHIFT = 3,
	PERF_SAMPLE_BRANCH_ANY_CALL_SHIFT = 4,
	PERF_SAMPLE_BRANCH_ANY_RETURN_SHIFT = 5,
	PERF_SAMPLE_BRANCH_IND_CALL_SHIFT = 6,
	PERF_SAMPLE_BRANCH_ABORT_TX_SHIFT = 7,
	PERF_SAMPLE_BRANCH_IN_TX_SHIFT = 8,
	PERF_SAMPLE_BRANCH_NO_TX_SHIFT = 9,
	PERF_SAMPLE_BRANCH_COND_SHIFT = 10,
	PERF_SAMPLE_BRANCH_CALL_STACK_SHIFT = 11,
	PERF_SAMPLE_BRANCH_IND_JUMP_SHIFT = 12,
	PERF_SAMPLE_BRANCH_CALL_SHIFT = 13,
	PERF_SAMPLE_BRANCH_NO_FLAGS_SHIFT = 14,
	PERF_SAMPLE_BRANCH_NO_CYCLES_SHIFT = 15,
	PERF_SAMPLE_BRANCH_MAX_SHIFT = 16,
};

/* Masks for branch_sample_type, each built from its bit number above, so a new kind needs an entry
   in both enums and a higher MAX_SHIFT. PERF_SAMPLE_BRANCH_MAX - 1 = 0xffff covers the defined
   kinds. */
enum perf_branch_sample_type {
	PERF_SAMPLE_BRANCH_USER = 1U << PERF_SAMPLE_BRANCH_USER_SHIFT,
	PERF_SAMPLE_BRANCH_KERNEL = 1U << PERF_SAMPLE_BRANCH_KERNEL_SHIFT,
	PERF_SAMPLE_BRANCH_HV = 1U << PERF_SAMPLE_BRANCH_HV_SHIFT,
	PERF_SAMPLE_BRANCH_ANY = 1U << PERF_SAMPLE_BRANCH_ANY_SHIFT,
	PERF_SAMPLE_BRANCH_ANY_CALL = 1U << PERF_SAMPLE_BRANCH_ANY_CALL_SHIFT,
	PERF_SAMPLE_BRANCH_ANY_RETURN = 1U << PERF_SAMPLE_BRANCH_ANY_RETURN_SHIFT,
	PERF_SAMPLE_BRANCH_IND_CALL = 1U << PERF_SAMPLE_BRANCH_IND_CALL_SHIFT,
	PERF_SAMPLE_BRANCH_ABORT_TX = 1U << PERF_SAMPLE_BRANCH_ABORT_TX_SHIFT,
	PERF_SAMPLE_BRANCH_IN_TX = 1U << PERF_SAMPLE_BRANCH_IN_TX_SHIFT,
	PERF_SAMPLE_BRANCH_NO_TX = 1U << PERF_SAMPLE_BRANCH_NO_TX_SHIFT,
	PERF_SAMPLE_BRANCH_COND = 1U << PERF_SAMPLE_BRANCH_COND_SHIFT,
	PERF_SAMPLE_BRANCH_CALL_STACK = 1U << PERF_SAMPLE_BRANCH_CALL_STACK_SHIFT,
	PERF_SAMPLE_BRANCH_IND_JUMP = 1U << PERF_SAMPLE_BRANCH_IND_JUMP_SHIFT,
	PERF_SAMPLE_BRANCH_CALL = 1U << PERF_SAMPLE_BRANCH_CALL_SHIFT,
	PERF_SAMPLE_BRANCH_NO_FLAGS = 1U << PERF_SAMPLE_BRANCH_NO_FLAGS_SHIFT,
	PERF_SAMPLE_BRANCH_NO_CYCLES = 1U << PERF_SAMPLE_BRANCH_NO_CYCLES_SHIFT,
	PERF_SAMPLE_BRANCH_MAX = 1U << PERF_SAMPLE_BRANCH_MAX_SHIFT,
};

/* One taken branch of a sample's branch stack. */
/* Where a sampled memory access went (a sample's data source). */
union perf_mem_data_src {
	uint64_t val;
	struct {
		/* The widths add up to 64, and each field starts at its PERF_MEM_*_SHIFT: 0, 5, 19, 24 and
		   26. Changing a width means changing every later shift, or val and the fields disagree. */
		uint64_t mem_op : 5, mem_lvl : 14, mem_snoop : 5, mem_lock : 2, mem_dtlb : 7, mem_rsvd : 31;
	};
};

/* The values below are relative to their own field and need PERF_MEM_S to reach their place in
   val. They are bits, so one field can hold several, such as a level together with hit or miss. */
#define PERF_MEM_OP_NA		0x01
#define PERF_MEM_OP_LOAD	0x02
#define PERF_MEM_OP_STORE	0x04
#define PERF_MEM_OP_SHIFT	0
#define PERF_MEM_LVL_NA		0x01
#define PERF_MEM_LVL_HIT	0x02
#define PERF_MEM_LVL_MISS	0x04
#define PERF_MEM_LVL_L1		0x08
#define PERF_MEM_LVL_LFB	0x10
#define PERF_MEM_LVL_L2		0x20
#define PERF_MEM_LVL_L3		0x40
#define PERF_MEM_LVL_LOC_RAM	0x80
#define PERF_MEM_LVL_REM_RAM1	0x100
#define PERF_MEM_LVL_REM_CCE1	0x400
#define PERF_MEM_LVL_IO		0x1000
#define PERF_MEM_LVL_UNC	0x2000
#define PERF_MEM_LVL_SHIFT	5
#define PERF_MEM_SNOOP_NA	0x01
#define PERF_MEM_SNOOP_NONE	0x02
#define PERF_MEM_SNOOP_HIT	0x04
#define PERF_MEM_SNOOP_MISS	0x08
#define PERF_MEM_SNOOP_HITM	0x10
#define PERF_MEM_SNOOP_SHIFT	19
#define PERF_MEM_LOCK_NA	0x01
#define PERF_MEM_LOCK_LOCKED	0x02
#define PERF_MEM_LOCK_SHIFT	24
#define PERF_MEM_TLB_NA		0x01
#define PERF_MEM_TLB_HIT	0x02
#define PERF_MEM_TLB_MISS	0x04
#define PERF_MEM_TLB_L1		0x08
#define PERF_MEM_TLB_L2		0x10
#define PERF_MEM_TLB_SHIFT	26
/* Pastes its arguments into the constant names, so they must be written as bare suffixes. The cast
   makes the shift 64 bits wide. A load that hits L1 is PERF_MEM_S(OP, LOAD) | PERF_MEM_S(LVL, HIT)
   | PERF_MEM_S(LVL, L1) = 0x2 | 0x40 | 0x100 = 0x142. */
#define PERF_MEM_S(a, s) (((uint64_t)PERF_MEM_##a##_##s) << PERF_MEM_##a##_SHIFT)

struct perf_branch_entry {
	uint64_t from;
	uint64_t to;
	/* Mispred and predicted are separate bits so that both being 0 can mean the hardware gives no
	   prediction data. The cycle count has 16 bits and cannot exceed 65535. */
	uint64_t mispred : 1, predicted : 1, in_tx : 1, abort : 1, cycles : 16, reserved : 44;
};
#define PERF_SAMPLE_BRANCH_PLM_ALL (PERF_SAMPLE_BRANCH_USER | PERF_SAMPLE_BRANCH_KERNEL | PERF_SAMPLE_BRANCH_HV)

/* These bits change the layout of what a read returns. With PERF_FORMAT_GROUP the number of events
   comes first and a value for each member follows, so a reader must parse by the same read_format
   it opened with. */
enum perf_event_read_format {
	PERF_FORMAT_TOTAL_TIME_ENABLED = 1U << 0,
	PERF_FORMAT_TOTAL_TIME_RUNNING = 1U << 1,
	PERF_FORMAT_ID = 1U << 2,
	PERF_FORMAT_GROUP = 1U << 3,
	PERF_FORMAT_MAX = 1U << 4,
};

/* Size of the record up to and including the bp_addr/config1 union; the later size, 112, reaches
   the end of __reserved_2. Fields may only be appended, since older programs pass the shorter
   record. */
#define PERF_ATTR_SIZE_VER0 64
#define PERF_ATTR_SIZE_VER5 112

struct perf_event_attr {
	uint32_t type;
	/* The caller's own size of this record, by which the kernel tells which fields the program
	   knows about. */
	uint32_t size;
	uint64_t config;
	/* The freq bit below picks the member: clear, a sample is taken every sample_period events;
	   set, the kernel adjusts the period to reach sample_freq samples per second. */
	union {
		uint64_t sample_period;
		uint64_t sample_freq;
	};
	uint64_t sample_type;
	uint64_t read_format;
	/* The flags and __reserved_1 together fill exactly 64 bits. A new flag must take its bit from
	   the front of the reserved part, or the existing bits and the fields after them move. */
	uint64_t disabled : 1, inherit : 1, pinned : 1, exclusive : 1, exclude_user : 1, exclude_kernel : 1,
		exclude_hv : 1, exclude_idle : 1, mmap : 1, comm : 1, freq : 1, inherit_stat : 1,
		enable_on_exec : 1, task : 1, watermark : 1, precise_ip : 2, mmap_data : 1, sample_id_all : 1,
		exclude_host : 1, exclude_guest : 1, exclude_callchain_kernel : 1, exclude_callchain_user : 1,
		mmap2 : 1, comm_exec : 1, use_clockid : 1, context_switch : 1, write_backward : 1,
		__reserved_1 : 36;
	/* The watermark bit picks the member: clear, wake after this many samples; set, after this
	   many bytes. */
	union {
		uint32_t wakeup_events;
		uint32_t wakeup_watermark;
	};
	uint32_t bp_type;
	/* Breakpoint events use the address and length members; other event types can use the same
	   space as config1 and config2. */
	union {
		uint64_t bp_addr;
		uint64_t config1;
	};
	union {
		uint64_t bp_len;
		uint64_t config2;
	};
	uint64_t branch_sample_type;
	uint64_t sample_regs_user;
	uint32_t sample_stack_user;
	int32_t clockid;
	uint64_t sample_regs_intr;
	uint32_t aux_watermark;
	uint16_t sample_max_stack;
	uint16_t __reserved_2;
};

/* Control commands of an event file (group '$'). */
#define PERF_CMD_ENABLE		0x2400
#define PERF_CMD_DISABLE		0x2401
#define PERF_CMD_REFRESH		0x2402
#define PERF_CMD_RESET		0x2403
/* The number packs direction, argument size, group and command: 0x40082404 is a write (0x4 on top)
   of 8 bytes (0x08) in group 0x24, command 4. PERF_CMD_ID has 0x8 on top because it returns its
   value to the caller. */
#define PERF_CMD_PERIOD		0x40082404
#define PERF_CMD_SET_OUTPUT	0x2405
#define PERF_CMD_SET_FILTER	0x40082406
#define PERF_CMD_ID		0x80082407
#define PERF_CMD_SET_BPF		0x40042408
#define PERF_CMD_PAUSE_OUTPUT	0x40042409

enum perf_event_ioc_flags {
	PERF_IOC_FLAG_GROUP = 1U << 0,
};

/* Flags of perf_event_open. */
#define PERF_FLAG_FD_NO_GROUP	(1UL << 0)
#define PERF_FLAG_FD_OUTPUT	(1UL << 1)
#define PERF_FLAG_PID_CGROUP	(1UL << 2)
#define PERF_FLAG_FD_CLOEXEC	(1UL << 3)

/* The first page of a mapped event. */
struct perf_event_mmap_page {
	uint32_t version;
	uint32_t compat_version;
	/* A sequence count for reading this page without a system call: read it, read the fields, read
	   it again, and start over if it changed, since the kernel may have updated them in between. */
	uint32_t lock;
	/* Zero means no hardware counter can be read directly now; otherwise the counter number is
	   index - 1. The value read there is added to offset. */
	uint32_t index;
	int64_t offset;
	uint64_t time_enabled;
	uint64_t time_running;
	union {
		uint64_t capabilities;
		struct {
			uint64_t cap_bit0 : 1, cap_bit0_is_deprecated : 1, cap_user_rdpmc : 1,
				cap_user_time : 1, cap_user_time_zero : 1, cap_____res : 59;
		};
	};
	uint16_t pmc_width;
	/* Shift and multiplier turn cycles into nanoseconds as (cycles * time_mult) >> time_shift:
	   with shift 10 and multiplier 512, 2000 cycles give 1000 ns. Splitting the cycles at the
	   shift first keeps large products from overflowing. */
	uint16_t time_shift;
	uint32_t time_mult;
	uint64_t time_offset;
	uint64_t time_zero;
	uint32_t size;
	/* Fills the page header up to byte 1024: the fields before it take 76 bytes and this takes
	   948. A new field must shrink it by its own size so that data_head stays put. */
	uint8_t __reserved[118 * 8 + 4];
	/* Written by the kernel and ever increasing; take it modulo data_size to find the place in the
	   buffer. Read it before the records, with a read barrier in between. The reader stores
	   data_tail after consuming them, which frees the space in a writable mapping. */
	uint64_t data_head;
	uint64_t data_tail;
	uint64_t data_offset;
	uint64_t data_size;
	uint64_t aux_head;
	uint64_t aux_tail;
	uint64_t aux_offset;
	uint64_t aux_size;
};

/* The mode is a number in the low three bits, not a set of flags: kernel | user equals hypervisor
   (1 | 2 = 3). Mask first, then compare. */
#define PERF_RECORD_MISC_CPUMODE_MASK	(7 << 0)
#define PERF_RECORD_MISC_CPUMODE_UNKNOWN (0 << 0)
#define PERF_RECORD_MISC_KERNEL		(1 << 0)
#define PERF_RECORD_MISC_USER		(2 << 0)
#define PERF_RECORD_MISC_HYPERVISOR	(3 << 0)
#define PERF_RECORD_MISC_GUEST_KERNEL	(4 << 0)
#define PERF_RECORD_MISC_GUEST_USER	(5 << 0)
#define PERF_RECORD_MISC_EXACT_IP	(1 << 14)
/* Bit 13 by record type: a data mapping, a name set by exec, a switch out. */
#define PERF_RECORD_MISC_MMAP_DATA	(1 << 13)
#define PERF_RECORD_MISC_COMM_EXEC	(1 << 13)
#define PERF_RECORD_MISC_SWITCH_OUT	(1 << 13)

/* Starts each ring buffer record. The size counts these 8 bytes too, so adding it to a record's
   position gives the next record, even past a type the reader doesn't know. */
struct perf_event_header {
	uint32_t type;
	uint16_t misc;
	uint16_t size;
};

enum perf_event_type {
	PERF_RECORD_MMAP = 1,
	PERF_RECORD_LOST = 2,
	PERF_RECORD_COMM = 3,
	PERF_RECORD_EXIT = 4,
	PERF_RECORD_THROTTLE = 5,
	PERF_RECORD_UNTHROTTLE = 6,
	PERF_RECORD_FORK = 7,
	PERF_RECORD_READ = 8,
	PERF_RECORD_SAMPLE = 9,
	PERF_RECORD_MMAP2 = 10,
	PERF_RECORD_AUX = 11,
	PERF_RECORD_ITRACE_START = 12,
	PERF_RECORD_LOST_SAMPLES = 13,
	PERF_RECORD_SWITCH = 14,
	PERF_RECORD_SWITCH_CPU_WIDE = 15,
	PERF_RECORD_MAX = 17,
};

#endif
