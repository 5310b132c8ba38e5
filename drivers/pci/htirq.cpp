/*
 * Interrupts of HyperTransport devices that signal them through their
 * interrupt-discovery capability: an index register at +2 and a data
 * window at +4. Index 1 gives the highest interrupt index; interrupt n's
 * message is at index 0x10 + 2n (low word) and the index after it (high).
 */
#include <varno/pci.h>
#include <varno/errno.h>
#include <varno/irq.h>
#include <varno/export.h>
#include <varno/spinlock.h>
#include <varno/device.h>

namespace {

/*
 * Serialises every index/data sequence. Masking and unmasking run under
 * the interrupt descriptor's raw lock, so this one cannot sleep either.
 */
DEFINE_RAW_SPINLOCK(ht_irq_lock);

constexpr int HT_IRQ_INDEX = 2;
constexpr int HT_IRQ_DATA = 4;
constexpr u32 HT_IRQ_LOW_MASKED = 0x1;

struct ht_irq_cfg *cfg_of(unsigned int irq)
{
	return static_cast<struct ht_irq_cfg *>(irq_get_handler_data(irq));
}

} // namespace

extern "C" {

void write_ht_irq_msg(unsigned int irq, struct ht_irq_msg *msg)
{
	struct ht_irq_cfg *cfg = cfg_of(irq);
	{
		RawSpinLockIrqSave guard(ht_irq_lock);
		if (cfg->msg.address_lo != msg->address_lo) {
			pci_write_config_byte(cfg->dev, static_cast<int>(cfg->pos) + HT_IRQ_INDEX,
					      static_cast<u8>(cfg->idx));
			pci_write_config_dword(cfg->dev, static_cast<int>(cfg->pos) + HT_IRQ_DATA, msg->address_lo);
		}
		if (cfg->msg.address_hi != msg->address_hi) {
			pci_write_config_byte(cfg->dev, static_cast<int>(cfg->pos) + HT_IRQ_INDEX,
					      static_cast<u8>(cfg->idx + 1));
			pci_write_config_dword(cfg->dev, static_cast<int>(cfg->pos) + HT_IRQ_DATA, msg->address_hi);
		}
		if (cfg->update)
			cfg->update(cfg->dev, static_cast<int>(irq), msg);
	}
	cfg->msg = *msg;
}

void fetch_ht_irq_msg(unsigned int irq, struct ht_irq_msg *msg)
{
	*msg = cfg_of(irq)->msg;
}

void mask_ht_irq(struct irq_data *data)
{
	auto *cfg = static_cast<struct ht_irq_cfg *>(irq_data_get_irq_handler_data(data));
	struct ht_irq_msg msg = cfg->msg;
	msg.address_lo |= HT_IRQ_LOW_MASKED;
	write_ht_irq_msg(data->irq, &msg);
}

void unmask_ht_irq(struct irq_data *data)
{
	auto *cfg = static_cast<struct ht_irq_cfg *>(irq_data_get_irq_handler_data(data));
	struct ht_irq_msg msg = cfg->msg;
	msg.address_lo &= ~HT_IRQ_LOW_MASKED;
	write_ht_irq_msg(data->irq, &msg);
}

int __ht_create_irq(struct pci_dev *dev, int idx, ht_irq_update_t update)
{
	int pos = pci_find_ht_capability(dev, HT_CAPTYPE_IRQ);
	if (!pos)
		return -EINVAL;
	u32 data;
	{
		RawSpinLockIrqSave guard(ht_irq_lock);
		pci_write_config_byte(dev, pos + HT_IRQ_INDEX, 1);
		pci_read_config_dword(dev, pos + HT_IRQ_DATA, &data);
	}
	int max_irq = static_cast<int>((data >> 16) & 0xff);
	if (idx < 0 || idx > max_irq)
		return -EINVAL;
	int irq = arch_setup_ht_irq(idx, pos, dev, update);
	if (irq > 0)
		dev_dbg(&dev->dev, "irq %d for HT\n", irq);
	return irq;
}

int ht_create_irq(struct pci_dev *dev, int idx)
{
	return __ht_create_irq(dev, idx, nullptr);
}

void ht_destroy_irq(unsigned int irq)
{
	arch_teardown_ht_irq(irq);
}

EXPORT_SYMBOL(__ht_create_irq);
EXPORT_SYMBOL(ht_create_irq);
EXPORT_SYMBOL(ht_destroy_irq);

} // extern "C"
