/*
 * AMD I/O virtualisation ("AMD-Vi"): the IOMMUs the ACPI IVRS table
 * describes, the tables all of them share (device table, alias and lookup
 * tables), the per-IOMMU state, the command and log formats, and the
 * protection domains with their multi-level IO page tables.
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <varno/spinlock.h>
#include <varno/mutex.h>
#include <varno/seqlock.h>
#include <varno/iommu.h>
#include <varno/iova.h>

struct pci_dev;
struct device;
struct irq_domain;
struct irq_alloc_info;
struct amd_irte_ops;
struct kmem_cache;
struct irq_chip;

/* ---- register window ---- */
#define MMIO_DEV_TABLE_OFFSET 0x0000
#define MMIO_CMD_BUF_OFFSET 0x0008
#define MMIO_EVT_BUF_OFFSET 0x0010
#define MMIO_CONTROL_OFFSET 0x0018
#define MMIO_EXCL_BASE_OFFSET 0x0020
#define MMIO_EXCL_LIMIT_OFFSET 0x0028
#define MMIO_EXT_FEATURES 0x0030
#define MMIO_CMD_HEAD_OFFSET 0x2000
#define MMIO_CMD_TAIL_OFFSET 0x2008
#define MMIO_EVT_HEAD_OFFSET 0x2010
#define MMIO_EVT_TAIL_OFFSET 0x2018
#define MMIO_PPR_LOG_OFFSET 0x0038
#define MMIO_GA_LOG_BASE_OFFSET 0x00e0
#define MMIO_GA_LOG_TAIL_OFFSET 0x00e8
#define MMIO_STATUS_OFFSET 0x2020
#define MMIO_PPR_HEAD_OFFSET 0x2030
#define MMIO_PPR_TAIL_OFFSET 0x2038
#define MMIO_GA_HEAD_OFFSET 0x2040
#define MMIO_GA_TAIL_OFFSET 0x2048

#define MMIO_STATUS_EVT_INT_MASK (1u << 1)
#define MMIO_STATUS_PPR_INT_MASK (1u << 6)
#define MMIO_STATUS_GALOG_INT_MASK (1u << 10)
#define MMIO_STATUS_GALOG_RUN_MASK (1u << 8)
#define MMIO_REGION_LENGTH 0x4000
#define MMIO_REGION_LENGTH_LARGE 0x80000

/* Control register bits. */
#define CONTROL_IOMMU_EN 0x00ULL
#define CONTROL_HT_TUN_EN 0x01ULL
#define CONTROL_EVT_LOG_EN 0x02ULL
#define CONTROL_EVT_INT_EN 0x03ULL
#define CONTROL_INV_TIMEOUT 0x05ULL
#define CONTROL_PASSPW_EN 0x08ULL
#define CONTROL_RESPASSPW_EN 0x09ULL
#define CONTROL_COHERENT_EN 0x0aULL
#define CONTROL_ISOC_EN 0x0bULL
#define CONTROL_CMDBUF_EN 0x0cULL
#define CONTROL_PPRLOG_EN 0x0dULL
#define CONTROL_PPRINT_EN 0x0eULL
#define CONTROL_PPR_EN 0x0fULL
#define CONTROL_GT_EN 0x10ULL
#define CONTROL_GA_EN 0x11ULL
#define CONTROL_GAM_EN 0x19ULL
#define CONTROL_GALOG_EN 0x1cULL
#define CONTROL_GAINT_EN 0x1dULL
#define CTRL_INV_TO_MASK (7 << CONTROL_INV_TIMEOUT)
#define CTRL_INV_TO_1S 4

/* Capability header and extended features. */
#define IOMMU_CAP_IOTLB 24
#define IOMMU_CAP_NPCACHE 26
#define IOMMU_CAP_EFR 27
#define FEATURE_PPR (1ULL << 1)
#define FEATURE_GT (1ULL << 4)
#define FEATURE_IA (1ULL << 6)
#define FEATURE_GA (1ULL << 7)
#define FEATURE_GAM_VAPIC (1ULL << 21)
#define FEATURE_PC (1ULL << 9)
#define FEATURE_GLXVAL_SHIFT 14
#define FEATURE_GLXVAL_MASK (0x03ULL << FEATURE_GLXVAL_SHIFT)
#define FEATURE_PASID_SHIFT 32
#define FEATURE_PASID_MASK (0x1fULL << FEATURE_PASID_SHIFT)

