/*
 * Configuration-space access through a bus's operations: the kernel's
 * accessors (alignment checked, serialised by pci_lock), the generic
 * accessors of memory-mapped host bridges, and the accessors for user
 * requests, which wait while a reset keeps users away from a device.
 */
#include <varno/pci.h>
#include <varno/export.h>
#include <varno/errno.h>
#include <varno/spinlock.h>
#include <varno/wait.h>
#include <varno/sched.h>
#include <varno/bug.h>
#include <asm/io.h>

// Carries configuration reads and writes from callers to the operations of a device's bus, one at
// a time under pci_lock. Kernel accessors go straight through, while user accessors first sleep on
// pci_cfg_wait as long as the device's block_cfg_access is set. That flag is a long-term lock
// taken and dropped by the pci_cfg_access functions, with pci_lock guarding each change. The PCI
// Express accessors sit on top of the kernel ones and answer by themselves for registers a
// function does not have.
DEFINE_RAW_SPINLOCK(pci_lock);
static DECLARE_WAIT_QUEUE_HEAD(pci_cfg_wait);

// Zero and negative values pass through, so a result that is already an errno survives. Positive
// codes are translated, and an unknown one becomes -ERANGE.
extern "C" int pcibios_err_to_errno(int err)
{
	if (err <= PCIBIOS_SUCCESSFUL)
		return err;
	switch (err) {
	case PCIBIOS_FUNC_NOT_SUPPORTED:
		return -ENOENT;
	case PCIBIOS_BAD_VENDOR_ID:
		return -ENOTTY;
	case PCIBIOS_DEVICE_NOT_FOUND:
		return -ENODEV;
	case PCIBIOS_BAD_REGISTER_NUMBER:
		return -EFAULT;
	case PCIBIOS_SET_FAILED:
		return -EIO;
	case PCIBIOS_BUFFER_TOO_SMALL:
		return -ENOSPC;
	}
	return -ERANGE;
}

namespace {

template <typename T>
int bus_read(struct pci_bus *bus, unsigned int devfn, int pos, T *value)
{
	constexpr int size = sizeof(T);
	// The access must be naturally aligned: a word at offset 5 gives 5 & 1 = 1 and is refused,
	// with the caller's value left untouched.
	if (pos & (size - 1))
		return PCIBIOS_BAD_REGISTER_NUMBER;
	u32 data = 0;
	// The guard holds the lock until return and restores the previous interrupt state, so the
	// accessors also work where interrupts are already off.
	RawSpinLockIrqSave guard(pci_lock);
	int res = bus->ops->read(bus, devfn, pos, size, &data);
	*value = static_cast<T>(data);
	return res;
}

template <typename T>
int bus_write(struct pci_bus *bus, unsigned int devfn, int pos, T value)
{
	constexpr int size = sizeof(T);
	if (pos & (size - 1))
		return PCIBIOS_BAD_REGISTER_NUMBER;
	RawSpinLockIrqSave guard(pci_lock);
	return bus->ops->write(bus, devfn, pos, size, value);
}

} // namespace

