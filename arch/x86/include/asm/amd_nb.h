/*
 * AMD northbridges: the per-node "misc" (function 3) and "link" (function
 * 4) PCI functions, found once, with what the processor family supports
 * through them (GART, L3 index disable, L3 partitioning).
 */
#pragma once
#include <varno/types.h>

struct pci_dev;
struct pci_device_id;
struct resource;

struct amd_l3_cache {
	unsigned int indices;
	u8 subcaches[4];
};

struct amd_northbridge {
	struct pci_dev *misc;
	struct pci_dev *link;
	struct amd_l3_cache l3_cache;
	void *bank4; /* the machine-check code's threshold bank */
};

struct amd_northbridge_info {
	u16 num;
	u64 flags;
	struct amd_northbridge *nb;
};

#define AMD_NB_GART (1ULL << 0)
#define AMD_NB_L3_INDEX_DISABLE (1ULL << 1)
#define AMD_NB_L3_PARTITIONING (1ULL << 2)

#define MSR_FAM10H_MMIO_CONF_BASE 0xc0010058
#define FAM10H_MMIO_CONF_ENABLE (1ULL << 0)
#define FAM10H_MMIO_CONF_BUSRANGE_MASK 0xfULL
#define FAM10H_MMIO_CONF_BUSRANGE_SHIFT 2
#define FAM10H_MMIO_CONF_BASE_MASK 0xfffffffULL
#define FAM10H_MMIO_CONF_BASE_SHIFT 20

#ifdef __cplusplus
extern "C" {
#endif

extern const struct pci_device_id amd_nb_misc_ids[];
extern struct amd_northbridge_info amd_northbridges;

int amd_cache_northbridges(void);
int init_amd_nbs(void);
void amd_flush_garts(void);
bool early_is_amd_nb(u32 device);
struct resource *amd_get_mmconfig_range(struct resource *res);
int amd_get_subcaches(int cpu);
int amd_set_subcaches(int cpu, unsigned long mask);
struct pci_dev *next_northbridge(struct pci_dev *dev, const struct pci_device_id *ids);

static inline u16 amd_nb_num(void) { return amd_northbridges.num; }
static inline bool amd_nb_has_feature(u64 feature) { return (amd_northbridges.flags & feature) == feature; }
static inline struct amd_northbridge *node_to_amd_nb(int node)
{
	return node < amd_northbridges.num ? &amd_northbridges.nb[node] : nullptr;
}

#ifdef __cplusplus
}
#endif