/* IVHD flags as device-table bits. */
#define IVHD_FLAG_HT_TUN_EN_MASK 0x01
#define IVHD_FLAG_PASSPW_EN_MASK 0x02
#define IVHD_FLAG_RESPASSPW_EN_MASK 0x04
#define IVHD_FLAG_ISOC_EN_MASK 0x08

/* ---- buffers ---- */
#define CMD_BUFFER_SIZE 8192
#define CMD_BUFFER_UNINITIALIZED 1
#define CMD_BUFFER_ENTRIES 512
#define MMIO_CMD_SIZE_512 (0x9ULL << 56)
#define EVT_BUFFER_SIZE 8192
#define EVT_LEN_MASK (0x9ULL << 56)
#define EVENT_ENTRY_SIZE 0x10

/* The PPR log: 512 entries of two words. */
#define PPR_LOG_ENTRIES 512
#define PPR_LOG_SIZE_SHIFT 56
#define PPR_LOG_SIZE_512 (0x9ULL << PPR_LOG_SIZE_SHIFT)
#define PPR_ENTRY_SIZE 16
#define PPR_LOG_SIZE (PPR_ENTRY_SIZE * PPR_LOG_ENTRIES)
#define PPR_REQ_TYPE(x) (((x) >> 60) & 0xfULL)
#define PPR_FLAGS(x) (((x) >> 48) & 0xfffULL)
#define PPR_DEVID(x) ((x) & 0xffffULL)
#define PPR_TAG(x) (((x) >> 32) & 0x3ffULL)
#define PPR_PASID1(x) (((x) >> 16) & 0xffffULL)
#define PPR_PASID2(x) (((x) >> 42) & 0xfULL)
#define PPR_PASID(x) ((PPR_PASID2(x) << 16) | PPR_PASID1(x))
#define PPR_REQ_FAULT 0x01

/* The GA log: one page of 512 one-word entries, and the page its tail pointer is written to. */
#define GA_LOG_ENTRIES 512
#define GA_LOG_SIZE_SHIFT 56
#define GA_LOG_SIZE_512 (0x8ULL << GA_LOG_SIZE_SHIFT)
#define GA_ENTRY_SIZE 8
#define GA_LOG_SIZE (GA_ENTRY_SIZE * GA_LOG_ENTRIES)
#define GA_TAG(x) (static_cast<u32>((x) & 0xffffffffULL))
#define GA_DEVID(x) (((x) >> 32) & 0xffffULL)
#define GA_REQ_TYPE(x) (((x) >> 60) & 0xfULL)
#define GA_GUEST_NR 0x1
#define GA_TAIL_ADDR_MASK (((1ULL << 52) - 1) & ~7ULL)

/* A page request from the PPR log, as the notifier chain's consumers get it. */
struct amd_iommu_fault {
	u64 address;
	u32 pasid;
	u16 device_id;
	u16 tag;
	u16 flags;
};

