/*
 * The x86 PCI platform: the probe bits of the "pci=" option, the raw
 * configuration accessors the root buses use, and the memory-mapped
 * configuration windows.
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <varno/ioport.h>

#define PCI_PROBE_BIOS 0x0001
#define PCI_PROBE_CONF1 0x0002
#define PCI_PROBE_CONF2 0x0004
#define PCI_PROBE_MMCONF 0x0008
#define PCI_PROBE_MASK 0x000f
#define PCI_PROBE_NOEARLY 0x0010
#define PCI_USE_PIRQ_MASK 0x0040
#define PCI_NO_CHECKS 0x0400
#define PCI_ASSIGN_ROMS 0x1000
#define PCI_NOASSIGN_ROMS 0x80000
#define PCI_NOASSIGN_BARS 0x200000
#define PCI_USE_CRS 0x10000
#define PCI_ROOT_NO_CRS 0x100000
#define PCI_ASSIGN_ALL_BUSSES 0x4000
#define PCI_SKIP_ISA_ALIGN 0x8000
#define PCI_CHECK_ENABLE_AMD_MMCONF 0x20000
#define PCI_HAS_IO_ECS 0x40000

/* "pci=bfsort"/"nobfsort" and the machines known to number breadth-first. */
enum pci_bf_sort_state {
	pci_bf_sort_default,
	pci_force_nobf,
	pci_force_bf,
	pci_dmi_bf,
};

struct pci_raw_ops {
	int (*read)(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len, u32 *val);
	int (*write)(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len, u32 val);
};

struct pci_mmcfg_region {
	struct list_head list;
	struct resource res;
	u64 address;
	char *virt;
	u16 segment;
	u8 start_bus;
	u8 end_bus;
	char name[30];
};

/* A root bus found from chipset registers: its bus numbers, node and windows. */
struct pci_root_info {
	struct list_head list;
	char name[12];
	struct list_head resources; /* of pci_root_res */
	struct resource busn;
	int node;
	int link;
};

struct pci_root_res {
	struct list_head list;
	struct resource res;
};

/* What an x86 root bus keeps as its platform data. */
struct fwnode_handle;
struct pci_sysdata {
	int domain;
	int node;
	struct fwnode_handle *companion; /* firmware node of the host bridge's ACPI device; none here */
	void *iommu;
	struct fwnode_handle *fwnode;
	bool vmd_domain;
};

/*
 * A PCI domain whose devices all use one set of DMA operations (a
 * volume-management domain, say): every device added in it gets them.
 */
struct dma_map_ops;
struct dma_domain {
	struct list_head node;
	const struct dma_map_ops *dma_ops;
	int domain_nr;
};

extern "C" {
void add_dma_domain(struct dma_domain *domain);
void del_dma_domain(struct dma_domain *domain);
}

struct acpi_table_header;
struct pci_dev;

/* The firmware's PCI interrupt routing table ("$PIR"), as it lies in the BIOS area. */
#define PIRQ_SIGNATURE (('$' << 0) + ('P' << 8) + ('I' << 16) + ('R' << 24))
#define PIRQ_VERSION 0x0100

struct irq_info {
	u8 bus, devfn; /* only the device number of devfn counts */
	struct {
		u8 link;    /* the router's link value, 0 = not connected */
		u16 bitmap; /* the ISA interrupts the link may be steered to */
	} __packed irq[4];
	u8 slot;
	u8 rfu;
} __packed;

struct irq_routing_table {
	u32 signature;
	u16 version;
	u16 size; /* the whole table, a multiple of 16 and at least 32 */
	u8 rtr_bus, rtr_devfn;
	u16 exclusive_irqs;
	u16 rtr_vendor, rtr_device;
	u32 miniport_data;
	u8 rfu[11];
	u8 checksum;
} __packed;

static inline struct irq_info *pirq_slots(struct irq_routing_table *rt)
{
	return reinterpret_cast<struct irq_info *>(rt + 1);
}

static inline int pirq_nr_slots(const struct irq_routing_table *rt)
{
	return (rt->size - static_cast<int>(sizeof(*rt))) / static_cast<int>(sizeof(struct irq_info));
}

