/*
 * Where the PC's i8042 is and how to treat it on this machine: the
 * platform's word on whether one exists, its keyboard and AUX devices as
 * PnP describes them (registers 0x60/0x64 and interrupts 1/12 otherwise),
 * corrections of implausible PnP data, and the machine quirk lists matched
 * against the firmware's identity strings.
 */
#undef pr_fmt
#define pr_fmt(fmt) "i8042: " fmt

#include "i8042_internal.h"
#include <varno/pnp.h>
#include <varno/dmi.h>
#include <varno/string.h>
#include <varno/printk.h>
#include <varno/init.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/pm_wakeup.h>
#include <asm/x86_init.h>

/* ------------------------------------------------------------- quirk lists */

#define SYS(v, p) { .matches = { DMI_MATCH(DMI_SYS_VENDOR, v), DMI_MATCH(DMI_PRODUCT_NAME, p) } }
#define SYSV(v, p, ver)                                                                        \
	{                                                                                      \
		.matches = { DMI_MATCH(DMI_SYS_VENDOR, v), DMI_MATCH(DMI_PRODUCT_NAME, p),     \
			     DMI_MATCH(DMI_PRODUCT_VERSION, ver) }                             \
	}
#define BOARD(v, n) { .matches = { DMI_MATCH(DMI_BOARD_VENDOR, v), DMI_MATCH(DMI_BOARD_NAME, n) } }
#define BOARDV(v, n, ver)                                                                      \
	{                                                                                      \
		.matches = { DMI_MATCH(DMI_BOARD_VENDOR, v), DMI_MATCH(DMI_BOARD_NAME, n),     \
			     DMI_MATCH(DMI_BOARD_VERSION, ver) }                               \
	}
#define CHASSIS(t) { .matches = { DMI_MATCH(DMI_CHASSIS_TYPE, t) } }

static const struct dmi_system_id i8042_dmi_nopnp_table[] __initconst = {
	BOARD("Intel Corporation", "D845PESV"),
	BOARD("Intel Corporation", "D54250WYK"),
	BOARD("MICRO-STAR INTERNATIONAL CO., LTD", "U-100"),
	{},
};

static const struct dmi_system_id i8042_dmi_laptop_table[] __initconst = {
	CHASSIS("8"), CHASSIS("9"), CHASSIS("10"), CHASSIS("14"), {},
};

static const struct dmi_system_id i8042_dmi_reset_table[] __initconst = {
	BOARD("MICRO-STAR INTERNATIONAL CO., LTD", "U-100"),
	BOARD("LG Electronics Inc.", "X110"),
	SYS("Acer", "AOA150"),
	SYS("DIXONSXP", "Advent 4211"),
	SYS("MEDION", "E1210"),
	SYS("MEDION", "E122X"),
	SYS("VIOOO", "N10"),
	SYS("Dell Inc.", "Vostro 1320"),
	SYS("Dell Inc.", "Vostro 1520"),
	SYS("Dell Inc.", "Vostro 1720"),
	SYS("LENOVO", "20046"),
	SYS("Notebook", "P65xRP"),
	{},
};

static const struct dmi_system_id i8042_dmi_noselftest_table[] __initconst = {
	SYS("ASUSTeK COMPUTER INC.", "A455LD"),	  SYS("ASUSTeK COMPUTER INC.", "K401LB"),
	SYS("ASUSTeK COMPUTER INC.", "K501LB"),	  SYS("ASUSTeK COMPUTER INC.", "K501LX"),
	SYS("ASUSTeK COMPUTER INC.", "R409L"),	  SYS("ASUSTeK COMPUTER INC.", "V502LX"),
	SYS("ASUSTeK COMPUTER INC.", "X302LA"),	  SYS("ASUSTeK COMPUTER INC.", "X450LCP"),
	SYS("ASUSTeK COMPUTER INC.", "X450LD"),	  SYS("ASUSTeK COMPUTER INC.", "X455LAB"),
	SYS("ASUSTeK COMPUTER INC.", "X455LDB"),  SYS("ASUSTeK COMPUTER INC.", "X455LF"),
	SYS("ASUSTeK COMPUTER INC.", "Z450LA"),	  {},
};