/* ---- device-table entries ---- */
#define DEV_ENTRY_VALID 0x00
#define DEV_ENTRY_TRANSLATION 0x01
#define DEV_ENTRY_IR 0x3d
#define DEV_ENTRY_IW 0x3e
#define DEV_ENTRY_EX 0x67
#define DEV_ENTRY_SYSMGT1 0x68
#define DEV_ENTRY_SYSMGT2 0x69
#define DEV_ENTRY_IRQ_TBL_EN 0x80
#define DEV_ENTRY_INIT_PASS 0xb8
#define DEV_ENTRY_EINT_PASS 0xb9
#define DEV_ENTRY_NMI_PASS 0xba
#define DEV_ENTRY_LINT0_PASS 0xbe
#define DEV_ENTRY_LINT1_PASS 0xbf
#define DEV_ENTRY_MODE_MASK 0x07ULL
#define DEV_ENTRY_MODE_SHIFT 0x09
#define DTE_FLAG_IOTLB (1ULL << 32)
#define DTE_FLAG_IR (1ULL << 61)
#define DTE_FLAG_IW (1ULL << 62)
#define DTE_FLAG_MASK (0x3ffULL << 32)
/* Word 2: the interrupt-remapping table (IV, length code 8 = 256 entries, IntCtl 2 = remapped). */
#define DTE_IRQ_PHYS_ADDR_MASK (((1ULL << 45) - 1) << 6)
#define DTE_IRQ_REMAP_INTCTL (2ULL << 60)
#define DTE_IRQ_TABLE_LEN (8ULL << 1)
#define DTE_IRQ_REMAP_ENABLE 1ULL
#define DEV_DOMID_MASK 0xffffULL
/* The GCR3 table of a guest-translating entry: its levels in word 0, its address split over words 0 and 1. */
#define DTE_FLAG_GV (1ULL << 55)
#define DTE_GLX_SHIFT 56
#define DTE_GLX_MASK 3ULL
#define DTE_GCR3_VAL_A(x) (((x) >> 12) & 0x00007ULL)
#define DTE_GCR3_VAL_B(x) (((x) >> 15) & 0x0ffffULL)
#define DTE_GCR3_VAL_C(x) (((x) >> 31) & 0xfffffULL)
#define DTE_GCR3_SHIFT_A 58
#define DTE_GCR3_SHIFT_B 16
#define DTE_GCR3_SHIFT_C 43
#define GCR3_VALID 0x01ULL

struct dev_table_entry {
	u64 data[4];
};

/* ---- commands ---- */
#define CMD_COMPL_WAIT 0x01
#define CMD_INV_DEV_ENTRY 0x02
#define CMD_INV_IOMMU_PAGES 0x03
#define CMD_INV_IOTLB_PAGES 0x04
#define CMD_INV_IRT 0x05
#define CMD_COMPLETE_PPR 0x07
#define CMD_INV_ALL 0x08
#define CMD_COMPL_WAIT_STORE_MASK 0x01
#define CMD_INV_IOMMU_PAGES_SIZE_MASK 0x01
#define CMD_INV_IOMMU_PAGES_PDE_MASK 0x02
#define CMD_INV_IOMMU_PAGES_GN_MASK 0x04
#define PPR_STATUS_MASK 0xf
#define PPR_STATUS_SHIFT 12
#define CMD_INV_IOMMU_ALL_PAGES_ADDRESS 0x7ffffffffffff000ULL

struct iommu_cmd {
	u32 data[4];
};

/* ---- event log ---- */
#define EVENT_TYPE_ILL_DEV 0x1
#define EVENT_TYPE_IO_FAULT 0x2
#define EVENT_TYPE_DEV_TAB_ERR 0x3
#define EVENT_TYPE_PAGE_TAB_ERR 0x4
#define EVENT_TYPE_ILL_CMD 0x5
#define EVENT_TYPE_CMD_HARD_ERR 0x6
#define EVENT_TYPE_IOTLB_INV_TO 0x7
#define EVENT_TYPE_INV_DEV_REQ 0x8

