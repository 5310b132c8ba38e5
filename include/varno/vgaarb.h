/*
 * The VGA arbiter: of the PCI display adapters that answer the legacy VGA
 * ranges (I/O 0x3B0-0x3DF, memory 0xA0000-0xBFFFF) only one decodes them
 * at a time. A user locks the resources it needs on a device; the arbiter
 * turns off whatever else decodes them (the device's own decoding or the
 * VGA forwarding of the bridge above it) and routes them to that device.
 * It also knows the default (boot) VGA device. User space speaks a text
 * protocol through /dev/vga_arbiter.
 */
#pragma once
#include <varno/types.h>

struct pci_dev;

#define VGA_RSRC_NONE 0x00
#define VGA_RSRC_LEGACY_IO 0x01
#define VGA_RSRC_LEGACY_MEM 0x02
#define VGA_RSRC_LEGACY_MASK (VGA_RSRC_LEGACY_IO | VGA_RSRC_LEGACY_MEM)
#define VGA_RSRC_NORMAL_IO 0x04
#define VGA_RSRC_NORMAL_MEM 0x08

extern "C" {
/* Locks rsrc on pdev (null: the default device), sleeping until no other device holds it. */
int vga_get(struct pci_dev *pdev, unsigned int rsrc, int interruptible);
int vga_tryget(struct pci_dev *pdev, unsigned int rsrc);
void vga_put(struct pci_dev *pdev, unsigned int rsrc);
void vga_set_legacy_decoding(struct pci_dev *pdev, unsigned int decodes);
int vga_client_register(struct pci_dev *pdev, void *cookie, void (*irq_set_state)(void *cookie, bool state),
			unsigned int (*set_vga_decode)(void *cookie, bool state));
struct pci_dev *vga_default_device(void);
void vga_set_default_device(struct pci_dev *pdev);
}

static inline int vga_get_interruptible(struct pci_dev *pdev, unsigned int rsrc)
{
	return vga_get(pdev, rsrc, 1);
}
static inline int vga_get_uninterruptible(struct pci_dev *pdev, unsigned int rsrc)
{
	return vga_get(pdev, rsrc, 0);
}

/*
 * One open file of /dev/vga_arbiter: its target, the locks it holds per
 * device, and its text commands ("lock io+mem", "target PCI:0:1:0.0" ...).
 * In-kernel users and the suites drive the protocol through these.
 */
struct vga_arb_private;
extern "C" {
struct vga_arb_private *vga_arb_private_new(void);
/* Undoes every lock the file holds and frees it. */
void vga_arb_private_free(struct vga_arb_private *priv);
/* One terminated command: 0 or a negative error. */
int vga_arb_command(struct vga_arb_private *priv, const char *cmd);
/* The status line of the file's target into lbuf (terminated); its length. */
size_t vga_arb_status(struct vga_arb_private *priv, char *lbuf, size_t size);
}
