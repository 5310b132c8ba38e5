/*
 * PCI serial and modem cards whose UARTs are 8250-compatible ("8250_pci").
 *
 * A device is matched by serial_pci_tbl, which names a board layout, or by
 * class, in which case the layout is guessed from its BARs. The first quirk
 * of pci_serial_quirks whose IDs match supplies the card's special
 * initialisation, port placement and clean-up; the last quirk matches every
 * card. One 8250 port is registered per UART.
 */
#include <varno/8250_pci.h>
#include <varno/pci.h>
#include <varno/serial_8250.h>
#include <varno/serial_core.h>
#include <varno/device.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <asm/io.h>
#include <varno/iomap.h>
#include <varno/ioport.h>
#include <varno/module.h>
#include <varno/slab.h>
#include <varno/string.h>
#include "8250_pci_internal.h"

/* Board layouts, indexed by pci_board_num_t. */
const struct pciserial_board pci_boards[] = {
	{ 0x0, 1, 115200, 8, 0, 0 }, /* pbn_default */
	{ 0x0, 1, 115200, 8, 0, 0 }, /* pbn_b0_1_115200 */
	{ 0x0, 2, 115200, 8, 0, 0 }, /* pbn_b0_2_115200 */
	{ 0x0, 4, 115200, 8, 0, 0 }, /* pbn_b0_4_115200 */
	{ 0x0, 5, 115200, 8, 0, 0 }, /* pbn_b0_5_115200 */
	{ 0x0, 8, 115200, 8, 0, 0 }, /* pbn_b0_8_115200 */
	{ 0x0, 1, 921600, 8, 0, 0 }, /* pbn_b0_1_921600 */
	{ 0x0, 2, 921600, 8, 0, 0 }, /* pbn_b0_2_921600 */
	{ 0x0, 4, 921600, 8, 0, 0 }, /* pbn_b0_4_921600 */
	{ 0x0, 2, 1130000, 8, 0, 0 }, /* pbn_b0_2_1130000 */
	{ 0x0, 4, 1152000, 8, 0, 0 }, /* pbn_b0_4_1152000 */
	{ 0x0, 2, 1152000, 512, 0, 0 }, /* pbn_b0_2_1152000_200 */
	{ 0x0, 4, 1152000, 512, 0, 0 }, /* pbn_b0_4_1152000_200 */
	{ 0x0, 8, 1152000, 512, 0, 0 }, /* pbn_b0_8_1152000_200 */
	{ 0x0, 4, 1250000, 8, 0, 0 }, /* pbn_b0_4_1250000 */
	{ 0x0, 2, 1843200, 8, 0, 0 }, /* pbn_b0_2_1843200 */
	{ 0x0, 4, 1843200, 8, 0, 0 }, /* pbn_b0_4_1843200 */
	{ 0x0, 2, 1843200, 512, 0, 0 }, /* pbn_b0_2_1843200_200 */
	{ 0x0, 4, 1843200, 512, 0, 0 }, /* pbn_b0_4_1843200_200 */
	{ 0x0, 8, 1843200, 512, 0, 0 }, /* pbn_b0_8_1843200_200 */
	{ 0x0, 1, 4000000, 8, 0, 0 }, /* pbn_b0_1_4000000 */
	{ 0x8, 1, 115200, 8, 0, 0 }, /* pbn_b0_bt_1_115200 */
	{ 0x8, 2, 115200, 8, 0, 0 }, /* pbn_b0_bt_2_115200 */
	{ 0x8, 4, 115200, 8, 0, 0 }, /* pbn_b0_bt_4_115200 */
	{ 0x8, 8, 115200, 8, 0, 0 }, /* pbn_b0_bt_8_115200 */
	{ 0x8, 1, 460800, 8, 0, 0 }, /* pbn_b0_bt_1_460800 */
	{ 0x8, 2, 460800, 8, 0, 0 }, /* pbn_b0_bt_2_460800 */
	{ 0x8, 4, 460800, 8, 0, 0 }, /* pbn_b0_bt_4_460800 */
	{ 0x8, 1, 921600, 8, 0, 0 }, /* pbn_b0_bt_1_921600 */
	{ 0x8, 2, 921600, 8, 0, 0 }, /* pbn_b0_bt_2_921600 */
	{ 0x8, 4, 921600, 8, 0, 0 }, /* pbn_b0_bt_4_921600 */
	{ 0x8, 8, 921600, 8, 0, 0 }, /* pbn_b0_bt_8_921600 */
	{ 0x1, 1, 115200, 8, 0, 0 }, /* pbn_b1_1_115200 */
	{ 0x1, 2, 115200, 8, 0, 0 }, /* pbn_b1_2_115200 */
	{ 0x1, 4, 115200, 8, 0, 0 }, /* pbn_b1_4_115200 */
	{ 0x1, 8, 115200, 8, 0, 0 }, /* pbn_b1_8_115200 */
	{ 0x1, 16, 115200, 8, 0, 0 }, /* pbn_b1_16_115200 */
	{ 0x1, 1, 921600, 8, 0, 0 }, /* pbn_b1_1_921600 */
	{ 0x1, 2, 921600, 8, 0, 0 }, /* pbn_b1_2_921600 */
	{ 0x1, 4, 921600, 8, 0, 0 }, /* pbn_b1_4_921600 */
	{ 0x1, 8, 921600, 8, 0, 0 }, /* pbn_b1_8_921600 */
	{ 0x1, 2, 1250000, 8, 0, 0 }, /* pbn_b1_2_1250000 */
	{ 0x9, 1, 115200, 8, 0, 0 }, /* pbn_b1_bt_1_115200 */
	{ 0x9, 2, 115200, 8, 0, 0 }, /* pbn_b1_bt_2_115200 */
	{ 0x9, 4, 115200, 8, 0, 0 }, /* pbn_b1_bt_4_115200 */
	{ 0x9, 2, 921600, 8, 0, 0 }, /* pbn_b1_bt_2_921600 */
	{ 0x1, 1, 1382400, 8, 0, 0 }, /* pbn_b1_1_1382400 */
	{ 0x1, 2, 1382400, 8, 0, 0 }, /* pbn_b1_2_1382400 */
	{ 0x1, 4, 1382400, 8, 0, 0 }, /* pbn_b1_4_1382400 */
	{ 0x1, 8, 1382400, 8, 0, 0 }, /* pbn_b1_8_1382400 */
	{ 0x2, 1, 115200, 8, 0, 0 }, /* pbn_b2_1_115200 */
	{ 0x2, 2, 115200, 8, 0, 0 }, /* pbn_b2_2_115200 */
	{ 0x2, 4, 115200, 8, 0, 0 }, /* pbn_b2_4_115200 */
	{ 0x2, 8, 115200, 8, 0, 0 }, /* pbn_b2_8_115200 */
	{ 0x2, 1, 460800, 8, 0, 0 }, /* pbn_b2_1_460800 */
	{ 0x2, 4, 460800, 8, 0, 0 }, /* pbn_b2_4_460800 */
	{ 0x2, 8, 460800, 8, 0, 0 }, /* pbn_b2_8_460800 */
	{ 0x2, 16, 460800, 8, 0, 0 }, /* pbn_b2_16_460800 */
	{ 0x2, 1, 921600, 8, 0, 0 }, /* pbn_b2_1_921600 */
	{ 0x2, 4, 921600, 8, 0, 0 }, /* pbn_b2_4_921600 */
	{ 0x2, 8, 921600, 8, 0, 0 }, /* pbn_b2_8_921600 */
	{ 0x2, 8, 1152000, 8, 0, 0 }, /* pbn_b2_8_1152000 */
	{ 0xa, 1, 115200, 8, 0, 0 }, /* pbn_b2_bt_1_115200 */
	{ 0xa, 2, 115200, 8, 0, 0 }, /* pbn_b2_bt_2_115200 */
	{ 0xa, 4, 115200, 8, 0, 0 }, /* pbn_b2_bt_4_115200 */
	{ 0xa, 2, 921600, 8, 0, 0 }, /* pbn_b2_bt_2_921600 */
	{ 0xa, 4, 921600, 8, 0, 0 }, /* pbn_b2_bt_4_921600 */
	{ 0x3, 2, 115200, 8, 0, 0 }, /* pbn_b3_2_115200 */
	{ 0x3, 4, 115200, 8, 0, 0 }, /* pbn_b3_4_115200 */
	{ 0x3, 8, 115200, 8, 0, 0 }, /* pbn_b3_8_115200 */
	{ 0x4, 2, 921600, 8, 0, 0 }, /* pbn_b4_bt_2_921600 */
	{ 0x4, 4, 921600, 8, 0, 0 }, /* pbn_b4_bt_4_921600 */
	{ 0x4, 8, 921600, 8, 0, 0 }, /* pbn_b4_bt_8_921600 */
	{ 0x2, 2, 921600, 1024, 7, 0 }, /* pbn_panacom */
	{ 0xa, 2, 921600, 1024, 7, 0 }, /* pbn_panacom2 */
	{ 0xa, 4, 921600, 1024, 7, 0 }, /* pbn_panacom4 */
	{ 0x2, 4, 921600, 32, 2, 3 }, /* pbn_plx_romulus */
	{ 0x0, 2, 4000000, 512, 0, 4096 }, /* pbn_endrun_2_4000000 */
	{ 0x100, 32, 115200, 8, 0, 0 }, /* pbn_oxsemi */
	{ 0x0, 1, 4000000, 512, 0, 4096 }, /* pbn_oxsemi_1_4000000 */
	{ 0x0, 2, 4000000, 512, 0, 4096 }, /* pbn_oxsemi_2_4000000 */
	{ 0x0, 4, 4000000, 512, 0, 4096 }, /* pbn_oxsemi_4_4000000 */
	{ 0x0, 8, 4000000, 512, 0, 4096 }, /* pbn_oxsemi_8_4000000 */
	{ 0x0, 32, 921600, 32, 2, 65536 }, /* pbn_intel_i960 */
	{ 0x80, 1, 458333, 8, 0, 131448 }, /* pbn_sgi_ioc3 */
	{ 0x0, 4, 921600, 64, 2, 512 }, /* pbn_computone_4 */
	{ 0x0, 6, 921600, 64, 2, 512 }, /* pbn_computone_6 */
	{ 0x0, 8, 921600, 64, 2, 512 }, /* pbn_computone_8 */
	{ 0x0, 8, 460800, 256, 4, 0 }, /* pbn_sbsxrsio */
	{ 0x0, 2, 921600, 512, 0, 0 }, /* pbn_exar_XR17C152 */
	{ 0x0, 4, 921600, 512, 0, 0 }, /* pbn_exar_XR17C154 */
	{ 0x0, 8, 921600, 512, 0, 0 }, /* pbn_exar_XR17C158 */
	{ 0x0, 2, 7812500, 1024, 0, 0 }, /* pbn_exar_XR17V352 */
	{ 0x0, 4, 7812500, 1024, 0, 0 }, /* pbn_exar_XR17V354 */
	{ 0x0, 8, 7812500, 1024, 0, 0 }, /* pbn_exar_XR17V358 */
	{ 0x0, 12, 7812500, 1024, 0, 0 }, /* pbn_exar_XR17V4358 */
	{ 0x0, 16, 7812500, 1024, 0, 0 }, /* pbn_exar_XR17V8358 */
	{ 0x0, 1, 921600, 512, 0, 0 }, /* pbn_exar_ibm_saturn */
	{ 0x0, 1, 8333333, 0, 0, 0 }, /* pbn_pasemi_1682M */
	{ 0x0, 2, 3686400, 16, 0, 2048 }, /* pbn_ni8430_2 */
	{ 0x0, 4, 3686400, 16, 0, 2048 }, /* pbn_ni8430_4 */
	{ 0x0, 8, 3686400, 16, 0, 2048 }, /* pbn_ni8430_8 */
	{ 0x0, 16, 3686400, 16, 0, 2048 }, /* pbn_ni8430_16 */
	{ 0x0, 1, 3906250, 512, 0, 4096 }, /* pbn_ADDIDATA_PCIe_1_3906250 */
	{ 0x0, 2, 3906250, 512, 0, 4096 }, /* pbn_ADDIDATA_PCIe_2_3906250 */
	{ 0x0, 4, 3906250, 512, 0, 4096 }, /* pbn_ADDIDATA_PCIe_4_3906250 */
	{ 0x0, 8, 3906250, 512, 0, 4096 }, /* pbn_ADDIDATA_PCIe_8_3906250 */
	{ 0x8, 2, 921600, 0, 2, 0 }, /* pbn_ce4100_1_115200 */
	{ 0x0, 8, 115200, 512, 0, 0 }, /* pbn_omegapci */
	{ 0x0, 2, 115200, 0, 0, 0 }, /* pbn_NETMOS9900_2s_115200 */
	{ 0x0, 1, 115200, 0, 2, 0 }, /* pbn_brcm_trumanage */
	{ 0x0, 4, 115200, 8, 0, 64 }, /* pbn_fintek_4 */
	{ 0x0, 8, 115200, 8, 0, 64 }, /* pbn_fintek_8 */
	{ 0x0, 12, 115200, 8, 0, 64 }, /* pbn_fintek_12 */
	{ 0x0, 2, 115200, 8, 0, 192 }, /* pbn_wch382_2 */
	{ 0x0, 4, 115200, 8, 0, 192 }, /* pbn_wch384_4 */
	{ 0x0, 1, 921600, 8, 0, 0 }, /* pbn_pericom_PI7C9X7951 */
	{ 0x0, 2, 921600, 8, 0, 0 }, /* pbn_pericom_PI7C9X7952 */
	{ 0x0, 4, 921600, 8, 0, 0 }, /* pbn_pericom_PI7C9X7954 */
	{ 0x0, 8, 921600, 8, 0, 0 }, /* pbn_pericom_PI7C9X7958 */
};
// The rows are positional, so a board added to the enum without its row here (or the reverse)
// stops the build. The check compares counts only: two rows in the wrong order still compile, and
// a card would then get another card's BAR, baud and offsets. Add both at the same position.
static_assert(sizeof(pci_boards) / sizeof(pci_boards[0]) == pbn_count);

// Prints the card's name and its four IDs, the values needed to write a new table or quirk entry.
// It only reports and never decides: pci_siig_init follows it with -ENODEV, while the National
// Instruments init functions follow it with 0 and let the card bind.
static void moan_device(const char *str, struct pci_dev *dev)
{
	dev_err(&dev->dev,
		"%s: %s\n"
		"Please send the output of lspci -vv, this\n"
		"message (0x%04x,0x%04x,0x%04x,0x%04x), the\n"
		"manufacturer and name of serial board or\n"
		"modem board to <serial@varno.example>.\n",
		pci_name(dev), str, dev->vendor, dev->device, dev->subsystem_vendor,
		dev->subsystem_device);
}

/* A memory BAR's managed mapping: made by the first port on it, shared by the others. */
static void *map_bar(struct pci_dev *dev, int bar)
{
	// The bar number can come from arithmetic on a port index, so it is checked before it is used
	// to index the table below. Callers see the same null as for a failed mapping and turn it into
	// -ENOMEM.
	if (bar < 0 || bar >= PCI_STD_NUM_BARS)
		return nullptr;
	// The table belongs to the device's managed resources, so callers never unmap what they get
	// from here. That is the difference from the init and exit functions that use pci_iomap or
	// ioremap_nocache: those take a short mapping of their own and drop it before they return.
	void *const *table = pcim_iomap_table(dev);
	if (!table)
		return nullptr;
	// The length 0 asks for the whole BAR, not just the first port's registers, so the one mapping
	// serves ports at any offset. With pbn_exar_XR17V354, port 3 lies at 3 * 1024 = 3072 inside
	// the mapping that port 0 made.
	return table[bar] ? table[bar] : pcim_iomap(dev, bar, 0);
}

/* Places a port at offset in bar: memory BARs are mapped once per device and kept until unbind. */
static int setup_port(struct serial_private *priv, struct uart_8250_port *port, u8 bar, unsigned int offset,
		      int regshift)
{
	// Nearly all placement functions end here once they have worked out a BAR and an offset. It
	// fills only the address fields of the port; flags, clock and type are left as the caller set
	// them.
	struct pci_dev *dev = priv->dev;

	// A port index beyond the card's layout shows up here as a BAR that does not exist. The error
	// makes pciserial_init_ports stop at this port and keep those registered before it, so a count
	// that is too high costs only the extra ports.
	if (bar >= PCI_STD_NUM_BARS)
		return -EINVAL;
	// The BAR itself decides between memory and I/O access, not the board table, so one table
	// entry can serve cards that decode the same layout either way.
	if (pci_resource_flags(dev, bar) & IORESOURCE_MEM) {
		void *base = map_bar(dev, bar);
		if (!base)
			return -ENOMEM;
		port->port.iotype = UPIO_MEM;
		port->port.iobase = 0;
		// The same offset is added to the bus address and to the mapped address, so mapbase and
		// membase name the same register. With first_offset 4096 and uart_offset 512, port 1 sits
		// 4608 bytes into both.
		port->port.mapbase = pci_resource_start(dev, bar) + offset;
		port->port.membase = static_cast<unsigned char *>(base) + offset;
		port->port.regshift = regshift;
	} else {
		// pciserial_init_ports reuses one uart structure for all ports of a card, so the memory
		// fields are cleared here rather than assumed to be zero. The memory branch clears iobase
		// for the same reason.
		port->port.iotype = UPIO_PORT;
		port->port.iobase = pci_resource_start(dev, bar) + offset;
		port->port.mapbase = 0;
		port->port.membase = nullptr;
		// Ports in I/O space are addressed with consecutive registers, so the board's reg_shift is
		// ignored here and applies to memory BARs only.
		port->port.regshift = 0;
	}
	return 0;
}

