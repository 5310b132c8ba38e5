/* The legacy ROM scan of the PC's 0xC0000-0xFFFFF window. */
#pragma once
#include <varno/types.h>

struct pci_dev;

#ifdef __cplusplus
extern "C" {
#endif
void probe_roms(void);

/* The shadowed option ROM of a PCI device among the adapter ROMs, mapped uncached; null when none. */
void *pci_map_biosrom(struct pci_dev *pdev);
void pci_unmap_biosrom(void *image);
/* Its size in bytes, 0 when none. */
size_t pci_biosrom_size(struct pci_dev *pdev);
#ifdef __cplusplus
}
#endif