static const struct dmi_system_id i8042_dmi_noloop_table[] __initconst = {
	BOARDV("RIOWORKS", "HDAMB", "Rev E"),
	BOARDV("ASUSTeK Computer Inc.", "G1S", "1.0"),
	BOARDV("ASUSTeK Computer INC.", "P/I-P65UP5", "REV 2.X"),
	SYS("ASUSTeK COMPUTER INC.", "X750LN"),
	SYSV("Compaq", "ProLiant", "8500"),
	SYSV("Compaq", "ProLiant", "DL760"),
	SYS("Dell Inc.", "Embedded Box PC 3000"),
	SYSV("OQO", "ZEPTO", "00"),
	SYSV("ULI", "EV4873", "5a"),
	SYSV("Microsoft Corporation", "Virtual Machine", "VS2005R2"),
	SYSV("Notebook", "MAM 2070", "5a"),
	SYSV("Medion", "Akoya E7225", "1.0"),
	SYSV("blue", "FB5601", "M606"),
	SYSV("GIGABYTE", "M912", "01"),
	BOARDV("Gigabyte Technology Co.,Ltd.", "M1022E", "1.02"),
	SYS("GIGABYTE", "Spring Peak"),
	SYS("GIGABYTE", "T1005"),
	SYS("GIGABYTE", "T1005M/P"),
	SYSV("Hewlett-Packard", "HP Pavilion dv9700", "Rev 1"),
	SYS("PEGATRON CORPORATION", "C15B"),
	{},
};

static const struct dmi_system_id i8042_dmi_nomux_table[] __initconst = {
	SYS("FUJITSU", "P7010"),
	SYS("FUJITSU SIEMENS", "0000000000"),
	SYS("FUJITSU", "LifeBook P Series"),
	SYS("FUJITSU", "LifeBook S Series"),
	SYS("FUJITSU", "LifeBook S6230"),
	SYS("FUJITSU", "LIFEBOOK U745"),
	SYS("FUJITSU", "FMVLT70H"),
	SYS("FUJITSU SIEMENS", "LIFEBOOK T3010"),
	SYS("FUJITSU SIEMENS", "LIFEBOOK E4010"),
	SYS("FUJITSU SIEMENS", "AMILO Pro V2010"),
	SYS("FUJITSU SIEMENS", "AMILO PRO V2030"),
	SYS("Matsushita", "CF-29"),
	SYS("Hewlett-Packard", "Pavilion dv4000 (EA032EA#ABF)"),
	SYSV("Hewlett-Packard", "HP Pavilion Notebook PC", "HP Pavilion Notebook ZT1000"),
	SYS("Hewlett-Packard", "Pavilion dv4000 (EH476UA#ABL)"),
	SYS("TOSHIBA", "Satellite P10"),
	SYS("TOSHIBA", "EQUIUM A110"),
	SYS("TOSHIBA", "SATELLITE C850D"),
	SYS("ALIENWARE", "Sentia"),
	SYS("SHARP", "PC-MM20 Series"),
	SYS("Sony Corporation", "VGN-FS115B"),
	SYS("Sony Corporation", "VGN-FZ240E"),
	{ .matches = { DMI_MATCH(DMI_SYS_VENDOR, "Sony Corporation"), DMI_MATCH(DMI_BOARD_NAME, "VAIO") } },
	SYS("Amoi Electronics CO.,LTD.", "M636/A737 platform"),
	SYS("LENOVO", "076804U"),
	SYS("Acer", "Aspire 1360"),
	SYS("Acer", "Aspire 5710"),
	SYS("Acer", "Aspire 7738"),
	SYS("Gericom", "N34AS6"),
	SYS("IBM", "2656"),
	SYS("Dell Inc.", "XPS M1530"),
	SYS("COMPAL", "HEL80I"),
	SYS("Dell Inc.", "Vostro1510"),
	SYSV("Acer", "Aspire 5536", "0100"),
	SYS("Dell Inc.", "Vostro V13"),
	SYS("Hewlett-Packard", "HP Pavilion dv4 Notebook PC"),
	SYS("ASUSTeK COMPUTER INC.", "X450LCP"),
	SYS("Intel", "IC4I"),
	SYS("Notebook", "N24_25BU"),
	{},
};

