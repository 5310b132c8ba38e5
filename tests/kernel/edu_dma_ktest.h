/* SPDX-License-Identifier: GPL-2.0 */
/*
 * QEMU's edu device as a DMA master for the IOMMU suites: it copies between
 * its own 4 KiB buffer and memory, 28 address bits wide. Also the round
 * trip both IOMMU kinds must pass: memory to the device and back through
 * translated streaming mappings, and a device write into a coherent buffer.
 */
#pragma once

#include <varno/ktest.h>
#include <varno/delay.h>
#include <varno/dma-mapping.h>
#include <varno/pci.h>
#include <varno/slab.h>
#include <asm/io.h>

namespace edu_dma_test {
/* Internal to each suite: these carry bug-table entries, which a shared inline copy would lose. */
namespace {

constexpr u16 EDU_VENDOR = 0x1234, EDU_DEVICE = 0x11e8;
constexpr unsigned int EDU_DMA_SRC = 0x80, EDU_DMA_DST = 0x88, EDU_DMA_CNT = 0x90, EDU_DMA_CMD = 0x98;
constexpr u32 EDU_CMD_START = 1, EDU_CMD_TO_RAM = 2;
constexpr u64 EDU_BUFFER = 0x40000; /* the device's own buffer, in its address space */
constexpr size_t SZ_4K = 4096;
/* Transfers stay strictly inside the device's buffer (it refuses one that ends at its end). */
constexpr u32 XFER = 2048;

struct Edu {
	struct pci_dev *pdev;
	char *regs;
};

inline bool edu_get(Edu &e)
{
	e.pdev = pci_get_device(EDU_VENDOR, EDU_DEVICE, nullptr);
	if (!e.pdev)
		return false;
	if (pci_enable_device(e.pdev))
		return false;
	pci_set_master(e.pdev);
	e.regs = static_cast<char *>(pci_ioremap_bar(e.pdev, 0));
	/* The device's DMA engine reaches 28 bits. */
	dma_set_mask(&e.pdev->dev, DMA_BIT_MASK(28));
	e.pdev->dev.coherent_dma_mask = DMA_BIT_MASK(28);
	return e.regs != nullptr;
}

inline void edu_put(Edu &e)
{
	if (e.regs)
		iounmap(e.regs);
	pci_dev_put(e.pdev);
}

/* One transfer; true when the device finished it (it takes about 100 ms of device time). */
inline bool edu_dma(Edu &e, u64 src, u64 dst, u32 count, u32 cmd)
{
	writeq(src, e.regs + EDU_DMA_SRC);
	writeq(dst, e.regs + EDU_DMA_DST);
	writeq(count, e.regs + EDU_DMA_CNT);
	writeq(cmd | EDU_CMD_START, e.regs + EDU_DMA_CMD);
	for (int i = 0; i < 3000; i++) {
		if (!(readq(e.regs + EDU_DMA_CMD) & EDU_CMD_START))
			return true;
		msleep(10);
	}
	return false;
}

inline void fill(char *p, size_t n, u8 seed)
{
	for (size_t i = 0; i < n; i++)
		p[i] = static_cast<char>(seed + i * 7);
}

inline bool same(const char *p, size_t n, u8 seed)
{
	for (size_t i = 0; i < n; i++)
		if (p[i] != static_cast<char>(seed + i * 7))
			return false;
	return true;
}

/* Memory to the device's buffer, then back into another page, through translated streaming mappings. */
inline void streaming_round_trip(struct ktest *t, Edu &e, char *out, char *in)
{
	struct device *dev = &e.pdev->dev;

	fill(out, SZ_4K, 0x5a);
	const dma_addr_t to_dev = dma_map_single(dev, out, SZ_4K, DMA_TO_DEVICE);
	KTEST_ASSERT(t, !dma_mapping_error(dev, to_dev));
	/* Translated: a device address of the domain, not the buffer's physical address. */
	KTEST_EXPECT(t, to_dev != __pa(out));
	KTEST_EXPECT(t, to_dev < DMA_BIT_MASK(28));
	KTEST_EXPECT_EQ(t, to_dev & (SZ_4K - 1), __pa(out) & (SZ_4K - 1));
	KTEST_ASSERT(t, edu_dma(e, to_dev, EDU_BUFFER, XFER, 0));
	dma_unmap_single(dev, to_dev, SZ_4K, DMA_TO_DEVICE);

	const dma_addr_t from_dev = dma_map_single(dev, in, SZ_4K, DMA_FROM_DEVICE);
	KTEST_ASSERT(t, !dma_mapping_error(dev, from_dev));
	KTEST_ASSERT(t, edu_dma(e, EDU_BUFFER, from_dev, XFER, EDU_CMD_TO_RAM));
	dma_unmap_single(dev, from_dev, SZ_4K, DMA_FROM_DEVICE);
	KTEST_EXPECT(t, same(in, XFER, 0x5a));
	KTEST_EXPECT_EQ(t, in[XFER], 0);
}

/* A coherent buffer spanning two pages: the device writes into the second, the CPU reads it. */
inline void coherent_device_write(struct ktest *t, Edu &e)
{
	struct device *dev = &e.pdev->dev;
	dma_addr_t coh = 0;
	char *c = static_cast<char *>(dma_alloc_coherent(dev, 2 * SZ_4K, &coh, GFP_KERNEL));

	KTEST_ASSERT(t, c);
	KTEST_EXPECT(t, coh != __pa(c));
	KTEST_EXPECT(t, edu_dma(e, EDU_BUFFER, coh + SZ_4K + 16, 256, EDU_CMD_TO_RAM));
	KTEST_EXPECT(t, same(c + SZ_4K + 16, 256, 0x5a));
	KTEST_EXPECT_EQ(t, c[SZ_4K + 15], 0);
	dma_free_coherent(dev, 2 * SZ_4K, c, coh);
}

/* The round trip every translating unit must pass. */
inline void translated_round_trip(struct ktest *t, Edu &e)
{
	char *out = static_cast<char *>(kmalloc(SZ_4K, GFP_KERNEL));
	char *in = static_cast<char *>(kzalloc(SZ_4K, GFP_KERNEL));

	if (out && in)
		streaming_round_trip(t, e, out, in);
	else
		ktest_fail(t, __FILE__, __LINE__, "no buffers");
	kfree(out);
	kfree(in);
	coherent_device_write(t, e);
}

} // namespace
} // namespace edu_dma_test