/* ---- IO page tables ---- */
#define PM_LEVEL_SHIFT(x) (12 + ((x) * 9))
#define PM_LEVEL_SIZE(x) (((x) < 6) ? ((1ULL << PM_LEVEL_SHIFT(x)) - 1) : (0xffffffffffffffffULL))
#define PM_LEVEL_INDEX(x, a) (((a) >> PM_LEVEL_SHIFT(x)) & 0x1ffULL)
#define PM_LEVEL_ENC(x) (((x) << 9) & 0xe00ULL)
#define PM_PTE_LEVEL(pte) (((pte) >> 9) & 0x7ULL)
#define PM_MAP_4k 0
#define PAGE_MODE_NONE 0x00
#define PAGE_MODE_3_LEVEL 0x03
#define PAGE_MODE_6_LEVEL 0x06
#define PTE_LEVEL_PAGE_SIZE(level) (1ULL << (12 + (9 * (level))))
#define IOMMU_PTE_P (1ULL << 0)
#define IOMMU_PTE_FC (1ULL << 60)
#define IOMMU_PTE_IR (1ULL << 61)
#define IOMMU_PTE_IW (1ULL << 62)
#define IOMMU_PTE_PRESENT(pte) ((pte) & IOMMU_PTE_P)
#define IOMMU_PAGE_MASK (((1ULL << 52) - 1) & ~0xfffULL)
#define IOMMU_PROT_IR 0x01
#define IOMMU_PROT_IW 0x02
/* Every power of two from 4 KiB up, except 512 GiB. */
#define AMD_IOMMU_PGSIZES (~0xFFFUL & ~(2ULL << 38))

#define PD_DMA_OPS_MASK (1UL << 0)
#define PD_IOMMUV2_MASK (1UL << 3)

#define MAX_IOMMUS 32
#define MAX_DOMAIN_ID 65536

enum iommu_init_state {
	IOMMU_START_STATE,
	IOMMU_IVRS_DETECTED,
	IOMMU_ACPI_FINISHED,
	IOMMU_ENABLED,
	IOMMU_PCI_INIT,
	IOMMU_INTERRUPTS_EN,
	IOMMU_DMA_OPS,
	IOMMU_INITIALIZED,
	IOMMU_NOT_FOUND,
	IOMMU_INIT_ERROR,
};

struct amd_iommu {
	struct list_head list;
	int index;
	/*
	 * The command ring. A busy-waiting lock: interrupt-remapping entries are
	 * rewritten, and their caches invalidated, with an interrupt
	 * descriptor's lock held.
	 */
	raw_spinlock_t lock;
	struct pci_dev *dev;
	struct pci_dev *root_pdev; /* the host bridge 00.0 of the IOMMU's bus (RD890 only) */
	u64 mmio_phys;
	u64 mmio_phys_end;
	u8 *mmio_base;
	u32 cap;
	u8 acpi_flags;
	u64 features;
	bool is_iommu_v2;
	u16 devid;
	u16 cap_ptr;
	u16 pci_seg;
	u64 exclusion_start;
	u64 exclusion_length;
	u8 *cmd_buf;
	u8 *evt_buf;
	u8 *ppr_log;			/* with feature PPR */
	u8 *ga_log;			/* in guest virtual-APIC mode */
	u8 *ga_log_tail;
	bool int_enabled;
	bool need_sync;
	struct device *iommu_dev;
	u8 max_banks;			/* performance-counter banks */
	u8 max_counters;		/* counters per bank */
	struct irq_domain *ir_domain;	/* remapped interrupts of the devices behind it */
	struct irq_domain *msi_domain;	/* PCI MSI on top of ir_domain */
	struct amd_irte_ops *irte_ops;	/* the entry format chosen at enable time */
	volatile u64 cmd_sem;

	/* RD890: what the chipset forgets over suspend, saved at set-up. */
	u32 stored_addr_lo;
	u32 stored_addr_hi;
	u32 stored_l1[6][0x12];
	u32 stored_l2[0x83];
};

struct protection_domain {
	struct list_head list;
	struct list_head dev_list;
	struct iommu_domain domain;
	spinlock_t lock;
	struct mutex api_lock; /* serialises the IOMMU-API map and unmap */
	u16 id;
	int mode;
	u64 *pt_root;
	int glx;	 /* levels of the GCR3 table minus one */
	u64 *gcr3_tbl;	 /* PASID to process page table, for IOMMUv2 */
	unsigned long flags;
	bool updated;
	unsigned int dev_cnt;
	unsigned int dev_iommu[MAX_IOMMUS];
	/* Bumped around each change of pt_root and mode: walkers without the lock read the two as a pair. */
	seqcount_t pt_seq;
};

struct dma_ops_domain {
	struct protection_domain domain;
	struct iova_domain iovad;
};

