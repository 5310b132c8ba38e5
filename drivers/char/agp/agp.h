/*
 * Inside the AGP layer: the bridge record every chipset driver fills, the
 * chipset operations the generic code drives the hardware through, the
 * aperture-size rows, and what the backend, the generic code and the
 * user device share.
 */
#pragma once
#include <varno/agp_backend.h>
#include <varno/atomic.h>
#include <varno/spinlock.h>
#include <varno/types.h>

struct module;

enum aper_size_type {
	U8_APER_SIZE = 0,
	U16_APER_SIZE,
	U32_APER_SIZE,
	LVL2_APER_SIZE,
	FIXED_APER_SIZE,
};

struct gatt_mask {
	unsigned long mask;
	u32 type;
};

struct aper_size_info_8 {
	int size;        /* MiB */
	int num_entries; /* GATT entries, 4 KiB pages */
	int page_order;  /* the GATT's size, as a power of two of pages */
	u8 size_value;   /* the chipset's size register for this size */
};

struct aper_size_info_16 {
	int size;
	int num_entries;
	int page_order;
	u16 size_value;
};

struct aper_size_info_32 {
	int size;
	int num_entries;
	int page_order;
	u32 size_value;
};

struct aper_size_info_lvl2 {
	int size;
	int num_entries;
	u32 size_value;
};

struct aper_size_info_fixed {
	int size;
	int num_entries;
	int page_order;
};

struct agp_bridge_data;

struct agp_bridge_driver {
	struct module *owner;
	const void *aperture_sizes;
	int num_aperture_sizes;
	enum aper_size_type size_type;
	bool cant_use_aperture;
	bool needs_scratch_page;
	const struct gatt_mask *masks;
	int (*fetch_size)(void);
	int (*configure)(void);
	void (*agp_enable)(struct agp_bridge_data *bridge, u32 mode);
	void (*cleanup)(void);
	void (*tlb_flush)(struct agp_memory *mem);
	unsigned long (*mask_memory)(struct agp_bridge_data *bridge, dma_addr_t addr, int type);
	void (*cache_flush)(void);
	int (*create_gatt_table)(struct agp_bridge_data *bridge);
	int (*free_gatt_table)(struct agp_bridge_data *bridge);
	int (*insert_memory)(struct agp_memory *mem, off_t pg_start, int type);
	int (*remove_memory)(struct agp_memory *mem, off_t pg_start, int type);
	struct agp_memory *(*alloc_by_type)(size_t page_count, int type);
	void (*free_by_type)(struct agp_memory *mem);
	struct page *(*agp_alloc_page)(struct agp_bridge_data *bridge);
	int (*agp_alloc_pages)(struct agp_bridge_data *bridge, struct agp_memory *mem, size_t count);
	void (*agp_destroy_page)(struct page *page, int flags);
	void (*agp_destroy_pages)(struct agp_memory *mem);
	int (*agp_type_to_mask_type)(struct agp_bridge_data *bridge, int type);
};

/* agp_destroy_page steps */
#define AGP_PAGE_DESTROY_UNMAP 1
#define AGP_PAGE_DESTROY_FREE 2

struct agp_bridge_data {
	const struct agp_version *version;
	const struct agp_bridge_driver *driver;
	const struct vm_operations_struct *vm_ops;
	void *previous_size;
	void *current_size;
	void *dev_private_data;
	struct pci_dev *dev;
	u32 *gatt_table;
	u32 *gatt_table_real;
	unsigned long scratch_page;
	struct page *scratch_page_page;
	dma_addr_t scratch_page_dma;
	unsigned long gart_bus_addr;
	unsigned long gatt_bus_addr;
	u32 mode;
	enum chipset_type type;
	unsigned long *key_list;
	atomic_t current_memory_agp;
	atomic_t agp_in_use;
	int max_memory_agp; /* pages */
	int aperture_size_idx;
	int capndx;
	int flags;
	char major_version;
	char minor_version;
	struct list_head list;
	u32 apbase_config;
	struct list_head mapped_list;
	spinlock_t mapped_lock;
};

#define MAXKEY (4096 * 32) /* keys of memory blocks: 0 .. MAXKEY - 1 */

