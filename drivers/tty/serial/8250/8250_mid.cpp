/*
 * The High Speed UARTs of Intel MID platforms ("8250_mid"): PCI functions
 * whose UART has a fractional baud divider and whose DMA is the HSU DMA
 * block, found beside the UART (Penwell, Tangier) or inside it (Denverton).
 */
#include <varno/device.h>
#include <varno/dmaengine.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/pci.h>
#include <varno/rational.h>
#include <varno/serial_8250.h>
#include <varno/serial_core.h>
#include <varno/termios.h>
#include <asm/io.h>
#include "8250_mid_internal.h"

#define FL_GET_BASE(x) ((x) & 0x7)
#define DNV_DMA_CHAN_OFFSET 0x80

/* Penwell: three UARTs, each with its DMA channel pair on function 3 of the same slot. */
static int pnw_setup(struct mid8250 *mid, struct uart_port *p)
{
	struct pci_dev *pdev = to_pci_dev(p->dev);

	switch (pdev->device) {
	case 0x081B:
		mid->dma_index = 0;
		break;
	case 0x081C:
		mid->dma_index = 1;
		break;
	case 0x081D:
		mid->dma_index = 2;
		break;
	default:
		return -EINVAL;
	}
	mid->dma_dev = pci_get_slot(pdev->bus, PCI_DEVFN(PCI_SLOT(pdev->devfn), 3));
	return 0;
}

/* The DMA controller found on the bus was taken with a reference; the port gives it back. */
static void mid_put_dma_dev(struct mid8250 *mid)
{
	pci_dev_put(mid->dma_dev);
	mid->dma_dev = nullptr;
}

/* Tangier: function 0 is the global register block; the DMA controller is slot 5, function 0. */
static int tng_setup(struct mid8250 *mid, struct uart_port *p)
{
	struct pci_dev *pdev = to_pci_dev(p->dev);
	int index = PCI_FUNC(pdev->devfn);

	if (index-- == 0)
		return -ENODEV;
	mid->dma_index = index;
	mid->dma_dev = pci_get_slot(pdev->bus, PCI_DEVFN(5, 0));
	return 0;
}

static int dnv_handle_irq(struct uart_port *p)
{
	auto *mid = static_cast<struct mid8250 *>(p->private_data);
	struct uart_8250_port *up = up_to_u8250p(p);
	unsigned int fisr = p->serial_in(p, INTEL_MID_UART_FISR);
	u32 status;
	int ret = 0;
	int err;

	if (fisr & (1 << 2)) {
		err = hsu_dma_get_status(&mid->dma_chip, 1, &status);
		if (err > 0) {
			/* Under the port lock, as the 8250 interrupt flushes: the completion checks there. */
			SpinLockIrqSave guard(p->lock);
			serial8250_rx_dma_flush(up);
			ret |= 1;
		} else if (err == 0) {
			ret |= hsu_dma_do_irq(&mid->dma_chip, 1, status);
		}
	}
	if (fisr & (1 << 1)) {
		err = hsu_dma_get_status(&mid->dma_chip, 0, &status);
		if (err > 0)
			ret |= 1;
		else if (err == 0)
			ret |= hsu_dma_do_irq(&mid->dma_chip, 0, status);
	}
	if (fisr & (1 << 0))
		ret |= serial8250_handle_irq(p, p->serial_in(p, UART_IIR));
	return IRQ_RETVAL(ret);
}

/* Denverton: the DMA block sits in the UART's own BAR; without it the port runs by program. */
static int dnv_setup(struct mid8250 *mid, struct uart_port *p)
{
	struct hsu_dma_chip *chip = &mid->dma_chip;
	struct pci_dev *pdev = to_pci_dev(p->dev);
	unsigned int bar = FL_GET_BASE(mid->board->flags);

	chip->dev = &pdev->dev;
	chip->irq = pdev->irq;
	chip->regs = p->membase;
	chip->length = pci_resource_len(pdev, bar);
	chip->offset = DNV_DMA_CHAN_OFFSET;

	if (hsu_dma_probe(chip))
		return 0;
	mid->dma_dev = pdev;
	p->handle_irq = dnv_handle_irq;
	return 0;
}

static void dnv_exit(struct mid8250 *mid)
{
	if (!mid->dma_dev)
		return;
	hsu_dma_remove(&mid->dma_chip);
}

const struct mid8250_board mid8250_boards[] = {
	[MID_BOARD_PNW] = {FL_GET_BASE(0), 50000000, 115200, pnw_setup, mid_put_dma_dev},
	[MID_BOARD_TNG] = {FL_GET_BASE(0), 38400000, 1843200, tng_setup, mid_put_dma_dev},
	[MID_BOARD_DNV] = {FL_GET_BASE(1), 133333333, 115200, dnv_setup, dnv_exit},
};

/* The fractional divider: uartclk = Q * 16 / P, with M/D approximating Q/F. */
void mid8250_set_termios(struct uart_port *p, struct ktermios *termios, struct ktermios *old)
{
	auto *mid = static_cast<struct mid8250 *>(p->private_data);
	unsigned long baud = tty_termios_baud_rate(termios);
	unsigned long freq = mid->board->freq;
	unsigned long w = (1UL << 24) - 1;
	unsigned long mul, div;
	unsigned short ps = 16;

	if (!baud)
		baud = 9600;
	unsigned long fuart = baud * ps;

	if (freq < fuart) {
		/* Any prescaler will do. */
		ps = freq > baud ? static_cast<unsigned short>(freq / baud) : 1;
		fuart = baud * ps;
	} else {
		/* The largest power of two that keeps Q at or below F. */
		fuart <<= __fls(freq / fuart);
	}

	rational_best_approximation(fuart, freq, w, w, &mul, &div);
	p->uartclk = fuart * 16 / ps;

	writel(ps, p->membase + INTEL_MID_UART_PS);
	writel(mul, p->membase + INTEL_MID_UART_MUL);
	writel(div, p->membase + INTEL_MID_UART_DIV);

	serial8250_do_set_termios(p, termios, old);
}