// The placement used by ordinary cards, and the last step of many special setup functions, which
// adjust flags or clock and then call it. Zero means placed; a positive value ends the card's port
// list quietly and a negative one is an error, though pciserial_init_ports stops in the same way
// for both.
int pci_default_setup(struct serial_private *priv, const struct pciserial_board *board,
		      struct uart_8250_port *port, int idx)
{
	unsigned int bar = FL_GET_BASE(board->flags), offset = board->first_offset;

	// There are two layouts: one BAR per port, or all ports in one BAR at equal distances. For
	// port 3, pbn_b0_bt_4_115200 gives BAR 3 at offset 0, while pbn_b0_4_115200 gives BAR 0 at
	// offset 3 * 8 = 24.
	if (board->flags & FL_BASE_BARS)
		bar += idx;
	else
		offset += idx * board->uart_offset;

	// For boards whose num_ports is an upper limit rather than a count, the size of the BAR
	// decides how many UARTs there are.
	if (board->flags & FL_REGION_SZ_CAP) {
		resource_size_t len = pci_resource_len(priv->dev, bar);
		// A UART has 8 registers, each 1 << reg_shift bytes apart, hence the shift by reg_shift +
		// 3. A 32-byte BAR with no first offset and no register shift holds 32 >> 3 = 4 ports. A
		// BAR no longer than first_offset gives 0 instead of letting the unsigned subtraction
		// wrap.
		unsigned int maxnr = len > board->first_offset
					     ? (len - board->first_offset) >> (board->reg_shift + 3)
					     : 0;
		// Returning 1 is how the loop in pciserial_init_ports learns that the previous port was
		// the last. With 4 ports in the BAR, indexes 0 to 3 are placed and index 4 ends the loop.
		if (idx >= static_cast<int>(maxnr))
			return 1;
	}
	return setup_port(priv, port, bar, offset, board->reg_shift);
}

/* ADDI-DATA APCI-7800: two ports per BAR. */
static int addidata_apci7800_setup(struct serial_private *priv, const struct pciserial_board *board,
				   struct uart_8250_port *port, int idx)
{
	// Here first is the index of the first port in the chosen BAR, so that idx - first is 0 or 1.
	// The card's table entry, pbn_b1_8_115200, starts at BAR 1: port 5 goes to BAR 1 + 2 = 3 at
	// offset (5 - 4) * 8 = 8, and port 7 to BAR 4 at offset 8.
	unsigned int bar = FL_GET_BASE(board->flags), first;

	if (idx < 2)
		first = 0;
	else if (idx < 4)
		bar += 1, first = 2;
	else if (idx < 6)
		bar += 2, first = 4;
	else
		bar += 3, first = 6;
	unsigned int offset = board->first_offset + (idx - first) * board->uart_offset;
	return setup_port(priv, port, bar, offset, board->reg_shift);
}

/* AFAVLAB: one BAR per port for the first four, then ports in BAR 4. */
static int afavlab_setup(struct serial_private *priv, const struct pciserial_board *board,
			 struct uart_8250_port *port, int idx)
{
	// The board's FL_BASE_BARS flag is not consulted, because this layout mixes both schemes. With
	// pbn_b0_bt_8_115200, ports 0 to 3 take BARs 0 to 3, port 4 takes BAR 4 at offset 0 and port 7
	// takes BAR 4 at offset 24.
	unsigned int bar = FL_GET_BASE(board->flags), offset = board->first_offset;

	if (idx < 4)
		bar += idx;
	else {
		bar = 4;
		offset += (idx - 4) * board->uart_offset;
	}
	return setup_port(priv, port, bar, offset, board->reg_shift);
}

/* HP Diva: the port count and the holes in the layout depend on the subsystem. */
static int pci_hp_diva_init(struct pci_dev *dev)
{
	// The subsystem ID is used because the different cards share one PCI device ID and one
	// wildcard table entry, pbn_b0_5_115200, whose five ports would be too many for the variants
	// listed here.
	switch (dev->subsystem_device) {
	case 0x1049: case 0x1223: case 0x1226: case 0x1282:
		return 3;
	case 0x104A:
		return 2;
	case 0x104B:
		return 4;
	case 0x1227: case 0x132A:
		return 1;
	}
	// An unlisted subsystem gets 0, which pciserial_init_ports reads as no opinion: the board's
	// own num_ports stays in force. The result does not mean a card without ports.
	return 0;
}

// Turns the port's index into its slot in the register layout, skipping the holes, and then turns
// the slot into an offset. Only the local idx changes; the caller still stores the line under the
// original index.
static int pci_hp_diva_setup(struct serial_private *priv, const struct pciserial_board *board,
			     struct uart_8250_port *port, int idx)
{
	unsigned int offset = board->first_offset, bar = FL_GET_BASE(board->flags);

	switch (priv->dev->subsystem_device) {
	// This variant has no UART in slot 3, so its fourth port is moved to slot 4.
	case 0x104B:
		if (idx == 3)
			idx++;
		break;
	// The two tests work in sequence on the already changed index. Port 1 becomes 2 and stops
	// there; port 2 becomes 3 and then, being above 2, becomes 4. The three ports therefore use
	// slots 0, 2 and 4.
	case 0x1282:
		if (idx > 0)
			idx++;
		if (idx > 2)
			idx++;
		break;
	}
	// Slots above 2 start from a base of 0x18 in place of first_offset. With the 8-byte spacing of
	// pbn_b0_5_115200, slot 2 is at 0x10, slot 3 at 0x18 + 0x18 = 0x30 and slot 4 at 0x18 + 0x20 =
	// 0x38.
	if (idx > 2)
		offset = 0x18;
	offset += idx * board->uart_offset;
	return setup_port(priv, port, bar, offset, board->reg_shift);
}

/* Intel i960 cards: only the ones whose firmware runs have UARTs to offer. */
static int pci_inteli960ni_init(struct pci_dev *dev)
{
	u32 oldval;

	// Both refusals come back through pciserial_init_ports before any port is placed or
	// registered, so the board's generous limit of 32 ports is never tried on a card without
	// serial ports.
	if (!(dev->subsystem_device & 0x1000))
		return -ENODEV;
	// The firmware test reads configuration space only, so it needs no mapping and can run before
	// the UART registers are known to answer.
	pci_read_config_dword(dev, 0x44, &oldval);
	if (oldval == 0x00001000L) {
		dev_dbg(&dev->dev, "Local i960 firmware missing\n");
		return -ENODEV;
	}
	return 0;
}

// Adds one flag for the 8250 core and then places the port as usual. The flag is set before the
// placement call, which leaves flags alone, and it applies to this port before it is registered.
static int skip_tx_en_setup(struct serial_private *priv, const struct pciserial_board *board,
			    struct uart_8250_port *port, int idx)
{
	port->port.flags |= UPF_NO_TXEN_TEST;
	dev_dbg(&priv->dev->dev,
		"serial8250: skipping TxEn test for device [%04x:%04x] subsystem [%04x:%04x]\n",
		priv->dev->vendor, priv->dev->device, priv->dev->subsystem_vendor,
		priv->dev->subsystem_device);
	return pci_default_setup(priv, board, port, idx);
}

// Each port has a BAR of its own, so the port index itself is the BAR number and the offset is 0.
// The board's flags are not used for the placement.
static int ce4100_serial_setup(struct serial_private *priv, const struct pciserial_board *board,
			       struct uart_8250_port *port, int idx)
{
	int ret = setup_port(priv, port, idx, 0, board->reg_shift);
	// These fields are set after setup_port because that function writes iotype and regshift
	// itself; done before, the 32-bit access and the shift of 2 would be lost. The fixed type
	// keeps the core from replacing PORT_XSCALE with the result of its own detection.
	port->port.iotype = UPIO_MEM32;
	port->port.type = PORT_XSCALE;
	port->port.flags |= UPF_FIXED_PORT | UPF_FIXED_TYPE;
	port->port.regshift = 2;
	// The result of setup_port is passed on unchanged, so a bad BAR or a failed mapping still
	// stops the port even though the fields above were filled in.
	return ret;
}

/* The KT (serial over LAN) port: the management engine's reset makes its registers read 0 briefly. */
static unsigned int kt_serial_in(struct uart_port *p, int offset)
{
	// Reads go straight to I/O space through iobase, so this accessor suits a port that setup_port
	// placed as UPIO_PORT.
	struct uart_8250_port *up = up_to_u8250p(p);
	unsigned int val = inb(p->iobase + offset);

	// A zero from the interrupt enable register is replaced by the driver's own copy of what it
	// last enabled. Otherwise a read-modify-write during the reset would write the zero back and
	// leave interrupts off. When the copy is zero too, the answer is still zero, so a register
	// that is truly off reads correctly.
	if (offset == UART_IER && val == 0)
		val = up->ier;
	return val;
}

// Installed as the port's break handler by kt_serial_setup: on a break the FIFOs are cleared and
// set up again instead of being left in whatever state the break put them.
static void kt_handle_break(struct uart_port *p)
{
	serial8250_clear_and_reinit_fifos(up_to_u8250p(p));
}

// Installs the accessor and the break handler, then goes through skip_tx_en_setup, so the port
// gets UPF_NO_TXEN_TEST as well before the default placement. The hooks must be in place before
// registration, since the core reads the registers from then on.
static int kt_serial_setup(struct serial_private *priv, const struct pciserial_board *board,
			   struct uart_8250_port *port, int idx)
{
	port->port.flags |= UPF_BUG_THRE;
	port->port.serial_in = kt_serial_in;
	port->port.handle_break = kt_handle_break;
	return skip_tx_en_setup(priv, board, port, idx);
}

/* ITE 887x: the UARTs live behind an I/O window the driver must place itself. */
#define ITE_887x_MISCR 0x9c
#define ITE_887x_INTCBAR 0x78
#define ITE_887x_UARTBAR 0x7c
#define ITE_887x_PS0BAR 0x10
#define ITE_887x_POSIO0 0x60
// A POSIO register holds the whole description of one I/O window: the flags and the size code in
// the upper half, the base address in the lower 16 bits. pci_ite887x_exit depends on that split to
// get the address back.
#define ITE_887x_POSIO_ENABLE (1u << 31)
#define ITE_887x_POSIO_SPEED (3u << 29)
#define ITE_887x_POSIO_IOSIZE_8 (3u << 24)
#define ITE_887x_POSIO_IOSIZE_32 (5u << 24)
#define ITE_887x_IOSIZE 32

// Candidate addresses for the chip's own 32-byte window, tried in this order. The first one that
// is free and at which the chip answers is taken.
static const unsigned short ite887x_bases[] = {0x2A0, 0x2C0, 0x220, 0x240, 0x1E0, 0x200, 0x280};

// Finds a place for the chip's control window, reads the chip type from it, and then opens one
// window per UART. A positive result is the number of UARTs and replaces the board's count; a
// negative one stops the card from binding.
static int pci_ite887x_init(struct pci_dev *dev)
{
	struct resource *iobase = nullptr;
	int ret = 0;

	for (unsigned short base : ite887x_bases) {
		// The range is reserved before the chip is told to decode it, so the window cannot be laid
		// over the ports of another driver. A range already in use yields null and the next
		// candidate is tried.
		iobase = __request_region(&ioport_resource, base, ITE_887x_IOSIZE, "ite887x", 0);
		if (!iobase)
			continue;
		pci_write_config_dword(dev, ITE_887x_POSIO0,
				       ITE_887x_POSIO_ENABLE | ITE_887x_POSIO_SPEED |
					       ITE_887x_POSIO_IOSIZE_32 | base);
		pci_write_config_dword(dev, ITE_887x_INTCBAR, base);
		// An address nobody decodes normally reads as all ones, so any other value is taken to
		// mean that the chip now answers at this base.
		if (inb(base) != 0xff)
			break;
		// The chip did not answer here, so the range is returned before the next try. Setting
		// iobase back to null matters too: after the last candidate it is what tells the code
		// below that the search failed.
		__release_region(&ioport_resource, iobase->start, ITE_887x_IOSIZE);
		iobase = nullptr;
	}
	if (!iobase) {
		dev_err(&dev->dev, "ite887x: could not find iobase\n");
		return -ENODEV;
	}

	// Only the low four bits of this byte identify the chip variant, and they decide how many
	// serial ports it has: none, one or two.
	u8 type = inb(iobase->start + 0x18) & 0x0f;
	switch (type) {
	case 0x2: case 0xa:
		ret = 0;
		break;
	case 0x6:
		ret = 1;
		break;
	case 0x8: case 0xe:
		ret = 2;
		break;
	default:
		moan_device("Unknown ITE887x", dev);
		ret = -ENODEV;
	}

	// One pass per UART, with i as its number. Each pass opens the I/O window, enters the address
	// in the shared UARTBAR register and switches the port on in MISCR, touching only that UART's
	// bits in the two shared registers.
	for (int i = 0; i < ret; i++) {
		u32 ioport, uartbar, miscr;
		pci_read_config_dword(dev, ITE_887x_PS0BAR + 4 * i, &ioport);
		// Keeps address bits 15 to 8 of the BAR, which drops the flag bits at the bottom. A BAR
		// reading 0x0000D001 gives the address 0xD000.
		ioport &= 0x0000ff00;
		// Window 0 is the control window chosen above, so UART 0 uses the second POSIO register
		// and UART 1 the third. The UARTs need the 8-byte size, not the 32 bytes of the control
		// window.
		pci_write_config_dword(dev, ITE_887x_POSIO0 + 4 * (i + 1),
				       ITE_887x_POSIO_ENABLE | ITE_887x_POSIO_SPEED |
					       ITE_887x_POSIO_IOSIZE_8 | ioport);
		pci_read_config_dword(dev, ITE_887x_UARTBAR, &uartbar);
		// Each UART has a 16-bit half of this register: UART 0 the low half, UART 1 the high half.
		// Clearing the half before the OR below keeps an old address from mixing with the new one
		// and leaves the other UART's half alone.
		uartbar &= ~(0xffffu << (16 * i));
		uartbar |= ioport << (16 * i);
		pci_write_config_dword(dev, ITE_887x_UARTBAR, uartbar);
		pci_read_config_dword(dev, ITE_887x_MISCR, &miscr);
		// The 4-bit field of UART 0 is bits 15 to 12 and that of UART 1 bits 11 to 8. The enable
		// bits run downward in the same way: bit 23 for UART 0, bit 22 for UART 1.
		miscr &= ~(0xfu << (12 - 4 * i));
		miscr |= 1u << (23 - i);
		pci_write_config_dword(dev, ITE_887x_MISCR, miscr);
	}
	if (ret <= 0)
		__release_region(&ioport_resource, iobase->start, ITE_887x_IOSIZE);
	return ret;
}

// The address of the reserved range is not stored in any driver structure; it is read back from
// the chip, where pci_ite887x_init wrote it. Nothing else may reprogram POSIO0 while the card is
// bound, or the wrong range would be released here.
static void pci_ite887x_exit(struct pci_dev *dev)
{
	u32 ioport;
	pci_read_config_dword(dev, ITE_887x_POSIO0, &ioport);
	// Removes the enable, speed and size bits that share the register with the address.
	ioport &= 0xffff;
	__release_region(&ioport_resource, ioport, ITE_887x_IOSIZE);
}

/* National Instruments: the MITE bridge's interrupt enable. */
#define MITE_IOWBSR1 0xc4
// Offsets here are bytes from the start of BAR 0. In MITE_LCIMR2 setting and clearing the CPU
// interrupt have separate bits, 31 and 30, so each is done with a plain write and no earlier read.
#define MITE_IOWCR1 0xf4
#define MITE_LCIMR1 0x08
#define MITE_LCIMR2 0x10
#define MITE_IOWBSR1_WSIZE 0xa
#define MITE_IOWBSR1_WIN_OFFSET 0x800
#define MITE_IOWBSR1_WENAB (1 << 7)
#define MITE_LCIMR1_IO_IE_0 (1 << 24)
#define MITE_LCIMR2_SET_CPU_IE (1u << 31)
#define MITE_LCIMR2_CLR_CPU_IE (1 << 30)
#define MITE_IOWCR1_RAMSEL_MASK 0xfffffffe
#define NI8420_INT_ENABLE_REG 0x38
#define NI8420_INT_ENABLE_BIT 0x2000
// This offset is relative to a port's own block, not to the BAR. The pbn_ni8430 boards space their
// ports 16 bytes apart, so 0x0f is the last byte of each block.
#define NI8430_PORTCON 0x0f
#define NI8430_PORTCON_TXVR_ENABLE (1 << 3)

