/*
 * The AGP layer as kernel graphics drivers see it (drivers/char/agp/):
 * acquiring a host bridge's graphics aperture, its information record,
 * memory blocks allocated, bound into the aperture and freed.
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>

struct pci_dev;
struct page;
struct scatterlist;
struct vm_operations_struct;
struct agp_bridge_data;

typedef long off_t; /* a GATT entry index */

enum chipset_type {
	NOT_SUPPORTED = 0,
	SUPPORTED = 1,
};

struct agp_version {
	u16 major;
	u16 minor;
};

struct agp_kern_info {
	struct agp_version version;
	struct pci_dev *device;
	enum chipset_type chipset;
	unsigned long mode;
	unsigned long aper_base; /* bus address */
	size_t aper_size;        /* MiB */
	int max_memory;          /* pages */
	int current_memory;      /* pages */
	bool cant_use_aperture;
	unsigned long page_mask;
	const struct vm_operations_struct *vm_ops;
};

/* Memory types: 0 normal pages, 1..0xffff the chipset's own, from here on blocks their owner fills. */
#define AGP_NORMAL_MEMORY 0
#define AGP_USER_TYPES (1 << 16)

/* One memory block: pages handed to the graphics device, with a key. */
struct agp_memory {
	struct agp_memory *next; /* the user device's pool of its controller */
	struct agp_memory *prev;
	struct agp_bridge_data *bridge;
	struct page **pages;
	size_t page_count;
	int key;
	int num_scratch_pages; /* capacity of pages, in units of 512 */
	off_t pg_start;        /* first GATT entry when bound */
	u32 type;
	u32 physical;
	bool is_bound;
	bool is_flushed;
	struct list_head mapped_list; /* on the bridge's bound list */
	struct scatterlist *sg_list;
	int num_sg;
};

#ifdef __cplusplus
extern "C" {
#endif

extern struct agp_bridge_data *agp_bridge;
extern struct list_head agp_bridges;
extern struct agp_bridge_data *(*agp_find_bridge)(struct pci_dev *pdev);
extern int agp_memory_reserved; /* bytes at the aperture's end withheld from users */

struct agp_bridge_data *agp_backend_acquire(struct pci_dev *pdev);
void agp_backend_release(struct agp_bridge_data *bridge);
int agp_copy_info(struct agp_bridge_data *bridge, struct agp_kern_info *info);
extern u32 *agp_gatt_table; /* the GART entry table, shared with the GART IOMMU */
void agp_enable(struct agp_bridge_data *bridge, u32 mode);
/* The AMD64 bridge driver: registered by its own start-up, or first by the GART IOMMU sharing its aperture. */
int agp_amd64_init(void);

struct agp_memory *agp_allocate_memory(struct agp_bridge_data *bridge, size_t page_count, u32 type);
void agp_free_memory(struct agp_memory *curr);
int agp_bind_memory(struct agp_memory *curr, off_t pg_start);
int agp_unbind_memory(struct agp_memory *curr);

#ifdef __cplusplus
}
#endif
