/*
 * 8250 DMA: received and transmitted bytes move through a pair of DMA
 * engine slave channels instead of by program.
 *
 * The transmit side sends the contiguous part of the ring and chains the
 * next transfer from its completion; the receive side fills a coherent
 * buffer and hands what arrived to the flip buffer, early when the UART
 * reports a character time-out.
 */
#include <varno/serial_8250_dma.h>
#include <varno/serial_8250.h>
#include <varno/serial_core.h>
#include <varno/circ_buf.h>
#include <varno/device.h>
#include <varno/dma-mapping.h>
#include <varno/errno.h>
#include <varno/tty.h>
#include <varno/tty_flip.h>
#include <varno/tty_port.h>
#include <uapi/varno/serial_reg.h>

/* Sending waits while the tty is stopped or the hardware flow control holds the line. */
static bool tx_stopped(struct uart_port *port)
{
	struct tty_struct *tty = port->state->port.tty;
	return (tty && tty->stopped) || port->hw_stopped;
}

static void __dma_tx_complete(void *param)
{
	auto *p = static_cast<struct uart_8250_port *>(param);
	struct uart_8250_dma *dma = p->dma;
	struct circ_buf *xmit = &p->port.state->xmit;

	SpinLockIrqSave guard(p->port.lock);
	/* Released meanwhile: the port is shutting down, and no transfer may follow on the stopped channel. */
	if (!dma->txchan)
		return;
	dma_sync_single_for_cpu(dma->txchan->device->dev, dma->tx_addr, UART_XMIT_SIZE, DMA_TO_DEVICE);
	dma->tx_running = 0;
	xmit->tail = (xmit->tail + dma->tx_size) & (UART_XMIT_SIZE - 1);
	p->port.icount.tx += dma->tx_size;
	if (uart_circ_chars_pending(xmit) < WAKEUP_CHARS)
		uart_write_wakeup(&p->port);
	if (serial8250_tx_dma(p)) {
		/* The interrupt path takes over by program. */
		p->ier |= UART_IER_THRI;
		serial_out(p, UART_IER, p->ier);
	}
}

static void __dma_rx_complete(void *param)
{
	auto *p = static_cast<struct uart_8250_port *>(param);
	struct uart_8250_dma *dma = p->dma;
	struct tty_port *tty_port = &p->port.state->port;
	struct dma_tx_state state = {};

	dma->rx_running = 0;
	dmaengine_tx_status(dma->rxchan, dma->rx_cookie, &state);

	size_t count = state.residue <= dma->rx_size ? dma->rx_size - state.residue : 0;
	tty_insert_flip_string(tty_port, static_cast<const unsigned char *>(dma->rx_buf), count);
	p->port.icount.rx += count;
	tty_flip_buffer_push(tty_port);
}

/*
 * The controller's completion of a receive transfer. A character time-out
 * may have flushed the same transfer (under the port lock, from the
 * interrupt) just as it finished: only the first of the two hands its bytes
 * on, or they would reach the tty twice.
 */
static void dma_rx_complete(void *param)
{
	auto *p = static_cast<struct uart_8250_port *>(param);

	SpinLockIrqSave guard(p->port.lock);
	if (p->dma->rx_running)
		__dma_rx_complete(p);
}

extern "C" int serial8250_tx_dma(struct uart_8250_port *p)
{
	struct uart_8250_dma *dma = p->dma;
	struct circ_buf *xmit = &p->port.state->xmit;

	if (tx_stopped(&p->port) || dma->tx_running || uart_circ_empty(xmit))
		return 0;

	dma->tx_size = CIRC_CNT_TO_END(xmit->head, xmit->tail, UART_XMIT_SIZE);
	struct dma_async_tx_descriptor *desc =
		dmaengine_prep_slave_single(dma->txchan, dma->tx_addr + xmit->tail, dma->tx_size,
					    DMA_MEM_TO_DEV, DMA_PREP_INTERRUPT | DMA_CTRL_ACK);
	if (!desc) {
		dma->tx_err = 1;
		return -EBUSY;
	}

	dma->tx_running = 1;
	desc->callback = __dma_tx_complete;
	desc->callback_param = p;
	dma->tx_cookie = dmaengine_submit(desc);
	dma_sync_single_for_device(dma->txchan->device->dev, dma->tx_addr, UART_XMIT_SIZE, DMA_TO_DEVICE);
	dma_async_issue_pending(dma->txchan);

	if (dma->tx_err) {
		/* DMA works again: no more transmit interrupts. */
		dma->tx_err = 0;
		if (p->ier & UART_IER_THRI) {
			p->ier &= ~UART_IER_THRI;
			serial_out(p, UART_IER, p->ier);
		}
	}
	return 0;
}

extern "C" int serial8250_rx_dma(struct uart_8250_port *p)
{
	struct uart_8250_dma *dma = p->dma;

	if (dma->rx_running)
		return 0;
	struct dma_async_tx_descriptor *desc =
		dmaengine_prep_slave_single(dma->rxchan, dma->rx_addr, dma->rx_size, DMA_DEV_TO_MEM,
					    DMA_PREP_INTERRUPT | DMA_CTRL_ACK);
	if (!desc)
		return -EBUSY;

	dma->rx_running = 1;
	desc->callback = dma_rx_complete;
	desc->callback_param = p;
	dma->rx_cookie = dmaengine_submit(desc);
	dma_async_issue_pending(dma->rxchan);
	return 0;
}