// Sets or clears the one interrupt enable bit by read-modify-write, leaving the register's other
// bits as they were. It returns nothing, so a card without a memory BAR, or a failed mapping,
// simply leaves the setting unchanged. The moan argument only chooses whether the missing BAR is
// reported.
static void ni8420_set_irq(struct pci_dev *dev, bool enable, bool moan)
{
	if (!(pci_resource_flags(dev, 0) & IORESOURCE_MEM)) {
		if (moan)
			moan_device("no memory in bar", dev);
		return;
	}
	void *p = pci_iomap(dev, 0, 0);
	if (!p)
		return;
	u32 v = ioread32(static_cast<u8 *>(p) + NI8420_INT_ENABLE_REG);
	v = enable ? v | NI8420_INT_ENABLE_BIT : v & ~NI8420_INT_ENABLE_BIT;
	iowrite32(v, static_cast<u8 *>(p) + NI8420_INT_ENABLE_REG);
	pci_iounmap(dev, p);
}

// Checks first what ni8420_set_irq cannot report, then calls it. The result 0 keeps the board's
// port count.
static int pci_ni8420_init(struct pci_dev *dev)
{
	if (!(pci_resource_flags(dev, 0) & IORESOURCE_MEM)) {
		moan_device("no memory in bar", dev);
		// A card whose BAR 0 is not memory is reported but still accepted; its interrupt enable is
		// then left as it is.
		return 0;
	}
	void *p = pci_iomap(dev, 0, 0);
	if (!p)
		return -ENOMEM;
	// This mapping is made only to learn whether BAR 0 can be mapped, so that a failure comes back
	// as -ENOMEM. The helper below makes its own mapping, and has no need to complain because the
	// BAR type was checked above.
	pci_iounmap(dev, p);
	ni8420_set_irq(dev, true, false);
	return 0;
}

// Called with the lines already unregistered or suspended, so the card's interrupt goes off only
// when no port depends on it.
static void pci_ni8420_exit(struct pci_dev *dev)
{
	ni8420_set_irq(dev, false, true);
}

// Opens the bridge's window onto the UARTs and then enables interrupts. Until the window is
// programmed the ports at first_offset 2048 cannot be reached, which is why this is done in init,
// before pci_ni8430_setup touches a port register.
static int pci_ni8430_init(struct pci_dev *dev)
{
	if (!(pci_resource_flags(dev, 0) & IORESOURCE_MEM)) {
		moan_device("no memory in bar", dev);
		return 0;
	}
	u8 *p = static_cast<u8 *>(pci_iomap(dev, 0, 0));
	if (!p)
		return -ENOMEM;
	/* The bus address of the window: the BAR as the card sees it. */
	u32 window = ((pci_resource_start(dev, 0) + MITE_IOWBSR1_WIN_OFFSET) & 0xffffff00) |
		     MITE_IOWBSR1_WENAB | MITE_IOWBSR1_WSIZE;
	// The register takes the window's address with the enable bit and size code in its low byte;
	// the mask clears that byte first. A BAR at 0xF0000000 gives 0xF0000800 | 0x80 | 0x0A =
	// 0xF000088A. The 0x800 is the same 2048 that the pbn_ni8430 boards have as first_offset.
	iowrite32(window, p + MITE_IOWBSR1);
	// Only bit 0 is cleared; the other bits of this control register are written back as read.
	iowrite32(ioread32(p + MITE_IOWCR1) & MITE_IOWCR1_RAMSEL_MASK, p + MITE_IOWCR1);
	// The interrupt source is enabled first and the path to the CPU second, so nothing is
	// delivered before the window and the source are both set up.
	iowrite32(MITE_LCIMR1_IO_IE_0, p + MITE_LCIMR1);
	iowrite32(MITE_LCIMR2_SET_CPU_IE, p + MITE_LCIMR2);
	pci_iounmap(dev, p);
	return 0;
}

// Closes only the path to the CPU. The window stays programmed, and pci_ni8430_init writes
// everything again on resume.
static void pci_ni8430_exit(struct pci_dev *dev)
{
	if (!(pci_resource_flags(dev, 0) & IORESOURCE_MEM)) {
		moan_device("no memory in bar", dev);
		return;
	}
	u8 *p = static_cast<u8 *>(pci_iomap(dev, 0, 0));
	if (!p)
		return;
	iowrite32(MITE_LCIMR2_CLR_CPU_IE, p + MITE_LCIMR2);
	pci_iounmap(dev, p);
}

static int pci_ni8430_setup(struct serial_private *priv, const struct pciserial_board *board,
			    struct uart_8250_port *port, int idx)
{
	unsigned int bar = FL_GET_BASE(board->flags), offset = board->first_offset;

	// The positive result ends the port loop without an error, as in pci_default_setup. It is
	// checked before any register access, so no write goes past the last port's block.
	if (idx >= static_cast<int>(board->num_ports))
		return 1;
	offset += idx * board->uart_offset;
	// The managed mapping is taken here, ahead of setup_port, because the transceiver must be
	// enabled through it. setup_port then finds the same mapping already in the table and does not
	// make another.
	u8 *p = static_cast<u8 *>(map_bar(priv->dev, bar));
	if (!p)
		return -ENOMEM;
	// Switches on the port's transceiver without changing the other bits of its control byte. For
	// port 2 of a pbn_ni8430 board the block starts at 2048 + 2 * 16 = 2080 and this byte is at
	// 2095.
	iowrite8(ioread8(p + offset + NI8430_PORTCON) | NI8430_PORTCON_TXVR_ENABLE,
		 p + offset + NI8430_PORTCON);
	return setup_port(priv, port, bar, offset, board->reg_shift);
}

/* Quatech: AMCC bridge set-up at bind, clock and RS-422 detection per port. */
struct quatech_feature {
	u16 devid;
	// True for cards whose bridge registers at BAR 0 must be programmed by pci_quatech_init; false
	// means that init has nothing to do.
	bool amcc;
};

static const struct quatech_feature quatech_cards[] = {
	{0x0010, true},  {0x0020, true},  {0x0181, false}, {0x0030, true},  {0x01B1, false},
	{0x0050, true},  {0x0060, true},  {0x0120, true},  {0x0130, true},  {0x0140, true},
	{0x0150, true},  {0x01E0, false}, {0x0170, false}, {0x0180, false}, {0x0190, false},
	{0x01A0, false}, {0x01B0, false}, {0x01C0, false}, {0x0278, false},
};

// Looks up a card by its PCI device ID. An ID that is not listed is logged and treated as a card
// without the bridge, so the registers at BAR 0 are not written on an unknown card.
static bool pci_quatech_amcc(u16 devid)
{
	for (const struct quatech_feature &q : quatech_cards)
		if (q.devid == devid)
			return q.amcc;
	pr_err("quatech: unknown port type '0x%04X'.\n", devid);
	return false;
}

static int pci_quatech_init(struct pci_dev *dev)
{
	if (pci_quatech_amcc(dev->device)) {
		unsigned long base = pci_resource_start(dev, 0);
		// A base of 0 means the BAR was not assigned, and the port accesses below would then hit
		// unrelated low I/O addresses.
		if (base) {
			// Sets bit 13 in this bridge register and keeps the rest.
			outl(inl(base + 0x38) | 0x00002000, base + 0x38);
			// The next two writes make a pulse: bit 24 is set and then cleared, both times from
			// the one value read here, so the other bits hold still during the pulse.
			u32 tmp = inl(base + 0x3C);
			outl(tmp | 0x01000000, base + 0x3C);
			outl(tmp & ~0x01000000u, base + 0x3C);
		}
	}
	return 0;
}

// The FOR values are the top two bits written to the option register and the GET values what a
// chip with clock selection answers. They are not always equal: 0x80 is answered with 0x40, and
// 0xC0 with 0x80. The first FOR value is special, a mask of the bits to keep, since its pattern is
// 00.
#define QPCR_TEST_FOR1 0x3F
#define QPCR_TEST_GET1 0x00
#define QPCR_TEST_FOR2 0x40
#define QPCR_TEST_GET2 0x40
#define QPCR_TEST_FOR3 0x80
#define QPCR_TEST_GET3 0x40
#define QPCR_TEST_FOR4 0xC0
#define QPCR_TEST_GET4 0x80
// The two lowest bits of the option register select the clock multiplier. pci_quatech_clock writes
// all ones there and reads back what the chip accepted.
#define QOPR_CLOCK_X1 0x0000
#define QOPR_CLOCK_X2 0x0001
#define QOPR_CLOCK_X4 0x0002
#define QOPR_CLOCK_X8 0x0003
#define QOPR_CLOCK_RATE_MASK 0x0003

// The Quatech helpers use port I/O at iobase directly because they run before the port is
// registered, when the 8250 core has not yet installed its accessors. iobase must therefore be set
// first, which pci_quatech_setup does.
static u8 qt_in(struct uart_8250_port *port, int reg)
{
	return inb(port->port.iobase + reg);
}

static void qt_out(struct uart_8250_port *port, int reg, u8 val)
{
	outb(val, port->port.iobase + reg);
}

// The option register has no address of its own: it appears in place of the scratch register while
// LCR holds 0xBF. The old LCR is put back afterwards, so the caller finds the normal register map
// again.
static u8 qopr_read(struct uart_8250_port *port)
{
	u8 lcr = qt_in(port, UART_LCR);
	qt_out(port, UART_LCR, 0xBF);
	u8 qopr = qt_in(port, UART_SCR);
	qt_out(port, UART_LCR, lcr);
	return qopr;
}

// The write side of qopr_read, with the same detour through LCR. Nothing else may access the UART
// between the LCR writes; that holds at set-up time, because the port has no interrupt handler
// yet.
static void qopr_write(struct uart_8250_port *port, u8 qopr)
{
	u8 lcr = qt_in(port, UART_LCR);
	qt_out(port, UART_LCR, 0xBF);
	qt_out(port, UART_SCR, qopr);
	qt_out(port, UART_LCR, lcr);
}

// One level deeper than qopr_read: with LCR at 0xBF, setting bit 0x10 in the option register makes
// the MCR address show QMCR instead.
static u8 qmcr_read(struct uart_8250_port *port)
{
	u8 lcr = qt_in(port, UART_LCR);
	qt_out(port, UART_LCR, 0xBF);
	u8 val = qt_in(port, UART_SCR);
	qt_out(port, UART_SCR, val | 0x10);
	u8 qmcr = qt_in(port, UART_MCR);
	// The two switches are undone in reverse order. The option register can be restored only while
	// LCR is still 0xBF; after LCR is back, the same write would land in the scratch register.
	qt_out(port, UART_SCR, val);
	qt_out(port, UART_LCR, lcr);
	return qmcr;
}

static void qmcr_write(struct uart_8250_port *port, u8 qmcr)
{
	u8 lcr = qt_in(port, UART_LCR);
	qt_out(port, UART_LCR, 0xBF);
	u8 val = qt_in(port, UART_SCR);
	// Must come before the MCR write: without this bit set, the value meant for QMCR would go to
	// the ordinary modem control register and change the port's output lines.
	qt_out(port, UART_SCR, val | 0x10);
	qt_out(port, UART_MCR, qmcr);
	qt_out(port, UART_SCR, val);
	qt_out(port, UART_LCR, lcr);
}

// Tells whether the UART has a QMCR register by reading the scratch address under two LCR values.
// Bit 0x20 must be set under 0xBF and clear under 0x80, which shows that the address really leads
// to different registers. Only LCR is written, and it is restored on both outcomes.
static bool qmcr_present(struct uart_8250_port *port)
{
	u8 lcr = qt_in(port, UART_LCR);
	qt_out(port, UART_LCR, 0xBF);
	u8 val = qt_in(port, UART_SCR);
	bool present = false;
	if (val & 0x20) {
		qt_out(port, UART_LCR, 0x80);
		present = !(qt_in(port, UART_SCR) & 0x20);
	}
	qt_out(port, UART_LCR, lcr);
	return present;
}

// Reports whether QMCR bits can be set at all: it writes all ones and looks for any bit that
// sticks. Without the register the answer is false, and no write is tried.
static bool pci_quatech_rs422(struct uart_8250_port *port)
{
	if (!qmcr_present(port))
		return false;
	u8 qmcr = qmcr_read(port);
	qmcr_write(port, 0xFF);
	bool rs422 = qmcr_read(port) != 0;
	// The probe value 0xFF is replaced by the saved setting whatever was found, so the port is not
	// left in a mode chosen by the test.
	qmcr_write(port, qmcr);
	return rs422;
}

// Finds the fastest input clock the card offers and leaves it selected. It first checks that the
// option register shows the pattern of a chip with clock selection, then that the rate bits can be
// cleared, then which rate the chip settles on. Any failed step restores the register and returns
// 1843200, the clock of a 115200 base baud.
static unsigned int pci_quatech_clock(struct uart_8250_port *port)
{
	static const u8 tests[4][2] = {{QPCR_TEST_FOR1, QPCR_TEST_GET1},
				       {QPCR_TEST_FOR2, QPCR_TEST_GET2},
				       {QPCR_TEST_FOR3, QPCR_TEST_GET3},
				       {QPCR_TEST_FOR4, QPCR_TEST_GET4}};
	u8 qopr = qopr_read(port);
	for (const auto &t : tests) {
		/* The first pattern is the mask itself: OR of 0x00. */
		u8 orbits = t[0] == QPCR_TEST_FOR1 ? 0 : t[0];
		// The low six bits are kept from the saved value, so only the two bits under test change
		// from one round to the next.
		qopr_write(port, (qopr & 0x3F) | orbits);
		// Only the top two bits of the answer count. On the first mismatch the register is put
		// back, because the write above has already changed it.
		if ((qopr_read(port) & 0xC0) != t[1]) {
			qopr_write(port, qopr);
			return 1843200;
		}
	}
	qopr_write(port, qopr);

	qopr_write(port, qopr & ~QOPR_CLOCK_RATE_MASK);
	// Rate bits that stay set after zero was written cannot be controlled by software, so the
	// standard clock is assumed.
	if (qopr_read(port) & QOPR_CLOCK_RATE_MASK) {
		qopr_write(port, qopr);
		return 1843200;
	}
	// Asks for the highest multiplier; a card that cannot run at it reads back the lower one it
	// supports. An answer of 3 gives 14745600, eight times 1843200, and so a top speed of 921600
	// baud.
	qopr_write(port, qopr | QOPR_CLOCK_RATE_MASK);
	u8 got = qopr_read(port) & QOPR_CLOCK_RATE_MASK;
	unsigned int clock = 1843200;
	switch (got) {
	case QOPR_CLOCK_X2:
		clock = 3685400;
		break;
	case QOPR_CLOCK_X4:
		clock = 7372800;
		break;
	case QOPR_CLOCK_X8:
		clock = 14745600;
		break;
	default:
		qopr_write(port, qopr);
		return 1843200;
	}
	// The accepted multiplier must stay programmed, since the returned value becomes uartclk and
	// each baud divisor is computed from it. If the old setting were restored here, the line would
	// run at the wrong speed.
	qopr_write(port, (qopr & ~QOPR_CLOCK_RATE_MASK) | got);
	return clock;
}

static int pci_quatech_setup(struct serial_private *priv, const struct pciserial_board *board,
			     struct uart_8250_port *port, int idx)
{
	// The register helpers need an address before pci_default_setup has placed the port, so the
	// start of the BAR is used for the probing. The default placement at the end then overwrites
	// iobase with the port's own address.
	port->port.iobase = pci_resource_start(priv->dev, FL_GET_BASE(board->flags));
	// Replaces the clock that pciserial_init_ports derived from base_baud, so the 115200 in the
	// card's board entry is only a starting value.
	port->port.uartclk = pci_quatech_clock(port);
	if (pci_quatech_rs422(port))
		pr_warn("quatech: software control of RS422 features not currently supported.\n");
	return pci_default_setup(priv, board, port, idx);
}

// Leaves the bridge bits set by pci_quatech_init as they are.
static void pci_quatech_exit(struct pci_dev *)
{
}

/* PLX 9050 bridges: route the card's interrupt through the bridge. */
static int pci_plx9050_init(struct pci_dev *dev)
{
	if (!(pci_resource_flags(dev, 0) & IORESOURCE_MEM)) {
		moan_device("no memory in bar 0", dev);
		// The card binds even without the memory BAR, just without its interrupt being routed
		// here; 0 also keeps the board's port count.
		return 0;
	}
	unsigned int irq_config = 0x41;
	// Two groups of cards need a different value from the common one. The tests are independent
	// and the later one would win, but their vendors differ, so at most one of them matches a
	// 0x14D4 or 0x10B5 0x106A card.
	if (dev->vendor == 0x14D4 || dev->subsystem_vendor == 0xD84D)
		irq_config = 0x43;
	if (dev->vendor == 0x10B5 && dev->device == 0x106A)
		irq_config = 0x5B;
	// Only the first 0x80 bytes, the bridge's own registers, are mapped, and only for the one
	// write. The UARTs of these cards are in another BAR, which the boards reach through their
	// base BAR number.
	u8 *p = static_cast<u8 *>(ioremap_nocache(pci_resource_start(dev, 0), 0x80));
	if (!p)
		return -ENOMEM;
	// Writes to PCI memory may be held back on the way. The read of the same register that follows
	// forces the write out to the bridge before the mapping is removed.
	iowrite32(irq_config, p + 0x4c);
	(void)ioread32(p + 0x4c);
	iounmap(p);
	return 0;
}

// Writing 0 turns off what pci_plx9050_init enabled, with the same read-back. A missing BAR passes
// silently, as it was already reported at init.
static void pci_plx9050_exit(struct pci_dev *dev)
{
	if (!(pci_resource_flags(dev, 0) & IORESOURCE_MEM))
		return;
	u8 *p = static_cast<u8 *>(ioremap_nocache(pci_resource_start(dev, 0), 0x80));
	if (!p)
		return;
	iowrite32(0, p + 0x4c);
	(void)ioread32(p + 0x4c);
	iounmap(p);
}

