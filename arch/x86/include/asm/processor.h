/*
 * The processor identification record and the per-processor set-up entry
 * points. boot_cpu_data holds the feature set every processor of the system
 * has; cpu_info (per CPU) is each processor's own record.
 */
#pragma once
#include <varno/types.h>
#include <varno/percpu.h>
#include <varno/atomic.h>
#include <asm/cpufeatures.h>
#include <asm/special_insns.h>

/* Vendor numbers stored in cpuinfo_x86.x86_vendor (match tables use them too). */
#define X86_VENDOR_INTEL   0
#define X86_VENDOR_AMD     2
#define X86_VENDOR_CENTAUR 5
#define X86_VENDOR_NSC     8
#define X86_VENDOR_NUM     9
#define X86_VENDOR_UNKNOWN 0xff

/* Control-register and flag bits the processor set-up programs. */
#ifndef X86_CR4_VME
#define X86_CR4_VME        0x1UL
#define X86_CR4_PVI        0x2UL
#define X86_CR4_TSD        0x4UL
#define X86_CR4_DE         0x8UL
#define X86_CR4_OSFXSR     0x200UL
#define X86_CR4_OSXMMEXCPT 0x400UL
#define X86_CR4_VMXE       0x2000UL
#define X86_CR4_FSGSBASE   0x10000UL
#define X86_CR4_PCIDE      0x20000UL
#define X86_CR4_OSXSAVE    0x40000UL
#define X86_CR4_SMEP       0x100000UL
#define X86_CR4_SMAP       0x200000UL
#define X86_CR4_PKE        0x400000UL
#endif
#ifndef X86_EFLAGS_AC
#define X86_EFLAGS_AC      0x40000UL
#endif

struct cpuinfo_x86 {
	u8 x86;          /* family */
	u8 x86_vendor;   /* X86_VENDOR_* */
	u8 x86_model;
	u8 x86_mask;     /* stepping */
	int x86_tlbsize;
	u8 x86_virt_bits;
	u8 x86_phys_bits;
	u8 x86_coreid_bits;
	u8 cu_id;                 /* compute unit; 0xff = none */
	u32 extended_cpuid_level; /* highest 0x8000xxxx leaf, 0 when none */
	int cpuid_level;          /* highest basic leaf, -1 without CPUID */
	/*
	 * Feature words 0..NCAPINTS-1 and the bug word. Aligned so that the
	 * atomic bit operations on unsigned long can address it.
	 */
	u32 x86_capability[NCAPINTS + NBUGINTS] __aligned(sizeof(unsigned long));
	char x86_vendor_id[16];
	char x86_model_id[64];
	int x86_cache_size;       /* KB; -1 = unknown */
	int x86_cache_alignment;  /* bytes */
	int x86_cache_max_rmid;   /* -1 = no cache QoS monitoring */
	int x86_cache_occ_scale;  /* -1 = no cache QoS monitoring */
	int x86_power;            /* CPUID 0x80000007 EDX */
	unsigned long loops_per_jiffy;
	u16 x86_max_cores;
	u16 apicid;
	u16 initial_apicid;
	u16 x86_clflush_size;
	u16 booted_cores;
	u16 phys_proc_id;
	u16 logical_proc_id;
	u16 cpu_core_id;
	u16 cpu_index;
	u32 microcode;
};

/* A vendor driver's operations (arch/x86/kernel/cpu/{intel,amd,centaur}.cpp). */
struct cpu_dev {
	const char *c_vendor;
	const char *c_ident[2];
	void (*c_early_init)(struct cpuinfo_x86 *c);
	void (*c_bsp_init)(struct cpuinfo_x86 *c);
	void (*c_init)(struct cpuinfo_x86 *c);
	void (*c_identify)(struct cpuinfo_x86 *c);
	void (*c_detect_tlb)(struct cpuinfo_x86 *c);
	void (*c_bsp_resume)(struct cpuinfo_x86 *c);
	int c_x86_vendor;
};

#define X86_VENDOR_SLOTS 9 /* size of cpu_devs */

/* Interrupt-stack (IST) layout of every processor's exception_stacks area. */
#define N_EXCEPTION_STACKS 4
#define EXCEPTION_STKSZ    4096
#define DEBUG_STKSZ        8192
#define EXCEPTION_STACKS_SIZE (3 * EXCEPTION_STKSZ + DEBUG_STKSZ)
#define DEBUG_STACK_INDEX  2 /* the third stack is the debug stack */

/*
 * The 64-bit task-state segment: stack pointers for privilege changes and
 * the interrupt-stack table, then the I/O permission bitmap (one bit per
 * port, set = denied, plus a terminating long of ones).
 */
