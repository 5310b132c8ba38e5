/*
 * Address resources: ranges of I/O ports, memory, interrupts, DMA channels
 * or bus numbers, kept in trees under the roots of each address space.
 * The tree operations belong to the resource-management code; this header
 * has the record and the flag bits the rest of the kernel reads.
 */
#pragma once
#include <varno/types.h>
#include <varno/gfp.h>
#include <varno/list.h>

struct resource {
	resource_size_t start;
	resource_size_t end; /* inclusive */
	const char *name;
	unsigned long flags;
	unsigned long desc;
	struct resource *parent, *sibling, *child;
};

/* Type of the range. */
#define IORESOURCE_IO         0x00000100
#define IORESOURCE_MEM        0x00000200
#define IORESOURCE_IRQ        0x00000400
#define IORESOURCE_DMA        0x00000800
#define IORESOURCE_BUS        0x00001000
/* Properties. */
#define IORESOURCE_PREFETCH   0x00002000
#define IORESOURCE_READONLY   0x00004000
#define IORESOURCE_SIZEALIGN  0x00040000
#define IORESOURCE_MEM_64     0x00100000
#define IORESOURCE_WINDOW     0x00200000 /* a bridge forwards this window */
#define IORESOURCE_EXCLUSIVE  0x08000000 /* claimed for a driver alone: user space may not map it */
#define IORESOURCE_DISABLED   0x10000000
#define IORESOURCE_UNSET      0x20000000 /* no address assigned: only the size counts */
#define IORESOURCE_BUSY       0x80000000
#define IORESOURCE_ROM_ENABLE 0x00000001 /* an expansion ROM's decoding bit */
#define IORESOURCE_ROM_SHADOW 0x00000002 /* the ROM is the firmware's copy at 0xC0000 */

static inline resource_size_t resource_size(const struct resource *res)
{
	return res->end - res->start + 1;
}

/*
 * The tree code's own names for the bits it looks at. The type field is five bits wide: two
 * nodes have the same type when these bits are equal.
 */
#define IORES_F_TYPE_BITS    0x00001f00
#define IORES_F_IO           IORESOURCE_IO
#define IORES_F_MEM          IORESOURCE_MEM
#define IORES_F_SIZEALIGN    0x00040000 /* aligned to its own size */
#define IORES_F_STARTALIGN   0x00080000 /* start holds the required alignment */
#define IORES_F_MUXED        0x00400000 /* busy, but other claimants may wait for it */
#define IORES_F_SYSRAM       0x01000000
#define IORES_F_UNSET        IORESOURCE_UNSET
#define IORES_F_BUSY         0x80000000 /* claimed, not merely a container */

/* What a memory range holds, beyond its flags; 0 means nothing special. */
enum {
	IORES_DESC_NONE = 0,
	IORES_DESC_CRASH_KERNEL = 1,
	IORES_DESC_ACPI_TABLES = 2,
	IORES_DESC_ACPI_NV_STORAGE = 3,
	IORES_DESC_PERSISTENT_MEMORY = 4,
	IORES_DESC_PERSISTENT_MEMORY_LEGACY = 5,
};

/* How a physical range relates to the top-level memory ranges of one kind. */
enum {
	REGION_INTERSECTS = 0,
	REGION_DISJOINT = 1,
	REGION_MIXED = 2,
};

#define MAX_IORES_LEVEL 5

#define IO_SPACE_LIMIT 0xffff

typedef resource_size_t (*resource_alignf)(void *data, const struct resource *avail,
					   resource_size_t size, resource_size_t align);

/* Where and how allocate_resource may place a range. */
struct resource_constraint {
	resource_size_t min, max, align;
	resource_alignf alignf;
	void *alignf_data;
};

/* One element of a caller's list of resources; extra_size bytes of caller data follow it. */
struct resource_entry {
	struct list_head node;
	struct resource *res;
	resource_size_t offset; /* translation offset, kept for the caller */
	struct resource __res;  /* used when the caller supplies no resource */
};

