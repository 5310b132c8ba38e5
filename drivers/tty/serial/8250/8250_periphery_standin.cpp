/*
 * STAND-IN: 8250 DMA, PnP ports and the Fintek SuperIO probe, until the DMA
 * engine and the PnP and SuperIO code exist. No port gets a DMA record yet; should one, start-up
 * fails to get channels and the port runs by program, as it would without
 * the channels. No SuperIO is recognised.
 */
#include <varno/serial_8250.h>
#include <varno/errno.h>

int serial8250_request_dma(struct uart_8250_port *)
{
	return -ENODEV;
}

void serial8250_release_dma(struct uart_8250_port *)
{
}

int serial8250_tx_dma(struct uart_8250_port *)
{
	return -EBUSY;
}

int serial8250_rx_dma(struct uart_8250_port *)
{
	return -EBUSY;
}

void serial8250_rx_dma_flush(struct uart_8250_port *)
{
}

int fintek_8250_probe(struct uart_8250_port *)
{
	return -ENODEV;
}

int serial8250_pnp_init(void)
{
	return 0;
}

void serial8250_pnp_exit(void)
{
}