static const struct dmi_system_id i8042_dmi_notimeout_table[] __initconst = {
	SYS("Dell Inc.", "Vostro V13"),
	SYS("Hewlett-Packard", "HP Pavilion dv4 Notebook PC"),
	SYS("FUJITSU", "LIFEBOOK A544"),
	SYS("FUJITSU", "LIFEBOOK AH544"),
	SYS("FUJITSU", "LIFEBOOK U574"),
	SYS("FUJITSU", "LIFEBOOK UH544"),
	{},
};

static const struct dmi_system_id i8042_dmi_dritek_table[] __initconst = {
	SYS("Acer", "Aspire 5100"),	SYS("Acer", "Aspire 5610"),	   SYS("Acer", "Aspire 5630"),
	SYS("Acer", "Aspire 5650"),	SYS("Acer", "Aspire 5680"),	   SYS("Acer", "Aspire 5720"),
	SYS("Acer", "Aspire 9110"),	SYS("Acer", "TravelMate 660"),	   SYS("Acer", "TravelMate 2490"),
	SYS("Acer", "TravelMate 4280"), {},
};

static const struct dmi_system_id i8042_dmi_kbdreset_table[] __initconst = {
	SYS("GIGABYTE", "P35V2"), SYS("GIGABYTE", "X3"), SYS("GIGABYTE", "P34"),
	SYS("GIGABYTE", "P57"),	  SYS("XMG", "C504"),	 {},
};

/* ---------------------------------------------------------------- PnP */

static constinit int i8042_pnp_data_reg = -1;
static constinit int i8042_pnp_command_reg = -1;
static constinit int i8042_pnp_kbd_irq;
static constinit int i8042_pnp_aux_irq;
static constinit char i8042_pnp_kbd_name[32];
static constinit char i8042_pnp_aux_name[32];
static constinit int i8042_pnp_kbd_devices;
static constinit int i8042_pnp_aux_devices;
static constinit bool i8042_pnp_kbd_registered;
static constinit bool i8042_pnp_aux_registered;

static bool i8042_pnp_port_is_one(const struct pnp_dev *dev, int n)
{
	return pnp_port_valid(dev, n) && dev->port[n].end - dev->port[n].start + 1 == 1;
}

/* What one PnP device says: registers, interrupt, name and firmware IDs. */
static void i8042_pnp_record(struct pnp_dev *dev, const struct pnp_device_id *did, int *irq, char *name,
			     char *firmware_id)
{
	if (i8042_pnp_port_is_one(dev, 0))
		i8042_pnp_data_reg = (int)pnp_port_start(dev, 0);
	if (i8042_pnp_port_is_one(dev, 1))
		i8042_pnp_command_reg = (int)pnp_port_start(dev, 1);
	if (pnp_irq_valid(dev, 0))
		*irq = (int)pnp_irq(dev, 0);

	strlcpy(name, reinterpret_cast<const char *>(did->id), 32);
	if (dev->name[0]) {
		strlcat(name, ":", 32);
		strlcat(name, dev->name, 32);
	}

	strlcpy(firmware_id, "PNP:", 128);
	strlcat(firmware_id, " ", 128);
	strlcat(firmware_id, dev->id, 128);
}

static int i8042_pnp_kbd_probe(struct pnp_dev *dev, const struct pnp_device_id *did)
{
	i8042_pnp_record(dev, did, &i8042_pnp_kbd_irq, i8042_pnp_kbd_name, i8042_kbd_firmware_id);
	device_init_wakeup(&dev->dev, true);
	i8042_pnp_kbd_devices++;
	return 0;
}