extern "C" {

// The width comes from the pointer's type, through the template: u8 gives a size of 1, u16 of 2
// and u32 of 4.
int pci_bus_read_config_byte(struct pci_bus *bus, unsigned int devfn, int where, u8 *val)
{
	return bus_read(bus, devfn, where, val);
}

int pci_bus_read_config_word(struct pci_bus *bus, unsigned int devfn, int where, u16 *val)
{
	return bus_read(bus, devfn, where, val);
}

int pci_bus_read_config_dword(struct pci_bus *bus, unsigned int devfn, int where, u32 *val)
{
	return bus_read(bus, devfn, where, val);
}

int pci_bus_write_config_byte(struct pci_bus *bus, unsigned int devfn, int where, u8 val)
{
	return bus_write(bus, devfn, where, val);
}

int pci_bus_write_config_word(struct pci_bus *bus, unsigned int devfn, int where, u16 val)
{
	return bus_write(bus, devfn, where, val);
}

int pci_bus_write_config_dword(struct pci_bus *bus, unsigned int devfn, int where, u32 val)
{
	return bus_write(bus, devfn, where, val);
}

// The device forms do not look at block_cfg_access, so whoever has blocked user access can still
// reach the device through them.
int pci_read_config_byte(const struct pci_dev *dev, int where, u8 *val)
{
	return pci_bus_read_config_byte(dev->bus, dev->devfn, where, val);
}

int pci_read_config_word(const struct pci_dev *dev, int where, u16 *val)
{
	return pci_bus_read_config_word(dev->bus, dev->devfn, where, val);
}

int pci_read_config_dword(const struct pci_dev *dev, int where, u32 *val)
{
	return pci_bus_read_config_dword(dev->bus, dev->devfn, where, val);
}

int pci_write_config_byte(const struct pci_dev *dev, int where, u8 val)
{
	return pci_bus_write_config_byte(dev->bus, dev->devfn, where, val);
}

int pci_write_config_word(const struct pci_dev *dev, int where, u16 val)
{
	return pci_bus_write_config_word(dev->bus, dev->devfn, where, val);
}

int pci_write_config_dword(const struct pci_dev *dev, int where, u32 val)
{
	return pci_bus_write_config_dword(dev->bus, dev->devfn, where, val);
}

struct pci_ops *pci_bus_set_ops(struct pci_bus *bus, struct pci_ops *ops)
{
	// Accesses fetch bus->ops under the same lock, so none is still running in the old operations
	// once this returns. The old pointer is returned so that the caller can put it back.
	RawSpinLockIrqSave guard(pci_lock);
	struct pci_ops *old = bus->ops;
	bus->ops = ops;
	return old;
}

int pci_generic_config_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
	void *addr = bus->ops->map_bus(bus, devfn, where);
	// No mapping means no device: all ones is what a read from an absent PCI function yields, and
	// callers probing for devices look for it.
	if (!addr) {
		*val = ~0U;
		return PCIBIOS_DEVICE_NOT_FOUND;
	}
	if (size == 1)
		*val = readb(addr);
	else if (size == 2)
		*val = readw(addr);
	else
		*val = readl(addr);
	return PCIBIOS_SUCCESSFUL;
}

int pci_generic_config_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
	void *addr = bus->ops->map_bus(bus, devfn, where);
	if (!addr)
		return PCIBIOS_DEVICE_NOT_FOUND;
	if (size == 1)
		writeb(static_cast<u8>(val), addr);
	else if (size == 2)
		writew(static_cast<u16>(val), addr);
	else
		writel(val, addr);
	return PCIBIOS_SUCCESSFUL;
}

int pci_generic_config_read32(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
	// For bridges that accept 32-bit accesses only: the whole dword is read and the wanted part
	// cut out. One byte at 0x0e reads the dword at 0x0c, shifts it right by 16 and keeps 0xff.
	void *addr = bus->ops->map_bus(bus, devfn, where & ~3);
	if (!addr) {
		*val = ~0U;
		return PCIBIOS_DEVICE_NOT_FOUND;
	}
	*val = readl(addr);
	// A full dword skips this step, because shifting 1U by 32 bits would be undefined.
	if (size <= 2)
		*val = (*val >> (8 * (where & 3))) & ((1U << (size * 8)) - 1);
	return PCIBIOS_SUCCESSFUL;
}

int pci_generic_config_write32(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
	void *addr = bus->ops->map_bus(bus, devfn, where & ~3);
	if (!addr)
		return PCIBIOS_DEVICE_NOT_FOUND;
	if (size == 4) {
		writel(val, addr);
		return PCIBIOS_SUCCESSFUL;
	}
	// Clears the target bytes and keeps the rest: one byte at offset 5 gives the mask 0xffff00ff,
	// and a value of 0x12 is merged in as 0x1200. The value must not have bits above its size, and
	// the sequence needs pci_lock held so that no other write falls in between.
	u32 mask = ~(((1U << (size * 8)) - 1) << ((where & 3) * 8));
	u32 tmp = readl(addr) & mask;
	tmp |= val << ((where & 3) * 8);
	writel(tmp, addr);
	return PCIBIOS_SUCCESSFUL;
}

} // extern "C"