/* SBS Technologies XR-SIO: a UART reset and interrupt enable in BAR 0. */
#define OCT_REG_CR_OFF 0x500

// Resets the octal UART before any port is placed. The result 0 keeps the count of 8 from
// pbn_sbsxrsio.
static int sbs_init(struct pci_dev *dev)
{
	u8 *p = static_cast<u8 *>(pci_iomap(dev, 0, 0));
	if (!p)
		return -ENOMEM;
	iowrite8(0x10, p + OCT_REG_CR_OFF);
	// The reset value must stay in the register for this long before it is taken away. The final
	// write comes only after the reset has been released.
	udelay(50);
	iowrite8(0x0, p + OCT_REG_CR_OFF);
	iowrite8(0x4, p + OCT_REG_CR_OFF);
	pci_iounmap(dev, p);
	return 0;
}

static void sbs_exit(struct pci_dev *dev)
{
	u8 *p = static_cast<u8 *>(pci_iomap(dev, 0, 0));
	if (p)
		iowrite8(0, p + OCT_REG_CR_OFF);
	pci_iounmap(dev, p);
}

static int sbs_setup(struct serial_private *priv, const struct pciserial_board *board,
		     struct uart_8250_port *port, int idx)
{
	// The eight ports form two groups of four with a gap of 0xC00 between them. With a spacing of
	// 256, port 3 is at 0x300, port 4 at 0x400 + 0xC00 = 0x1000 and port 7 at 0x700 + 0xC00 =
	// 0x1300. An index of 8 or more ends the port loop.
	unsigned int offset;
	if (idx < 4)
		offset = board->first_offset + idx * board->uart_offset;
	else if (idx < 8)
		offset = board->first_offset + idx * board->uart_offset + 0xC00;
	else
		return 1;
	// The BAR is fixed at 0, the one sbs_init also writes to; the board's flags are not looked at.
	return setup_port(priv, port, 0, offset, board->reg_shift);
}

/* SIIG: turn on the UARTs the card's bridge leaves off. */
static int pci_siig10x_init(struct pci_dev *dev)
{
	u16 mask;
	// The low three bits of the device ID are ignored, so IDs 0x1000 to 0x1007 share a case. The
	// remaining cards of this series, such as 0x1050 to 0x1052, take the default.
	switch (dev->device & 0xfff8) {
	case 0x1000:
		mask = 0xffdf;
		break;
	case 0x1030:
		mask = 0xf7ff;
		break;
	default:
		mask = 0xfffb;
		break;
	}
	u8 *p = static_cast<u8 *>(ioremap_nocache(pci_resource_start(dev, 0), 0x80));
	if (!p)
		return -ENOMEM;
	// Each mask has a single zero, so exactly one bit of the register is cleared: bit 5, bit 11 or
	// bit 2 depending on the model. The read after it pushes the write out before the mapping
	// goes.
	iowrite16(ioread16(p + 0x28) & mask, p + 0x28);
	(void)ioread16(p + 0x28);
	iounmap(p);
	return 0;
}

static int pci_siig20x_init(struct pci_dev *dev)
{
	u8 data;
	// This series is controlled through configuration space, so nothing has to be mapped. Clearing
	// bit 4 while keeping the others needs the read first.
	pci_read_config_byte(dev, 0x6f, &data);
	pci_write_config_byte(dev, 0x6f, data & 0xef);
	// These two groups of four device IDs have a second register with the same bit to clear. Their
	// table entries are the two-port and, where listed, other multi-port models.
	if ((dev->device & 0xfffc) == 0x2030 || (dev->device & 0xfffc) == 0x2060) {
		pci_read_config_byte(dev, 0x73, &data);
		pci_write_config_byte(dev, 0x73, data & 0xef);
	}
	return 0;
}

static int pci_siig_init(struct pci_dev *dev)
{
	// The high byte of the device ID tells the two card families apart. The quirk matches the
	// vendor as a whole, so a card of neither family can arrive here and is refused after a
	// report.
	unsigned int type = dev->device & 0xff00;
	if (type == 0x1000)
		return pci_siig10x_init(dev);
	if (type == 0x2000)
		return pci_siig20x_init(dev);
	moan_device("Unknown SIIG card", dev);
	return -ENODEV;
}

static int pci_siig_setup(struct serial_private *priv, const struct pciserial_board *board,
			  struct uart_8250_port *port, int idx)
{
	// The first four ports take successive BARs from the board's base, later ones share BAR 4 at 8
	// bytes each. For pbn_b0_bt_8_921600, port 3 is in BAR 3, port 4 at BAR 4 offset 0 and port 7
	// at BAR 4 offset 24. The older cards start at BAR 2, so their at most four ports use BARs 2
	// to 5.
	unsigned int bar = FL_GET_BASE(board->flags) + idx, offset = 0;
	if (idx > 3) {
		bar = 4;
		offset = (idx - 4) * 8;
	}
	return setup_port(priv, port, bar, offset, 0);
}

// A fixed layout that ignores the BAR in the board's flags: the first two ports have BARs 1 and 2
// to themselves, the others share BAR 4.
static int titan_400l_800l_setup(struct serial_private *priv, const struct pciserial_board *board,
				 struct uart_8250_port *port, int idx)
{
	unsigned int bar, offset = board->first_offset;
	switch (idx) {
	case 0:
		bar = 1;
		break;
	case 1:
		bar = 2;
		break;
	default:
		bar = 4;
		// Counting restarts at the third port, which lies at the start of BAR 4. With the spacing
		// of 8, port 7 of the eight-port card is at (7 - 2) * 8 = 40.
		offset = (idx - 2) * board->uart_offset;
	}
	return setup_port(priv, port, bar, offset, board->reg_shift);
}

/* Timedia/SUNIX: the port count comes from the subsystem device. */
struct timedia_struct {
	int num;
	// Ends with a zero entry, which stops the search in pci_timedia_init; a list without it would
	// be read past its end.
	const unsigned short *ids;
};

static const unsigned short timedia_single_port[] = {0x4025, 0x4027, 0x4028, 0x5025, 0x5027, 0};
static const unsigned short timedia_dual_port[] = {
	0x0002, 0x4036, 0x4037, 0x4038, 0x4078, 0x4079, 0x4085, 0x4088, 0x4089, 0x5037,
	0x5078, 0x5079, 0x5085, 0x6079, 0x7079, 0x8079, 0x8137, 0x8138, 0x8237, 0x8238,
	0x9079, 0x9137, 0x9138, 0x9237, 0x9238, 0xA079, 0xB079, 0xC079, 0xD079, 0};
static const unsigned short timedia_quad_port[] = {
	0x4055, 0x4056, 0x4095, 0x4096, 0x5056, 0x8156, 0x8157, 0x8256, 0x8257, 0x9056, 0x9156,
	0x9157, 0x9158, 0x9159, 0x9256, 0x9257, 0xA056, 0xA157, 0xA158, 0xA159, 0xB056, 0xB157, 0};
static const unsigned short timedia_eight_port[] = {0x4065, 0x4066, 0x5065, 0x5066, 0x8166, 0x9066, 0x9166,
						    0x9167, 0x9168, 0xA066, 0xA167, 0xA168, 0};

static const struct timedia_struct timedia_data[] = {
	{1, timedia_single_port},
	{2, timedia_dual_port},
	{4, timedia_quad_port},
	{8, timedia_eight_port},
};

// Runs from pciserial_init_one before the device is enabled, so refusing the card here leaves it
// untouched for the other driver.
static int pci_timedia_probe(struct pci_dev *dev)
{
	/* Serial and parallel cards belong to the combined parallel/serial driver. */
	if ((dev->subsystem_device & 0x00f0) >= 0x70) {
		dev_info(&dev->dev, "ignoring Timedia subdevice %04x for parport_serial\n",
			 dev->subsystem_device);
		return -ENODEV;
	}
	return 0;
}

static int pci_timedia_init(struct pci_dev *dev)
{
	// Searches the four lists for the subsystem ID and returns the port count of the list that
	// holds it: 0x4055 is in the third list and gives 4.
	for (const struct timedia_struct &t : timedia_data)
		for (const unsigned short *id = t.ids; *id; id++)
			if (*id == dev->subsystem_device)
				return t.num;
	// An unlisted card is not refused: 0 leaves the board's count in force, one port for
	// pbn_b0_bt_1_921600.
	return 0;
}

static int pci_timedia_setup(struct serial_private *priv, const struct pciserial_board *board,
			     struct uart_8250_port *port, int idx)
{
	// The first four ports lie in pairs in BARs 0 and 1, the next four have one BAR each. With a
	// spacing of 8, port 3 is in BAR 1 at offset 8, and ports 4 to 7 are at the start of BARs 2 to
	// 5.
	unsigned int bar = 0, offset = board->first_offset;
	switch (idx) {
	case 0:
		bar = 0;
		break;
	case 1:
		offset = board->uart_offset;
		bar = 0;
		break;
	case 2:
		bar = 1;
		break;
	case 3:
		offset = board->uart_offset;
		bar = 1;
		break;
	case 4: case 5: case 6: case 7:
		bar = idx - 2;
		break;
	}
	return setup_port(priv, port, bar, offset, board->reg_shift);
}

/* Exar: the enhanced-feature register and the MPIO/trigger set-up of the V35x chips. */
static int pci_xr17c154_setup(struct serial_private *priv, const struct pciserial_board *board,
			      struct uart_8250_port *port, int idx)
{
	// Marks the port's enhanced registers as being of the Exar kind for the 8250 core. The chip
	// itself needs no writes here, unlike in the two setup functions that follow.
	port->port.flags |= UPF_EXAR_EFR;
	return pci_default_setup(priv, board, port, idx);
}

// The first four offsets count from a port's own register block and are written for each port. The
// MPIO registers exist once per device and are written relative to the start of BAR 0, while port
// 0 is being set up.
#define UART_EXAR_8XMODE 0x88
#define UART_EXAR_FCTR 0x08
#define UART_EXAR_TXTRG 0x0a
#define UART_EXAR_RXTRG 0x0b
#define UART_EXAR_MPIOINT_7_0 0x8f
#define UART_EXAR_MPIOLVL_7_0 0x90
#define UART_EXAR_MPIO3T_7_0 0x91
#define UART_EXAR_MPIOINV_7_0 0x92
#define UART_EXAR_MPIOSEL_7_0 0x93
#define UART_EXAR_MPIOOD_7_0 0x94
#define UART_EXAR_MPIOINT_15_8 0x95
#define UART_EXAR_MPIOOD_15_8 0x9a

// Besides placing the port, this programs registers beyond the 8250 set, so it maps BAR 0 itself
// first. setup_port later picks up the same managed mapping.
static int pci_xr17v35x_setup(struct serial_private *priv, const struct pciserial_board *board,
			      struct uart_8250_port *port, int idx)
{
	u8 *p = static_cast<u8 *>(map_bar(priv->dev, 0));
	if (!p)
		return -ENOMEM;
	port->port.flags |= UPF_EXAR_EFR;

	/* The expansion board's ports run from half the main clock. */
	bool expansion = (priv->dev->device == 0x4358 || priv->dev->device == 0x8358) && idx >= 8;
	// The board's 7812500 base baud gives 7812500 * 16 = 125000000, and this is half of it. The
	// assignment stays in the shared uart structure, which is right because all ports after the
	// eighth are on the expansion board too.
	if (expansion)
		port->port.uartclk = 62500000;
	/* The MPIO pins are shared: set them up once, with the first port. */
	if (idx == 0 && !expansion)
		for (int reg = UART_EXAR_MPIOINT_7_0; reg <= UART_EXAR_MPIOOD_15_8; reg++)
			iowrite8(0x00, p + reg);
	// This must agree with the offset pci_default_setup computes. It does because the boards used
	// here have a first_offset of 0: port 2 is at 2 * 1024 = 2048 both ways.
	unsigned int offset = idx * board->uart_offset;
	iowrite8(0x00, p + offset + UART_EXAR_8XMODE);
	iowrite8(0xC0, p + offset + UART_EXAR_FCTR);
	// Both FIFO trigger levels are set before the port is registered, so the first interrupts
	// already come at the intended fill level.
	iowrite8(128, p + offset + UART_EXAR_TXTRG);
	iowrite8(128, p + offset + UART_EXAR_RXTRG);
	return pci_default_setup(priv, board, port, idx);
}

// Built like pci_xr17v35x_setup, but the shared pins depend on the card model and the trigger
// levels are 32 in place of 128.
static int pci_fastcom335_setup(struct serial_private *priv, const struct pciserial_board *board,
				struct uart_8250_port *port, int idx)
{
	u8 *p = static_cast<u8 *>(map_bar(priv->dev, 0));
	if (!p)
		return -ENOMEM;
	port->port.flags |= UPF_EXAR_EFR;

	// The pins are shared by all ports of the card, so only the first port programs them. Doing it
	// again for a later port would disturb lines that are already registered.
	if (idx == 0) {
		// The level, inversion and selection registers differ between the two groups of models;
		// the interrupt, three-state and open-drain registers after the switch get 0 on every
		// model.
		switch (priv->dev->device) {
		case 0x0002: case 0x0004:
			iowrite8(0x78, p + UART_EXAR_MPIOLVL_7_0);
			iowrite8(0x00, p + UART_EXAR_MPIOINV_7_0);
			iowrite8(0x00, p + UART_EXAR_MPIOSEL_7_0);
			break;
		case 0x000A: case 0x000B:
			iowrite8(0x00, p + UART_EXAR_MPIOLVL_7_0);
			iowrite8(0xC0, p + UART_EXAR_MPIOINV_7_0);
			iowrite8(0xC0, p + UART_EXAR_MPIOSEL_7_0);
			break;
		}
		iowrite8(0x00, p + UART_EXAR_MPIOINT_7_0);
		iowrite8(0x00, p + UART_EXAR_MPIO3T_7_0);
		iowrite8(0x00, p + UART_EXAR_MPIOOD_7_0);
	}
	// Same value as in pci_default_setup, since the boards for these cards have no first_offset;
	// port 1 is at 512.
	unsigned int offset = idx * board->uart_offset;
	iowrite8(0x00, p + offset + UART_EXAR_8XMODE);
	iowrite8(0xC0, p + offset + UART_EXAR_FCTR);
	iowrite8(32, p + offset + UART_EXAR_TXTRG);
	iowrite8(32, p + offset + UART_EXAR_RXTRG);
	return pci_default_setup(priv, board, port, idx);
}

/* Xircom cardbus modems need a moment after power-up. */
static int pci_xircom_init(struct pci_dev *)
{
	// Being in the init function, the wait is over before any port is placed or probed. It is
	// repeated on resume, where the card has just been powered up again. The function may sleep,
	// so init must not be called with a lock held.
	msleep(100);
	return 0;
}

/* NetMos/MosChip: the serial port count hides in the subsystem or the programming interface. */
static int pci_netmos_9900_numports(struct pci_dev *dev)
{
	// The low byte of the class code is the programming interface. A value of 2 stands for a
	// single port; with 0 only device 0x9900 goes on to the subsystem ID.
	unsigned int pi = dev->class_ & 0xff;
	unsigned short sub_serports;

	if (pi == 2)
		return 1;
	if (pi == 0 && dev->device == 0x9900) {
		// The low digit is the count: subsystem 0x3002 gives 2 ports and 0x1000 gives none, which
		// is reported.
		sub_serports = dev->subsystem_device & 0xf;
		if (sub_serports > 0)
			return sub_serports;
		dev_err(&dev->dev, "NetMos/Mostech serial driver ignoring port on ambiguous config.\n");
		return 0;
	}
	moan_device("unknown NetMos/Mostech program interface", dev);
	// Unlike in most init functions, a 0 from this helper does not mean that the board's count
	// applies: pci_netmos_init turns it into -ENODEV.
	return 0;
}

static int pci_netmos_init(struct pci_dev *dev)
{
	// By default the low digit of the subsystem ID is the number of serial ports. The tests below
	// take out the cards for which that digit cannot be used.
	unsigned int num_serial = dev->subsystem_device & 0xf;

	// These two devices rely on the count in their table entries. Device 0x9865 with subsystem
	// 0x3004, for example, gets its four ports from pbn_b0_bt_4_115200.
	if (dev->device == 0x9901 || dev->device == 0x9865)
		return 0;
	// Here the low digit would say 9 ports. Returning 0 keeps the two of pbn_b0_bt_2_115200.
	if (dev->subsystem_vendor == 0x1014 && dev->subsystem_device == 0x0299)
		return 0;
	switch (dev->device) {
	case 0x9900: case 0x9904: case 0x9912: case 0x9922:
		num_serial = pci_netmos_9900_numports(dev);
		break;
	}
	// No serial ports means the card is refused, since passing 0 on would be taken as permission
	// to use the board's count.
	if (num_serial == 0) {
		moan_device("unknown NetMos/Mostech device", dev);
		return -ENODEV;
	}
	return num_serial;
}

static int pci_netmos_9900_setup(struct serial_private *priv, const struct pciserial_board *board,
				 struct uart_8250_port *port, int idx)
{
	// Cards with a 0x30xx subsystem have their ports in BARs 0 and 3, each at offset 0. Device
	// 0x9865 uses the same subsystem numbers with consecutive BARs, so it is sent to the default
	// placement. A third port would ask for BAR 6, which setup_port rejects.
	if (priv->dev->device != 0x9865 && (priv->dev->subsystem_device & 0xff00) == 0x3000)
		return setup_port(priv, port, 3 * idx, 0, board->reg_shift);
	return pci_default_setup(priv, board, port, idx);
}

