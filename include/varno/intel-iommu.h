/*
 * Intel VT-d remapping units: the register page, the software state of a
 * unit, the invalidation queue, and the translation structures (root and
 * context tables, I/O page tables) the hardware walks.
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <varno/spinlock.h>
#include <varno/iommu.h>
#include <varno/iova.h>
#include <varno/dmar.h>
#include <varno/irte.h>
#include <varno/interrupt.h>
#include <varno/idr.h>
#include <varno/mmu_notifier.h>
#include <asm/io.h>

struct irq_data;
struct irq_domain;
struct msi_msg;

struct device;
struct page;

/* ---- registers ---- */
#define DMAR_VER_REG 0x0
#define DMAR_CAP_REG 0x8
#define DMAR_ECAP_REG 0x10
#define DMAR_GCMD_REG 0x18
#define DMAR_GSTS_REG 0x1c
#define DMAR_RTADDR_REG 0x20
#define DMAR_CCMD_REG 0x28
#define DMAR_FSTS_REG 0x34
#define DMAR_FECTL_REG 0x38
#define DMAR_FEDATA_REG 0x3c
#define DMAR_FEADDR_REG 0x40
#define DMAR_FEUADDR_REG 0x44
#define DMAR_PMEN_REG 0x64
#define DMAR_IQH_REG 0x80
#define DMAR_IQT_REG 0x88
#define DMAR_IQA_REG 0x90
#define DMAR_PECTL_REG 0xe0
#define DMAR_IRTA_REG 0xb8

#define DMAR_VER_MAJOR(v) (((v) & 0xf0) >> 4)
#define DMAR_VER_MINOR(v) ((v) & 0x0f)

/* Capability fields. */
#define cap_ndoms(c) (((unsigned long)1) << (4 + 2 * ((c) & 0x7)))
#define cap_rwbf(c) (((c) >> 4) & 1)
#define cap_caching_mode(c) (((c) >> 7) & 1)
#define cap_sagaw(c) (((c) >> 8) & 0x1f)
#define cap_mgaw(c) ((((c) >> 16) & 0x3f) + 1)
#define cap_zlr(c) (((c) >> 22) & 1)
#define cap_fault_reg_offset(c) ((((c) >> 24) & 0x3ff) * 16)
#define cap_super_page_val(c) (((c) >> 34) & 0xf)
#define cap_pgsel_inv(c) (((c) >> 39) & 1)
#define cap_num_fault_regs(c) ((((c) >> 40) & 0xff) + 1)
#define cap_max_amask_val(c) (((c) >> 48) & 0x3f)
#define cap_write_drain(c) (((c) >> 54) & 1)
#define cap_read_drain(c) (((c) >> 55) & 1)

/* Extended-capability fields. */
#define ecap_coherent(e) ((e) & 0x1)
#define ecap_qis(e) (((e) >> 1) & 0x1)
#define ecap_dev_iotlb_support(e) (((e) >> 2) & 0x1)
#define ecap_ir_support(e) (((e) >> 3) & 0x1)
#define ecap_pass_through(e) (((e) >> 6) & 0x1)
#define ecap_sc_support(e) (((e) >> 7) & 0x1)
#define ecap_iotlb_offset(e) ((((e) >> 8) & 0x3ff) * 16)
#define ecap_ecs(e) (((e) >> 24) & 0x1)
#define ecap_broken_pasid(e) (((e) >> 28) & 0x1)
#define ecap_prs(e) (((e) >> 29) & 0x1)
#define ecap_pss(e) (((e) >> 35) & 0x1f)
#define ecap_pasid(e) (((e) >> 40) & 0x1)
#define ecap_dis(e) (((e) >> 27) & 0x1)
#define ecap_srs(e) (((e) >> 31) & 0x1)
#define ecap_eim_support(e) (((e) >> 4) & 0x1)
#define ecap_max_handle_mask(e) (((e) >> 20) & 0xf)
#define cap_pi_support(c) (((c) >> 59) & 1)