/* Sleeps with pci_lock dropped until nobody blocks the device's user accesses. */
static void pci_wait_cfg(struct pci_dev *dev)
{
	lockdep_assert_held(&pci_lock);
	DEFINE_WAIT(wait);
	do {
		// Queued before the lock is dropped. The flag is cleared under pci_lock and the wake-up
		// follows, so one that comes before schedule() is not lost.
		prepare_to_wait(&pci_cfg_wait, &wait, TASK_UNINTERRUPTIBLE);
		raw_spin_unlock_irq(&pci_lock);
		schedule();
		// The flag is tested again with the lock held, so on return the device is unblocked and
		// stays so until the caller releases the lock.
		raw_spin_lock_irq(&pci_lock);
	} while (dev->block_cfg_access);
	finish_wait(&pci_cfg_wait, &wait);
}

namespace {

/* The user accesses hold pci_lock across pci_wait_cfg, which drops and retakes it: explicit calls. */
template <typename T>
int user_read(struct pci_dev *dev, int pos, T *val)
{
	constexpr int size = sizeof(T);
	if (pos & (size - 1))
		return -EINVAL;
	u32 data = ~0U;
	// The plain irq variant turns interrupts on when it unlocks, so callers must be in process
	// context with interrupts enabled; they may sleep here in any case.
	raw_spin_lock_irq(&pci_lock);
	if (dev->block_cfg_access)
		pci_wait_cfg(dev);
	int ret = dev->bus->ops->read(dev->bus, dev->devfn, pos, size, &data);
	raw_spin_unlock_irq(&pci_lock);
	*val = static_cast<T>(data);
	// User callers get a negative errno, unlike those of the kernel accessors, which see the raw
	// PCIBIOS code.
	return pcibios_err_to_errno(ret);
}

template <typename T>
int user_write(struct pci_dev *dev, int pos, T val)
{
	constexpr int size = sizeof(T);
	if (pos & (size - 1))
		return -EINVAL;
	raw_spin_lock_irq(&pci_lock);
	if (dev->block_cfg_access)
		pci_wait_cfg(dev);
	int ret = dev->bus->ops->write(dev->bus, dev->devfn, pos, size, val);
	raw_spin_unlock_irq(&pci_lock);
	return pcibios_err_to_errno(ret);
}

} // namespace

extern "C" {

int pci_user_read_config_byte(struct pci_dev *dev, int where, u8 *val)
{
	return user_read(dev, where, val);
}

int pci_user_read_config_word(struct pci_dev *dev, int where, u16 *val)
{
	return user_read(dev, where, val);
}

int pci_user_read_config_dword(struct pci_dev *dev, int where, u32 *val)
{
	return user_read(dev, where, val);
}

int pci_user_write_config_byte(struct pci_dev *dev, int where, u8 val)
{
	return user_write(dev, where, val);
}

int pci_user_write_config_word(struct pci_dev *dev, int where, u16 val)
{
	return user_write(dev, where, val);
}

int pci_user_write_config_dword(struct pci_dev *dev, int where, u32 val)
{
	return user_write(dev, where, val);
}

/* Waits for the block to clear with the lock dropped around the sleep: explicit calls. */
void pci_cfg_access_lock(struct pci_dev *dev)
{
	raw_spin_lock_irq(&pci_lock);
	if (dev->block_cfg_access)
		pci_wait_cfg(dev);
	// pci_lock has been held since the flag was last seen clear, so two callers cannot both claim
	// the device. Of several woken waiters the first to get the lock wins and the rest sleep
	// again.
	dev->block_cfg_access = true;
	raw_spin_unlock_irq(&pci_lock);
}

// Never sleeps and saves the interrupt state, so it can be used where pci_cfg_access_lock cannot.
// True means the caller now has to unlock.
bool pci_cfg_access_trylock(struct pci_dev *dev)
{
	RawSpinLockIrqSave guard(pci_lock);
	if (dev->block_cfg_access)
		return false;
	dev->block_cfg_access = true;
	return true;
}

void pci_cfg_access_unlock(struct pci_dev *dev)
{
	{
		RawSpinLockIrqSave guard(pci_lock);
		WARN_ON(!dev->block_cfg_access);
		dev->block_cfg_access = false;
	}
	// One wait queue serves every device, so all sleepers are woken and each checks its own
	// device's flag.
	wake_up_all(&pci_cfg_wait);
}

} // extern "C"

