/*
 * The Simple Boot Flag: a CMOS byte through which the firmware learns how
 * the last boot went. We clear "booting" and "run diagnostics" (the boot got
 * this far, so the firmware may boot fast next time) and keep the byte's
 * parity odd as the format requires.
 */
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/spinlock.h>
#include <varno/mc146818rtc.h>
#include <asm/bootflag.h>

namespace {

constexpr u8 SBF_RESERVED = 0x78;
constexpr u8 SBF_PNPOS = 1 << 0;
constexpr u8 SBF_PARITY = 1 << 7;

bool odd_parity(u8 v)
{
	return __builtin_parity(v);
}

bool sbf_value_valid(u8 v)
{
	return !(v & SBF_RESERVED) && odd_parity(v);
}

} // namespace

extern "C" {

/* The flag's CMOS index from the firmware's boot table; -1 when there is none. */
int sbf_port = -1;

int __init sbf_init(void)
{
	unsigned long flags;

	if (sbf_port == -1)
		return 0;

	spin_lock_irqsave(&rtc_lock, flags);
	u8 v = CMOS_READ((unsigned char)sbf_port);
	spin_unlock_irqrestore(&rtc_lock, flags);

	if (!sbf_value_valid(v))
		pr_warn("Simple Boot Flag value 0x%x read from CMOS RAM was invalid\n", v);

	/* Only the PnP-OS bit survives: the boot went fine and needs no diagnostics. */
	v &= SBF_PNPOS;
	if (!odd_parity(v))
		v |= SBF_PARITY;

	pr_info("Simple Boot Flag at 0x%x set to 0x%x\n", sbf_port, v);
	spin_lock_irqsave(&rtc_lock, flags);
	CMOS_WRITE(v, (unsigned char)sbf_port);
	spin_unlock_irqrestore(&rtc_lock, flags);
	return 0;
}
arch_initcall(sbf_init);

} // extern "C"