extern "C" void serial8250_rx_dma_flush(struct uart_8250_port *p)
{
	struct uart_8250_dma *dma = p->dma;

	if (dma->rx_running) {
		dmaengine_pause(dma->rxchan);
		__dma_rx_complete(p);
		dmaengine_terminate_async(dma->rxchan);
	}
}

/* The named channel of the port's device, else one the glue's filter accepts. */
static struct dma_chan *request_chan(struct uart_8250_port *p, const char *name, void *param)
{
	struct uart_8250_dma *dma = p->dma;
	struct dma_chan *chan = dma_request_slave_channel(p->port.dev, name);

	if (!chan && dma->fn && param) {
		dma_cap_mask_t mask;
		dma_cap_zero(mask);
		dma_cap_set(DMA_SLAVE, mask);
		chan = dma_request_channel(mask, dma->fn, param);
	}
	return chan;
}

extern "C" int serial8250_request_dma(struct uart_8250_port *p)
{
	struct uart_8250_dma *dma = p->dma;
	phys_addr_t rx_dma_addr = dma->rx_dma_addr ? dma->rx_dma_addr : p->port.mapbase;
	phys_addr_t tx_dma_addr = dma->tx_dma_addr ? dma->tx_dma_addr : p->port.mapbase;
	struct dma_slave_caps caps;
	int ret;

	dma->rxconf.direction = DMA_DEV_TO_MEM;
	dma->rxconf.src_addr_width = DMA_SLAVE_BUSWIDTH_1_BYTE;
	dma->rxconf.src_addr = rx_dma_addr + UART_RX;

	dma->txconf.direction = DMA_MEM_TO_DEV;
	dma->txconf.dst_addr_width = DMA_SLAVE_BUSWIDTH_1_BYTE;
	dma->txconf.dst_addr = tx_dma_addr + UART_TX;

	dma->rxchan = request_chan(p, "rx", dma->rx_param);
	if (!dma->rxchan)
		return -ENODEV;

	/* Receiving needs pause, terminate and a residue finer than whole descriptors. */
	ret = dma_get_slave_caps(dma->rxchan, &caps);
	if (ret)
		goto release_rx;
	if (!caps.cmd_pause || !caps.cmd_terminate ||
	    caps.residue_granularity == DMA_RESIDUE_GRANULARITY_DESCRIPTOR) {
		ret = -EINVAL;
		goto release_rx;
	}
	dmaengine_slave_config(dma->rxchan, &dma->rxconf);

	dma->txchan = request_chan(p, "tx", dma->tx_param);
	if (!dma->txchan) {
		ret = -ENODEV;
		goto release_rx;
	}
	ret = dma_get_slave_caps(dma->txchan, &caps);
	if (ret)
		goto err;
	if (!caps.cmd_terminate) {
		ret = -EINVAL;
		goto err;
	}
	dmaengine_slave_config(dma->txchan, &dma->txconf);

	if (!dma->rx_size)
		dma->rx_size = PAGE_SIZE;
	dma->rx_buf = dma_alloc_coherent(dma->rxchan->device->dev, dma->rx_size, &dma->rx_addr, GFP_KERNEL);
	if (!dma->rx_buf) {
		ret = -ENOMEM;
		goto err;
	}

	dma->tx_addr = dma_map_single(dma->txchan->device->dev, p->port.state->xmit.buf, UART_XMIT_SIZE,
				      DMA_TO_DEVICE);
	if (dma_mapping_error(dma->txchan->device->dev, dma->tx_addr)) {
		dma_free_coherent(dma->rxchan->device->dev, dma->rx_size, dma->rx_buf, dma->rx_addr);
		dma->rx_buf = nullptr;
		ret = -ENOMEM;
		goto err;
	}

	dev_dbg(p->port.dev, "got both dma channels\n");
	return 0;
err:
	dma_release_channel(dma->txchan);
	dma->txchan = nullptr;
release_rx:
	dma_release_channel(dma->rxchan);
	dma->rxchan = nullptr;
	return ret;
}

extern "C" void serial8250_release_dma(struct uart_8250_port *p)
{
	struct uart_8250_dma *dma = p->dma;

	if (!dma)
		return;

	dmaengine_terminate_sync(dma->rxchan);
	dma_free_coherent(dma->rxchan->device->dev, dma->rx_size, dma->rx_buf, dma->rx_addr);
	dma_release_channel(dma->rxchan);
	dma->rxchan = nullptr;
	dma->rx_buf = nullptr;
	/* A transfer stopped here is over: the next start-up's first receive must start one, not wait for it. */
	dma->rx_running = 0;

	/*
	 * The channel leaves the record first, under the port lock: a transmit
	 * completion running on another processor as the channel stops then
	 * chains no transfer onto it.
	 */
	struct dma_chan *txchan;
	{
		SpinLockIrqSave guard(p->port.lock);
		txchan = dma->txchan;
		dma->txchan = nullptr;
	}
	dmaengine_terminate_sync(txchan);
	dma_unmap_single(txchan->device->dev, dma->tx_addr, UART_XMIT_SIZE, DMA_TO_DEVICE);
	dma_release_channel(txchan);
	dma->tx_running = 0;

	dev_dbg(p->port.dev, "dma channels released\n");
}