struct x86_hw_tss {
	u32 reserved1;
	u64 sp0;
	u64 sp1;
	u64 sp2;
	u64 reserved2;
	u64 ist[7];
	u32 reserved3;
	u32 reserved4;
	u16 reserved5;
	u16 io_bitmap_base;
} __packed __aligned(64);

#define IO_BITMAP_BITS   65536
#define IO_BITMAP_LONGS  (IO_BITMAP_BITS / 64)
#define IO_BITMAP_OFFSET 128 /* offsetof(struct tss_struct, io_bitmap) */
#define GDT_ENTRY_TSS    8   /* 16-byte system descriptor: slots 8 and 9 */

struct tss_struct {
	struct x86_hw_tss x86_tss;
	unsigned long io_bitmap[IO_BITMAP_LONGS + 1];
} __aligned(64);

struct seq_operations;

#ifdef __cplusplus
extern "C" {
#endif
extern struct cpuinfo_x86 boot_cpu_data;
DECLARE_PER_CPU(struct cpuinfo_x86, cpu_info);
#define cpu_data(cpu) per_cpu(cpu_info, cpu)

/* The record walk of /proc/cpuinfo: one record per online processor. */
extern const struct seq_operations cpuinfo_op;

/* Override sets: bits cleared or forced on every processor. */
extern u32 cpu_caps_cleared[NCAPINTS + NBUGINTS];
extern u32 cpu_caps_set[NCAPINTS + NBUGINTS];

extern const struct cpu_dev *cpu_devs[X86_VENDOR_SLOTS];
extern const struct cpu_dev *this_cpu;
extern const struct cpu_dev *const __x86_cpu_dev_start[];
extern const struct cpu_dev *const __x86_cpu_dev_end[];

/* Last-level TLB entry counts, filled by the vendor's c_detect_tlb. */
extern u16 tlb_lli_4k, tlb_lli_2m, tlb_lli_4m;
extern u16 tlb_lld_4k, tlb_lld_2m, tlb_lld_4m, tlb_lld_1g;

extern int show_msr;
extern bool pku_disabled;
extern u32 nodes_per_socket;
extern int smp_num_siblings;
DECLARE_PER_CPU(u16, cpu_llc_id);
DECLARE_PER_CPU_PAGE_ALIGNED(struct tss_struct, cpu_tss);

DECLARE_PER_CPU(unsigned long, debug_stack_addr);
DECLARE_PER_CPU(u32, debug_idt_ctr);
DECLARE_PER_CPU(u32, debug_stack_usage);
DECLARE_PER_CPU(unsigned long, orig_ist[N_EXCEPTION_STACKS]);
DECLARE_PER_CPU_PAGE_ALIGNED(char, exception_stacks[EXCEPTION_STACKS_SIZE]);

/* Boot processor, once. */
void early_cpu_init(void);
void identify_boot_cpu(void);
void setup_cpu_local_masks(void);

/* Every processor. */
void identify_cpu(struct cpuinfo_x86 *c);
void identify_secondary_cpu(struct cpuinfo_x86 *c);
void print_cpu_info(struct cpuinfo_x86 *c);
void print_cpu_msr(struct cpuinfo_x86 *c);
void cpu_init(void);
void syscall_init(void);
/* Rewrites @cpu's TSS descriptor in its GDT as an available 64-bit TSS. */
void set_tss_desc(int cpu);
void load_percpu_segment(int cpu);

/* Steps of identification, re-run by vendor code. */
void cpu_detect(struct cpuinfo_x86 *c);
void get_cpu_vendor(struct cpuinfo_x86 *c);
void get_cpu_cap(struct cpuinfo_x86 *c);
void filter_cpuid_features(struct cpuinfo_x86 *c, bool warn);
void detect_ht(struct cpuinfo_x86 *c);
void cpu_detect_cache_sizes(struct cpuinfo_x86 *c);
void init_scattered_cpuid_features(struct cpuinfo_x86 *c);
void detect_extended_topology(struct cpuinfo_x86 *c);
void x86_init_rdrand(struct cpuinfo_x86 *c);

/* The debug interrupt table while a debug exception runs on its own stack. */
void debug_stack_set_zero(void);
void debug_stack_reset(void);
int is_debug_stack(unsigned long addr);

/* Vendor helpers. */
u16 amd_get_nb_id(int cpu);
u32 amd_get_nodes_per_socket(void);
void set_dr_addr_mask(unsigned long mask, int dr);
#ifdef __cplusplus
}
#endif

/* Per-task x86 state (member `thread` of struct task_struct). */
#include <asm/thread_struct.h>
