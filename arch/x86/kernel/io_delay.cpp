/*
 * The short delay after a legacy port access. Writing to the unused POST
 * port 0x80 is the classic way; a few laptops hang on that port and use
 * 0xED instead; "udelay" waits 2 microseconds; "none" is for machines
 * whose chipsets need no delay. The option decides first, then machine
 * quirks.
 */
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/dmi.h>
#include <asm/io.h>

extern "C" {

int io_delay_type = IO_DELAY_TYPE_0X80;

} // extern "C"

namespace {

constinit int io_delay_override;

int __init dmi_io_delay_0xed_port(const struct dmi_system_id *id)
{
	if (io_delay_type == IO_DELAY_TYPE_0X80) {
		pr_notice("%s: using 0xed I/O delay port\n", id->ident);
		io_delay_type = IO_DELAY_TYPE_0XED;
	}
	return 0;
}

/* Quanta boards that hang on port 0x80. */
const struct dmi_system_id io_delay_0xed_port_dmi_table[] __initconst = {
	{ .callback = dmi_io_delay_0xed_port, .ident = "Compaq Presario V6000",
	  .matches = { DMI_MATCH(DMI_BOARD_VENDOR, "Quanta"), DMI_MATCH(DMI_BOARD_NAME, "30B7") } },
	{ .callback = dmi_io_delay_0xed_port, .ident = "HP Pavilion dv9000z",
	  .matches = { DMI_MATCH(DMI_BOARD_VENDOR, "Quanta"), DMI_MATCH(DMI_BOARD_NAME, "30B9") } },
	{ .callback = dmi_io_delay_0xed_port, .ident = "HP Pavilion dv6000",
	  .matches = { DMI_MATCH(DMI_BOARD_VENDOR, "Quanta"), DMI_MATCH(DMI_BOARD_NAME, "30B8") } },
	{ .callback = dmi_io_delay_0xed_port, .ident = "HP Pavilion tx1000",
	  .matches = { DMI_MATCH(DMI_BOARD_VENDOR, "Quanta"), DMI_MATCH(DMI_BOARD_NAME, "30BF") } },
	{ .callback = dmi_io_delay_0xed_port, .ident = "Presario F700",
	  .matches = { DMI_MATCH(DMI_BOARD_VENDOR, "Quanta"), DMI_MATCH(DMI_BOARD_NAME, "30D3") } },
	{}
};

} // namespace

extern "C" {

void native_io_delay(void)
{
	switch (io_delay_type) {
	default:
	case IO_DELAY_TYPE_0X80:
		asm volatile("outb %al, $0x80");
		break;
	case IO_DELAY_TYPE_0XED:
		asm volatile("outb %al, $0xed");
		break;
	case IO_DELAY_TYPE_UDELAY:
		/* As long as the slowest port write takes, without touching the bus. */
		udelay(2);
		break;
	case IO_DELAY_TYPE_NONE:
		break;
	}
}

int __init io_delay_param(char *s)
{
	if (!s)
		return -EINVAL;

	if (!strcmp(s, "0x80"))
		io_delay_type = IO_DELAY_TYPE_0X80;
	else if (!strcmp(s, "0xed"))
		io_delay_type = IO_DELAY_TYPE_0XED;
	else if (!strcmp(s, "udelay"))
		io_delay_type = IO_DELAY_TYPE_UDELAY;
	else if (!strcmp(s, "none"))
		io_delay_type = IO_DELAY_TYPE_NONE;
	else
		return -EINVAL;

	io_delay_override = 1;
	return 0;
}
early_param("io_delay", io_delay_param);

void __init io_delay_init(void)
{
	if (!io_delay_override)
		dmi_check_system(io_delay_0xed_port_dmi_table);
}

} // extern "C"
EXPORT_SYMBOL(native_io_delay);
