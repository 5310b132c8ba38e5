/*
 * Page-table operations of VT-d domains that the in-kernel suite drives
 * directly, on domains of its own.
 */
#pragma once

struct dmar_domain;

/* Clears the leaf entries of pages first..last; table pages stay. */
void dma_pte_clear_range(struct dmar_domain *domain, unsigned long start_pfn, unsigned long last_pfn);