struct iommu_dev_data {
	struct list_head list;
	struct list_head dev_data_list;
	struct protection_domain *domain;
	u16 devid;
	u16 alias;
	bool passthrough;
	bool iommu_v2; /* an IOMMUv2-capable device (ATS, PRI and PASID) behind a v2 IOMMU */
	bool use_vapic; /* its interrupts may be posted to a guest's virtual APIC */
	bool pri_tlp;	/* its page requests carry a PASID: so must their completions */
	u32 errata;	/* bit 0: reset PRI while enabled; bit 1: one outstanding page request */
	struct {
		bool enabled;
		int qdep;
	} ats;
};

/* A range the IVMD blocks ask to be mapped one to one for a range of device ids. */
struct unity_map_entry {
	struct list_head list;
	u16 devid_start;
	u16 devid_end;
	u64 address_start;
	u64 address_end;
	int prot;
};

/* A device without a PCI id, found by its ACPI HID and UID (IVHD or "ivrs_acpihid"). */
struct acpihid_map_entry {
	struct list_head list;
	u8 uid[256];
	u8 hid[9];
	u16 devid;
	u16 root_devid;
	bool cmd_line;
	struct iommu_group *group;
};

/* An I/O APIC or HPET number and the requester id its interrupts carry (IVHD or "ivrs_ioapic"/"ivrs_hpet"). */
struct devid_map {
	struct list_head list;
	u8 id;
	u16 devid;
	bool cmd_line;
};

/* ---- interrupt remapping ---- */

enum amd_iommu_intr_mode_type {
	AMD_IOMMU_GUEST_IR_LEGACY = 0,	  /* 32-bit entries */
	AMD_IOMMU_GUEST_IR_LEGACY_GA = 1, /* 128-bit entries, no guest posting */
	AMD_IOMMU_GUEST_IR_VAPIC = 2,	  /* 128-bit entries that may post to a guest */
};
#define AMD_IOMMU_GUEST_IR_GA(x) ((x) == AMD_IOMMU_GUEST_IR_VAPIC || (x) == AMD_IOMMU_GUEST_IR_LEGACY_GA)
#define AMD_IOMMU_GUEST_IR_VAPIC_MODE(x) ((x) == AMD_IOMMU_GUEST_IR_VAPIC)

#define MAX_IRQS_PER_TABLE 256
#define IRQ_TABLE_ALIGNMENT 128

/* One requester's (and its alias's) interrupt-remapping table; never freed once made. */
struct irq_remap_table {
	raw_spinlock_t lock;
	unsigned int min_index;	/* 32 for an I/O APIC: its pins own the first entries */
	u32 *table;
};

/* 32-bit entry. */
union irte {
	u32 val;
	struct {
		u32 valid : 1, no_fault : 1, int_type : 3, rq_eoi : 1, dm : 1, rsvd_1 : 1, destination : 8,
		    vector : 8, rsvd_2 : 8;
	} fields;
};

/* 128-bit entry: the remapped and the guest virtual-APIC forms of the low word. */
union irte_ga_lo {
	u64 val;
	struct {
		u64 valid : 1, no_fault : 1, int_type : 3, rq_eoi : 1, dm : 1, guest_mode : 1, destination : 8,
		    rsvd : 48;
	} fields_remap;
	struct {
		u64 valid : 1, no_fault : 1, ga_log_intr : 1, rsvd1 : 3, is_run : 1, guest_mode : 1,
		    destination : 8, rsvd2 : 16, ga_tag : 32;
	} fields_vapic;
};

union irte_ga_hi {
	u64 val;
	struct {
		u64 vector : 8, rsvd_1 : 4, ga_root_ptr : 40, rsvd_2 : 12;
	} fields;
};

struct irte_ga {
	union irte_ga_lo lo;
	union irte_ga_hi hi;
};
static_assert(sizeof(union irte) == 4 && sizeof(struct irte_ga) == 16);