/* The chipset's interrupt router: reads and steers a link. */
struct irq_router {
	const char *name;
	u16 vendor, device;
	int (*get)(struct pci_dev *router, struct pci_dev *dev, int pirq);
	int (*set)(struct pci_dev *router, struct pci_dev *dev, int pirq, int new_irq);
};

struct irq_router_handler {
	u16 vendor;
	int (*probe)(struct irq_router *r, struct pci_dev *router, u16 device);
};

#ifdef __cplusplus
extern "C" {
#endif
extern unsigned int pci_probe;
extern int pcibios_last_bus;
extern int pci_routeirq;
extern const struct pci_raw_ops *raw_pci_ops;
extern const struct pci_raw_ops *raw_pci_ext_ops;
extern const struct pci_raw_ops pci_direct_conf1;
extern const struct pci_raw_ops pci_direct_conf2;
extern const struct pci_raw_ops pci_mmcfg;
extern struct list_head pci_mmcfg_list;

/* Legacy interrupt routing (arch/x86/pci/irq.cpp). */
extern struct irq_routing_table *pirq_table;
extern struct irq_router pirq_router;
extern struct pci_dev *pirq_router_dev;
extern int pirq_penalty[16];
extern unsigned int pcibios_irq_mask;
extern u16 elcr_irq_mask;
extern int broken_hp_bios_irq9;
extern int acer_tm360_irqrouting;
extern int (*pcibios_enable_irq)(struct pci_dev *dev);
extern void (*pcibios_disable_irq)(struct pci_dev *dev);
/* Devices are told the processor's cache line. */
void pcibios_set_cache_line_size(void);
/* Cache line size, resource survey and breadth-first order once the root buses are scanned. */
int pcibios_init(void);
struct irq_routing_table *pirq_check_routing_table(u8 *addr);
struct irq_routing_table *pirq_find_routing_table_in(u8 *start, u8 *end);
bool pirq_find_router(struct irq_router *r, struct pci_dev *router, const struct irq_routing_table *rt);
bool pirq_ioapic_routing(void);
void pcibios_irq_init(void);
void pcibios_fixup_irqs(void);
int pcibios_lookup_irq(struct pci_dev *dev, int assign);
int pirq_enable_irq(struct pci_dev *dev);
void pirq_disable_irq(struct pci_dev *dev);
void pcibios_penalize_isa_irq(int irq, int active);
void elcr_set_level_irq(unsigned int irq);
bool mp_should_keep_irq(struct device *dev);
struct pci_bus *pcibios_scan_root(int busnum);

/* Root-bus windows from chipset registers (arch/x86/pci/bus_numa.cpp). */
extern struct list_head pci_root_infos;
int x86_pci_root_bus_node(int bus);
void x86_pci_root_bus_resources(int bus, struct list_head *resources);
struct pci_root_info *alloc_pci_root_info(int bus_min, int bus_max, int node, int link);
/* The same into a list of the caller's; and the freeing of such a list. */
struct pci_root_info *alloc_pci_root_info_to(struct list_head *infos, int bus_min, int bus_max, int node, int link);
void free_pci_root_infos(struct list_head *infos);

/*
 * What the AMD northbridge probe reads and where it puts the records: at
 * start-up the early type 1 accessors, the processor's MSRs and
 * pci_root_infos.
 */
struct amd_bus_env {
	u32 (*read)(u8 bus, u8 slot, u8 func, u8 offset);
	void (*write)(u8 bus, u8 slot, u8 func, u8 offset, u32 val);
	int (*read_msr)(u32 msr, u64 *value);
	unsigned int family;
	struct list_head *infos;
};
/* The northbridge's bus ranges and, before family 0x12, its I/O and memory windows; 0, or -1 without early access. */
int amd_bus_read_root_info(const struct amd_bus_env *env);
/* Switches on extended configuration access through port 0xCF8 in the northbridges found; how many were found. */
int amd_bus_enable_nb_ecs(const struct amd_bus_env *env);
void update_res(struct pci_root_info *info, resource_size_t start, resource_size_t end, unsigned long flags,
		int merge);

/* The resource survey (arch/x86/pci/i386.cpp). */
void pcibios_resource_survey(void);
void pcibios_resource_survey_bus(struct pci_bus *bus);
resource_size_t pcibios_retrieve_fw_addr(struct pci_dev *dev, int idx);
resource_size_t pcibios_align_resource(void *data, const struct resource *res, resource_size_t size,
				       resource_size_t align);

int raw_pci_read(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len, u32 *val);
int raw_pci_write(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len, u32 val);

int pci_direct_probe(void);
void pci_direct_init(int type);
bool pci_sanity_check(const struct pci_raw_ops *o);

extern int pci_bf_sort;
/* Host-bridge windows from the firmware's _CRS, and ACPI segments taken as 0. */
extern bool pci_use_crs;
extern bool pci_ignore_seg;
int set_use_crs(const struct dmi_system_id *id);
int set_nouse_crs(const struct dmi_system_id *id);
int set_ignore_seg(const struct dmi_system_id *id);
/* Decides pci_use_crs from the firmware's age, the machine rows and the options; prints the choice. */
void pci_crs_decide(int bios_year);
extern int smbios_type_b1_flag;
struct dmi_system_id;
struct dmi_header;
int set_bf_sort(const struct dmi_system_id *d);
int set_scan_all(const struct dmi_system_id *d);
void read_dmi_type_b1(const struct dmi_header *dm, void *data);
void pci_sort_breadthfirst(void);
void dmi_check_pciprobe(void);
/* The machines that may place I/O windows without the ISA alignment (PCI_SKIP_ISA_ALIGN). */
int can_skip_ioresource_align(const struct dmi_system_id *d);
void dmi_check_skip_isa_align(void);

void pci_mmcfg_early_init(void);
void pci_mmcfg_late_init(void);
int pci_parse_mcfg(struct acpi_table_header *header);
struct pci_mmcfg_region *pci_mmconfig_lookup(int segment, int bus);
struct pci_mmcfg_region *pci_mmconfig_add(int segment, int start, int end, u64 addr);
void free_all_mmcfg(void);
void pci_mmcfg_arch_free(void);
/* Whether [start, end) is all of the given memory-map type. */
typedef bool (*check_reserved_t)(u64 start, u64 end, unsigned int type);
bool is_mmconf_reserved(check_reserved_t is_reserved, struct pci_mmcfg_region *cfg, struct device *dev,
			int with_e820);
void pci_mmcfg_free_list(struct list_head *windows);
int pci_mmcfg_for_each_region(int (*func)(u64 start, u64 size, void *data), void *data);
int pci_mmconfig_insert(struct device *dev, u16 seg, u8 start, u8 end, phys_addr_t addr);
int pci_mmconfig_delete(u16 seg, u8 start, u8 end);

/* One window of the MCFG table, 16 bytes each from offset 44. */
struct [[gnu::packed]] acpi_mcfg_allocation {
	u64 address;
	u16 pci_segment;
	u8 start_bus_number;
	u8 end_bus_number;
	u32 reserved;
};
/* Whether the table's window may be used: above 4 GiB only from firmware known to get it right. */
bool acpi_mcfg_check_entry(const struct acpi_table_header *mcfg, const struct acpi_mcfg_allocation *cfg);

/*
 * What the chipset probes read and where they put the windows they find:
 * at boot the raw accessors, the processor's MSRs and pci_mmcfg_list.
 */
struct pci_mmcfg_probe_env {
	const struct pci_raw_ops *ops;
	int (*read_msr)(u32 msr, u64 *value);
	struct list_head *windows;
	unsigned int probe_flags; /* pci_probe */
	bool acpi_off;
	bool mcp55_checked;
};
/* Empties the list, runs every chipset probe that matches, repairs end buses; 1 when a window was found. */
int pci_mmcfg_probe_hostbridges(struct pci_mmcfg_probe_env *env);
int pci_mmcfg_read(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 *value);
int pci_mmcfg_write(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 value);
#ifdef __cplusplus
}
#endif
