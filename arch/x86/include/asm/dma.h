/*
 * The two cascaded 8237 DMA controllers of the PC: channels 0-3 on the
 * first (byte transfers), 4-7 on the second, whose channel 4 carries the
 * first controller. kernel/dma.cpp keeps who owns which channel;
 * arch/x86/kernel/i8237.cpp puts the controllers back after a resume.
 */
#pragma once
#include <varno/types.h>
#include <varno/spinlock.h>

#define MAX_DMA_CHANNELS 8

/* Master-clear ports of the two controllers. */
#define DMA1_CLEAR_REG 0x0D
#define DMA2_CLEAR_REG 0xDA
/* Single-channel mask register of the second controller. */
#define DMA2_MASK_REG 0xD4

#ifdef __cplusplus
extern "C" {
#endif

/* Held around every programming sequence of the controllers. */
extern spinlock_t dma_spin_lock;

struct dma_chan {
	int lock;              /* 0 free, 1 taken (exchanged atomically) */
	const char *device_id; /* the owner's name */
};
extern struct dma_chan dma_chan_busy[MAX_DMA_CHANNELS];

int request_dma(unsigned int dmanr, const char *device_id);
void free_dma(unsigned int dmanr);

void i8237A_resume(void);

#ifdef __cplusplus
}
#endif
