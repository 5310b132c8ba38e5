/* The dma-buf file's synchronisation ioctl. */
#pragma once
#include <stdint.h>

struct dma_buf_sync {
	uint64_t flags;
};

#define DMA_BUF_SYNC_READ      (1 << 0)
#define DMA_BUF_SYNC_WRITE     (2 << 0)
#define DMA_BUF_SYNC_RW        (DMA_BUF_SYNC_READ | DMA_BUF_SYNC_WRITE)
#define DMA_BUF_SYNC_START     (0 << 2)
#define DMA_BUF_SYNC_END       (1 << 2)
#define DMA_BUF_SYNC_VALID_FLAGS_MASK (DMA_BUF_SYNC_RW | DMA_BUF_SYNC_END)

/* Written by user space: direction 'write', type 'b', number 0, 8 bytes. */
#define DMA_BUF_IOCTL_SYNC 0x40086200U
