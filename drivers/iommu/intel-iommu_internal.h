/*
 * Page-table and invalidation operations of VT-d domains that the in-kernel suite drives
 * directly, on domains of its own.
 */
#pragma once

struct dmar_domain;
struct intel_iommu;

/* Clears the leaf entries of pages first..last; table pages stay. */
void dma_pte_clear_range(struct dmar_domain *domain, unsigned long start_pfn, unsigned long last_pfn);

/* Invalidates a unit's IOTLB for pages of the domain (and the device IOTLBs behind it). */
void iommu_flush_iotlb_psi(struct intel_iommu *iommu, struct dmar_domain *domain, unsigned long pfn,
			   unsigned int pages, int ih, int map);

/* Clears pages first..last and frees the table pages the range covers whole. */
void dma_pte_free_pagetable(struct dmar_domain *domain, unsigned long start_pfn, unsigned long last_pfn);

struct scatterlist;
/* Maps pages from iov_pfn on, to phys_pfn on or to the scatter list's elements. */
int __domain_mapping(struct dmar_domain *domain, unsigned long iov_pfn, struct scatterlist *sg,
		     unsigned long phys_pfn, unsigned long nr_pages, int prot);

struct page;
/* Unmaps pages first..last; the table pages it unlinks come back as a list, freed after invalidation. */
struct page *domain_unmap(struct dmar_domain *domain, unsigned long start_pfn, unsigned long last_pfn);
void dma_free_pagelist(struct page *freelist);

struct device;
/*
 * Attaches requester id bus:devfn of the unit (a device, or a DMA alias
 * when dev is null) to the domain; the domain it belongs to afterwards.
 */
struct dmar_domain *dmar_insert_one_dev_info(struct intel_iommu *iommu, int bus, int devfn, struct device *dev,
					     struct dmar_domain *domain);

/* Maps the reserved region first..last (inclusive) one to one into the device's domain, giving it one if need be. */
int iommu_prepare_identity_map(struct device *dev, unsigned long long start, unsigned long long end);
