/*
 * The software IO TLB's tracepoint: a mapping about to take a bounce buffer
 * because the device cannot reach the buffer directly (or bouncing is forced).
 */
#pragma once
#include <varno/tracepoint.h>
#include <varno/types.h>
#include <varno/swiotlb.h>

struct device;

DECLARE_TRACE(swiotlb_bounced,
	      TP_PROTO(struct device *dev, dma_addr_t dev_addr, size_t size, enum swiotlb_force swiotlb_force),
	      TP_ARGS(dev, dev_addr, size, swiotlb_force))
