/* Boot-time DMA and IOMMU settings of the PC ("iommu=", the detect routines). */
#pragma once

extern "C" {
extern int no_iommu;
extern int force_iommu;
extern int iommu_merge;
extern int panic_on_overflow;
extern int iommu_sac_force;
extern int forbid_dac;
extern int iommu_detected;
extern int iommu_pass_through;
extern int swiotlb;
extern int use_calgary;

int iommu_setup(char *p);
void pci_iommu_alloc(void);
int pci_iommu_init(void);
}
