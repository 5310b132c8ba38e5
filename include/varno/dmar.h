/*
 * The firmware's description of Intel DMA-remapping hardware (the ACPI
 * "DMAR" table) as the system reads it: remapping units, reserved memory
 * regions, ATS root ports, and the device scopes that name the devices
 * behind each.
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <varno/rwsem.h>
#include <varno/acpi.h>

struct device;
struct pci_dev;
struct intel_iommu;

/* ---- the table format (little-endian, packed) ---- */

enum acpi_dmar_type {
	ACPI_DMAR_TYPE_HARDWARE_UNIT = 0,
	ACPI_DMAR_TYPE_RESERVED_MEMORY = 1,
	ACPI_DMAR_TYPE_ROOT_ATS = 2,
	ACPI_DMAR_TYPE_HARDWARE_AFFINITY = 3,
	ACPI_DMAR_TYPE_NAMESPACE = 4,
	ACPI_DMAR_TYPE_RESERVED = 5,
};

enum acpi_dmar_scope_type {
	ACPI_DMAR_SCOPE_TYPE_NOT_USED = 0,
	ACPI_DMAR_SCOPE_TYPE_ENDPOINT = 1,
	ACPI_DMAR_SCOPE_TYPE_BRIDGE = 2,
	ACPI_DMAR_SCOPE_TYPE_IOAPIC = 3,
	ACPI_DMAR_SCOPE_TYPE_HPET = 4,
	ACPI_DMAR_SCOPE_TYPE_NAMESPACE = 5,
};

#define ACPI_DMAR_INTR_REMAP (1)
#define ACPI_DMAR_X2APIC_OPT_OUT (1 << 1)
#define ACPI_DMAR_INCLUDE_ALL (1)
#define ACPI_DMAR_ALL_PORTS (1)

struct [[gnu::packed]] acpi_table_dmar {
	struct acpi_table_header header;
	u8 width;
	u8 flags;
	u8 reserved[10];
};

struct [[gnu::packed]] acpi_dmar_header {
	u16 type;
	u16 length;
};

struct [[gnu::packed]] acpi_dmar_device_scope {
	u8 entry_type;
	u8 length;
	u16 reserved;
	u8 enumeration_id;
	u8 bus;
};

struct [[gnu::packed]] acpi_dmar_pci_path {
	u8 device;
	u8 function;
};

struct [[gnu::packed]] acpi_dmar_hardware_unit {
	struct acpi_dmar_header header;
	u8 flags;
	u8 reserved;
	u16 segment;
	u64 address;
};

struct [[gnu::packed]] acpi_dmar_reserved_memory {
	struct acpi_dmar_header header;
	u16 reserved;
	u16 segment;
	u64 base_address;
	u64 end_address;
};

struct [[gnu::packed]] acpi_dmar_atsr {
	struct acpi_dmar_header header;
	u8 flags;
	u8 reserved;
	u16 segment;
};

struct [[gnu::packed]] acpi_dmar_rhsa {
	struct acpi_dmar_header header;
	u32 reserved;
	u64 base_address;
	u32 proximity_domain;
};

struct [[gnu::packed]] acpi_dmar_andd {
	struct acpi_dmar_header header;
	u8 reserved[3];
	u8 device_number;
	char device_name[1];
};

static_assert(sizeof(struct acpi_table_dmar) == 48);
static_assert(sizeof(struct acpi_dmar_hardware_unit) == 16);
static_assert(sizeof(struct acpi_dmar_reserved_memory) == 24);
static_assert(sizeof(struct acpi_dmar_atsr) == 8);
static_assert(sizeof(struct acpi_dmar_device_scope) == 6);

/* ---- the system's records ---- */

/* How a walk over the table's records is directed: one handler per record type. */
typedef int (*dmar_res_handler_t)(struct acpi_dmar_header *, void *);
struct dmar_res_callback {
	dmar_res_handler_t cb[ACPI_DMAR_TYPE_RESERVED];
	void *arg[ACPI_DMAR_TYPE_RESERVED];
	bool ignore_unhandled;
	bool print_entry;
};

struct dmar_dev_scope {
	struct device *dev; /* published with RCU; null: free slot or gone */
	u8 bus;
	u8 devfn;
};

struct dmar_drhd_unit {
	struct list_head list;
	struct acpi_dmar_header *hdr;
	u64 reg_base_addr;
	struct dmar_dev_scope *devices;
	int devices_cnt;
	u16 segment;
	u8 ignored : 1;
	u8 include_all : 1;
	struct intel_iommu *iommu;
};

struct dmar_rmrr_unit {
	struct list_head list;
	struct acpi_dmar_header *hdr;
	u64 base_address;
	u64 end_address;
	struct dmar_dev_scope *devices;
	int devices_cnt;
};

struct dmar_atsr_unit {
	struct list_head list;
	struct acpi_dmar_header *hdr;
	struct dmar_dev_scope *devices;
	int devices_cnt;
	u8 include_all : 1;
};

struct dmar_pci_path {
	u8 bus;
	u8 device;
	u8 function;
};

struct dmar_pci_notify_info {
	struct pci_dev *dev;
	unsigned long event;
	int bus;
	u16 seg;
	u16 level;
	struct dmar_pci_path path[];
};