/* EndRun and Oxford Tornado: the port count is in an identity block at the start of BAR 0. */
static int read_port_count(struct pci_dev *dev, const char *what)
{
	// Five bytes are enough: a 32-bit signature followed by the count in byte 4.
	u8 *p = static_cast<u8 *>(pci_iomap(dev, 0, 5));
	if (!p)
		return -ENOMEM;
	// Stays 0 when the signature is absent, and the board's own count then applies. Only a failed
	// mapping is an error and stops the card.
	int count = 0;
	if (ioread32(p) == 0x07000200) {
		count = ioread8(p + 4);
		dev_dbg(&dev->dev, "%d ports detected on %s PCI Express device\n", count, what);
	}
	pci_iounmap(dev, p);
	return count;
}

// Within the vendor's own IDs, only devices 0xE000 to 0xEFFF are asked for an identity block; the
// others keep the board's count without BAR 0 being read.
static int pci_endrun_init(struct pci_dev *dev)
{
	if (dev->vendor == 0x7401 && (dev->device & 0xf000) != 0xe000)
		return 0;
	return read_port_count(dev, "EndRun");
}

// The quirk matches every device of vendor 0x1415, including older chips such as 0x9501 whose BAR
// 0 holds UARTs, so only 0xC000 to 0xCFFF are read. The other vendors sent here pass the test and
// are always read.
static int pci_oxsemi_tornado_init(struct pci_dev *dev)
{
	if (dev->vendor == 0x1415 && (dev->device & 0xf000) != 0xc000)
		return 0;
	return read_port_count(dev, "Oxford");
}

// Nothing to prepare: 0 tells pciserial_init_ports to keep the board's port count and go on.
static int pci_eg20t_init(struct pci_dev *)
{
	return 0;
}

// The layout is fixed in code: BAR 2 and 8 bytes per port. Of the board entry only the port count
// and the baud rate have an effect; its spacing of 512 is not used.
static int pci_omegapci_setup(struct serial_private *priv, const struct pciserial_board *,
			      struct uart_8250_port *port, int idx)
{
	return setup_port(priv, port, 2, idx * 8, 0);
}

static int pci_wch_ch353_setup(struct serial_private *priv, const struct pciserial_board *board,
			       struct uart_8250_port *port, int idx)
{
	// The type is set by hand and marked fixed so that the core keeps PORT_16550A and does not
	// replace it by what its own detection would make of the chip.
	port->port.flags |= UPF_FIXED_TYPE;
	port->port.type = PORT_16550A;
	return pci_default_setup(priv, board, port, idx);
}

static int pci_wch_ch355_setup(struct serial_private *priv, const struct pciserial_board *board,
			       struct uart_8250_port *port, int idx)
{
	// The same treatment as the CH353; a separate function only gives the chip its own name in the
	// quirk table.
	return pci_wch_ch353_setup(priv, board, port, idx);
}

static int pci_wch_ch38x_setup(struct serial_private *priv, const struct pciserial_board *board,
			       struct uart_8250_port *port, int idx)
{
	// As for the CH353, but with the 16850 type. The table's boards for this family start at
	// offset 192, which the default placement adds: ports 0 and 1 are at 192 and 200.
	port->port.flags |= UPF_FIXED_TYPE;
	port->port.type = PORT_16850;
	return pci_default_setup(priv, board, port, idx);
}

static int pci_asix_setup(struct serial_private *priv, const struct pciserial_board *board,
			  struct uart_8250_port *port, int idx)
{
	port->bugs |= UART_BUG_PARITY;
	return pci_default_setup(priv, board, port, idx);
}

static int pci_brcm_trumanage_setup(struct serial_private *priv, const struct pciserial_board *board,
				    struct uart_8250_port *port, int idx)
{
	// The port is placed first and then given its fixed type. The placement result is returned as
	// it is, so a failure still ends the port loop.
	int ret = pci_default_setup(priv, board, port, idx);
	port->port.type = PORT_BRCM_TRUMANAGE;
	port->port.flags = (port->port.flags | UPF_FIXED_PORT | UPF_FIXED_TYPE);
	return ret;
}

/* Fintek F81504/F81508/F81512: the UARTs are placed through configuration space. */
#define FINTEK_RTS_CONTROL_BY_HW (1 << 4)
#define FINTEK_RTS_INVERT (1 << 5)

// Programs a port's RS-485 mode and records what was really applied. It is called with new
// settings through the port's rs485_config hook, or with null from pci_fintek_init to put the
// recorded settings back. The hook passes only the uart_port, so the port's position on the card
// comes from private_data.
int pci_fintek_rs485_config(struct uart_port *port, struct serial_rs485 *rs485)
{
	struct pci_dev *pdev = to_pci_dev(port->dev);
	u8 *index = static_cast<u8 *>(port->private_data);
	u8 setting;

	// Each port has 8 bytes of configuration space from 0x40 on, and byte 7 holds the mode: for
	// port 2 that is 0x40 + 16 + 7 = 0x57. The other bits of the byte are kept.
	pci_read_config_byte(pdev, 0x40 + 8 * *index + 7, &setting);
	if (!rs485)
		rs485 = &port->rs485;
	else if (rs485->flags & SER_RS485_ENABLED)
		memset(rs485->padding, 0, sizeof(rs485->padding));
	else
		memset(rs485, 0, sizeof(*rs485));

	// Only these two flags can be honoured by the hardware. Clearing the others in the caller's
	// structure tells the caller what it actually got.
	rs485->flags &= SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
	if (rs485->flags & SER_RS485_ENABLED) {
		// Starting from 0x01, enabling with RTS_ON_SEND gives 0x11, and enabling without it gives
		// 0x31. Disabling clears both bits and gives 0x01 again.
		setting |= FINTEK_RTS_CONTROL_BY_HW;
		if (rs485->flags & SER_RS485_RTS_ON_SEND)
			setting &= ~FINTEK_RTS_INVERT; /* RTS high while sending */
		else
			setting |= FINTEK_RTS_INVERT; /* RTS low while sending */
		// The settings byte has no field for delays here, so they are reported back as zero.
		rs485->delay_rts_after_send = 0;
		rs485->delay_rts_before_send = 0;
	} else {
		setting &= ~(FINTEK_RTS_INVERT | FINTEK_RTS_CONTROL_BY_HW);
	}
	pci_write_config_byte(pdev, 0x40 + 8 * *index + 7, setting);
	// On the restore path rs485 already points at the port's own record, so there is nothing to
	// copy.
	if (rs485 != &port->rs485)
		port->rs485 = *rs485;
	return 0;
}

// The port's address was chosen and written by pci_fintek_init, so it is read back from the port's
// configuration bytes 4 and 5 instead of being worked out from a BAR again. The board entry is not
// used for placement.
static int pci_fintek_setup(struct serial_private *priv, const struct pciserial_board *,
			    struct uart_8250_port *port, int idx)
{
	struct pci_dev *pdev = priv->dev;
	u16 iobase;

	pci_read_config_word(pdev, 0x40 + 8 * idx + 4, &iobase);
	dev_dbg(&pdev->dev, "%s: idx=%d iobase=0x%x", __func__, idx, iobase);

	// Each port gets its own byte for its index, because private_data must still hold the right
	// number after the loop has moved on to the next port. The allocation is tied to the device
	// and is released with it.
	u8 *data = static_cast<u8 *>(devm_kzalloc(&pdev->dev, sizeof(u8), GFP_KERNEL));
	if (!data)
		return -ENOMEM;
	*data = idx;
	port->port.iotype = UPIO_PORT;
	port->port.iobase = iobase;
	// Set before registration so that the RS-485 hook is there as soon as the port can be opened.
	port->port.rs485_config = pci_fintek_rs485_config;
	port->port.private_data = data;
	return 0;
}

// Programs all UARTs of the card through configuration space and returns their number. It runs at
// first bind and again on resume, and tells the two apart by the driver data.
int pci_fintek_init(struct pci_dev *dev)
{
	unsigned int max_port;
	u32 bars[3];
	// Null at first bind, since pciserial_init_one stores the record only after the init call has
	// succeeded.
	struct serial_private *priv = static_cast<struct serial_private *>(pci_get_drvdata(dev));

	switch (dev->device) {
	case 0x1104:
		max_port = 4;
		break;
	case 0x1108:
		max_port = 8;
		break;
	case 0x1112:
		max_port = 12;
		break;
	default:
		return -EINVAL;
	}
	/* The I/O windows of ports 0-3, 4-7 and 8-11. */
	pci_read_config_dword(dev, 0x24, &bars[0]);
	pci_read_config_dword(dev, 0x20, &bars[1]);
	pci_read_config_dword(dev, 0x1c, &bars[2]);

	// All ports the model has are programmed here in one go, before pciserial_init_ports places
	// the first one; pci_fintek_setup depends on the addresses already being there.
	for (unsigned int i = 0; i < max_port; i++) {
		u8 config_base = 0x40 + 0x08 * i;
		// Four ports share one 32-byte I/O window, 8 bytes each, and the mask removes the low five
		// bits of the BAR. With the second BAR at 0xE001, port 5 uses bars[1] and gets 0xE000 + 1
		// * 8 = 0xE008; its configuration bytes start at 0x40 + 0x28 = 0x68.
		u16 iobase = (bars[i / 4] & 0xffffffe0) + (i % 4) * 8;

		pci_write_config_byte(dev, config_base + 0x00, 0x01); /* enable */
		pci_write_config_byte(dev, config_base + 0x01, 0x33); /* 128-byte FIFO, trigger 8x */
		pci_write_config_byte(dev, config_base + 0x04, iobase & 0xff);
		pci_write_config_byte(dev, config_base + 0x05, (iobase & 0xff00) >> 8);
		pci_write_config_byte(dev, config_base + 0x06, dev->irq);

		// On first bind there is no earlier setting, so the mode byte gets a known start value.
		// With a record present, the byte is rebuilt from the settings each live line remembers.
		if (!priv) {
			pci_write_config_byte(dev, config_base + 0x07, 0x01); /* RS-232 */
		} else {
			/* Resume: put back the line's RS-485 setting. */
			if (i < priv->nr && priv->line[i] >= 0) {
				// The line number leads to the live port, whose private_data and rs485 record the
				// callback uses. Passing null means that the stored settings are applied, not
				// replaced.
				struct uart_8250_port *up = serial8250_get_port(priv->line[i]);
				pci_fintek_rs485_config(&up->port, nullptr);
			}
		}
	}
	// The positive count overrides num_ports, and both agree for the three models in the table.
	return max_port;
}

/* Quirk table: the first entry whose four IDs match wins; the last matches every card. */
const struct pci_serial_quirk pci_serial_quirks[] = {
	{ 0x10e8, 0x818e, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, addidata_apci7800_setup, nullptr },
	{ 0x14db, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, afavlab_setup, nullptr },
	{ 0x103c, 0x1048, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_hp_diva_init, pci_hp_diva_setup, nullptr },
	{ 0x8086, 0x1960, 0xe4bf, PCI_ANY_ID, nullptr, pci_inteli960ni_init, pci_default_setup, nullptr },
	{ 0x8086, 0x1062, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, skip_tx_en_setup, nullptr },
	{ 0x8086, 0x108f, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, skip_tx_en_setup, nullptr },
	{ 0x8086, 0x1085, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, skip_tx_en_setup, nullptr },
	{ 0x8086, 0x2e66, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, ce4100_serial_setup, nullptr },
	{ 0x8086, 0x1d3d, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, kt_serial_setup, nullptr },
	{ 0x1283, 0x8872, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_ite887x_init, pci_default_setup, pci_ite887x_exit },
	{ 0x1093, 0xd2b0, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_ni8420_init, pci_default_setup, pci_ni8420_exit },
	{ 0x1093, 0xd150, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_ni8420_init, pci_default_setup, pci_ni8420_exit },
	{ 0x1093, 0xd140, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_ni8420_init, pci_default_setup, pci_ni8420_exit },
	{ 0x1093, 0xd130, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_ni8420_init, pci_default_setup, pci_ni8420_exit },
	{ 0x1093, 0xd270, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_ni8420_init, pci_default_setup, pci_ni8420_exit },
	{ 0x1093, 0xd250, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_ni8420_init, pci_default_setup, pci_ni8420_exit },
	{ 0x1093, 0xd1f1, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_ni8420_init, pci_default_setup, pci_ni8420_exit },
	{ 0x1093, 0xd1f0, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_ni8420_init, pci_default_setup, pci_ni8420_exit },
	{ 0x1093, 0xd1e0, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_ni8420_init, pci_default_setup, pci_ni8420_exit },
	{ 0x1093, 0xd1d0, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_ni8420_init, pci_default_setup, pci_ni8420_exit },
	{ 0x1093, 0xd1a0, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_ni8420_init, pci_default_setup, pci_ni8420_exit },
	{ 0x1093, 0xd190, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_ni8420_init, pci_default_setup, pci_ni8420_exit },
	{ 0x1093, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_ni8430_init, pci_ni8430_setup, pci_ni8430_exit },
	{ 0x135c, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_quatech_init, pci_quatech_setup, pci_quatech_exit },
	{ 0x14d4, 0x0400, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_plx9050_init, pci_default_setup, pci_plx9050_exit },
	{ 0x14d4, 0x0402, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_plx9050_init, pci_default_setup, pci_plx9050_exit },
	{ 0x10b5, 0x9050, 0xd84d, 0x4055, nullptr, pci_plx9050_init, pci_default_setup, pci_plx9050_exit },
	{ 0x10b5, 0x9050, 0x11a9, 0x5334, nullptr, pci_plx9050_init, pci_default_setup, pci_plx9050_exit },
	{ 0x10b5, 0x106a, 0x10b5, 0x106a, nullptr, pci_plx9050_init, pci_default_setup, pci_plx9050_exit },
	{ 0x124b, 0x0001, 0x124b, 0x0108, nullptr, sbs_init, sbs_setup, sbs_exit },
	{ 0x124b, 0x0001, 0x124b, 0x0208, nullptr, sbs_init, sbs_setup, sbs_exit },
	{ 0x124b, 0x0001, 0x124b, 0x0308, nullptr, sbs_init, sbs_setup, sbs_exit },
	{ 0x124b, 0x0001, 0x124b, 0x0408, nullptr, sbs_init, sbs_setup, sbs_exit },
	{ 0x131f, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_siig_init, pci_siig_setup, nullptr },
	{ 0x14d2, 0x8040, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, titan_400l_800l_setup, nullptr },
	{ 0x14d2, 0x8080, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, titan_400l_800l_setup, nullptr },
	{ 0x1409, 0x7168, 0x1409, PCI_ANY_ID, pci_timedia_probe, pci_timedia_init, pci_timedia_setup, nullptr },
	{ 0x1409, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, pci_timedia_setup, nullptr },
	{ 0x1fd4, 0x1999, 0x1fd4, PCI_ANY_ID, nullptr, pci_timedia_init, pci_timedia_setup, nullptr },
	{ 0x13a8, 0x0152, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, pci_xr17c154_setup, nullptr },
	{ 0x13a8, 0x0154, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, pci_xr17c154_setup, nullptr },
	{ 0x13a8, 0x0158, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, pci_xr17c154_setup, nullptr },
	{ 0x13a8, 0x0352, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, pci_xr17v35x_setup, nullptr },
	{ 0x13a8, 0x0354, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, pci_xr17v35x_setup, nullptr },
	{ 0x13a8, 0x0358, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, pci_xr17v35x_setup, nullptr },
	{ 0x13a8, 0x4358, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, pci_xr17v35x_setup, nullptr },
	{ 0x13a8, 0x8358, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, pci_xr17v35x_setup, nullptr },
	{ 0x115d, 0x0103, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_xircom_init, pci_default_setup, nullptr },
	{ 0x9710, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_netmos_init, pci_netmos_9900_setup, nullptr },
	{ 0x7401, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_endrun_init, pci_default_setup, nullptr },
	{ 0x1415, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_oxsemi_tornado_init, pci_default_setup, nullptr },
	{ 0x1522, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_oxsemi_tornado_init, pci_default_setup, nullptr },
	{ 0x114f, 0x00f6, 0x1014, PCI_ANY_ID, nullptr, pci_oxsemi_tornado_init, pci_default_setup, nullptr },
	{ 0x8086, 0x8811, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_eg20t_init, pci_default_setup, nullptr },
	{ 0x8086, 0x8812, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_eg20t_init, pci_default_setup, nullptr },
	{ 0x8086, 0x8813, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_eg20t_init, pci_default_setup, nullptr },
	{ 0x8086, 0x8814, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_eg20t_init, pci_default_setup, nullptr },
	{ 0x10db, 0x8027, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_eg20t_init, pci_default_setup, nullptr },
	{ 0x10db, 0x8028, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_eg20t_init, pci_default_setup, nullptr },
	{ 0x10db, 0x8029, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_eg20t_init, pci_default_setup, nullptr },
	{ 0x10db, 0x800c, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_eg20t_init, pci_default_setup, nullptr },
	{ 0x10db, 0x800d, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_eg20t_init, pci_default_setup, nullptr },
	{ 0x10b5, 0xc001, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, pci_omegapci_setup, nullptr },
	{ 0x4348, 0x5053, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, pci_wch_ch353_setup, nullptr },
	{ 0x4348, 0x7053, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, pci_wch_ch353_setup, nullptr },
	{ 0x4348, 0x3453, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, pci_wch_ch353_setup, nullptr },
	{ 0x4348, 0x5046, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, pci_wch_ch353_setup, nullptr },
	{ 0x4348, 0x3253, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, pci_wch_ch353_setup, nullptr },
	{ 0x4348, 0x7173, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, pci_wch_ch355_setup, nullptr },
	{ 0x1c00, 0x3253, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, pci_wch_ch38x_setup, nullptr },
	{ 0x1c00, 0x3250, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, pci_wch_ch38x_setup, nullptr },
	{ 0x1c00, 0x3470, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, pci_wch_ch38x_setup, nullptr },
	{ 0x9710, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, pci_asix_setup, nullptr },
	{ 0x18f7, 0x0004, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, pci_fastcom335_setup, nullptr },
	{ 0x18f7, 0x0002, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, pci_fastcom335_setup, nullptr },
	{ 0x18f7, 0x000a, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, pci_fastcom335_setup, nullptr },
	{ 0x18f7, 0x000b, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, pci_fastcom335_setup, nullptr },
	{ 0x18f7, 0x0022, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, pci_xr17v35x_setup, nullptr },
	{ 0x18f7, 0x0020, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, pci_xr17v35x_setup, nullptr },
	{ 0x18f7, 0x0021, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, pci_xr17v35x_setup, nullptr },
	{ 0x14e4, 0x160a, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, pci_brcm_trumanage_setup, nullptr },
	{ 0x1c29, 0x1104, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_fintek_init, pci_fintek_setup, nullptr },
	{ 0x1c29, 0x1108, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_fintek_init, pci_fintek_setup, nullptr },
	{ 0x1c29, 0x1112, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_fintek_init, pci_fintek_setup, nullptr },
	{ PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, pci_default_setup, nullptr },
};
const size_t pci_serial_quirks_count = sizeof(pci_serial_quirks) / sizeof(pci_serial_quirks[0]);

