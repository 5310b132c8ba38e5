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
#define PCI_NO_CHECKS 0x0400
#define PCI_ASSIGN_ALL_BUSSES 0x4000
#define PCI_CHECK_ENABLE_AMD_MMCONF 0x20000
#define PCI_HAS_IO_ECS 0x40000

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

/* What an x86 root bus keeps as its platform data. */
struct pci_sysdata {
	int domain;
	int node;
};

struct acpi_table_header;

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

int raw_pci_read(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len, u32 *val);
int raw_pci_write(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len, u32 val);

int pci_direct_probe(void);
void pci_direct_init(int type);
bool pci_sanity_check(const struct pci_raw_ops *o);

void pci_mmcfg_early_init(void);
void pci_mmcfg_late_init(void);
int pci_parse_mcfg(struct acpi_table_header *header);
struct pci_mmcfg_region *pci_mmconfig_lookup(int segment, int bus);
struct pci_mmcfg_region *pci_mmconfig_add(int segment, int start, int end, u64 addr);
void pci_mmcfg_free_all(void);
int pci_mmcfg_read(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 *value);
int pci_mmcfg_write(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 value);
#ifdef __cplusplus
}
#endif