/* Global command and status bits (same positions). */
#define DMA_GCMD_TE (1u << 31)
#define DMA_GCMD_SRTP (1u << 30)
#define DMA_GCMD_WBF (1u << 27)
#define DMA_GCMD_QIE (1u << 26)
#define DMA_GCMD_IRE (1u << 25)
#define DMA_GCMD_SIRTP (1u << 24)
#define DMA_GCMD_CFI (1u << 23)
#define DMA_GSTS_TES DMA_GCMD_TE
#define DMA_GSTS_RTPS DMA_GCMD_SRTP
#define DMA_GSTS_WBFS DMA_GCMD_WBF
#define DMA_GSTS_QIES DMA_GCMD_QIE
#define DMA_GSTS_IRES DMA_GCMD_IRE
#define DMA_GSTS_IRTPS DMA_GCMD_SIRTP
#define DMA_GSTS_CFIS DMA_GCMD_CFI

#define DMA_RTADDR_RTT (1ULL << 11)

/* Context and IOTLB invalidation types. */
#define DMA_CCMD_ICC (1ULL << 63)
#define DMA_CCMD_GLOBAL_INVL (1ULL << 61)
#define DMA_CCMD_DOMAIN_INVL (2ULL << 61)
#define DMA_CCMD_DEVICE_INVL (3ULL << 61)
#define DMA_CCMD_FM(m) (((u64)((m) & 0x3)) << 32)
#define DMA_CCMD_SID(s) (((u64)((s) & 0xffff)) << 16)
#define DMA_CCMD_DID(d) ((u64)((d) & 0xffff))

#define DMA_TLB_IVT (1ULL << 63)
#define DMA_TLB_GLOBAL_FLUSH (1ULL << 60)
#define DMA_TLB_DSI_FLUSH (2ULL << 60)
#define DMA_TLB_PSI_FLUSH (3ULL << 60)
#define DMA_TLB_IIRG(t) (((t) >> 60) & 7)
#define DMA_TLB_IAIG(v) (((v) >> 57) & 3)
#define DMA_TLB_DID(d) ((u64)((d) & 0xffff) << 32)
#define DMA_TLB_WRITE_DRAIN (1ULL << 48)
#define DMA_TLB_READ_DRAIN (1ULL << 49)

/* Fault status and recording. */
#define DMA_FSTS_PFO (1u << 0)
#define DMA_FSTS_PPF (1u << 1)
#define DMA_FSTS_IQE (1u << 4)
#define DMA_FSTS_ICE (1u << 5)
#define DMA_FSTS_ITE (1u << 6)
#define dma_fsts_fault_record_index(s) (((s) >> 8) & 0xff)
#define DMA_FECTL_IM (1u << 31)
#define DMA_FRCD_F (1u << 31)
#define dma_frcd_type(d) (((d) >> 30) & 1)
#define dma_frcd_fault_reason(c) ((c) & 0xff)
#define dma_frcd_source_id(c) ((c) & 0xffff)
#define dma_frcd_page_addr(d) ((d) & (((u64)-1) << 12))
#define DMA_PMEN_EPM (1u << 31)
#define DMA_PMEN_PRS (1u << 0)

/* ---- the invalidation queue ---- */
#define QI_LENGTH 256

enum { QI_FREE, QI_IN_USE, QI_DONE, QI_ABORT };

#define QI_CC_TYPE 0x1
#define QI_IOTLB_TYPE 0x2
#define QI_DIOTLB_TYPE 0x3
#define QI_IEC_TYPE 0x4
#define QI_IWD_TYPE 0x5

#define QI_IEC_SELECTIVE (((u64)1) << 4)
#define QI_IWD_STATUS_DATA(d) (((u64)(d)) << 32)
#define QI_IWD_STATUS_WRITE (((u64)1) << 5)

#define QI_IOTLB_DID(did) (((u64)(did)) << 16)
#define QI_IOTLB_DR(dr) (((u64)(dr)) << 7)
#define QI_IOTLB_DW(dw) (((u64)(dw)) << 6)
#define QI_IOTLB_GRAN(gran) (((u64)(gran)) >> (60 - 4))
#define QI_IOTLB_ADDR(addr) (((u64)(addr)) & ~0xfffULL)
#define QI_IOTLB_AM(am) (((u8)(am)))

#define QI_CC_FM(fm) (((u64)((fm) & 0x3)) << 48)
#define QI_CC_SID(sid) (((u64)(sid)) << 32)
#define QI_CC_DID(did) (((u64)(did)) << 16)
#define QI_CC_GRAN(gran) (((u64)(gran)) >> (61 - 4))

