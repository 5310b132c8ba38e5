/*
 * Machine checks: the processor's error-reporting banks, the exception
 * handler and its per-CPU rendezvous, the poller, severity grading, the
 * record log (/dev/mcelog), the record pool and the vendor hooks (Intel
 * corrected-error interrupt and thermal events, AMD threshold banks).
 *
 * The core and the log live in arch/x86/kernel/cpu/mcheck/; the vendor
 * parts call in through the functions below.
 */
#pragma once
#include <varno/types.h>
#include <varno/notifier.h>
#include <varno/percpu.h>
#include <varno/device.h>
#include <varno/llist.h>
#include <uapi/varno/mce.h>
#include <varno/cper.h>

struct pt_regs;
struct cpuinfo_x86;
struct gen_pool;
struct work_struct;
struct file;
struct dentry;

/* MCG_CAP */
#define MCG_BANKCNT_MASK   0xffULL          /* number of banks */
#define MCG_CTL_P          (1ULL << 8)      /* MCG_CTL present */
#define MCG_EXT_P          (1ULL << 9)      /* extended registers present */
#define MCG_CMCI_P         (1ULL << 10)     /* corrected-error interrupt */
#define MCG_EXT_CNT_SHIFT  16
#define MCG_EXT_CNT_MASK   0xff0000ULL
#define MCG_EXT_CNT(c)     (((c) & MCG_EXT_CNT_MASK) >> MCG_EXT_CNT_SHIFT)
#define MCG_SER_P          (1ULL << 24)     /* software error recovery */
#define MCG_LMCE_P         (1ULL << 27)     /* local machine check */

/* MCG_STATUS */
#define MCG_STATUS_RIPV    (1ULL << 0)      /* restart IP valid */
#define MCG_STATUS_EIPV    (1ULL << 1)      /* error IP valid */
#define MCG_STATUS_MCIP    (1ULL << 2)      /* machine check in progress */
#define MCG_STATUS_LMCES   (1ULL << 3)      /* signalled to this CPU only */

/* MCG_EXT_CTL */
#define MCG_EXT_CTL_LMCE_EN (1ULL << 0)

/* MCi_STATUS */
#define MCI_STATUS_VAL     (1ULL << 63)
#define MCI_STATUS_OVER    (1ULL << 62)
#define MCI_STATUS_UC      (1ULL << 61)
#define MCI_STATUS_EN      (1ULL << 60)
#define MCI_STATUS_MISCV   (1ULL << 59)
#define MCI_STATUS_ADDRV   (1ULL << 58)
#define MCI_STATUS_PCC     (1ULL << 57)
#define MCI_STATUS_S       (1ULL << 56)
#define MCI_STATUS_AR      (1ULL << 55)
#define MCI_STATUS_SYNDV   (1ULL << 53)     /* AMD scalable banks */
#define MCI_STATUS_DEFERRED (1ULL << 44)    /* AMD */
#define MCI_STATUS_POISON  (1ULL << 43)     /* AMD */

/* The MCA error code (bits 15:0); bit 12 is the filter bit. */
#define MCACOD             0xefff
#define MCACOD_SCRUB       0x00c0
#define MCACOD_SCRUBMSK    0xeff0
#define MCACOD_L3WB        0x017a
#define MCACOD_DATA        0x0134
#define MCACOD_INSTR       0x0150

/* AMD extended error code (status bits 20:16). */
#define XEC(x, mask)       (((x) >> 16) & (mask))

/* MCi_MISC */
#define MCI_MISC_ADDR_LSB(m)  ((m) & 0x3f)
#define MCI_MISC_ADDR_MODE(m) (((m) >> 6) & 7)
#define MCI_MISC_ADDR_PHYS    2

/* MCi_CTL2 (Intel) */
#define MCI_CTL2_CMCI_EN            (1ULL << 30)
#define MCI_CTL2_CMCI_THRESHOLD_MASK 0x7fffULL

/* AMD scalable banks: address bits 61:56 give the lowest valid address bit. */
#define MCI_ADDR_SMCA_LSB(a)  (((a) >> 56) & 0x3f)
#define MCI_CONFIG_MCAX       0x1

#define MAX_NR_BANKS       32
#define MCE_THERMAL_BANK   128              /* pseudo-bank of thermal events */
#define MCE_EXTENDED_BANK  128
#define MCE_LOG_RECORDLEN  ((u32)sizeof(struct mce))

/* The log /dev/mcelog reads. */
struct mce_log_buffer {
	char signature[12];                 /* "MACHINECHECK", no terminator */
	u32 len;                            /* MCE_LOG_LEN */
	u32 next;                           /* next free entry */
	u32 flags;                          /* bit MCE_OVERFLOW */
	u32 recordlen;                      /* sizeof(struct mce) */
	struct mce entry[MCE_LOG_LEN];
};

struct mca_config {
	bool dont_log_ce;
	bool cmci_disabled;
	bool lmce_disabled;
	bool ignore_ce;
	bool disabled;
	bool ser;
	bool recovery;
	bool bios_cmci_threshold;
	u8 banks;
	s8 bootlog;
	int tolerant;
	int monarch_timeout;
	int panic_timeout;
	u32 rip_msr;
};

struct mce_bank {
	u64 ctl;                            /* written to MCi_CTL; 0 = bank ignored */
	u8 init;                            /* this CPU may write CTL/STATUS at start-up */
	struct device_attribute attr;       /* sysfs "bank%d" */
	char attrname[16];
};

struct mca_msr_regs {
	u32 (*ctl)(int bank);
	u32 (*status)(int bank);
	u32 (*addr)(int bank);
	u32 (*misc)(int bank);
};

