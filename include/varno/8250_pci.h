/*
 * PCI serial boards whose UARTs are 8250-compatible: the board descriptions,
 * the per-device record and the services other PCI drivers may use
 * (drivers/tty/serial/8250/8250_pci.cpp).
 */
#pragma once
#include <varno/types.h>
#include <varno/err.h>

struct pci_dev;
struct uart_8250_port;

/* Board flags: bits 2..0 are the BAR holding the ports. */
#define FL_BASE_MASK 0x0007
#define FL_BASE0 0x0000
#define FL_BASE1 0x0001
#define FL_BASE2 0x0002
#define FL_BASE3 0x0003
#define FL_BASE4 0x0004
#define FL_GET_BASE(x) ((x) & FL_BASE_MASK)
#define FL_BASE_BARS 0x0008   /* each port has its own BAR, consecutive from the base BAR */
#define FL_NOIRQ 0x0080       /* the ports have no interrupt */
#define FL_REGION_SZ_CAP 0x0100 /* the port count is capped by the size of the BAR */

/* Layout of a card: each port's uartclk is 16 * base_baud. */
struct pciserial_board {
	u32 flags;
	u32 num_ports;
	u32 base_baud;
	u32 uart_offset;  /* bytes between ports in one BAR */
	u32 reg_shift;    /* register spacing */
	u32 first_offset; /* offset of the first port in its BAR */
};

struct pci_serial_quirk;

/* One bound device: its quirk, its board and the 8250 line of each port. */
struct serial_private {
	struct pci_dev *dev;
	unsigned int nr; /* ports registered */
	const struct pci_serial_quirk *quirk;
	const struct pciserial_board *board;
	int line[]; /* negative when registration failed */
};

/* Special initialisation, placement and clean-up of one kind of card. */
struct pci_serial_quirk {
	u32 vendor, device, subvendor, subdevice; /* PCI_ANY_ID matches anything */
	int (*probe)(struct pci_dev *dev);
	/* < 0: error; 0: the board's port count; > 0: the port count */
	int (*init)(struct pci_dev *dev);
	/* 0: placed; < 0: error; > 0: no more ports */
	int (*setup)(struct serial_private *priv, const struct pciserial_board *board,
		     struct uart_8250_port *port, int idx);
	void (*exit)(struct pci_dev *dev);
};

#ifdef __cplusplus
extern "C" {
#endif
struct serial_private *pciserial_init_ports(struct pci_dev *dev, const struct pciserial_board *board);
void pciserial_remove_ports(struct serial_private *priv);
void pciserial_suspend_ports(struct serial_private *priv);
void pciserial_resume_ports(struct serial_private *priv);
#ifdef __cplusplus
}
#endif