#define QI_DEV_IOTLB_SID(sid) ((u64)(sid) << 32)
#define QI_DEV_IOTLB_QDEP(qdep) (((qdep) & 0x1f) << 16)
#define QI_DEV_IOTLB_ADDR(addr) ((u64)(addr) & ~0xfffULL)
#define QI_DEV_IOTLB_SIZE 1
#define QI_DEV_IOTLB_MAX_INVS 32

struct qi_desc {
	u64 low, high;
};

struct q_inval {
	raw_spinlock_t q_lock;
	struct qi_desc *desc;
	int *desc_status;
	int free_head;
	int free_tail;
	int free_cnt;
};

struct intel_iommu;
struct iommu_flush {
	void (*flush_context)(struct intel_iommu *iommu, u16 did, u16 sid, u8 fm, u64 type);
	void (*flush_iotlb)(struct intel_iommu *iommu, u16 did, u64 addr, unsigned int size_order,
			    u64 type);
};

enum {
	SR_DMAR_FECTL_REG,
	SR_DMAR_FEDATA_REG,
	SR_DMAR_FEADDR_REG,
	SR_DMAR_FEUADDR_REG,
	MAX_SR_DMAR_REGS
};

#define VTD_FLAG_TRANS_PRE_ENABLED (1 << 0)
#define VTD_FLAG_IRQ_REMAP_PRE_ENABLED (1 << 1)

/* ---- interrupt remapping ---- */
#define INTR_REMAP_PAGE_ORDER 8
#define INTR_REMAP_TABLE_REG_SIZE 0xf
#define INTR_REMAP_TABLE_REG_SIZE_MASK 0xf
#define INTR_REMAP_TABLE_ENTRIES 65536
#define IR_X2APIC_MODE(mode) ((mode) ? (1 << 11) : 0)

#define QI_IEC_IM(m) (((u64)((m) & 0x1f)) << 27)
#define QI_IEC_IIDEX(idx) (((u64)((idx) & 0xffff)) << 32)

struct ir_table {
	struct irte *base;
	unsigned long *bitmap;
};

struct root_entry {
	u64 lo;
	u64 hi;
};

struct context_entry {
	u64 lo;
	u64 hi;
};

struct dmar_domain;

struct intel_iommu {
	void *reg;
	u64 reg_phys;
	u64 reg_size;
	u64 cap;
	u64 ecap;
	u32 gcmd;
	raw_spinlock_t register_lock;
	int seq_id;
	int agaw;
	int msagaw;
	unsigned int irq, pr_irq;
	u16 segment;
	char name[13];

	unsigned long *domain_ids;
	struct dmar_domain ***domains;
	spinlock_t lock;
	struct root_entry *root_entry;
	struct iommu_flush flush;

	struct q_inval *qi;
	u32 *iommu_state;

	struct device *iommu_dev;
	int node;
	u32 flags;

	struct ir_table *ir_table;
	struct irq_domain *ir_domain;
	struct irq_domain *ir_msi_domain;

	/* Shared virtual memory (drivers/iommu/intel-svm.cpp). */
	struct pasid_entry *pasid_table;
	struct pasid_state_entry *pasid_state_table;
	struct page_req_dsc *prq;
	unsigned char prq_name[16]; /* "dmar%d-prq" */
	struct idr pasid_idr;
	u32 pasid_max;
};

/* ---- I/O page tables ---- */
#define VTD_PAGE_SHIFT 12
#define VTD_PAGE_SIZE (1UL << VTD_PAGE_SHIFT)
#define VTD_PAGE_MASK (((u64)-1) << VTD_PAGE_SHIFT)
#define VTD_STRIDE_SHIFT 9
#define VTD_STRIDE_MASK (((u64)-1) << VTD_STRIDE_SHIFT)

#define DMA_PTE_READ (1)
#define DMA_PTE_WRITE (2)
#define DMA_PTE_LARGE_PAGE (1 << 7)
#define DMA_PTE_SNP (1 << 11)

#define DEFAULT_DOMAIN_ADDRESS_WIDTH 48
#define MAX_AGAW_WIDTH 64
#define MAX_AGAW_PFN_WIDTH (MAX_AGAW_WIDTH - VTD_PAGE_SHIFT)

struct dma_pte {
	u64 val;
};

#define DOMAIN_FLAG_VIRTUAL_MACHINE (1 << 0)
#define DOMAIN_FLAG_STATIC_IDENTITY (1 << 1)
#define DMAR_UNITS_SUPPORTED 128

