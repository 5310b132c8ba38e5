/*
 * IOMMU tracepoints (system "iommu"): group membership, attachment to
 * domains, and the ranges mapped and unmapped in a domain.
 */
#pragma once
#include <varno/tracepoint.h>

struct device;

DECLARE_TRACE(add_device_to_group, TP_PROTO(int group_id, struct device *dev), TP_ARGS(group_id, dev))
DECLARE_TRACE(remove_device_from_group, TP_PROTO(int group_id, struct device *dev),
	      TP_ARGS(group_id, dev))
DECLARE_TRACE(attach_device_to_domain, TP_PROTO(struct device *dev), TP_ARGS(dev))
DECLARE_TRACE(detach_device_from_domain, TP_PROTO(struct device *dev), TP_ARGS(dev))
DECLARE_TRACE(map, TP_PROTO(unsigned long iova, phys_addr_t paddr, size_t size),
	      TP_ARGS(iova, paddr, size))
DECLARE_TRACE(unmap, TP_PROTO(unsigned long iova, size_t size, size_t unmapped_size),
	      TP_ARGS(iova, size, unmapped_size))
/* Fired by IOMMU drivers in modules; none of the image's. */
DECLARE_TRACE(io_page_fault, TP_PROTO(struct device *dev, unsigned long iova, int flags), TP_ARGS(dev, iova, flags))
