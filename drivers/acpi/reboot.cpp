/*
 * Restart through the ACPI reset register the FADT describes. The register
 * is read from the table once at boot: the restart path may run from a
 * panic, when the table manager's locks cannot be trusted.
 */
#include <varno/acpi.h>
#include <varno/init.h>
#include <varno/string.h>
#include <varno/types.h>
#include <asm/io.h>
#include <asm/reboot.h>

/* FADT fields (offsets from the table start). */
constexpr u32 FADT_FLAGS = 112;
constexpr u32 FADT_RESET_REG = 116;  /* generic address: space, width, offset, access, address */
constexpr u32 FADT_RESET_VALUE = 128;
constexpr u32 FADT_RESET_SUP = 1U << 10;

enum : u8 {
	ACPI_SPACE_MEMORY = 0,
	ACPI_SPACE_IO = 1,
	ACPI_SPACE_PCI_CONFIG = 2,
};

static constinit struct {
	bool valid;
	u8 space;
	u8 value;
	u64 address;
} reset_reg;

/*
 * Whether the restart can reach the register as the FADT names it: ports
 * are 16 bits, and configuration mechanism 1 reaches the first 256 bytes of
 * a function. A register beyond either would be written at a truncated
 * address, which is another port or another register.
 */
static bool __init reachable(u8 space, u64 address)
{
	if (space == ACPI_SPACE_IO)
		return address <= 0xffff;
	if (space == ACPI_SPACE_PCI_CONFIG)
		return (address & 0xffff) <= 0xff;
	return true;
}

static void __init read_reset_reg(const u8 *f, u32 length, u8 revision)
{
	u32 flags;

	/* The reset register came with revision 2. */
	if (revision < 2 || length < FADT_RESET_VALUE + 1)
		return;
	memcpy(&flags, f + FADT_FLAGS, sizeof(flags));
	if (!(flags & FADT_RESET_SUP))
		return;
	reset_reg.space = f[FADT_RESET_REG];
	memcpy(&reset_reg.address, f + FADT_RESET_REG + 4, sizeof(reset_reg.address));
	reset_reg.value = f[FADT_RESET_VALUE];
	reset_reg.valid = reset_reg.address != 0 && reachable(reset_reg.space, reset_reg.address);
}

static int __init acpi_reboot_init(void)
{
	struct acpi_table_header *fadt = nullptr;
	acpi_size size = 0;

	if (acpi_disabled ||
	    ACPI_FAILURE(acpi_get_table_with_size(ACPI_SIG_FADT, 1, &fadt, &size)) || !fadt)
		return 0;
	read_reset_reg((const u8 *)fadt, fadt->length, fadt->revision);
	acpi_os_unmap_memory(fadt, size);
	return 0;
}
arch_initcall(acpi_reboot_init);

extern "C" void acpi_reboot(void)
{
	if (!reset_reg.valid)
		return;

	switch (reset_reg.space) {
	case ACPI_SPACE_IO:
		outb(reset_reg.value, (u16)reset_reg.address);
		break;
	case ACPI_SPACE_MEMORY: {
		void *reg = ioremap_nocache(reset_reg.address, 1);

		if (reg)
			*(volatile u8 *)reg = reset_reg.value;
		break;
	}
	case ACPI_SPACE_PCI_CONFIG: {
		/* Bus 0, through configuration mechanism 1: no PCI layer is needed this late. */
		u32 dev = (u32)(reset_reg.address >> 32) & 0x1f;
		u32 fn = (u32)(reset_reg.address >> 16) & 0x7;
		u32 reg = (u32)reset_reg.address & 0xff;

		outl(0x80000000U | (dev << 11) | (fn << 8) | (reg & 0xfc), 0xcf8);
		outb(reset_reg.value, (u16)(0xcfc + (reg & 3)));
		break;
	}
	default:
		break;
	}
}