static bool mid8250_dma_filter(struct dma_chan *chan, void *param)
{
	auto *s = static_cast<struct hsu_dma_slave *>(param);

	if (s->dma_dev != chan->device->dev || s->chan_id != chan->chan_id)
		return false;
	chan->private_ = s;
	return true;
}

static int mid8250_dma_setup(struct mid8250 *mid, struct uart_8250_port *port)
{
	struct uart_8250_dma *dma = &mid->dma;
	struct device *dev = port->port.dev;

	if (!mid->dma_dev)
		return 0;

	auto *rx_param = static_cast<struct hsu_dma_slave *>(devm_kzalloc(dev, sizeof(struct hsu_dma_slave), GFP_KERNEL));
	if (!rx_param)
		return -ENOMEM;
	auto *tx_param = static_cast<struct hsu_dma_slave *>(devm_kzalloc(dev, sizeof(struct hsu_dma_slave), GFP_KERNEL));
	if (!tx_param)
		return -ENOMEM;

	rx_param->chan_id = mid->dma_index * 2 + 1;
	tx_param->chan_id = mid->dma_index * 2;
	rx_param->dma_dev = &mid->dma_dev->dev;
	tx_param->dma_dev = &mid->dma_dev->dev;
	dma->rxconf.src_maxburst = 64;
	dma->txconf.dst_maxburst = 64;
	dma->fn = mid8250_dma_filter;
	dma->rx_param = rx_param;
	dma->tx_param = tx_param;
	port->dma = dma;
	return 0;
}

int mid8250_probe(struct pci_dev *pdev, const struct pci_device_id *id)
{
	struct uart_8250_port uart;
	int ret;

	ret = pcim_enable_device(pdev);
	if (ret)
		return ret;
	pci_set_master(pdev);

	auto *mid = static_cast<struct mid8250 *>(devm_kzalloc(&pdev->dev, sizeof(struct mid8250), GFP_KERNEL));
	if (!mid)
		return -ENOMEM;
	mid->board = &mid8250_boards[id->driver_data];
	unsigned int bar = FL_GET_BASE(mid->board->flags);

	memset(&uart, 0, sizeof(uart));
	uart.port.dev = &pdev->dev;
	uart.port.irq = pdev->irq;
	uart.port.private_data = mid;
	uart.port.type = PORT_16750;
	uart.port.iotype = UPIO_MEM;
	uart.port.uartclk = mid->board->base_baud * 16;
	uart.port.flags = UPF_SHARE_IRQ | UPF_FIXED_PORT | UPF_FIXED_TYPE;
	uart.port.set_termios = mid8250_set_termios;
	uart.port.mapbase = pci_resource_start(pdev, bar);
	uart.port.membase = static_cast<unsigned char *>(pcim_iomap(pdev, bar, 0));
	if (!uart.port.membase)
		return -ENOMEM;

	if (mid->board->setup) {
		ret = mid->board->setup(mid, &uart.port);
		if (ret)
			return ret;
	}

	ret = mid8250_dma_setup(mid, &uart);
	if (ret)
		goto err;

	ret = serial8250_register_8250_port(&uart);
	if (ret < 0)
		goto err;

	mid->line = ret;
	pci_set_drvdata(pdev, mid);
	return 0;
err:
	if (mid->board->exit)
		mid->board->exit(mid);
	return ret;
}

void mid8250_remove(struct pci_dev *pdev)
{
	auto *mid = static_cast<struct mid8250 *>(pci_get_drvdata(pdev));

	/* The line first: until its shut-down the port may hold channels of the DMA controller exit lets go of. */
	serial8250_unregister_port(mid->line);
	if (mid->board->exit)
		mid->board->exit(mid);
}

const struct pci_device_id mid8250_pci_ids[] = {
	{0x8086, 0x081B, PCI_ANY_ID, PCI_ANY_ID, 0, 0, MID_BOARD_PNW},
	{0x8086, 0x081C, PCI_ANY_ID, PCI_ANY_ID, 0, 0, MID_BOARD_PNW},
	{0x8086, 0x081D, PCI_ANY_ID, PCI_ANY_ID, 0, 0, MID_BOARD_PNW},
	{0x8086, 0x1191, PCI_ANY_ID, PCI_ANY_ID, 0, 0, MID_BOARD_TNG},
	{0x8086, 0x19D8, PCI_ANY_ID, PCI_ANY_ID, 0, 0, MID_BOARD_DNV},
	{0, 0, 0, 0, 0, 0, 0},
};

static struct pci_driver mid8250_pci_driver = {
	.node = {},
	.name = "8250_mid",
	.id_table = mid8250_pci_ids,
	.probe = mid8250_probe,
	.remove = mid8250_remove,
	.err_handler = nullptr,
	.driver = {},
};

static int __init mid8250_init(void)
{
	return pci_register_driver(&mid8250_pci_driver);
}
device_initcall(mid8250_init);