#define for_each_drhd_unit(drhd) list_for_each_entry_rcu(drhd, &dmar_drhd_units, list)
#define for_each_active_drhd_unit(drhd)                                             \
	list_for_each_entry_rcu(drhd, &dmar_drhd_units, list)                       \
		if (drhd->ignored) {                                                \
		} else
#define for_each_active_iommu(i, drhd)                                              \
	list_for_each_entry_rcu(drhd, &dmar_drhd_units, list)                       \
		if (i = drhd->iommu, drhd->ignored) {                               \
		} else
#define for_each_iommu(i, drhd)                                                     \
	list_for_each_entry_rcu(drhd, &dmar_drhd_units, list)                       \
		if (i = drhd->iommu, 0) {                                           \
		} else

/* The active slots of a scope array. */
/*
 * The device-scope entry at p of a record that ends at end, or null where a
 * scan of the record's entries stops: at the end, at an entry of length 0
 * (the scan would never advance), and at an entry that does not lie whole
 * within the record (shorter than its own fixed part, or running past the
 * end: its path would be read from beyond the record).
 */
inline struct acpi_dmar_device_scope *dmar_scope_at(void *p, void *end)
{
	char *at = static_cast<char *>(p);
	char *stop = static_cast<char *>(end);
	if (at >= stop || static_cast<size_t>(stop - at) < sizeof(struct acpi_dmar_device_scope))
		return nullptr;
	auto *scope = reinterpret_cast<struct acpi_dmar_device_scope *>(at);
	if (scope->length < sizeof(*scope) || scope->length > static_cast<size_t>(stop - at))
		return nullptr;
	return scope;
}

/* The whole entries of a record's device scope, from start up to end. */
#define for_each_dmar_scope(scope, start, end)                                      \
	for ((scope) = dmar_scope_at((start), (end)); (scope);                      \
	     (scope) = dmar_scope_at(reinterpret_cast<char *>(scope) + (scope)->length, (end)))

#define for_each_active_dev_scope(a, c, p, d)                                       \
	for ((p) = 0; ((d) = (p) < (c) ? (a)[(p)].dev : nullptr, (p) < (c)); (p)++) \
		if (!(d)) {                                                         \
			continue;                                                   \
		} else
#define for_each_dev_scope(a, c, p, d)                                              \
	for ((p) = 0; ((d) = (p) < (c) ? (a)[(p)].dev : nullptr, (p) < (c)); (p)++)

extern "C" {

extern struct rw_semaphore dmar_global_lock;
extern struct list_head dmar_drhd_units;
extern struct list_head dmar_rmrr_units;
extern struct list_head dmar_atsr_units;
extern struct acpi_table_header *dmar_tbl;
extern int dmar_dev_scope_status;

int detect_intel_iommu(void);
int dmar_table_detect(void);
int dmar_table_init(void);
int dmar_dev_scope_init(void);
int dmar_walk_remapping_entries(struct acpi_dmar_header *start, size_t len,
				struct dmar_res_callback *cb);
int dmar_parse_one_drhd(struct acpi_dmar_header *header, void *arg);
int dmar_parse_one_rhsa(struct acpi_dmar_header *header, void *arg);
int dmar_parse_one_andd(struct acpi_dmar_header *header, void *arg);
int dmar_parse_one_rmrr(struct acpi_dmar_header *header, void *arg);
int dmar_parse_one_atsr(struct acpi_dmar_header *header, void *arg);
int dmar_validate_one_drhd(struct acpi_dmar_header *entry, void *arg);
int dmar_ir_support(void);
void dmar_free_drhd(struct dmar_drhd_unit *dmaru);

void *dmar_alloc_dev_scope(void *start, void *end, int *cnt);
void dmar_free_dev_scope(struct dmar_dev_scope **devices, int *cnt);
int dmar_insert_dev_scope(struct dmar_pci_notify_info *info, void *start, void *end, u16 segment,
			  struct dmar_dev_scope *devices, int devices_cnt);
int dmar_remove_dev_scope(struct dmar_pci_notify_info *info, u16 segment,
			  struct dmar_dev_scope *devices, int count);
int dmar_iommu_notify_scope_dev(struct dmar_pci_notify_info *info);
/* A PCI device event as the scope code sees it; the small ones share one buffer held under dmar_global_lock. */
struct dmar_pci_notify_info *dmar_alloc_pci_notify_info(struct pci_dev *dev, unsigned long event);
void dmar_free_pci_notify_info(struct dmar_pci_notify_info *info);
struct notifier_block;
int dmar_pci_bus_notifier(struct notifier_block *nb, unsigned long action, void *data);
struct dmar_drhd_unit *dmar_find_matched_drhd_unit(struct pci_dev *dev);
struct intel_iommu *device_to_iommu(struct device *dev, u8 *bus, u8 *devfn);
int dmar_find_matched_atsr_unit(struct pci_dev *dev);
bool device_has_rmrr(struct device *dev);
bool device_is_rmrr_locked(struct device *dev);

int intel_iommu_init(void);
extern int intel_iommu_enabled;
extern int dmar_disabled;

}