#define IRTE_ALLOCATED (~1U)	/* a 32-bit entry handed out but not yet written */
#define IRTE_GA_UNUSED_VECTOR 0xff /* the vector of a 128-bit entry handed out but not yet written */

struct irq_2_irte {
	u16 devid;
	u16 index;
};

struct msi_msg;
struct amd_ir_data {
	u32 cached_ga_tag;
	struct irq_2_irte irq_2_irte;
	struct { u32 address_lo, address_hi, data; } msi_entry;
	void *entry;	/* this interrupt's copy of its entry: union irte or struct irte_ga */
	void *ref;	/* the live 128-bit entry in the table, once written */
};

struct amd_irte_ops {
	void (*prepare)(void *entry, u32 delivery_mode, u32 dest_mode, u8 vector, u32 dest_apicid, int devid);
	void (*activate)(void *entry, u16 devid, u16 index);
	void (*deactivate)(void *entry, u16 devid, u16 index);
	void (*set_affinity)(void *entry, u16 devid, u16 index, u8 vector, u32 dest_apicid);
	void *(*get)(struct irq_remap_table *table, int index);
	void (*set_allocated)(struct irq_remap_table *table, int index);
	bool (*is_allocated)(struct irq_remap_table *table, int index);
	void (*clear_allocated)(struct irq_remap_table *table, int index);
};

/* What a hypervisor asks of amd_ir_set_vcpu_affinity. */
struct vcpu_data;
struct amd_iommu_pi_data {
	u32 ga_tag;
	u32 prev_ga_tag;
	u64 base;
	bool is_guest_mode;
	struct vcpu_data *vcpu_data;
	void *ir_data;
};

/* What an IOMMUv2 user learns of a device (amd_iommu_device_info). */
struct amd_iommu_device_info {
	int max_pasids;
	u32 flags;
};
#define AMD_IOMMU_DEVICE_FLAG_ATS_SUP 0x1
#define AMD_IOMMU_DEVICE_FLAG_PRI_SUP 0x2
#define AMD_IOMMU_DEVICE_FLAG_PASID_SUP 0x4
#define AMD_IOMMU_DEVICE_FLAG_EXEC_SUP 0x8
#define AMD_IOMMU_DEVICE_FLAG_PRIV_SUP 0x10

/* Unmaps whose flush and IOVA release wait for the next drain of their processor's queue. */
#define FLUSH_QUEUE_SIZE 256

struct flush_queue_entry {
	unsigned long iova_pfn;
	unsigned long pages;
	struct dma_ops_domain *dma_dom;
};

struct flush_queue {
	spinlock_t lock;
	unsigned int next;
	struct flush_queue_entry *entries;
};