#ifdef __cplusplus
extern "C" {
#endif
extern struct resource ioport_resource;
extern struct resource iomem_resource;
extern int strict_iomem_checks;

struct resource *request_resource_conflict(struct resource *root, struct resource *new_res);
int request_resource(struct resource *root, struct resource *new_res);
int release_resource(struct resource *old);
int remove_resource(struct resource *old);
struct resource *insert_resource_conflict(struct resource *parent, struct resource *new_res);
int insert_resource(struct resource *parent, struct resource *new_res);
void insert_resource_expand_to_fit(struct resource *root, struct resource *new_res);
int adjust_resource(struct resource *res, resource_size_t start, resource_size_t size);
int allocate_resource(struct resource *root, struct resource *new_res, resource_size_t size,
		      resource_size_t min, resource_size_t max, resource_size_t align,
		      resource_alignf alignf, void *alignf_data);
struct resource *__request_region(struct resource *parent, resource_size_t start,
				  resource_size_t n, const char *name, int flags);
void __release_region(struct resource *parent, resource_size_t start, resource_size_t n);
int release_mem_region_adjustable(struct resource *parent, resource_size_t start,
				  resource_size_t size);
void release_child_resources(struct resource *r);
void reserve_region_with_split(struct resource *root, resource_size_t start,
			       resource_size_t end, const char *name);
resource_size_t simple_align_resource(void *data, const struct resource *avail,
				      resource_size_t size, resource_size_t align);
/* Shrinks an allocation window around what the platform must keep free. */
void arch_remove_reservations(struct resource *avail);

struct resource *lookup_resource(struct resource *root, resource_size_t start);
int walk_iomem_res_desc(unsigned long desc, unsigned long flags, u64 start, u64 end, void *arg,
			int (*func)(u64, u64, void *));
int walk_system_ram_res(u64 start, u64 end, void *arg, int (*func)(u64, u64, void *));
int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void *arg,
			  int (*func)(unsigned long, unsigned long, void *));
int page_is_ram(unsigned long pfn);
int region_intersects(resource_size_t start, size_t size, unsigned long flags,
		      unsigned long desc);
int iomem_map_sanity_check(resource_size_t addr, unsigned long size);
int iomem_is_exclusive(u64 addr);
resource_size_t resource_alignment(struct resource *res);
struct resource_entry *resource_list_create_entry(struct resource *res, size_t extra_size);
void resource_list_free(struct list_head *head);

/* Internal forms: the caller holds resource_lock for writing. */
struct resource *__request_resource(struct resource *root, struct resource *new_res);
int __release_resource(struct resource *old, bool release_child);
struct resource *__insert_resource(struct resource *parent, struct resource *new_res);
int __adjust_resource(struct resource *res, resource_size_t start, resource_size_t size);
int __find_resource(struct resource *root, struct resource *old, struct resource *new_res,
		    resource_size_t size, struct resource_constraint *constraint);
int reallocate_resource(struct resource *root, struct resource *old, resource_size_t newsize,
			struct resource_constraint *constraint);
void __release_child_resources(struct resource *r);
struct resource *alloc_resource(gfp_t flags);
void free_resource(struct resource *res);

/* Claims released with the device's managed resources (kernel/resource_devm.cpp). */
struct device;
struct resource *__devm_request_region(struct device *dev, struct resource *parent,
				       resource_size_t start, resource_size_t n, const char *name);
void __devm_release_region(struct device *dev, struct resource *parent, resource_size_t start,
			   resource_size_t n);
int devm_request_resource(struct device *dev, struct resource *root, struct resource *new_res);
void devm_release_resource(struct device *dev, struct resource *new_res);

/* Boot options "reserve=" and "iomem=". */
int reserve_setup(char *str);
int strict_iomem(char *str);
#ifdef __cplusplus
}
#endif


/* Reserving and releasing a range of I/O ports. */
#define request_region(start, n, name) __request_region(&ioport_resource, (start), (n), (name), 0)
#define release_region(start, n) __release_region(&ioport_resource, (start), (n))