static int i8042_pnp_aux_probe(struct pnp_dev *dev, const struct pnp_device_id *did)
{
	i8042_pnp_record(dev, did, &i8042_pnp_aux_irq, i8042_pnp_aux_name, i8042_aux_firmware_id);
	i8042_pnp_aux_devices++;
	return 0;
}

static const struct pnp_device_id pnp_kbd_devids[] = {
	{ "PNP0300", 0 }, { "PNP0301", 0 }, { "PNP0302", 0 }, { "PNP0303", 0 }, { "PNP0304", 0 },
	{ "PNP0305", 0 }, { "PNP0306", 0 }, { "PNP0309", 0 }, { "PNP030a", 0 }, { "PNP030b", 0 },
	{ "PNP0320", 0 }, { "PNP0343", 0 }, { "PNP0344", 0 }, { "PNP0345", 0 }, { "CPQA0D7", 0 },
	{ "", 0 },
};

static const struct pnp_device_id pnp_aux_devids[] = {
	{ "AUI0200", 0 }, { "FJC6000", 0 }, { "FJC6001", 0 }, { "PNP0f03", 0 }, { "PNP0f0b", 0 },
	{ "PNP0f0e", 0 }, { "PNP0f12", 0 }, { "PNP0f13", 0 }, { "PNP0f19", 0 }, { "PNP0f1c", 0 },
	{ "SYN0801", 0 }, { "", 0 },
};

static constinit struct pnp_driver i8042_pnp_kbd_driver = {
	.name = "i8042 kbd",
	.id_table = pnp_kbd_devids,
	.probe = i8042_pnp_kbd_probe,
};

static constinit struct pnp_driver i8042_pnp_aux_driver = {
	.name = "i8042 aux",
	.id_table = pnp_aux_devids,
	.probe = i8042_pnp_aux_probe,
};

extern "C" void i8042_pnp_exit(void)
{
	if (i8042_pnp_kbd_registered) {
		i8042_pnp_kbd_registered = false;
		pnp_unregister_driver(&i8042_pnp_kbd_driver);
	}
	if (i8042_pnp_aux_registered) {
		i8042_pnp_aux_registered = false;
		pnp_unregister_driver(&i8042_pnp_aux_driver);
	}
}

extern "C" bool i8042_pnp_correct(struct i8042_pnp_result *r)
{
	bool busted = false;

	/*
	 * A port PnP did not report (negative: no one-port resource, as when
	 * only the AUX device was found) or a port in the default's block that
	 * is not the default is a firmware slip.
	 */
	if (r->data_reg <= 0 || ((r->data_reg & ~0xf) == (I8042_DATA_REG & ~0xf) && r->data_reg != I8042_DATA_REG)) {
		pr_warn("PNP: PS/2 controller has invalid data port %#x; using default %#x\n", r->data_reg,
			I8042_DATA_REG);
		r->data_reg = I8042_DATA_REG;
		busted = true;
	}
	if (r->command_reg <= 0 ||
	    ((r->command_reg & ~0xf) == (I8042_COMMAND_REG & ~0xf) && r->command_reg != I8042_COMMAND_REG)) {
		pr_warn("PNP: PS/2 controller has invalid command port %#x; using default %#x\n", r->command_reg,
			I8042_COMMAND_REG);
		r->command_reg = I8042_COMMAND_REG;
		busted = true;
	}
	if (!r->nokbd && !r->kbd_irq) {
		pr_warn("PNP: PS/2 controller doesn't have KBD irq; using default %d\n", I8042_KBD_IRQ_DEFAULT);
		r->kbd_irq = I8042_KBD_IRQ_DEFAULT;
		busted = true;
	}
	if (!r->noaux && !r->aux_irq) {
		if (!busted && r->kbd_irq) {
			pr_warn("PNP: PS/2 appears to have AUX port disabled, "
				"if this is incorrect please boot with i8042.nopnp\n");
			r->noaux = true;
		} else {
			pr_warn("PNP: PS/2 controller doesn't have AUX irq; using default %d\n",
				I8042_AUX_IRQ_DEFAULT);
			r->aux_irq = I8042_AUX_IRQ_DEFAULT;
		}
	}
	return busted;
}