EXPORT_SYMBOL(pci_read_config_byte);
EXPORT_SYMBOL(pci_read_config_word);
EXPORT_SYMBOL(pci_read_config_dword);
EXPORT_SYMBOL(pci_write_config_byte);
EXPORT_SYMBOL(pci_write_config_word);
EXPORT_SYMBOL(pci_write_config_dword);

/*
 * The PCI Express capability's registers. Which of them a function has
 * depends on its port type and capability version; callers treat the
 * others as hard-wired zero, so they need not know the rules themselves.
 */
namespace {

int pcie_cap_version(const struct pci_dev *dev)
{
	return dev->pcie_flags_reg & PCI_EXP_FLAGS_VERS;
}

// The port type alone is not enough: the capability must also say that the port has a slot.
bool pcie_cap_has_sltctl(const struct pci_dev *dev)
{
	int type = pci_pcie_type(dev);
	return (type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_DOWNSTREAM) &&
	       (dev->pcie_flags_reg & PCI_EXP_FLAGS_SLOT);
}

bool pcie_cap_has_rtctl(const struct pci_dev *dev)
{
	int type = pci_pcie_type(dev);
	return type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_RC_EC;
}

// The position is an offset inside the capability, not in configuration space. Positions not
// listed count as absent, so a new register must be added here before the accessors will reach it.
bool pcie_capability_reg_implemented(const struct pci_dev *dev, int pos)
{
	if (!pci_is_pcie(dev))
		return false;
	switch (pos) {
	case PCI_EXP_FLAGS:
	case PCI_EXP_DEVCAP:
	case PCI_EXP_DEVCTL:
	case PCI_EXP_DEVSTA:
		return true;
	case PCI_EXP_LNKCAP:
	case PCI_EXP_LNKCTL:
	case PCI_EXP_LNKSTA:
		return pcie_cap_has_lnkctl(dev);
	case PCI_EXP_SLTCAP:
	case PCI_EXP_SLTCTL:
	case PCI_EXP_SLTSTA:
		return pcie_cap_has_sltctl(dev);
	case PCI_EXP_RTCTL:
	case PCI_EXP_RTCAP:
	case PCI_EXP_RTSTA:
		return pcie_cap_has_rtctl(dev);
	case PCI_EXP_DEVCAP2:
	case PCI_EXP_DEVCTL2:
	case PCI_EXP_LNKCAP2:
	case PCI_EXP_LNKCTL2:
	case PCI_EXP_LNKSTA2:
		return pcie_cap_version(dev) > 1;
	default:
		return false;
	}
}

template <typename T>
int pcie_cap_read(struct pci_dev *dev, int pos, T *val)
{
	*val = 0;
	// The value has been zeroed before this test, so even a refused read leaves the caller a
	// defined result.
	if (pos & (static_cast<int>(sizeof(T)) - 1))
		return -EINVAL;
	if (pcie_capability_reg_implemented(dev, pos)) {
		int ret;
		if constexpr (sizeof(T) == 2)
			ret = pci_read_config_word(dev, dev->pcie_cap + pos, val);
		else
			ret = pci_read_config_dword(dev, dev->pcie_cap + pos, val);
		/* A failed read may have left all ones, which no caller should take for bits. */
		if (ret)
			*val = 0;
		// This may be a positive PCIBIOS code, while the alignment error above is negative, so
		// callers should test for nonzero.
		return ret;
	}
	/*
	 * A port without a slot must report a card present, or a caller
	 * waiting for presence would wait for ever.
	 */
	if constexpr (sizeof(T) == 2) {
		// Reached only when the slot registers are absent, since an implemented one has returned
		// above. A downstream port without a slot thus reads PCI_EXP_SLTSTA_PDS instead of 0.
		if (pci_is_pcie(dev) && pos == PCI_EXP_SLTSTA &&
		    (pci_pcie_type(dev) == PCI_EXP_TYPE_ROOT_PORT || pci_pcie_type(dev) == PCI_EXP_TYPE_DOWNSTREAM))
			*val = PCI_EXP_SLTSTA_PDS;
	}
	return 0;
}

template <typename T>
int pcie_cap_write(struct pci_dev *dev, int pos, T val)
{
	if (pos & (static_cast<int>(sizeof(T)) - 1))
		return -EINVAL;
	// A write to an absent register is dropped and reported as success, matching the zero that a
	// read of it gives.
	if (!pcie_capability_reg_implemented(dev, pos))
		return 0;
	if constexpr (sizeof(T) == 2)
		return pci_write_config_word(dev, dev->pcie_cap + pos, val);
	else
		return pci_write_config_dword(dev, dev->pcie_cap + pos, val);
}

template <typename T>
int pcie_cap_clear_and_set(struct pci_dev *dev, int pos, T clear, T set)
{
	// The read and the write take pci_lock separately, so callers changing the same register must
	// exclude each other. A failed read stops before anything is written.
	T val;
	int ret = pcie_cap_read(dev, pos, &val);
	if (ret)
		return ret;
	// Clearing comes first, so a bit in both masks ends up set. With 0x2850 read, clear 0x00e0 and
	// set 0x0020 give 0x2830.
	val = static_cast<T>((val & ~clear) | set);
	return pcie_cap_write(dev, pos, val);
}

} // namespace