// A wildcard in the table accepts any ID; otherwise the values must be equal. The wildcard counts
// only on the table's side.
static bool quirk_id_matches(u32 quirk_id, u32 dev_id)
{
	return quirk_id == PCI_ANY_ID || quirk_id == dev_id;
}

// Never returns null: the loop has no end test and relies on the final entry, whose four wildcards
// match any card. That entry must stay last. Order matters elsewhere too, as the named 0x1093
// devices must come before the entry that takes all of that vendor.
const struct pci_serial_quirk *find_quirk(struct pci_dev *dev)
{
	const struct pci_serial_quirk *quirk;
	for (quirk = pci_serial_quirks;; quirk++)
		if (quirk_id_matches(quirk->vendor, dev->vendor) &&
		    quirk_id_matches(quirk->device, dev->device) &&
		    quirk_id_matches(quirk->subvendor, dev->subsystem_vendor) &&
		    quirk_id_matches(quirk->subdevice, dev->subsystem_device))
			return quirk;
}

/* Devices class matching must never take. */
static const struct {
	// Listed here are modem chips and UARTs with a driver of their own; the 0x8086 IDs from 0x081b
	// to 0x19d8, for instance, are those in the 8250_mid table. Some listed IDs also have entries
	// in serial_pci_tbl. Those cards still bind, because for a named board the guess is only a
	// cross-check.
	unsigned short vendor, device;
} blacklist[] = {
	{ 0x10b9, 0x5457 },
	{ 0x1057, 0x3052 },
	{ 0x1543, 0x3052 },
	{ 0x4348, 0x7053 },
	{ 0x4348, 0x5053 },
	{ 0x4348, 0x7173 },
	{ 0x1c00, 0x3250 },
	{ 0x1c00, 0x3470 },
	{ 0x1393, 0x1024 },
	{ 0x1393, 0x1025 },
	{ 0x1393, 0x1045 },
	{ 0x1393, 0x1144 },
	{ 0x1393, 0x1160 },
	{ 0x1393, 0x1161 },
	{ 0x1393, 0x1182 },
	{ 0x1393, 0x1183 },
	{ 0x1393, 0x1322 },
	{ 0x1393, 0x1342 },
	{ 0x1393, 0x1381 },
	{ 0x1393, 0x1683 },
	{ 0x8086, 0x081b },
	{ 0x8086, 0x081c },
	{ 0x8086, 0x081d },
	{ 0x8086, 0x1191 },
	{ 0x8086, 0x19d8 },
	{ 0x8086, 0x0936 },
	{ 0x8086, 0x0f0a },
	{ 0x8086, 0x0f0c },
	{ 0x8086, 0x228a },
	{ 0x8086, 0x228c },
	{ 0x8086, 0x9ce3 },
	{ 0x8086, 0x9ce4 },
};

// Works out a layout from the BARs alone. It fills in only flags and num_ports, so the caller must
// pass a copy of pbn_default, which supplies the 115200 baud and the spacing of 8. On -ENODEV the
// board is left as it was.
int serial_pci_guess_board(struct pci_dev *dev, struct pciserial_board *board)
{
	int num_iomem = 0, num_port = 0, first_port = -1;

	// The class code holds class and subclass in its upper 16 bits and the programming interface
	// in the low byte. Only serial controllers and modems with an interface of 0 to 6 are
	// considered.
	if (((dev->class_ >> 8) != PCI_CLASS_COMMUNICATION_SERIAL &&
	     (dev->class_ >> 8) != PCI_CLASS_COMMUNICATION_MODEM) ||
	    (dev->class_ & 0xff) > 6)
		return -ENODEV;
	for (const auto &b : blacklist)
		if (dev->vendor == b.vendor && dev->device == b.device)
			return -ENODEV;

	// The first pass only counts BARs by kind and remembers the first I/O BAR.
	for (int i = 0; i < PCI_STD_NUM_BARS; i++) {
		if (pci_resource_flags(dev, i) & IORESOURCE_IO) {
			num_port++;
			if (first_port == -1)
				first_port = i;
		}
		if (pci_resource_flags(dev, i) & IORESOURCE_MEM)
			num_iomem++;
	}
	/* One I/O BAR (and at most one memory BAR): all ports in it, 8 bytes each. */
	if (num_iomem <= 1 && num_port == 1) {
		// The BAR number alone serves as the flags, meaning all ports are in that BAR. A 32-byte
		// I/O BAR gives 32 / 8 = 4 ports.
		board->flags = first_port;
		board->num_ports = pci_resource_len(dev, first_port) / 8;
		return 0;
	}
	/* Otherwise consecutive 8-byte I/O BARs, one port each. */
	first_port = -1;
	// The second pass counts afresh, because only I/O BARs of exactly 8 bytes matter now.
	num_port = 0;
	for (int i = 0; i < PCI_STD_NUM_BARS; i++) {
		// A BAR counts if it is the first of its kind or follows directly on the run so far. With
		// 8-byte I/O BARs at 0, 1 and 3, the run is 0 and 1; BAR 3 fails the test 0 + 2 == 3 and
		// is left out, because FL_BASE_BARS can describe only an unbroken row.
		if ((pci_resource_flags(dev, i) & IORESOURCE_IO) && pci_resource_len(dev, i) == 8 &&
		    (first_port == -1 || first_port + num_port == i)) {
			num_port++;
			if (first_port == -1)
				first_port = i;
		}
	}
	// A single 8-byte BAR among others is not enough evidence for a serial layout, so at least two
	// are required.
	if (num_port > 1) {
		board->flags = first_port | FL_BASE_BARS;
		board->num_ports = num_port;
		return 0;
	}
	return -ENODEV;
}

// Compares port count, speed, spacing and first offset; flags take no part. pciserial_init_one
// uses it only to decide on a log message.
static bool serial_pci_matches(const struct pciserial_board *a, const struct pciserial_board *b)
{
	return a->num_ports == b->num_ports && a->base_baud == b->base_baud &&
	       a->uart_offset == b->uart_offset && a->reg_shift == b->reg_shift &&
	       a->first_offset == b->first_offset;
}

// Builds the record of a card and registers its ports; the result is a record or an ERR_PTR, never
// null. The record keeps the board pointer, so the board must live as long as the record. Ports
// that cannot be set up end the loop but do not make the call fail, so a record may hold fewer
// ports than expected, even none.
extern "C" struct serial_private *pciserial_init_ports(struct pci_dev *dev, const struct pciserial_board *board)
{
	struct uart_8250_port uart;
	int nr_ports = board->num_ports;
	const struct pci_serial_quirk *quirk = find_quirk(dev);

	if (quirk->init) {
		// Must run before the first port is placed, since several cards open their register
		// windows here. A negative result ends the bind without calling exit, so an init function
		// that fails has to clean up after itself. A positive result replaces the board's count,
		// and 0 keeps it.
		int rc = quirk->init(dev);
		if (rc < 0)
			return static_cast<struct serial_private *>(ERR_PTR(rc));
		if (rc)
			nr_ports = rc;
	}

	// The line numbers follow the record in the same allocation, one int per port, which is why
	// the final port count has to be known first.
	auto *priv = static_cast<struct serial_private *>(
		kzalloc(sizeof(struct serial_private) + sizeof(int) * nr_ports, GFP_KERNEL));
	if (!priv) {
		// Init has succeeded at this point, so its work is undone here; the caller gets no record
		// through which it could do so later.
		if (quirk->exit)
			quirk->exit(dev);
		return static_cast<struct serial_private *>(ERR_PTR(-ENOMEM));
	}
	priv->dev = dev;
	priv->quirk = quirk;

	// One structure serves as the template for all ports. What a setup function changes, such as
	// flags or uartclk, carries over to the following ports unless it is set again, so setup
	// functions must write each field that differs between ports.
	memset(&uart, 0, sizeof(uart));
	uart.port.flags = UPF_SKIP_TEST | UPF_BOOT_AUTOCONF | UPF_SHARE_IRQ;
	// An 8250 divides its clock by 16 for each bit, so a base baud of 115200 means a clock of
	// 1843200. Cards that find out their real clock replace this in their setup function.
	uart.port.uartclk = board->base_baud * 16;
	uart.port.irq = (board->flags & FL_NOIRQ) ? 0 : dev->irq;
	uart.port.dev = &dev->dev;

	int i;
	for (i = 0; i < nr_ports; i++) {
		// Any non-zero result ends the loop: a positive one marks the end of the card's ports, a
		// negative one an error. Ports registered so far are kept in both cases.
		if (quirk->setup(priv, board, &uart, i))
			break;
		dev_dbg(&dev->dev, "Setup PCI port: port %lx, irq %d, type %d\n", uart.port.iobase,
			uart.port.irq, uart.port.iotype);
		// The line number returned is what remove, suspend and resume use to address the port
		// later.
		priv->line[i] = serial8250_register_8250_port(&uart);
		if (priv->line[i] < 0) {
			dev_err(&dev->dev, "Couldn't register serial port %lx, irq %d, type %d, error %d\n",
				uart.port.iobase, uart.port.irq, uart.port.iotype, priv->line[i]);
			break;
		}
	}
	// Counts only the ports that were registered. If port 2 fails, nr is 2 and the negative value
	// stored in line[2] lies outside the range the other functions walk.
	priv->nr = i;
	priv->board = board;
	return priv;
}
EXPORT_SYMBOL_GPL(pciserial_init_ports);

/*
 * Unregisters the card's lines. A line given up is marked -1: after error
 * recovery has detached the ports, the card's set-up and its removal must
 * not reach a line that another port may hold by then.
 */
static void pciserial_detach_ports(struct serial_private *priv)
{
	for (unsigned int i = 0; i < priv->nr; i++) {
		if (priv->line[i] < 0)
			continue;
		serial8250_unregister_port(priv->line[i]);
		priv->line[i] = -1;
	}
}

// The lines go first, because the exit function may switch off the card's interrupt or give back
// its I/O range, which an open port would still need. The record is freed last, as exit is found
// through it; the caller must not use it afterwards.
extern "C" void pciserial_remove_ports(struct serial_private *priv)
{
	pciserial_detach_ports(priv);
	if (priv->quirk->exit)
		priv->quirk->exit(priv->dev);
	kfree(priv);
}
EXPORT_SYMBOL_GPL(pciserial_remove_ports);

// The same order as on removal: ports quiet first, then the card. The record and its line numbers
// are kept for pciserial_resume_ports.
extern "C" void pciserial_suspend_ports(struct serial_private *priv)
{
	// Lines given up during error recovery are marked -1 and passed over, here and on resume.
	for (unsigned int i = 0; i < priv->nr; i++)
		if (priv->line[i] >= 0)
			serial8250_suspend_port(priv->line[i]);
	if (priv->quirk->exit)
		priv->quirk->exit(priv->dev);
}
EXPORT_SYMBOL_GPL(pciserial_suspend_ports);

extern "C" void pciserial_resume_ports(struct serial_private *priv)
{
	/* Program the card again. */
	if (priv->quirk->init)
		priv->quirk->init(priv->dev);
	// Only after init has programmed the card may the ports touch their registers again, so this
	// is the reverse of the order used when suspending.
	for (unsigned int i = 0; i < priv->nr; i++)
		if (priv->line[i] >= 0)
			serial8250_resume_port(priv->line[i]);
}
EXPORT_SYMBOL_GPL(pciserial_resume_ports);

// Binds a card: asks the quirk's probe, chooses the board, enables the device, registers the ports
// and finally stores the record. ent is the matching table entry; its driver_data is either a
// named board or pbn_default, which asks for a guess.
int pciserial_init_one(struct pci_dev *dev, const struct pci_device_id *ent)
{
	const struct pci_serial_quirk *quirk = find_quirk(dev);
	struct pciserial_board tmp;
	const struct pciserial_board *board;
	int rc;

	// A non-zero result refuses the card before the device has been enabled, so there is nothing
	// to undo.
	if (quirk->probe) {
		rc = quirk->probe(dev);
		if (rc)
			return rc;
	}
	// driver_data is used as an array index right below, so a value outside the board table is
	// refused here.
	if (ent->driver_data >= pbn_count) {
		dev_err(&dev->dev, "invalid driver_data: %ld\n", ent->driver_data);
		return -EINVAL;
	}
	board = &pci_boards[ent->driver_data];

	// The managed form of enabling, so the error returns further down need no matching disable
	// call.
	rc = pcim_enable_device(dev);
	// This copy of the configuration space is what serial8250_io_slot_reset writes back after the
	// slot has been reset.
	pci_save_state(dev);
	if (rc)
		return rc;

	if (ent->driver_data == pbn_default) {
		/* A class match: guess the layout. */
		tmp = *board;
		// From here on board points to a local variable, which is good only until this function
		// returns. The copy made after the ports are registered takes care of that.
		board = &tmp;
		rc = serial_pci_guess_board(dev, &tmp);
		if (rc)
			return rc;
	} else {
		/* Would the guess have found this board? Then its entry is redundant. */
		tmp = pci_boards[pbn_default];
		// The guess is made into a scratch copy and has no influence on the board in use. If it
		// fails, the entry is needed and nothing is said; if it gives the same layout, the class
		// match would have done and a message asks for a report.
		rc = serial_pci_guess_board(dev, &tmp);
		if (rc == 0 && serial_pci_matches(board, &tmp))
			moan_device("Redundant entry in serial pci_table.", dev);
	}

	struct serial_private *priv = pciserial_init_ports(dev, board);
	if (IS_ERR(priv))
		return PTR_ERR(priv);
	/* A guessed board lives in the record's place of the table's: keep a copy. */
	if (board == &tmp) {
		auto *copy = static_cast<struct pciserial_board *>(
			devm_kmalloc(&dev->dev, sizeof(tmp), GFP_KERNEL));
		if (!copy) {
			// The ports are already live here, so they have to be unregistered and the card shut
			// down before the error is returned.
			pciserial_remove_ports(priv);
			return -ENOMEM;
		}
		*copy = tmp;
		// Replaces the pointer to the local tmp that pciserial_init_ports stored.
		// serial8250_io_resume reads priv->board long after this function has ended. The copy
		// belongs to the device, not to the record, so it also outlives a record that error
		// recovery replaces.
		priv->board = copy;
	}
	// Stored last, so that the driver data being set means a complete record. The remove, power
	// management and error functions all test it or work from it.
	pci_set_drvdata(dev, priv);
	return 0;
}

void pciserial_remove_one(struct pci_dev *dev)
{
	auto *priv = static_cast<struct serial_private *>(pci_get_drvdata(dev));
	// The pointer is cleared before the record is freed, so the device never points at freed
	// memory.
	pci_set_drvdata(dev, nullptr);
	if (priv)
		pciserial_remove_ports(priv);
}

// Having no record is not an error: there is nothing to suspend, and the system may go on.
int pciserial_suspend_one(struct device *dev)
{
	auto *priv = static_cast<struct serial_private *>(dev_get_drvdata(dev));
	if (priv)
		pciserial_suspend_ports(priv);
	return 0;
}

int pciserial_resume_one(struct device *dev)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	auto *priv = static_cast<struct serial_private *>(pci_get_drvdata(pdev));
	if (priv) {
		// A failure is only logged, since the ports exist either way and the resume of the whole
		// system should not depend on one serial card. The device has to be enabled before the
		// quirk's init accesses its registers.
		if (pci_enable_device(pdev))
			dev_err(dev, "Unable to re-enable ports, trying to continue.\n");
		pciserial_resume_ports(priv);
	}
	return 0;
}