struct mce_vendor_flags {
	u64 overflow_recov : 1;
	u64 succor : 1;
	u64 smca : 1;
	u64 __reserved_0 : 61;
};

enum severity_level {
	MCE_NO_SEVERITY,
	MCE_DEFERRED_SEVERITY,
	MCE_UCNA_SEVERITY = MCE_DEFERRED_SEVERITY,
	MCE_KEEP_SEVERITY,
	MCE_SOME_SEVERITY,
	MCE_AO_SEVERITY,
	MCE_UC_SEVERITY,
	MCE_AR_SEVERITY,
	MCE_PANIC_SEVERITY,
};

enum mcp_flags {
	MCP_TIMESTAMP = 1 << 0,
	MCP_UC = 1 << 1,
	MCP_DONTLOG = 1 << 2,
};

/* Pooled record: a lock-free list link and the record. */
struct mce_evt_llist {
	struct llist_node llnode;
	struct mce mce;
};

/* Priority of the recovery notifier; other decoders register below it. */
#define MCE_PRIO_SRAO      0x7fffffff

typedef unsigned long mce_banks_t;          /* one bit per bank (32 used) */


struct static_key;

extern "C" {
extern struct mca_config mca_cfg;
extern struct mce_bank *mce_banks;
extern struct mca_msr_regs msr_ops;
extern struct mce_vendor_flags mce_flags;
extern mce_banks_t mce_banks_ce_disabled;
extern unsigned long check_interval;
extern int (*mce_severity)(struct mce *m, int tolerant, char **msg, bool is_excp);
extern void (*machine_check_vector)(struct pt_regs *regs, long error_code);
extern unsigned long (*mce_adjust_timer)(unsigned long interval);
extern void (*mce_threshold_vector)(void);
extern void (*deferred_error_int_vector)(void);
extern void (*threshold_cpu_callback)(unsigned long action, unsigned int cpu);
extern struct mce_log_buffer mcelog;
extern struct blocking_notifier_head x86_mce_decoder_chain;
extern int fake_panic;
/* On while the copy routines that survive poisoned reads are to be used. */
extern struct static_key mcsafe_key;

/* Core. */
void mcheck_cpu_init(struct cpuinfo_x86 *c);
void mcheck_cpu_clear(struct cpuinfo_x86 *c);
int mcheck_init(void);
void do_mce(struct pt_regs *regs, long error_code);
void do_machine_check(struct pt_regs *regs, long error_code);
bool machine_check_poll(enum mcp_flags flags, mce_banks_t *b);
void mce_setup(struct mce *m);
int mce_available(struct cpuinfo_x86 *c);
bool mce_is_memory_error(struct mce *m);
bool mce_usable_address(struct mce *m);
void mce_timer_kick(unsigned long interval);
void mce_disable_bank(int bank);
void mce_log_therm_throt_event(u64 status);
void mce_inject_log(struct mce *m);
void mce_register_decode_chain(struct notifier_block *nb);
void mce_unregister_decode_chain(struct notifier_block *nb);
int mce_notify_irq(void);
u64 mce_rdmsrl(u32 msr);
void mce_wrmsrl(u32 msr, u64 v);
void mce_restart(void);
void mce_schedule_work(void);
struct dentry *mce_get_debugfs_dir(void);
void register_mce_write_callback(ssize_t (*fn)(struct file *filp, const char *ubuf, size_t usize,
					       loff_t *off));

/* Log, device and panic path. */
void mce_log(struct mce *m);
void mce_panic(const char *msg, struct mce *final, char *exp);
void print_mce(struct mce *m);
void mce_log_reset(void);                   /* empties the log (start-up and tests) */

/* Severity grading. */
int mce_severity_intel(struct mce *m, int tolerant, char **msg, bool is_excp);
int mce_severity_amd(struct mce *m, int tolerant, char **msg, bool is_excp);
void mcheck_vendor_init_severity(void);

/* Record pool and persistent records. */
int mce_gen_pool_init(void);
int mce_gen_pool_add(struct mce *m);
bool mce_gen_pool_empty(void);
void mce_gen_pool_process(struct work_struct *unused);
struct llist_node *mce_gen_pool_prepare_records(void);
void mce_gen_pool_free(struct mce_evt_llist *node);
int apei_write_mce(struct mce *m);
ssize_t apei_read_mce(struct mce *m, u64 *record_id);
int apei_check_mce(void);
int apei_clear_mce(u64 record_id);
void apei_mce_report_mem_error(int severity, struct cper_sec_mem_err *mem_err);

/* Intel: corrected-error interrupt (mce_intel.cpp). */
void mce_intel_feature_init(struct cpuinfo_x86 *c);
void mce_intel_feature_clear(struct cpuinfo_x86 *c);
void cmci_clear(void);
void cmci_reenable(void);
void cmci_rediscover(void);
void cmci_recheck(void);
void cmci_disable_bank(int bank);
void mce_intel_hcpu_update(unsigned long cpu);
bool mce_intel_cmci_poll(void);
unsigned long cmci_intel_adjust_timer(unsigned long interval);
bool cmci_supported(int *banks);
bool lmce_supported(void);

/* Intel: thermal events (therm_throt.cpp). */
void mcheck_intel_therm_init(void);
void intel_init_thermal(struct cpuinfo_x86 *c);

/* AMD: threshold banks and deferred errors (mce_amd.cpp). */
void mce_amd_feature_init(struct cpuinfo_x86 *c);
}

DECLARE_PER_CPU(mce_banks_t, mce_poll_banks);
DECLARE_PER_CPU(struct device *, mce_device);
DECLARE_PER_CPU(struct mce, injectm);
DECLARE_PER_CPU(unsigned int, mce_exception_count);
DECLARE_PER_CPU(unsigned int, mce_poll_count);