extern "C" {

// The root complex event collector is not in this list, though pcie_cap_has_rtctl accepts it: it
// has root registers but no link ones.
bool pcie_cap_has_lnkctl(const struct pci_dev *dev)
{
	int type = pci_pcie_type(dev);
	return type == PCI_EXP_TYPE_ENDPOINT || type == PCI_EXP_TYPE_LEG_END || type == PCI_EXP_TYPE_ROOT_PORT ||
	       type == PCI_EXP_TYPE_UPSTREAM || type == PCI_EXP_TYPE_DOWNSTREAM || type == PCI_EXP_TYPE_PCI_BRIDGE ||
	       type == PCI_EXP_TYPE_PCIE_BRIDGE;
}

int pcie_capability_read_word(struct pci_dev *dev, int pos, u16 *val)
{
	return pcie_cap_read(dev, pos, val);
}

int pcie_capability_read_dword(struct pci_dev *dev, int pos, u32 *val)
{
	return pcie_cap_read(dev, pos, val);
}

int pcie_capability_write_word(struct pci_dev *dev, int pos, u16 val)
{
	return pcie_cap_write(dev, pos, val);
}

int pcie_capability_write_dword(struct pci_dev *dev, int pos, u32 val)
{
	return pcie_cap_write(dev, pos, val);
}

// Both masks are in register bits, and zero for either leaves that half out. On an absent register
// the read gives 0 and the write is dropped, so the call succeeds without effect.
int pcie_capability_clear_and_set_word(struct pci_dev *dev, int pos, u16 clear, u16 set)
{
	return pcie_cap_clear_and_set(dev, pos, clear, set);
}

int pcie_capability_clear_and_set_dword(struct pci_dev *dev, int pos, u32 clear, u32 set)
{
	return pcie_cap_clear_and_set(dev, pos, clear, set);
}

} // extern "C"

EXPORT_SYMBOL(pcie_capability_read_word);
EXPORT_SYMBOL(pcie_capability_read_dword);
EXPORT_SYMBOL(pcie_capability_write_word);
EXPORT_SYMBOL(pcie_capability_write_dword);
EXPORT_SYMBOL(pcie_capability_clear_and_set_word);
EXPORT_SYMBOL(pcie_capability_clear_and_set_dword);