struct dmar_domain {
	int nid;
	unsigned int iommu_refcnt[DMAR_UNITS_SUPPORTED];
	u16 iommu_did[DMAR_UNITS_SUPPORTED];
	bool has_iotlb_device;
	struct list_head devices;
	struct iova_domain iovad;
	struct dma_pte *pgd;
	int gaw;
	int agaw;
	int flags;
	int iommu_coherency;
	int iommu_snooping;
	int iommu_count;
	int iommu_superpage;
	u64 max_addr;
	struct iommu_domain domain;
};

struct device_domain_info {
	struct list_head link;
	struct list_head global;
	u8 bus;
	u8 devfn;
	u8 pasid_supported : 3;
	u8 pasid_enabled : 1;
	u8 pri_supported : 1;
	u8 pri_enabled : 1;
	u8 ats_supported : 1;
	u8 ats_enabled : 1;
	u8 ats_qdep;
	struct device *dev;
	struct intel_iommu *iommu;
	struct dmar_domain *domain;
};

/* A device marked as never translated keeps this in its archdata. */
#define DUMMY_DEVICE_DOMAIN_INFO ((struct device_domain_info *)(-1))

/* ---- shared virtual memory ---- */
struct pasid_entry {
	u64 val;
};

struct pasid_state_entry {
	u64 val;
};

/* A page request as the unit writes it into the queue. */
struct page_req_dsc {
	u64 srr : 1;
	u64 bof : 1;
	u64 pasid_present : 1;
	u64 lpig : 1;
	u64 pasid : 20;
	u64 bus : 8;
	u64 priv_data : 23; /* the device's own data, echoed in the answer */
	u64 prg_index : 9;
	u64 rd_req : 1;
	u64 wr_req : 1;
	u64 exe_req : 1;
	u64 priv_req : 1;
	u64 devfn : 8;
	u64 addr : 52;
};

#define PRQ_ORDER 0
#define PRQ_RING_MASK ((0x1000 << PRQ_ORDER) - 0x10)
#define DMAR_PQH_REG 0xc0
#define DMAR_PQT_REG 0xc8
#define DMAR_PQA_REG 0xd0
#define DMAR_PRS_REG 0xdc
#define DMA_PRS_PPR 1u

#define PASID_ENTRY_P (1ULL << 0)
#define PASID_ENTRY_SRE (1ULL << 11)
#define PASID_STATE_DEFER (1ULL << 63)
#define PASID_MAX_LIMIT 0x20000

/* Binding flags: a PASID of its own; the kernel's address space. */
#define SVM_FLAG_PRIVATE_PASID (1 << 0)
#define SVM_FLAG_SUPERVISOR_MODE (1 << 1)

/* Page-request answers. */
#define QI_RESP_SUCCESS 0x0
#define QI_RESP_INVALID 0x1
#define QI_RESP_FAILURE 0xf

struct device;
struct mm_struct;

struct svm_dev_ops {
	/* Every page request of the device, after it was handled (address is the page number). */
	void (*fault_cb)(struct device *dev, int pasid, u64 address, u32 priv, int rwxp, int response);
};

struct intel_svm_dev {
	struct list_head list;
	struct callback_head rcu;
	struct device *dev;
	const struct svm_dev_ops *ops;
	int users;
	u16 did;
	u16 dev_iotlb : 1;
	u16 sid, qdep;
};

struct intel_svm {
	struct mmu_notifier notifier;
	struct mm_struct *mm;
	struct intel_iommu *iommu;
	int flags;
	int pasid;
	struct list_head devs;
};

static inline u64 dmar_readq(void *addr)
{
	return readq(addr);
}

static inline void dmar_writeq(void *addr, u64 val)
{
	writeq(val, addr);
}