extern "C" {

extern __typeof__(struct flush_queue) flush_queue;
void queue_flush_all(void);

extern u16 amd_iommu_last_bdf;
/* The IVHD block type the IVRS table is read by (the highest one describing the first IOMMU). */
extern int amd_iommu_target_ivhd_type;
struct acpi_table_header;
/* IVRS walks: the last device id of the IVHD blocks, and the IVMD blocks' exclusion ranges and unity maps. */
int find_last_devid_acpi(struct acpi_table_header *table);
void init_memory_definitions(struct acpi_table_header *table);
extern struct dev_table_entry *amd_iommu_dev_table;
extern u16 *amd_iommu_alias_table;
extern struct amd_iommu **amd_iommu_rlookup_table;
extern struct list_head amd_iommu_list;
extern struct amd_iommu *amd_iommus[MAX_IOMMUS];
extern int amd_iommus_present;
extern bool amd_iommu_unmap_flush;
extern bool amd_iommu_np_cache;
extern bool amd_iommu_iotlb_sup;
extern bool amd_iommu_dump;
extern bool amd_iommu_disabled;
extern struct list_head acpihid_map;
extern struct list_head amd_iommu_unity_map;
extern bool amd_iommu_v2_present;
extern u32 amd_iommu_max_pasid;
extern int amd_iommu_max_glx_val;
extern const struct iommu_ops amd_iommu_ops;
extern struct list_head ioapic_map;
extern struct list_head hpet_map;
extern bool amd_iommu_irq_remap;
extern rwlock_t amd_iommu_devtable_lock;
extern int amd_iommu_guest_ir;
extern struct irq_remap_table **irq_lookup_table;
extern struct kmem_cache *amd_iommu_irq_cache;
extern struct amd_irte_ops irte_32_ops;
extern struct amd_irte_ops irte_128_ops;
extern struct irq_chip amd_ir_chip;

/* Performance counters. */
extern bool amd_iommu_pc_present;
#define MMIO_CNTR_CONF_OFFSET 0x4000
#define MMIO_CNTR_REG_OFFSET 0x40000
void init_iommu_perf_ctr(struct amd_iommu *iommu);
bool amd_iommu_pc_supported(void);
u8 amd_iommu_pc_get_max_banks(u16 devid);
u8 amd_iommu_pc_get_max_counters(u16 devid);
int amd_iommu_pc_get_set_reg_val(u16 devid, u8 bank, u8 cntr, u8 fxn, u64 *value, bool is_write);
int iommu_pc_get_set_reg_val(struct amd_iommu *iommu, u8 bank, u8 cntr, u8 fxn, u64 *value, bool is_write);

/* Interrupt remapping. */
int amd_iommu_create_irq_domain(struct amd_iommu *iommu);
struct irq_domain *get_ir_irq_domain(struct irq_alloc_info *info);
struct irq_domain *get_irq_domain(struct irq_alloc_info *info);
int amd_iommu_update_ga(int cpu, bool is_run, void *data);
struct irq_remap_table *get_irq_table(u16 devid, bool ioapic);
/* align: the run starts on a multiple of count rounded up to a power of two (multi-message MSI). */
int alloc_irq_index(u16 devid, int count, bool align);
int modify_irte(u16 devid, int index, union irte *irte);
int modify_irte_ga(u16 devid, int index, struct irte_ga *irte, struct amd_ir_data *data);
void free_irte(u16 devid, int index);
int iommu_flush_irt(struct amd_iommu *iommu, u16 devid);
int amd_iommu_complete_ppr(struct pci_dev *pdev, int pasid, int status, int tag);
int amd_iommu_domain_enable_v2(struct iommu_domain *dom, int pasids);
int amd_iommu_domain_set_gcr3(struct iommu_domain *dom, int pasid, unsigned long cr3);
int amd_iommu_domain_clear_gcr3(struct iommu_domain *dom, int pasid);
void amd_iommu_domain_direct_map(struct iommu_domain *dom);
int amd_iommu_flush_page(struct iommu_domain *dom, int pasid, u64 address);
int amd_iommu_flush_tlb(struct iommu_domain *dom, int pasid);
struct iommu_domain *amd_iommu_get_v2_domain(struct pci_dev *pdev);
void amd_iommu_enable_device_erratum(struct pci_dev *pdev, u32 erratum);
void free_gcr3_table(struct protection_domain *domain);
bool amd_iommu_v2_supported(void);

/* PASID binding for IOMMUv2 devices (drivers/iommu/amd_iommu_v2.cpp). */
#define AMD_IOMMU_INV_PRI_RSP_SUCCESS 0
#define AMD_IOMMU_INV_PRI_RSP_INVALID 1
#define AMD_IOMMU_INV_PRI_RSP_FAIL 2
struct task_struct;
struct notifier_block;
struct work_struct;
struct device_state;
struct pasid_state;
typedef int (*amd_iommu_invalid_ppr_cb)(struct pci_dev *pdev, int pasid, unsigned long address, u16 flags);
typedef void (*amd_iommu_invalidate_ctx)(struct pci_dev *pdev, int pasid);
int amd_iommu_init_device(struct pci_dev *pdev, int pasids);
void amd_iommu_free_device(struct pci_dev *pdev);
int amd_iommu_bind_pasid(struct pci_dev *pdev, int pasid, struct task_struct *task);
void amd_iommu_unbind_pasid(struct pci_dev *pdev, int pasid);
int amd_iommu_set_invalid_ppr_cb(struct pci_dev *pdev, amd_iommu_invalid_ppr_cb cb);
int amd_iommu_set_invalidate_ctx_cb(struct pci_dev *pdev, amd_iommu_invalidate_ctx cb);
int amd_iommu_v2_init(void);
void amd_iommu_v2_exit(void);
extern struct notifier_block ppr_nb;
extern const struct mmu_notifier_ops iommu_mn;
extern struct list_head state_list;
extern struct workqueue_struct *iommu_wq;
int amd_iommu_device_info(struct pci_dev *pdev, struct amd_iommu_device_info *info);
extern unsigned long *amd_iommu_pd_alloc_bitmap;
extern const struct dma_map_ops amd_iommu_dma_ops;

struct syscore_ops;
extern struct syscore_ops amd_iommu_syscore_ops;

int amd_iommu_detect(void);
int amd_iommu_init(void);
bool amd_iommu_initialized(void);

/* Commands and flushes. */
int iommu_queue_command(struct amd_iommu *iommu, struct iommu_cmd *cmd);
int iommu_completion_wait(struct amd_iommu *iommu);
void iommu_flush_all_caches(struct amd_iommu *iommu);
int iommu_flush_dte(struct amd_iommu *iommu, u16 devid);
void build_inv_iommu_pages(struct iommu_cmd *cmd, u64 address, size_t size, u16 domid, int pde);
void build_inv_iotlb_pages(struct iommu_cmd *cmd, u16 devid, int qdep, u64 address, size_t size);
int device_flush_iotlb(struct iommu_dev_data *dev_data, u64 address, size_t size);
int pdev_iommuv2_enable(struct pci_dev *pdev, u32 errata);
void pdev_iommuv2_disable(struct pci_dev *pdev);
bool pdev_pri_needs_pasid(struct pci_dev *pdev);
void domain_flush_tlb_pde(struct protection_domain *domain);
void domain_flush_complete(struct protection_domain *domain);

/* Domains and page tables. */
struct protection_domain *protection_domain_alloc(void);
void protection_domain_free(struct protection_domain *domain);
int iommu_map_page(struct protection_domain *dom, unsigned long bus_addr, unsigned long phys_addr,
		   unsigned long page_size, int prot, gfp_t gfp);
unsigned long iommu_unmap_page(struct protection_domain *dom, unsigned long bus_addr, unsigned long page_size);
u64 *fetch_pte(struct protection_domain *domain, unsigned long address, unsigned long *page_size);
int attach_device(struct device *dev, struct protection_domain *domain);
int __attach_device(struct iommu_dev_data *dev_data, struct protection_domain *domain);
void __detach_device(struct iommu_dev_data *dev_data);
void detach_device(struct device *dev);
struct iommu_dev_data *get_dev_data(struct device *dev);
struct iommu_dev_data *search_dev_data(u16 devid);
int get_device_id(struct device *dev);

/* The event, PPR and GA logs, as the interrupt thread drains them, and their consumers. */
void iommu_poll_events(struct amd_iommu *iommu);
void iommu_poll_ppr_log(struct amd_iommu *iommu);
void iommu_poll_ga_log(struct amd_iommu *iommu);
struct notifier_block;
int amd_iommu_register_ppr_notifier(struct notifier_block *nb);
int amd_iommu_unregister_ppr_notifier(struct notifier_block *nb);
int amd_iommu_register_ga_log_notifier(int (*notifier)(u32));
void iommu_print_event(struct amd_iommu *iommu, void *event);

/* State-machine steps kept in the driver proper. */
int amd_iommu_init_api(void);
int amd_iommu_init_dma_ops(void);
void amd_iommu_apply_erratum_63(u16 devid);

/* Processor-model workarounds set through the IOMMU's indirect registers at PCI set-up. */
void amd_iommu_erratum_746_workaround(struct amd_iommu *iommu);
void amd_iommu_ats_write_check_workaround(struct amd_iommu *iommu);

}

/* C++ linkage: the memory-hotplug code has a C function of this name. */
void free_pagetable(struct protection_domain *domain);
