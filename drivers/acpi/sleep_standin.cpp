/*
 * STAND-IN for the ACPI sleep code's power-off (acpi_power_off installed as
 * pm_power_off) until the AML interpreter exists. Only the S5 transition is
 * built: SLP_TYP for S5 plus SLP_EN written to the PM1 control registers the
 * FADT names.
 *
 * The S5 sleep type is the first elements of the DSDT's \_S5 package. With
 * no interpreter, the package is found by scanning the DSDT's byte code for
 * the name "_S5_" followed by a package whose first two elements are byte
 * constants; that is how firmware writes it (QEMU's pc machine declares
 * Name (_S5, Package () { Zero, Zero, ... }), SLP_TYP 0). A _S5 computed by
 * a method, or one that only an SSDT defines, is not found: the machine then
 * has no power-off operation and power-off halts.
 */
#include <varno/acpi.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/types.h>
#include <asm/io.h>
#include <asm/reboot.h>

#undef pr_fmt
#define pr_fmt(fmt) "ACPI: " fmt

constexpr u32 FADT_PM1A_CNT = 64;
constexpr u32 FADT_PM1B_CNT = 68;
constexpr u32 FADT_X_PM1A_CNT = 172; /* generic address; the address is 4 bytes in */
constexpr u32 FADT_X_PM1B_CNT = 184;
constexpr u16 SLP_TYP_SHIFT = 10;
constexpr u16 SLP_TYP_MASK = 7U << SLP_TYP_SHIFT;
constexpr u16 SLP_EN = 1U << 13;

extern "C" void acpi_power_off(void);

static constinit struct {
	u16 pm1a_cnt;
	u16 pm1b_cnt;
	u8 typ_a;
	u8 typ_b;
} s5;

/* One AML integer constant: ZeroOp, OneOp or a BytePrefix value. Returns its length or 0. */
static size_t aml_byte_const(const u8 *p, const u8 *end, u8 *val)
{
	if (p >= end)
		return 0;
	if (*p == 0x00 || *p == 0x01) {
		*val = *p;
		return 1;
	}
	if (*p == 0x0a && p + 1 < end) {
		*val = p[1];
		return 2;
	}
	return 0;
}

static bool find_s5(const u8 *aml, size_t len, u8 *typ_a, u8 *typ_b)
{
	const u8 *end = aml + len;

	for (const u8 *p = aml; p + 4 < end; p++) {
		if (memcmp(p, "_S5_", 4))
			continue;
		/* NameOp before the name (possibly behind a root prefix), PackageOp after it. */
		if (p == aml || !(p[-1] == 0x08 || (p[-1] == '\\' && p - 1 > aml && p[-2] == 0x08)))
			continue;
		const u8 *q = p + 4;
		if (q >= end || *q++ != 0x12)
			continue;
		if (q >= end)
			return false;
		q += 1 + (*q >> 6); /* the package length's own encoding size */
		q++;                /* element count */
		size_t n = aml_byte_const(q, end, typ_a);
		if (!n)
			return false;
		q += n;
		if (!aml_byte_const(q, end, typ_b))
			*typ_b = *typ_a;
		return true;
	}
	return false;
}

static void write_pm1_cnt(u16 port, u8 typ)
{
	u16 v = (inw(port) & ~(SLP_TYP_MASK | SLP_EN)) | (u16)((typ & 7) << SLP_TYP_SHIFT);

	/* The type first, then the enable bit, as the hardware's state machine asks. */
	outw(v, port);
	outw(v | SLP_EN, port);
}

extern "C" void acpi_power_off(void)
{
	local_irq_disable();
	if (s5.pm1b_cnt) {
		u16 v = (inw(s5.pm1b_cnt) & ~(SLP_TYP_MASK | SLP_EN)) |
			(u16)((s5.typ_b & 7) << SLP_TYP_SHIFT);
		outw(v, s5.pm1b_cnt);
	}
	write_pm1_cnt(s5.pm1a_cnt, s5.typ_a);
}

static u16 fadt_pm1_port(const struct acpi_table_header *fadt, u32 legacy, u32 ext)
{
	const u8 *f = (const u8 *)fadt;
	u32 port32 = 0;
	u64 port64 = 0;

	if (fadt->length >= legacy + 4)
		memcpy(&port32, f + legacy, 4);
	/* Only an I/O-space extended block replaces the legacy one. */
	if (fadt->revision >= 3 && fadt->length >= ext + 12 && f[ext] == 1)
		memcpy(&port64, f + ext + 4, 8);
	return (u16)(port64 ? port64 : port32);
}

static int __init acpi_sleep_init(void)
{
	struct acpi_table_header *fadt = nullptr, *dsdt = nullptr;
	acpi_size fadt_size = 0, dsdt_size = 0;
	bool found;

	if (acpi_disabled ||
	    ACPI_FAILURE(acpi_get_table_with_size(ACPI_SIG_FADT, 1, &fadt, &fadt_size)) || !fadt)
		return 0;
	s5.pm1a_cnt = fadt_pm1_port(fadt, FADT_PM1A_CNT, FADT_X_PM1A_CNT);
	s5.pm1b_cnt = fadt_pm1_port(fadt, FADT_PM1B_CNT, FADT_X_PM1B_CNT);
	acpi_os_unmap_memory(fadt, fadt_size);
	if (!s5.pm1a_cnt)
		return 0;

	if (ACPI_FAILURE(acpi_get_table_with_size(ACPI_SIG_DSDT, 1, &dsdt, &dsdt_size)) || !dsdt)
		return 0;
	found = dsdt->length > sizeof(*dsdt) && dsdt->length <= dsdt_size &&
		find_s5((const u8 *)dsdt + sizeof(*dsdt), dsdt->length - sizeof(*dsdt), &s5.typ_a,
			&s5.typ_b);
	acpi_os_unmap_memory(dsdt, dsdt_size);
	if (!found) {
		pr_info("no \\_S5 package in the DSDT: power-off unavailable\n");
		return 0;
	}
	if (!pm_power_off)
		pm_power_off = acpi_power_off;
	return 0;
}
device_initcall(acpi_sleep_init);
