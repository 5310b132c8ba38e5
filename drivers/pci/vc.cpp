/*
 * PCI Express Virtual Channel state across resets: the port control
 * word, the VC and port arbitration tables and each channel's resource
 * control, saved into one buffer per VC capability and written back with
 * the tables reloaded and the channels negotiated again with the other
 * end of the link.
 */
#include "pci.h"
#include <varno/pci.h>
#include <varno/errno.h>
#include <varno/printk.h>
#include <varno/device.h>
#include <varno/export.h>

namespace {

constexpr int VC_PORT_CAP1 = 0x04, VC_PORT_CAP2 = 0x08, VC_PORT_CTRL = 0x0c, VC_PORT_STATUS = 0x0e,
	      VC_RES_CAP = 0x10, VC_RES_CTRL = 0x14, VC_RES_STATUS = 0x1a;
constexpr int VC_RES_STRIDE = 0x0c;
constexpr u32 VC_CAP1_EVCC = 0x7, VC_CAP1_LPEVCC = 0x70, VC_CAP1_ARB_SIZE = 0xc00;
constexpr u32 VC_CAP2_32_PHASE = 0x2, VC_CAP2_64_PHASE = 0x4, VC_CAP2_128_PHASE = 0x8;
constexpr u16 VC_PORT_CTRL_LOAD_TABLE = 0x1, VC_PORT_STATUS_TABLE = 0x1;
constexpr u32 VC_RES_CAP_32_PHASE = 0x2, VC_RES_CAP_64_PHASE = 0x4, VC_RES_CAP_128_PHASE = 0x8,
	      VC_RES_CAP_128_PHASE_TB = 0x10, VC_RES_CAP_256_PHASE = 0x20;
constexpr u32 VC_RES_CTRL_LOAD_TABLE = 0x10000, VC_RES_CTRL_ARB_SELECT = 0xe0000, VC_RES_CTRL_ID = 0x7000000,
	      VC_RES_CTRL_ENABLE = 0x80000000u;
constexpr u16 VC_RES_STATUS_TABLE = 0x1, VC_RES_STATUS_NEGO = 0x2;

struct vc_cap {
	u16 id;
	const char *name;
};

const vc_cap vc_caps[] = {
	{PCI_EXT_CAP_ID_MFVC, "MFVC"},
	{PCI_EXT_CAP_ID_VC, "VC"},
	{PCI_EXT_CAP_ID_VC9, "VC9"},
};

void pci_vc_save_restore_dwords(struct pci_dev *dev, int pos, u32 *buf, int dwords, bool save)
{
	for (int i = 0; i < dwords; i++, buf++) {
		if (save)
			pci_read_config_dword(dev, pos + i * 4, buf);
		else
			pci_write_config_dword(dev, pos + i * 4, *buf);
	}
}

void pci_vc_load_arb_table(struct pci_dev *dev, int pos)
{
	u16 ctrl;
	pci_read_config_word(dev, pos + VC_PORT_CTRL, &ctrl);
	pci_write_config_word(dev, pos + VC_PORT_CTRL, static_cast<u16>(ctrl | VC_PORT_CTRL_LOAD_TABLE));
	if (!pci_wait_for_pending(dev, pos + VC_PORT_STATUS, VC_PORT_STATUS_TABLE))
		dev_err(&dev->dev, "VC arbitration table failed to load\n");
}

void pci_vc_load_port_arb_table(struct pci_dev *dev, int pos, int res)
{
	int ctrl_pos = pos + VC_RES_CTRL + res * VC_RES_STRIDE;
	int status_pos = pos + VC_RES_STATUS + res * VC_RES_STRIDE;
	u32 ctrl;
	pci_read_config_dword(dev, ctrl_pos, &ctrl);
	pci_write_config_dword(dev, ctrl_pos, ctrl | VC_RES_CTRL_LOAD_TABLE);
	if (!pci_wait_for_pending(dev, status_pos, VC_RES_STATUS_TABLE))
		dev_err(&dev->dev, "VC%d port arbitration table failed to load\n", res);
}

/* A channel enabled again on both ends of its link: this device's and its partner's above. */
void pci_vc_enable(struct pci_dev *dev, int pos, int res)
{
	if (!dev->has_secondary_link)
		return;
	int ctrl_pos = pos + VC_RES_CTRL + res * VC_RES_STRIDE;
	int status_pos = pos + VC_RES_STATUS + res * VC_RES_STRIDE;
	u32 ctrl;
	pci_read_config_dword(dev, ctrl_pos, &ctrl);
	u32 id = ctrl & VC_RES_CTRL_ID;
	struct pci_dev *link = nullptr;
	int ctrl_pos2 = 0, status_pos2 = 0;
	if (pci_find_ext_capability(dev, PCI_EXT_CAP_ID_VC9) != pos && !pci_is_root_bus(dev->bus) && dev->bus->self) {
		struct pci_dev *bridge = dev->bus->self;
		int pos2 = pci_find_ext_capability(bridge, PCI_EXT_CAP_ID_VC);
		if (pos2) {
			u32 cap1;
			pci_read_config_dword(bridge, pos2 + VC_PORT_CAP1, &cap1);
			int evcc = static_cast<int>(cap1 & VC_CAP1_EVCC);
			for (int i = 0; i < evcc; i++) {
				u32 ctrl2;
				int p = pos2 + VC_RES_CTRL + (i + 1) * VC_RES_STRIDE;
				pci_read_config_dword(bridge, p, &ctrl2);
				if ((ctrl2 & VC_RES_CTRL_ID) == id) {
					link = bridge;
					ctrl_pos2 = p;
					status_pos2 = pos2 + VC_RES_STATUS + (i + 1) * VC_RES_STRIDE;
					break;
				}
			}
		}
		if (link) {
			u32 ctrl2;
			pci_read_config_dword(link, ctrl_pos2, &ctrl2);
			if (ctrl2 & VC_RES_CTRL_ENABLE)
				pci_write_config_dword(link, ctrl_pos2, ctrl2 & ~VC_RES_CTRL_ENABLE);
			pci_write_config_dword(link, ctrl_pos2, ctrl2 | VC_RES_CTRL_ENABLE);
		}
	}
	pci_write_config_dword(dev, ctrl_pos, ctrl | VC_RES_CTRL_ENABLE);
	if (!pci_wait_for_pending(dev, status_pos, VC_RES_STATUS_NEGO))
		dev_err(&dev->dev, "VC%d negotiation stuck pending\n", id >> 24);
	if (link && !pci_wait_for_pending(link, status_pos2, VC_RES_STATUS_NEGO))
		dev_err(&link->dev, "VC%d negotiation stuck pending\n", id >> 24);
}

int phases_of_vc_arb(u32 cap2)
{
	if (cap2 & VC_CAP2_128_PHASE)
		return 128;
	if (cap2 & VC_CAP2_64_PHASE)
		return 64;
	if (cap2 & VC_CAP2_32_PHASE)
		return 32;
	return 0;
}

int phases_of_port_arb(u32 cap)
{
	if (cap & VC_RES_CAP_256_PHASE)
		return 256;
	if (cap & (VC_RES_CAP_128_PHASE | VC_RES_CAP_128_PHASE_TB))
		return 128;
	if (cap & VC_RES_CAP_64_PHASE)
		return 64;
	if (cap & VC_RES_CAP_32_PHASE)
		return 32;
	return 0;
}

} // namespace