static void __init i8042_pnp_init(void)
{
	if (dmi_check_system(i8042_dmi_nopnp_table))
		i8042_nopnp = true;

	if (i8042_nopnp) {
		pr_info("PNP detection disabled\n");
		return;
	}

	if (!pnp_register_driver(&i8042_pnp_kbd_driver))
		i8042_pnp_kbd_registered = true;
	if (!pnp_register_driver(&i8042_pnp_aux_driver))
		i8042_pnp_aux_registered = true;

	if (!i8042_pnp_kbd_devices && !i8042_pnp_aux_devices) {
		i8042_pnp_exit();
		pr_info("PNP: No PS/2 controller found. Probing ports directly.\n");
		return;
	}

	char kbd_irq_str[12] = "", aux_irq_str[12] = "";
	bool both = i8042_pnp_kbd_devices && i8042_pnp_aux_devices;
	if (i8042_pnp_kbd_devices)
		snprintf(kbd_irq_str, sizeof(kbd_irq_str), "%d", i8042_pnp_kbd_irq);
	if (i8042_pnp_aux_devices)
		snprintf(aux_irq_str, sizeof(aux_irq_str), "%d", i8042_pnp_aux_irq);
	pr_info("PNP: PS/2 Controller [%s%s%s] at %#x,%#x irq %s%s%s\n", i8042_pnp_kbd_name, both ? "," : "",
		i8042_pnp_aux_name, i8042_pnp_data_reg, i8042_pnp_command_reg, kbd_irq_str, both ? "," : "",
		aux_irq_str);

	struct i8042_pnp_result r = {
		.data_reg = i8042_pnp_data_reg,
		.command_reg = i8042_pnp_command_reg,
		.kbd_irq = i8042_pnp_kbd_irq,
		.aux_irq = i8042_pnp_aux_irq,
		.nokbd = i8042_nokbd,
		.noaux = i8042_noaux,
	};
	bool busted = i8042_pnp_correct(&r);

	i8042_data_reg = r.data_reg;
	i8042_command_reg = r.command_reg;
	i8042_kbd_irq = r.kbd_irq;
	i8042_aux_irq = r.aux_irq;
	i8042_noaux = r.noaux;
	i8042_bypass_aux_irq_test = !busted && dmi_check_system(i8042_dmi_laptop_table);
}

extern "C" int __init i8042_platform_init(void)
{
	if (!x86_platform.i8042_detect())
		return -ENODEV;

	i8042_kbd_irq = I8042_KBD_IRQ_DEFAULT;
	i8042_aux_irq = I8042_AUX_IRQ_DEFAULT;

	i8042_pnp_init();

	/* An explicit "i8042.reset" wins over both lists. */
	if (i8042_reset == I8042_RESET_ON_S2RAM) {
		if (dmi_check_system(i8042_dmi_reset_table))
			i8042_reset = I8042_RESET_ALWAYS;
		if (dmi_check_system(i8042_dmi_noselftest_table))
			i8042_reset = I8042_RESET_NEVER;
	}
	if (dmi_check_system(i8042_dmi_noloop_table))
		i8042_noloop = true;
	if (dmi_check_system(i8042_dmi_nomux_table))
		i8042_nomux = true;
	if (dmi_check_system(i8042_dmi_notimeout_table))
		i8042_notimeout = true;
	if (dmi_check_system(i8042_dmi_dritek_table))
		i8042_dritek = true;
	if (dmi_check_system(i8042_dmi_kbdreset_table))
		i8042_kbdreset = true;
	return 0;
}
