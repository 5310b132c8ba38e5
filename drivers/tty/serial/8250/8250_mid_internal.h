/*
 * Inside the Intel MID High Speed UART glue: the boards and the per-device
 * record, for the driver and its tests.
 */
#pragma once
#include <varno/types.h>
#include <varno/dma/hsu.h>
#include <varno/serial_8250_dma.h>

struct mid8250;
struct pci_dev;
struct pci_device_id;
struct uart_port;
struct ktermios;

struct mid8250_board {
	unsigned int flags; /* bits 2..0: the BAR of the registers */
	unsigned long freq; /* reference clock of the fractional divider, Hz */
	unsigned int base_baud;
	int (*setup)(struct mid8250 *mid, struct uart_port *p);
	void (*exit)(struct mid8250 *mid);
};

struct mid8250 {
	int line;
	int dma_index;           /* which HSU channel pair */
	struct pci_dev *dma_dev; /* the DMA controller, or null for none */
	struct uart_8250_dma dma;
	const struct mid8250_board *board;
	struct hsu_dma_chip dma_chip; /* dnv_board only */
};

enum { MID_BOARD_PNW, MID_BOARD_TNG, MID_BOARD_DNV };
extern const struct mid8250_board mid8250_boards[];
extern const struct pci_device_id mid8250_pci_ids[];

#define INTEL_MID_UART_FISR 0x08
#define INTEL_MID_UART_PS 0x30
#define INTEL_MID_UART_MUL 0x34
#define INTEL_MID_UART_DIV 0x38

int mid8250_probe(struct pci_dev *pdev, const struct pci_device_id *id);
void mid8250_remove(struct pci_dev *pdev);
void mid8250_set_termios(struct uart_port *p, struct ktermios *termios, struct ktermios *old);