extern "C" {

/*
 * With a record: save or restore the capability at pos through it (0, or
 * -ENOMEM when its size does not fit this capability). Without: the size
 * such a record needs.
 */
int pci_vc_do_save_buffer(struct pci_dev *dev, int pos, struct pci_cap_saved_state *save_state, bool save)
{
	if (save_state) {
		int len = pci_vc_do_save_buffer(dev, pos, nullptr, save);
		if (len < 0 || static_cast<unsigned int>(len) != save_state->cap.size) {
			dev_err(&dev->dev, "VC save buffer size does not match @0x%x\n", pos);
			return -ENOMEM;
		}
	}
	u8 *buf = save_state ? reinterpret_cast<u8 *>(save_state->cap.data) : nullptr;
	int len = 0;
	u32 cap1;
	pci_read_config_dword(dev, pos + VC_PORT_CAP1, &cap1);
	int evcc = static_cast<int>(cap1 & VC_CAP1_EVCC);
	int lpevcc = static_cast<int>((cap1 & VC_CAP1_LPEVCC) >> 4);
	int size = 1 << ((cap1 & VC_CAP1_ARB_SIZE) >> 10);

	/* Port VC Control first: only VC0 runs after a reset, so its arbitration select may change. */
	if (buf) {
		if (save)
			pci_read_config_word(dev, pos + VC_PORT_CTRL, reinterpret_cast<u16 *>(buf));
		else
			pci_write_config_word(dev, pos + VC_PORT_CTRL, *reinterpret_cast<u16 *>(buf));
		buf += 4;
	}
	len += 4;

	if (lpevcc) {
		u32 cap2;
		pci_read_config_dword(dev, pos + VC_PORT_CAP2, &cap2);
		int vcarb_offset = static_cast<int>(cap2 >> 24) * 16;
		if (vcarb_offset) {
			int vcarb_size = (lpevcc + 1) * phases_of_vc_arb(cap2) * 4 / 8;
			if (vcarb_size && buf) {
				pci_vc_save_restore_dwords(dev, pos + vcarb_offset, reinterpret_cast<u32 *>(buf), vcarb_size / 4,
							   save);
				if (!save)
					pci_vc_load_arb_table(dev, pos);
				buf += vcarb_size;
			}
			len += vcarb_size;
		}
	}

	for (int i = 0; i < evcc + 1; i++) {
		u32 cap;
		pci_read_config_dword(dev, pos + VC_RES_CAP + i * VC_RES_STRIDE, &cap);
		int parb_offset = static_cast<int>(cap >> 24) * 16;
		if (parb_offset) {
			int parb_size = size * phases_of_port_arb(cap) / 8;
			if (parb_size && buf) {
				pci_vc_save_restore_dwords(dev, pos + parb_offset, reinterpret_cast<u32 *>(buf), parb_size / 4,
							   save);
				buf += parb_size;
			}
			len += parb_size;
		}
		int ctrl_pos = pos + VC_RES_CTRL + i * VC_RES_STRIDE;
		if (buf) {
			if (save) {
				pci_read_config_dword(dev, ctrl_pos, reinterpret_cast<u32 *>(buf));
			} else {
				u32 saved = *reinterpret_cast<u32 *>(buf), ctrl;
				/* The enable bit is left to the negotiation below. */
				pci_read_config_dword(dev, ctrl_pos, &ctrl);
				u32 tmp = (ctrl & VC_RES_CTRL_ENABLE) | (saved & ~VC_RES_CTRL_ENABLE);
				pci_write_config_dword(dev, ctrl_pos, tmp);
				if (tmp & VC_RES_CTRL_ARB_SELECT)
					pci_vc_load_port_arb_table(dev, pos, i);
				if ((saved ^ ctrl) & VC_RES_CTRL_ENABLE)
					pci_vc_enable(dev, pos, i);
			}
			buf += 4;
		}
		len += 4;
	}
	return buf ? 0 : len;
}
EXPORT_SYMBOL_GPL(pci_vc_do_save_buffer);

int pci_save_vc_state(struct pci_dev *dev)
{
	for (const vc_cap &c : vc_caps) {
		int pos = pci_find_ext_capability(dev, c.id);
		if (!pos)
			continue;
		struct pci_cap_saved_state *st = pci_find_saved_ext_cap(dev, c.id);
		if (!st) {
			dev_err(&dev->dev, "%s buffer not found in %s\n", c.name, __func__);
			return -ENOMEM;
		}
		int ret = pci_vc_do_save_buffer(dev, pos, st, true);
		if (ret) {
			dev_err(&dev->dev, "%s save unsuccessful %s\n", c.name, __func__);
			return ret;
		}
	}
	return 0;
}

void pci_restore_vc_state(struct pci_dev *dev)
{
	for (const vc_cap &c : vc_caps) {
		int pos = pci_find_ext_capability(dev, c.id);
		struct pci_cap_saved_state *st = pci_find_saved_ext_cap(dev, c.id);
		if (!st || !pos)
			continue;
		pci_vc_do_save_buffer(dev, pos, st, false);
	}
}

void pci_allocate_vc_save_buffers(struct pci_dev *dev)
{
	for (const vc_cap &c : vc_caps) {
		int pos = pci_find_ext_capability(dev, c.id);
		if (!pos)
			continue;
		int len = pci_vc_do_save_buffer(dev, pos, nullptr, false);
		if (pci_add_ext_cap_save_buffer(dev, c.id, static_cast<unsigned int>(len)))
			dev_err(&dev->dev, "unable to preallocate %s save buffer\n", c.name);
	}
}

} // extern "C"