/* Errata bits of agp_bridge_data::flags */
#define AGP_ERRATA_FASTWRITES (1 << 0)
#define AGP_ERRATA_SBA (1 << 1)
#define AGP_ERRATA_1X (1 << 2)

/* AGP 3.0 aperture registers, from the AGP capability. */
#define AGPCTRL 0x10
#define AGPAPSIZE 0x14
#define AGPGARTLO 0x18
#define AGPCTRL_APERENB (1 << 8)
#define AGPCTRL_GTLBEN (1 << 7)

#define AGP_GENERIC_SIZES_ENTRIES 11

/* Status register bits the information record keeps. */
#define AGPSTAT_MODE_3_0 (1 << 3)
#define AGP2_RESERVED_MASK 0x00fffcc8u
#define AGP3_RESERVED_MASK 0x00ff00c4u

extern "C" {

extern int agp_off;
extern int agp_try_unsupported_boot;
extern u32 *agp_gatt_table;
extern const struct aper_size_info_16 agp3_generic_sizes[AGP_GENERIC_SIZES_ENTRIES];

/* backend.cpp */
struct agp_bridge_data *agp_alloc_bridge(void);
void agp_put_bridge(struct agp_bridge_data *bridge);
int agp_add_bridge(struct agp_bridge_data *bridge);
int agp_register_bridge_driver(struct pci_driver *driver);
void agp_remove_bridge(struct agp_bridge_data *bridge);
struct agp_bridge_data *agp_generic_find_bridge(struct pci_dev *pdev);
/* The limit on AGP pages for so many MiB of RAM. */
int agp_max_memory_for(long long ram_mib);

/* generic.cpp */
struct agp_memory *agp_create_memory(int scratch_pages);
void agp_alloc_page_array(size_t size, struct agp_memory *mem);
void agp_free_key(int key);
int agp_num_entries(void);
/* The default bridge's aperture in MiB, less what is reserved. */
int agp_return_size(void);
int agp_generic_create_gatt_table(struct agp_bridge_data *bridge);
int agp_generic_free_gatt_table(struct agp_bridge_data *bridge);
int agp_generic_insert_memory(struct agp_memory *mem, off_t pg_start, int type);
int agp_generic_remove_memory(struct agp_memory *mem, off_t pg_start, int type);
struct agp_memory *agp_generic_alloc_by_type(size_t page_count, int type);
void agp_generic_free_by_type(struct agp_memory *curr);
struct agp_memory *agp_generic_alloc_user(size_t page_count, int type);
struct page *agp_generic_alloc_page(struct agp_bridge_data *bridge);
int agp_generic_alloc_pages(struct agp_bridge_data *bridge, struct agp_memory *mem, size_t num_pages);
void agp_generic_destroy_page(struct page *page, int flags);
void agp_generic_destroy_pages(struct agp_memory *mem);
unsigned long agp_generic_mask_memory(struct agp_bridge_data *bridge, dma_addr_t addr, int type);
int agp_generic_type_to_mask_type(struct agp_bridge_data *bridge, int type);
void global_cache_flush(void);
int agp3_generic_fetch_size(void);
int agp3_generic_configure(void);
void agp3_generic_tlbflush(struct agp_memory *mem);
void agp3_generic_cleanup(void);

/* isoch.cpp: mode negotiation */
void get_agp_version(struct agp_bridge_data *bridge);
u32 agp_collect_device_status(struct agp_bridge_data *bridge, u32 requested_mode, u32 bridge_agpstat);
void agp_device_command(u32 bridge_agpstat, bool agp_v3);
void agp_generic_enable(struct agp_bridge_data *bridge, u32 requested_mode);

/* amd64-agp.cpp: its PCI driver, for the suites' simulated bridges */
extern struct pci_driver agp_amd64_pci_driver;
/* Gives back the aperture range the check reserved (at the driver's exit). */
void amd64_release_aperture(void);

/* intel-agp.cpp: its PCI driver, for the suites' simulated bridges */
extern struct pci_driver agp_intel_pci_driver;

/* frontend.cpp */
int agp_frontend_initialize(void);
void agp_frontend_cleanup(void);

} // extern "C"