// One pair of functions serves both sleep and hibernation. The freeze, thaw, poweroff and restore
// steps thus quiet and reprogram the card in the same way as an ordinary suspend and resume.
static const struct dev_pm_ops pciserial_pm_ops = {
	.suspend = pciserial_suspend_one,
	.resume = pciserial_resume_one,
	.freeze = pciserial_suspend_one,
	.thaw = pciserial_resume_one,
	.poweroff = pciserial_suspend_one,
	.restore = pciserial_resume_one,
};

// Entries are tried from the top, so those naming a subsystem must stand before the wildcard entry
// of the same device: 0x1415 0x9501 with 0x12c4 comes before 0x9501 with any subsystem. The three
// class entries match any vendor and therefore come last; their mask 0xffff00 ignores the
// programming interface. The all-zero row ends the table, and the last column indexes pci_boards.
const struct pci_device_id serial_pci_tbl[] = {
	{ 0x13fe, 0x3620, 0x3620, 0x0001, 0, 0, pbn_b2_8_921600 },
	{ 0x13fe, 0x3618, 0x3618, PCI_ANY_ID, 0, 0, pbn_b0_4_921600 },
	{ 0x13fe, 0xf618, 0x3618, PCI_ANY_ID, 0, 0, pbn_b0_4_921600 },
	{ 0x11b0, 0x0001, 0x12c4, 0x0001, 0, 0, pbn_b1_8_1382400 },
	{ 0x11b0, 0x0001, 0x12c4, 0x0002, 0, 0, pbn_b1_4_1382400 },
	{ 0x11b0, 0x0001, 0x12c4, 0x0003, 0, 0, pbn_b1_2_1382400 },
	{ 0x11b0, 0x0002, 0x12c4, 0x0001, 0, 0, pbn_b1_8_1382400 },
	{ 0x11b0, 0x0002, 0x12c4, 0x0002, 0, 0, pbn_b1_4_1382400 },
	{ 0x11b0, 0x0002, 0x12c4, 0x0003, 0, 0, pbn_b1_2_1382400 },
	{ 0x11b0, 0x0002, 0x12c4, 0x0004, 0, 0, pbn_b1_8_921600 },
	{ 0x11b0, 0x0002, 0x12c4, 0x0005, 0, 0, pbn_b1_8_921600 },
	{ 0x11b0, 0x0002, 0x12c4, 0x0006, 0, 0, pbn_b1_4_921600 },
	{ 0x11b0, 0x0002, 0x12c4, 0x0007, 0, 0, pbn_b1_4_921600 },
	{ 0x11b0, 0x0002, 0x12c4, 0x0008, 0, 0, pbn_b1_2_921600 },
	{ 0x11b0, 0x0002, 0x12c4, 0x0009, 0, 0, pbn_b1_8_921600 },
	{ 0x11b0, 0x0002, 0x12c4, 0x000a, 0, 0, pbn_b1_8_921600 },
	{ 0x11b0, 0x0002, 0x12c4, 0x000b, 0, 0, pbn_b1_4_921600 },
	{ 0x11b0, 0x0002, 0x12c4, 0x000c, 0, 0, pbn_b1_2_1250000 },
	{ 0x1415, 0x9501, 0x12c4, 0x0201, 0, 0, pbn_b0_2_1843200 },
	{ 0x1415, 0x9501, 0x12c4, 0x0202, 0, 0, pbn_b0_4_1843200 },
	{ 0x1415, 0x9501, 0x14db, 0x2150, 0, 0, pbn_b0_4_1152000 },
	{ 0x13a8, 0x0152, 0x12c4, 0x0300, 0, 0, pbn_b0_2_1843200_200 },
	{ 0x13a8, 0x0154, 0x12c4, 0x0301, 0, 0, pbn_b0_4_1843200_200 },
	{ 0x13a8, 0x0158, 0x12c4, 0x0302, 0, 0, pbn_b0_8_1843200_200 },
	{ 0x13a8, 0x0152, 0x12c4, 0x0310, 0, 0, pbn_b0_2_1843200_200 },
	{ 0x13a8, 0x0154, 0x12c4, 0x0311, 0, 0, pbn_b0_4_1843200_200 },
	{ 0x13a8, 0x0158, 0x12c4, 0x0312, 0, 0, pbn_b0_8_1843200_200 },
	{ 0x13a8, 0x0152, 0x12c4, 0x0320, 0, 0, pbn_b0_2_1843200_200 },
	{ 0x13a8, 0x0154, 0x12c4, 0x0321, 0, 0, pbn_b0_4_1843200_200 },
	{ 0x13a8, 0x0158, 0x12c4, 0x0322, 0, 0, pbn_b0_8_1843200_200 },
	{ 0x13a8, 0x0152, 0x12c4, 0x0330, 0, 0, pbn_b0_2_1843200_200 },
	{ 0x13a8, 0x0154, 0x12c4, 0x0331, 0, 0, pbn_b0_4_1843200_200 },
	{ 0x13a8, 0x0158, 0x12c4, 0x0332, 0, 0, pbn_b0_8_1843200_200 },
	{ 0x13a8, 0x0152, 0x1014, 0x03d4, 0, 0, pbn_exar_ibm_saturn },
	{ 0x135e, 0x7101, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_bt_1_115200 },
	{ 0x135e, 0x7201, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_bt_2_115200 },
	{ 0x135e, 0x7402, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_bt_4_115200 },
	{ 0x135e, 0x7202, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_bt_2_115200 },
	{ 0x135e, 0x7401, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_bt_4_115200 },
	{ 0x135e, 0x7801, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_8_115200 },
	{ 0x135e, 0x7803, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_8_460800 },
	{ 0x135e, 0x7804, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_8_115200 },
	{ 0x10b5, 0xa001, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_bt_2_115200 },
	{ 0x10b5, 0x1103, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_bt_2_921600 },
	{ 0x10b5, 0x1076, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_8_921600 },
	{ 0x10b5, 0x1077, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_4_921600 },
	{ 0x10b5, 0x9050, 0x10b5, 0x1584, 0, 0, pbn_b2_4_115200 },
	{ 0x10b5, 0x9050, 0x10b5, 0x1588, 0, 0, pbn_b2_8_115200 },
	{ 0x10b5, 0x9050, 0x11a9, 0x5334, 0, 0, pbn_panacom },
	{ 0x14d4, 0x0400, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_panacom4 },
	{ 0x14d4, 0x0402, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_panacom2 },
	{ 0x10b5, 0x9030, 0x12fe, 0x0111, 0, 0, pbn_b2_4_115200 },
	{ 0x10b5, 0x9050, 0x12e0, 0x0031, 0, 0, pbn_b2_4_460800 },
	{ 0x10b5, 0x9050, 0x12e0, 0x0021, 0, 0, pbn_b2_8_460800 },
	{ 0x10b5, 0x9050, 0x12e0, 0x0011, 0, 0, pbn_b2_16_460800 },
	{ 0x10b5, 0x9050, 0x12e0, 0x0041, 0, 0, pbn_b2_16_460800 },
	{ 0x10b5, 0x9050, 0x124d, 0xf001, 0, 0, pbn_b2_4_460800 },
	{ 0x10b5, 0x9050, 0x124d, 0xf010, 0, 0, pbn_b2_8_460800 },
	{ 0x10b5, 0x9050, 0xd84d, 0x4055, 0, 0, pbn_b2_4_115200 },
	{ 0x10b5, 0x106a, 0x10b5, 0x106a, 0, 0, pbn_plx_romulus },
	{ 0x7401, 0xe100, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_endrun_2_4000000 },
	{ 0x135c, 0x0010, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_4_115200 },
	{ 0x135c, 0x0020, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_2_115200 },
	{ 0x135c, 0x0181, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_2_115200 },
	{ 0x135c, 0x0030, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_2_115200 },
	{ 0x135c, 0x01b1, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_2_115200 },
	{ 0x135c, 0x0040, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_4_115200 },
	{ 0x135c, 0x0050, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_8_115200 },
	{ 0x135c, 0x0060, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_8_115200 },
	{ 0x135c, 0x0120, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_4_115200 },
	{ 0x135c, 0x0130, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_2_115200 },
	{ 0x135c, 0x0140, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_4_115200 },
	{ 0x135c, 0x0150, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_2_115200 },
	{ 0x135c, 0x0170, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_4_115200 },
	{ 0x135c, 0x0180, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_2_115200 },
	{ 0x135c, 0x0190, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_1_115200 },
	{ 0x135c, 0x01a0, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_4_115200 },
	{ 0x135c, 0x01b0, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_2_115200 },
	{ 0x135c, 0x01c0, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_1_115200 },
	{ 0x135c, 0x01e0, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_8_115200 },
	{ 0x11cb, 0x9501, 0x11cb, 0xa004, 0, 0, pbn_b0_4_921600 },
	{ 0x1415, 0x9501, 0x131f, 0x2050, 0, 0, pbn_b0_4_1152000 },
	{ 0x1415, 0x9505, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_2_921600 },
	{ 0x1415, 0x950a, 0x131f, 0x2500, 0, 0, pbn_b0_2_115200 },
	{ 0x1415, 0x950a, 0x131f, 0x2530, 0, 0, pbn_b0_2_115200 },
	{ 0x1415, 0x950a, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_2_1130000 },
	{ 0x1415, 0x950b, 0x1415, 0x0001, 0, 0, pbn_b0_1_921600 },
	{ 0x1415, 0x9501, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_4_115200 },
	{ 0x1415, 0x9521, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_2_921600 },
	{ 0x1415, 0x9538, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_8_1152000 },
	{ 0x1415, 0xc101, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_1_4000000 },
	{ 0x1415, 0xc105, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_1_4000000 },
	{ 0x1415, 0xc11b, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1415, 0xc11f, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1415, 0xc120, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_1_4000000 },
	{ 0x1415, 0xc124, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_1_4000000 },
	{ 0x1415, 0xc138, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1415, 0xc13d, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1415, 0xc140, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_1_4000000 },
	{ 0x1415, 0xc141, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_1_4000000 },
	{ 0x1415, 0xc144, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_1_4000000 },
	{ 0x1415, 0xc145, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_1_4000000 },
	{ 0x1415, 0xc158, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_2_4000000 },
	{ 0x1415, 0xc15d, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_2_4000000 },
	{ 0x1415, 0xc208, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_4_4000000 },
	{ 0x1415, 0xc20d, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_4_4000000 },
	{ 0x1415, 0xc308, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_8_4000000 },
	{ 0x1415, 0xc30d, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_8_4000000 },
	{ 0x1415, 0xc40b, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1415, 0xc40f, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1415, 0xc41b, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1415, 0xc41f, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1415, 0xc42b, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1415, 0xc42f, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1415, 0xc43b, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1415, 0xc43f, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1415, 0xc44b, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1415, 0xc44f, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1415, 0xc45b, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1415, 0xc45f, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1415, 0xc46b, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1415, 0xc46f, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1415, 0xc47b, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1415, 0xc47f, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1415, 0xc48b, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1415, 0xc48f, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1415, 0xc49b, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1415, 0xc49f, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1415, 0xc4ab, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1415, 0xc4af, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1415, 0xc4bb, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1415, 0xc4bf, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1415, 0xc4cb, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1415, 0xc4cf, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1522, 0x4000, 0x1522, 0x4001, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1522, 0x4000, 0x1522, 0x4002, 0, 0, pbn_oxsemi_2_4000000 },
	{ 0x1522, 0x4000, 0x1522, 0x4004, 0, 0, pbn_oxsemi_4_4000000 },
	{ 0x1522, 0x4000, 0x1522, 0x4008, 0, 0, pbn_oxsemi_8_4000000 },
	{ 0x114f, 0x00f6, 0x1014, PCI_ANY_ID, 0, 0, pbn_oxsemi_2_4000000 },
	{ 0x124b, 0x0001, 0x124b, 0x0108, 0, 0, pbn_sbsxrsio },
	{ 0x124b, 0x0001, 0x124b, 0x0208, 0, 0, pbn_sbsxrsio },
	{ 0x124b, 0x0001, 0x124b, 0x0308, 0, 0, pbn_sbsxrsio },
	{ 0x124b, 0x0001, 0x124b, 0x0408, 0, 0, pbn_sbsxrsio },
	{ 0x11c1, 0x0480, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_1_115200 },
	{ 0x14d2, 0xa001, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_1_921600 },
	{ 0x14d2, 0xa005, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_2_921600 },
	{ 0x14d2, 0xa003, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_4_921600 },
	{ 0x14d2, 0xa004, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_4_921600 },
	{ 0x14d2, 0x8010, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_1_921600 },
	{ 0x14d2, 0x8020, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_bt_2_921600 },
	{ 0x14d2, 0x8040, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_4_921600 },
	{ 0x14d2, 0x8080, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_8_921600 },
	{ 0x14d2, 0x8028, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b4_bt_2_921600 },
	{ 0x14d2, 0x8048, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b4_bt_4_921600 },
	{ 0x14d2, 0x8088, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b4_bt_8_921600 },
	{ 0x14d2, 0xa009, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_4_921600 },
	{ 0x14d2, 0xa007, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_4_921600 },
	{ 0x14d2, 0xa008, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_4_921600 },
	{ 0x14d2, 0xa010, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x14d2, 0xa012, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_2_4000000 },
	{ 0x14d2, 0xa013, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_4_4000000 },
	{ 0x14d2, 0xa014, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_8_4000000 },
	{ 0x14d2, 0xa016, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_2_4000000 },
	{ 0x14d2, 0xa017, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_2_4000000 },
	{ 0x14d2, 0xa306, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_2_921600 },
	{ 0x14d2, 0xa310, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_4_921600 },
	{ 0x14d2, 0xa312, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_4_921600 },
	{ 0x14d2, 0xa314, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_4_921600 },
	{ 0x14d2, 0xa315, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_4_921600 },
	{ 0x131f, 0x1000, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_1_460800 },
	{ 0x131f, 0x1001, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_1_460800 },
	{ 0x131f, 0x1002, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_1_460800 },
	{ 0x131f, 0x1030, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_bt_2_921600 },
	{ 0x131f, 0x1031, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_bt_2_921600 },
	{ 0x131f, 0x1032, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_bt_2_921600 },
	{ 0x131f, 0x1050, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_bt_4_921600 },
	{ 0x131f, 0x1051, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_bt_4_921600 },
	{ 0x131f, 0x1052, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_bt_4_921600 },
	{ 0x131f, 0x2000, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_1_921600 },
	{ 0x131f, 0x2001, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_1_921600 },
	{ 0x131f, 0x2002, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_1_921600 },
	{ 0x131f, 0x2030, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_2_921600 },
	{ 0x131f, 0x2031, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_2_921600 },
	{ 0x131f, 0x2032, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_2_921600 },
	{ 0x131f, 0x2050, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_4_921600 },
	{ 0x131f, 0x2051, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_4_921600 },
	{ 0x131f, 0x2052, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_4_921600 },
	{ 0x131f, 0x2080, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_8_921600 },
	{ 0x131f, 0x2081, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_8_921600 },
	{ 0x131f, 0x2082, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_8_921600 },
	{ 0x8e0e, 0x0302, 0x8e0e, 0x0001, 0, 0, pbn_computone_4 },
	{ 0x8e0e, 0x0302, 0x8e0e, 0x0002, 0, 0, pbn_computone_8 },
	{ 0x8e0e, 0x0302, 0x8e0e, 0x0003, 0, 0, pbn_computone_6 },
	{ 0x1415, 0x9511, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi },
	{ 0x1409, 0x7168, 0x1409, PCI_ANY_ID, 0, 0, pbn_b0_bt_1_921600 },
	{ 0x1fd4, 0x1999, 0x1fd4, PCI_ANY_ID, 0x070000, 0xffff00, pbn_b0_bt_1_921600 },
	{ 0x1fd4, 0x1999, 0x1fd4, PCI_ANY_ID, 0x070200, 0xffff00, pbn_b0_bt_1_921600 },
	{ 0x14db, 0x2180, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_8_115200 },
	{ 0x14db, 0x2182, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_8_115200 },
	{ 0x1407, 0x0100, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_2_115200 },
	{ 0x1407, 0x0101, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_2_115200 },
	{ 0x1407, 0x0102, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_2_115200 },
	{ 0x1407, 0x0120, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_2_115200 },
	{ 0x1407, 0x0121, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_2_115200 },
	{ 0x1407, 0x0180, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_4_460800 },
	{ 0x1407, 0x0181, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_4_460800 },
	{ 0x1407, 0x0200, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_2_460800 },
	{ 0x1407, 0x0201, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_2_460800 },
	{ 0x1407, 0x0202, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_2_460800 },
	{ 0x1407, 0x0500, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_1_115200 },
	{ 0x1407, 0x0600, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_1_460800 },
	{ 0x1982, 0x1600, 0x1204, 0x0004, 0, 0, pbn_b0_4_921600 },
	{ 0x1982, 0x1600, 0x1208, 0x0004, 0, 0, pbn_b0_4_921600 },
	{ 0x1982, 0x16ff, 0x1208, 0x0004, 0, 0, pbn_b0_4_921600 },
	{ 0x1982, 0x1700, 0x1204, 0x0004, 0, 0, pbn_b0_4_921600 },
	{ 0x1982, 0x1700, 0x1208, 0x0004, 0, 0, pbn_b0_4_921600 },
	{ 0x1982, 0x17ff, 0x1208, 0x0004, 0, 0, pbn_b0_4_921600 },
	{ 0x1028, 0x0012, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_1_1382400 },
	{ 0x1028, 0x0008, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_1_1382400 },
	{ 0x15aa, 0x2000, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_bt_2_115200 },
	{ 0x8086, 0x1960, 0xe4bf, PCI_ANY_ID, 0, 0, pbn_intel_i960 },
	{ 0x115d, 0x0103, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_1_115200 },
	{ 0x115d, 0x0101, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_1_115200 },
	{ 0x127a, 0x1004, 0x1048, 0x1500, 0, 0, pbn_b1_1_115200 },
	{ 0x10a9, 0x0003, 0xff00, 0x0000, 0, 0, pbn_sgi_ioc3 },
	{ 0x103c, 0x1048, 0x103c, 0x1301, 0, 0, pbn_b1_1_115200 },
	{ 0x103c, 0x1048, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_5_115200 },
	{ 0x103c, 0x1290, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_1_115200 },
	{ 0x6666, 0x0004, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b3_2_115200 },
	{ 0x6666, 0x0001, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b3_4_115200 },
	{ 0x6666, 0x0002, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b3_8_115200 },
	{ 0x13a8, 0x0152, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_exar_XR17C152 },
	{ 0x13a8, 0x0154, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_exar_XR17C154 },
	{ 0x13a8, 0x0158, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_exar_XR17C158 },
	{ 0x13a8, 0x0352, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_exar_XR17V352 },
	{ 0x13a8, 0x0354, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_exar_XR17V354 },
	{ 0x13a8, 0x0358, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_exar_XR17V358 },
	{ 0x13a8, 0x4358, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_exar_XR17V4358 },
	{ 0x13a8, 0x8358, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_exar_XR17V8358 },
	{ 0x12d8, 0x7951, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_pericom_PI7C9X7951 },
	{ 0x12d8, 0x7952, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_pericom_PI7C9X7952 },
	{ 0x12d8, 0x7954, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_pericom_PI7C9X7954 },
	{ 0x12d8, 0x7958, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_pericom_PI7C9X7958 },
	{ 0x494f, 0x1051, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_pericom_PI7C9X7954 },
	{ 0x494f, 0x1053, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_pericom_PI7C9X7954 },
	{ 0x494f, 0x105c, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_pericom_PI7C9X7954 },
	{ 0x494f, 0x105e, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_pericom_PI7C9X7954 },
	{ 0x494f, 0x1091, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_pericom_PI7C9X7954 },
	{ 0x494f, 0x1093, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_pericom_PI7C9X7954 },
	{ 0x494f, 0x1099, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_pericom_PI7C9X7954 },
	{ 0x494f, 0x109b, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_pericom_PI7C9X7954 },
	{ 0x494f, 0x10d1, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_pericom_PI7C9X7954 },
	{ 0x494f, 0x10d3, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_pericom_PI7C9X7954 },
	{ 0x494f, 0x10da, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_pericom_PI7C9X7954 },
	{ 0x494f, 0x10dc, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_pericom_PI7C9X7954 },
	{ 0x494f, 0x1108, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_pericom_PI7C9X7954 },
	{ 0x494f, 0x1110, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_pericom_PI7C9X7954 },
	{ 0x494f, 0x1111, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_pericom_PI7C9X7954 },
	{ 0x494f, 0x1118, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_pericom_PI7C9X7954 },
	{ 0x494f, 0x1119, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_pericom_PI7C9X7954 },
	{ 0x494f, 0x1152, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_pericom_PI7C9X7954 },
	{ 0x494f, 0x115a, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_pericom_PI7C9X7954 },
	{ 0x494f, 0x1190, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_pericom_PI7C9X7954 },
	{ 0x494f, 0x1191, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_pericom_PI7C9X7954 },
	{ 0x494f, 0x1198, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_pericom_PI7C9X7954 },
	{ 0x494f, 0x1199, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_pericom_PI7C9X7954 },
	{ 0x494f, 0x11d0, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_pericom_PI7C9X7954 },
	{ 0x494f, 0x105a, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_pericom_PI7C9X7958 },
	{ 0x494f, 0x105b, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_pericom_PI7C9X7958 },
	{ 0x494f, 0x106a, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_pericom_PI7C9X7958 },
	{ 0x494f, 0x106b, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_pericom_PI7C9X7958 },
	{ 0x494f, 0x1098, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_pericom_PI7C9X7958 },
	{ 0x494f, 0x10a9, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_pericom_PI7C9X7958 },
	{ 0x494f, 0x10d9, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_pericom_PI7C9X7958 },
	{ 0x494f, 0x10e9, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_pericom_PI7C9X7958 },
	{ 0x494f, 0x11d8, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_pericom_PI7C9X7958 },
	{ 0x151f, 0x0000, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_1_115200 },
	{ 0x1283, 0x8872, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_bt_1_115200 },
	{ 0x135a, 0x0d80, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_2_115200 },
	{ 0x135a, 0x0dc0, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_4_115200 },
	{ 0x10b5, 0x9030, 0x155f, 0xf001, 0, 0, pbn_b2_4_921600 },
	{ 0x10b5, 0x9030, 0x155f, 0xf010, 0, 0, pbn_b2_8_921600 },
	{ 0x1522, 0x0100, 0x1522, 0x0200, 0, 0, pbn_b0_2_115200 },
	{ 0x1522, 0x0100, 0x1522, 0x0300, 0, 0, pbn_b0_4_115200 },
	{ 0x1522, 0x0100, 0x1522, 0x0400, 0, 0, pbn_b0_2_115200 },
	{ 0x1522, 0x0100, 0x1522, 0x0500, 0, 0, pbn_b0_4_115200 },
	{ 0x1522, 0x0100, 0x1522, 0x0600, 0, 0, pbn_b0_2_115200 },
	{ 0x1522, 0x0100, 0x1522, 0x0700, 0, 0, pbn_b0_4_115200 },
	{ 0x1522, 0x0100, 0x1522, 0x0800, 0, 0, pbn_b0_8_115200 },
	{ 0x1522, 0x0100, 0x1522, 0x0c00, 0, 0, pbn_b0_2_115200 },
	{ 0x1522, 0x0100, 0x1522, 0x0d00, 0, 0, pbn_b0_4_115200 },
	{ 0x1522, 0x0100, 0x1522, 0x1d00, 0, 0, pbn_b0_8_115200 },
	{ 0x1522, 0x0100, 0x1522, 0x2000, 0, 0, pbn_b0_1_115200 },
	{ 0x1522, 0x0100, 0x1522, 0x2100, 0, 0, pbn_b0_1_115200 },
	{ 0x1522, 0x0100, 0x1522, 0x2200, 0, 0, pbn_b0_2_115200 },
	{ 0x1522, 0x0100, 0x1522, 0x2300, 0, 0, pbn_b0_2_115200 },
	{ 0x1522, 0x0100, 0x1522, 0x2400, 0, 0, pbn_b0_4_115200 },
	{ 0x1522, 0x0100, 0x1522, 0x2500, 0, 0, pbn_b0_4_115200 },
	{ 0x1522, 0x0100, 0x1522, 0x2600, 0, 0, pbn_b0_8_115200 },
	{ 0x1522, 0x0100, 0x1522, 0x2700, 0, 0, pbn_b0_8_115200 },
	{ 0x1522, 0x0100, 0x1522, 0x3000, 0, 0, pbn_b0_1_115200 },
	{ 0x1522, 0x0100, 0x1522, 0x3100, 0, 0, pbn_b0_1_115200 },
	{ 0x1522, 0x0100, 0x1522, 0x3200, 0, 0, pbn_b0_2_115200 },
	{ 0x1522, 0x0100, 0x1522, 0x3300, 0, 0, pbn_b0_2_115200 },
	{ 0x1522, 0x0100, 0x1522, 0x3400, 0, 0, pbn_b0_4_115200 },
	{ 0x1522, 0x0100, 0x1522, 0x3500, 0, 0, pbn_b0_4_115200 },
	{ 0x1522, 0x0100, 0x1522, 0x3c00, 0, 0, pbn_b0_8_115200 },
	{ 0x1522, 0x0100, 0x1522, 0x3d00, 0, 0, pbn_b0_8_115200 },
	{ 0x1959, 0xa004, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_pasemi_1682M },
	{ 0x1093, 0xd2b0, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_16_115200 },
	{ 0x1093, 0xd150, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_8_115200 },
	{ 0x1093, 0xd140, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_bt_4_115200 },
	{ 0x1093, 0xd130, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_bt_2_115200 },
	{ 0x1093, 0xd270, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_bt_4_115200 },
	{ 0x1093, 0xd250, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_bt_2_115200 },
	{ 0x1093, 0xd1f1, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_16_115200 },
	{ 0x1093, 0xd1f0, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_8_115200 },
	{ 0x1093, 0xd1e0, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_bt_4_115200 },
	{ 0x1093, 0xd1d0, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_bt_2_115200 },
	{ 0x1093, 0xd1a0, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_bt_4_115200 },
	{ 0x1093, 0xd190, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_bt_2_115200 },
	{ 0x1093, 0x7080, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_ni8430_2 },
	{ 0x1093, 0x70db, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_ni8430_2 },
	{ 0x1093, 0x70dd, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_ni8430_4 },
	{ 0x1093, 0x70df, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_ni8430_4 },
	{ 0x1093, 0x70e2, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_ni8430_8 },
	{ 0x1093, 0x70e4, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_ni8430_8 },
	{ 0x1093, 0x70e6, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_ni8430_16 },
	{ 0x1093, 0x70e7, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_ni8430_16 },
	{ 0x1093, 0x70e8, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_ni8430_2 },
	{ 0x1093, 0x70ea, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_ni8430_2 },
	{ 0x1093, 0x70ec, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_ni8430_4 },
	{ 0x1093, 0x70ee, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_ni8430_4 },
	{ 0x15b8, 0x7000, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_4_115200 },
	{ 0x15b8, 0x7001, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_2_115200 },
	{ 0x15b8, 0x7002, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_1_115200 },
	{ 0x10e8, 0x818e, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_8_115200 },
	{ 0x15b8, 0x7009, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_4_115200 },
	{ 0x15b8, 0x700a, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_2_115200 },
	{ 0x15b8, 0x700b, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_1_115200 },
	{ 0x15b8, 0x700c, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_4_115200 },
	{ 0x15b8, 0x700d, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_2_115200 },
	{ 0x15b8, 0x700e, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_1_115200 },
	{ 0x15b8, 0x700f, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_8_115200 },
	{ 0x15b8, 0x7012, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_ADDIDATA_PCIe_4_3906250 },
	{ 0x15b8, 0x7011, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_ADDIDATA_PCIe_2_3906250 },
	{ 0x15b8, 0x7010, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_ADDIDATA_PCIe_1_3906250 },
	{ 0x15b8, 0x7013, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_ADDIDATA_PCIe_8_3906250 },
	{ 0x9710, 0x9835, 0x1014, 0x0299, 0, 0, pbn_b0_bt_2_115200 },
	{ 0x9710, 0x9901, 0xa000, 0x1000, 0, 0, pbn_b0_1_115200 },
	{ 0x9710, 0x9912, 0xa000, 0x1000, 0, 0, pbn_b0_1_115200 },
	{ 0x9710, 0x9922, 0xa000, 0x1000, 0, 0, pbn_b0_1_115200 },
	{ 0x9710, 0x9904, 0xa000, 0x1000, 0, 0, pbn_b0_1_115200 },
	{ 0x9710, 0x9900, 0xa000, 0x1000, 0, 0, pbn_b0_1_115200 },
	{ 0x9710, 0x9900, 0xa000, 0x3002, 0, 0, pbn_NETMOS9900_2s_115200 },
	{ 0x9710, 0x9865, 0xa000, 0x1000, 0, 0, pbn_b0_1_115200 },
	{ 0x9710, 0x9865, 0xa000, 0x3002, 0, 0, pbn_b0_bt_2_115200 },
	{ 0x9710, 0x9865, 0xa000, 0x3004, 0, 0, pbn_b0_bt_4_115200 },
	{ 0x8086, 0x2e66, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_ce4100_1_115200 },
	{ 0x10b5, 0xc001, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_omegapci },
	{ 0x14e4, 0x160a, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_brcm_trumanage },
	{ 0x5372, 0x6872, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_2_115200 },
	{ 0x4348, 0x3453, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_4_115200 },
	{ 0x4348, 0x5046, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_2_115200 },
	{ 0x4348, 0x7173, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_4_115200 },
	{ 0x1c00, 0x3253, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_wch382_2 },
	{ 0x1c00, 0x3470, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_wch384_4 },
	{ 0x18f7, 0x0004, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_2_1152000_200 },
	{ 0x18f7, 0x0002, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_4_1152000_200 },
	{ 0x18f7, 0x000a, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_4_1152000_200 },
	{ 0x18f7, 0x000b, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_8_1152000_200 },
	{ 0x18f7, 0x0022, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_exar_XR17V352 },
	{ 0x18f7, 0x0020, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_exar_XR17V354 },
	{ 0x18f7, 0x0021, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_exar_XR17V358 },
	{ 0x1c29, 0x1104, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_fintek_4 },
	{ 0x1c29, 0x1108, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_fintek_8 },
	{ 0x1c29, 0x1112, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_fintek_12 },
	{ 0x1601, 0x0800, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_4_1250000 },
	{ 0x1601, 0xa801, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_4_1250000 },
	{ 0x1d0f, 0x8250, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_1_115200 },
	{ PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, 0x070000, 0xffff00, pbn_default },
	{ PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, 0x070300, 0xffff00, pbn_default },
	{ PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, 0x070200, 0xffff00, pbn_default },
	{ 0, 0, 0, 0, 0, 0, 0 },
};
// The closing all-zero row is not counted, so an index below this value is always a real entry.
const size_t serial_pci_tbl_count = sizeof(serial_pci_tbl) / sizeof(serial_pci_tbl[0]) - 1;

