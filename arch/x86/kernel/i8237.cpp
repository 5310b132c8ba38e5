/*
 * The 8237 DMA controllers lose their programming over a system sleep:
 * put every channel back to a harmless state and re-open the cascade.
 */
#include <asm/dma.h>
#include <asm/io.h>
#include <varno/init.h>
#include <varno/pm.h>

namespace {

/* Page registers of channels 0-7; channel 4 (the cascade) has none. */
constexpr int dma_page_port[MAX_DMA_CHANNELS] = { 0x87, 0x83, 0x81, 0x82, -1, 0x8B, 0x89, 0x8A };

void dma_write16(unsigned int port, unsigned int val)
{
	outb(val & 0xff, port);
	outb((val >> 8) & 0xff, port);
}

void dma_reset_channel(unsigned int ch)
{
	unsigned int addr_port = ch < 4 ? 2 * ch : 0xC0 + 4 * (ch - 4);
	unsigned int count_port = ch < 4 ? 2 * ch + 1 : 0xC2 + 4 * (ch - 4);

	if (dma_page_port[ch] >= 0)
		outb(0, dma_page_port[ch]);
	dma_write16(addr_port, 0);
	/* The controller stores one less than the count: a count of 1 is 0. */
	dma_write16(count_port, 0);
}

struct syscore_ops i8237_syscore_ops = {
	.resume = i8237A_resume,
};

} // namespace

extern "C" void i8237A_resume(void)
{
	SpinLockIrqSave guard(dma_spin_lock);
	outb(0, DMA1_CLEAR_REG);
	outb(0, DMA2_CLEAR_REG);
	for (unsigned int ch = 0; ch < MAX_DMA_CHANNELS; ch++)
		dma_reset_channel(ch);
	/* Without the cascade channels 0-3 never reach the bus. */
	outb(0, DMA2_MASK_REG);
}

static int __init i8237A_init_ops(void)
{
	register_syscore_ops(&i8237_syscore_ops);
	return 0;
}
device_initcall(i8237A_init_ops);