extern "C" {

extern int intel_iommu_strict;
extern int intel_iommu_superpage;
extern int intel_iommu_ecs;
extern int intel_iommu_pasid28;
extern int dmar_forcedac;
extern int rwbf_quirk;
extern int g_num_of_iommus;
extern struct intel_iommu **g_iommus;

int qi_submit_sync(struct qi_desc *desc, struct intel_iommu *iommu);
void qi_global_iec(struct intel_iommu *iommu);
void qi_flush_context(struct intel_iommu *iommu, u16 did, u16 sid, u8 fm, u64 type);
void qi_flush_iotlb(struct intel_iommu *iommu, u16 did, u64 addr, unsigned int size_order, u64 type);
void qi_flush_dev_iotlb(struct intel_iommu *iommu, u16 sid, u16 qdep, u64 addr, unsigned int mask);
int dmar_enable_qi(struct intel_iommu *iommu);
void dmar_disable_qi(struct intel_iommu *iommu);
int dmar_reenable_qi(struct intel_iommu *iommu);
irqreturn_t dmar_fault(int irq, void *dev_id);
int dmar_set_interrupt(struct intel_iommu *iommu);
int enable_drhd_fault_handling(void);
const char *dmar_get_fault_reason(u8 fault_reason, int *fault_type);
void dmar_msi_mask(struct irq_data *data);
void dmar_msi_unmask(struct irq_data *data);
void dmar_msi_write(int irq, struct msi_msg *msg);
void dmar_msi_read(int irq, struct msi_msg *msg);

void __iommu_flush_context(struct intel_iommu *iommu, u16 did, u16 source_id, u8 function_mask,
			   u64 type);
void __iommu_flush_iotlb(struct intel_iommu *iommu, u16 did, u64 addr, unsigned int size_order,
			 u64 type);
void iommu_flush_write_buffer(struct intel_iommu *iommu);
void iommu_set_root_entry(struct intel_iommu *iommu);
void iommu_enable_translation(struct intel_iommu *iommu);
void iommu_disable_translation(struct intel_iommu *iommu);
void iommu_disable_protect_mem_regions(struct intel_iommu *iommu);
void intel_iommu_init_qi(struct intel_iommu *iommu);

int __iommu_calculate_agaw(struct intel_iommu *iommu, int max_gaw);
int iommu_calculate_agaw(struct intel_iommu *iommu);
int iommu_calculate_max_sagaw(struct intel_iommu *iommu);
bool ecs_enabled(struct intel_iommu *iommu);

extern const struct attribute_group *intel_iommu_groups[];

/* Interrupt remapping of a unit, for the DMAR hot-plug path. */
int dmar_ir_hotplug(struct dmar_drhd_unit *dmaru, bool insert);
/* DMA remapping of a unit, for the same path. */
int dmar_iommu_hotplug(struct dmar_drhd_unit *dmaru, bool insert);
struct syscore_ops;
extern struct syscore_ops iommu_syscore_ops;

extern int hw_pass_through;
bool device_context_mapped(struct intel_iommu *iommu, u8 bus, u8 devfn);
/* A crash-dump kernel takes over the root and context tables the crashed kernel left in use. */
int copy_translation_tables(struct intel_iommu *iommu);
/* The audio device's isochronous unit: identity-maps the device when firmware gave the unit no TLB space. */
void check_tylersburg_isoch(void);
extern int iommu_identity_mapping;
/* The options of "intel_iommu=": 0, or -EINVAL without a value. */
int intel_iommu_setup(char *str);
/* Units that serve no device, or only graphics devices under "igfx_off", are ignored. */
void init_no_remapping_devices(void);
extern int dmar_map_gfx, intel_iommu_ecs, intel_iommu_pasid28, intel_iommu_gfx_mapped;
struct notifier_block;
int intel_iommu_memory_notifier(struct notifier_block *nb, unsigned long val, void *v);

/* Shared virtual memory. */
int intel_svm_alloc_pasid_tables(struct intel_iommu *iommu);
int intel_svm_free_pasid_tables(struct intel_iommu *iommu);
int intel_svm_enable_prq(struct intel_iommu *iommu);
int intel_svm_finish_prq(struct intel_iommu *iommu);
int intel_svm_bind_mm(struct device *dev, int *pasid, int flags, const struct svm_dev_ops *ops);
int intel_svm_unbind_mm(struct device *dev, int pasid);
void intel_flush_svm_range_dev(struct intel_svm *svm, struct intel_svm_dev *sdev, unsigned long address,
			       unsigned long pages, int ih, int gl);
void intel_flush_svm_range(struct intel_svm *svm, unsigned long address, unsigned long pages, int ih, int gl);
extern const struct mmu_notifier_ops intel_mmuops;
irqreturn_t prq_event_thread(int irq, void *d);
int intel_iommu_enable_pasid(struct intel_iommu *iommu, struct intel_svm_dev *sdev);
struct intel_iommu *intel_svm_device_to_iommu(struct device *dev);
bool pasid_enabled(struct intel_iommu *iommu);

}