// The first step of PCI error recovery. The ports are unregistered because the device cannot be
// reached, but the record stays in the driver data with its lines marked -1, so that
// serial8250_io_resume can still find the board.
pci_ers_result_t serial8250_io_error_detected(struct pci_dev *dev, pci_channel_state_t state)
{
	auto *priv = static_cast<struct serial_private *>(pci_get_drvdata(dev));

	// With the channel gone for good no recovery follows, so the ports are left for the normal
	// removal to take down.
	if (state == pci_channel_io_perm_failure)
		return PCI_ERS_RESULT_DISCONNECT;
	if (priv)
		pciserial_detach_ports(priv);
	// Done after the lines are gone, since taking a port down may still access the device.
	// serial8250_io_slot_reset enables it again.
	pci_disable_device(dev);
	return PCI_ERS_RESULT_NEED_RESET;
}

// The second step, after the slot has been reset and the device has lost its configuration. It
// restores only the PCI side; the ports come back in serial8250_io_resume.
pci_ers_result_t serial8250_io_slot_reset(struct pci_dev *dev)
{
	if (pci_enable_device(dev))
		return PCI_ERS_RESULT_DISCONNECT;
	pci_restore_state(dev);
	// Restoring uses up the saved copy, so a new one is taken at once. Without it a second error
	// on the same card would find nothing to restore.
	pci_save_state(dev);
	return PCI_ERS_RESULT_RECOVERED;
}

// The last step: it registers the ports from scratch with the board found at bind, so no layout
// has to be guessed again. The lines may get other numbers than before.
void serial8250_io_resume(struct pci_dev *dev)
{
	auto *priv = static_cast<struct serial_private *>(pci_get_drvdata(dev));
	if (!priv)
		return;
	struct serial_private *fresh = pciserial_init_ports(dev, priv->board);
	// On failure the old record stays in place. Its lines are all marked -1, so a later removal
	// unregisters nothing and just frees it.
	if (IS_ERR(fresh))
		return;
	// The new record is published before the old one is freed, so the driver data stays valid
	// throughout. The board the new record points to is a table row or the device's own copy, and
	// neither is freed with the old record.
	pci_set_drvdata(dev, fresh);
	kfree(priv);
}

// The callbacks run in the order listed: ports off, device restored, ports on again. Each one
// relies on the state the one before it left behind.
static const struct pci_error_handlers serial8250_err_handler = {
	.error_detected = serial8250_io_error_detected,
	.slot_reset = serial8250_io_slot_reset,
	.resume = serial8250_io_resume,
};

// Ties the table to the bind, removal, power and error functions. Cards matched by a named entry
// and cards matched by class both arrive at pciserial_init_one, which tells them apart by
// driver_data.
struct pci_driver serial_pci_driver = {
	.node = {},
	.name = "8250_pci",
	.id_table = serial_pci_tbl,
	.probe = pciserial_init_one,
	.remove = pciserial_remove_one,
	.err_handler = &serial8250_err_handler,
	.driver = {.name = "8250_pci", .pm = &pciserial_pm_ops},
};

// Registration is all that happens at start-up; the cards already present are then offered to the
// probe function through the table.
static int __init serial8250_pci_init(void)
{
	return pci_register_driver(&serial_pci_driver);
}
device_initcall(serial8250_pci_init);
