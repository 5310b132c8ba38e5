/*
 * Cherryview GPIO and pin multiplexing ("cherryview-pinctrl"): four
 * ACPI-described communities, each one pin controller, one GPIO chip with
 * dense line offsets over the community's GPIO ranges, and a chained
 * interrupt chip over the community's few shared interrupt lines.
 */
#include "../core.h"
#include <asm/io.h>
#include <varno/acpi_bus.h>
#include <varno/bitops.h>
#include <varno/check_signature.h>
#include <varno/device/devres.h>
#include <varno/dmi.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/gpio/driver.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/iomap.h>
#include <varno/irq.h>
#include <varno/irqchip/chained_irq.h>
#include <varno/irqdesc.h>
#include <varno/irqdomain.h>
#include <varno/pinctrl/pinconf-generic.h>
#include <varno/pinctrl/pinconf.h>
#include <varno/pinctrl/pinmux.h>
#include <varno/platform_device.h>
#include <varno/pm.h>
#include <varno/seq_file.h>
#include <varno/spinlock.h>
#include <varno/string.h>

namespace {

// Status bits are indexed by interrupt line, the same number a pad holds in its INTSEL field.
// Writing a 1 clears that bit; a 0 leaves it alone, so one line can be acknowledged without a read
// first.
constexpr unsigned CHV_INTSTAT = 0x300;
// The polarity is the reverse of what the name suggests: a set bit lets its line through and a
// clear bit masks it. Writing 0 therefore silences every line, as the resume path does.
constexpr unsigned CHV_INTMASK = 0x380;

// Pad registers start here, in blocks of FAMILY_PAD_REGS_SIZE bytes per family. Pin numbers
// advance by 15 per family even when a family has fewer pads, which is why the pin tables have
// gaps such as 7 to 15.
constexpr unsigned FAMILY_PAD_REGS_OFF = 0x4400;
constexpr unsigned FAMILY_PAD_REGS_SIZE = 0x400;
constexpr unsigned MAX_FAMILY_PAD_GPIO_NO = 15;
// Each pad takes two 32-bit registers, CHV_PADCTRL0 and then CHV_PADCTRL1.
constexpr unsigned GPIO_REGS_SIZE = 8;

constexpr unsigned CHV_PADCTRL0 = 0x000;
constexpr unsigned CHV_PADCTRL0_INTSEL_SHIFT = 28;
// The number of the interrupt line this pad is wired to, 0 to 15. The driver reads this field but
// does not change its routing.
constexpr u32 CHV_PADCTRL0_INTSEL_MASK = 0xfU << CHV_PADCTRL0_INTSEL_SHIFT;
// Chooses the direction of the termination: set for pull-up, clear for pull-down. The strength is
// in the separate TERM field, where 0 means no termination at all.
constexpr u32 CHV_PADCTRL0_TERM_UP = BIT(23);
constexpr unsigned CHV_PADCTRL0_TERM_SHIFT = 20;
constexpr u32 CHV_PADCTRL0_TERM_MASK = 7U << CHV_PADCTRL0_TERM_SHIFT;
constexpr u32 CHV_PADCTRL0_TERM_20K = 1;
constexpr u32 CHV_PADCTRL0_TERM_5K = 2;
constexpr u32 CHV_PADCTRL0_TERM_1K = 4;
constexpr u32 CHV_PADCTRL0_PMODE_SHIFT = 16;
// The alternate function number of the pad, which counts while GPIOEN is clear.
constexpr u32 CHV_PADCTRL0_PMODE_MASK = 0xfU << CHV_PADCTRL0_PMODE_SHIFT;
// Hands the pad to GPIO use. PMODE keeps its value meanwhile, so clearing this bit returns the pad
// to the function selected before.
constexpr u32 CHV_PADCTRL0_GPIOEN = BIT(15);
constexpr unsigned CHV_PADCTRL0_GPIOCFG_SHIFT = 8;
// Direction of the pad in GPIO use, holding one of the GPO, GPI or HIZ values below.
constexpr u32 CHV_PADCTRL0_GPIOCFG_MASK = 7U << CHV_PADCTRL0_GPIOCFG_SHIFT;
constexpr u32 CHV_PADCTRL0_GPIOCFG_GPO = 1;
constexpr u32 CHV_PADCTRL0_GPIOCFG_GPI = 2;
constexpr u32 CHV_PADCTRL0_GPIOCFG_HIZ = 3;
constexpr u32 CHV_PADCTRL0_GPIOTXSTATE = BIT(1);
// The live input level, set by the hardware rather than by the driver. Suspend and resume strip it
// before saving or comparing CHV_PADCTRL0.
constexpr u32 CHV_PADCTRL0_GPIORXSTATE = BIT(0);

constexpr unsigned CHV_PADCTRL1 = 0x004;
// While this is set, the mux, bias and trigger code does not write the pad's settings. Callers get
// -EBUSY or the pad is left as firmware configured it, depending on the operation.
constexpr u32 CHV_PADCTRL1_CFGLOCK = BIT(31);
constexpr unsigned CHV_PADCTRL1_INVRXTX_SHIFT = 4;
// Inversion controls for the pad's signals. Pinmux uses the TXENABLE value for an inverted output
// enable, and level-low interrupts use RXDATA; each of them clears the whole field before setting
// its own value.
constexpr u32 CHV_PADCTRL1_INVRXTX_MASK = 0xfU << CHV_PADCTRL1_INVRXTX_SHIFT;
constexpr u32 CHV_PADCTRL1_INVRXTX_TXENABLE = 2U << CHV_PADCTRL1_INVRXTX_SHIFT;
constexpr u32 CHV_PADCTRL1_INVRXTX_RXDATA = 4U << CHV_PADCTRL1_INVRXTX_SHIFT;
constexpr u32 CHV_PADCTRL1_ODEN = BIT(3);
constexpr u32 CHV_PADCTRL1_INTWAKECFG_MASK = 7;
constexpr u32 CHV_PADCTRL1_INTWAKECFG_FALLING = 1;
constexpr u32 CHV_PADCTRL1_INTWAKECFG_RISING = 2;
constexpr u32 CHV_PADCTRL1_INTWAKECFG_BOTH = 3;
// Level triggering has no polarity of its own here. Active-low is made by adding
// CHV_PADCTRL1_INVRXTX_RXDATA, which inverts the received signal.
constexpr u32 CHV_PADCTRL1_INTWAKECFG_LEVEL = 4;

// A mode for one pin. It serves both as a group's default, where the pin member is not looked at,
// and as an override entry, where the pin member is the search key.
struct chv_alternate_function {
	unsigned pin;
	u8 mode;
	bool invert_oe;
};

// Pins that are switched together. Each pin takes altfunc unless overrides has an entry for that
// pin number; with noverrides 0 the overrides pointer is never followed.
struct chv_pingroup {
	const char *name;
	const unsigned *pins;
	size_t npins;
	struct chv_alternate_function altfunc;
	const struct chv_alternate_function *overrides;
	size_t noverrides;
};

struct chv_function {
	const char *name;
	const char *const *groups;
	size_t ngroups;
};

// A run of consecutive pin numbers that are usable as GPIOs. The runs of a community, laid end to
// end, give the chip's dense line offsets.
struct chv_gpio_pinrange {
	unsigned base;
	unsigned npins;
};

// The constant description of one community. The pins array must be in the same order as the
// concatenated gpio_ranges, because a GPIO offset is used directly as an index into pins. So
// npins, ngpios and the summed range lengths have to agree when a table is edited.
struct chv_community {
	const char *uid;
	const struct pinctrl_pin_desc *pins;
	size_t npins;
	const struct chv_pingroup *groups;
	size_t ngroups;
	const struct chv_function *functions;
	size_t nfunctions;
	const struct chv_gpio_pinrange *gpio_ranges;
	size_t ngpio_ranges;
	size_t ngpios;
	// The number of lines, counted from 0, that this driver handles. Pads whose INTSEL is at or
	// above it are left to firmware events.
	size_t nirqs;
};

// Register values of one pad across a system sleep. Entries are indexed by position in the
// community's pins array, not by pin number, and those of locked pads are not used.
struct chv_pin_context {
	u32 padctrl0;
	u32 padctrl1;
};

// State of one community's device, zero-filled and device-managed. It is the driver data of the
// pin controller, the GPIO chip and the platform device alike, so callbacks from all three sides
// reach the same registers and the same intr_lines table.
struct chv_pinctrl {
	struct device *dev;
	struct pinctrl_desc pctldesc;
	struct pinctrl_dev *pctldev;
	struct gpio_chip chip;
	/* A copy per community: the GPIO core fills its resource hooks. */
	struct irq_chip irqchip;
	void __iomem *regs;
	/* The GPIO offset last routed to each interrupt line; 0 for none. */
	unsigned intr_lines[16];
	const struct chv_community *community;
	// CHV_INTMASK as it was at suspend; it is written back last in resume, after the pads are
	// restored.
	u32 saved_intmask;
	struct chv_pin_context *saved_pin_context;
};

#define ALTERNATE_FUNCTION(p, m, i) { .pin = (p), .mode = (m), .invert_oe = (i) }
// The size comes from ARRAY_SIZE, so p has to be the array itself and not a pointer. The mode and
// inversion apply to the whole group.
#define PIN_GROUP(n, p, m, i)                                                                         \
	{                                                                                             \
		.name = (n), .pins = (p), .npins = ARRAY_SIZE(p), .altfunc = { .pin = 0, .mode = (m), \
									       .invert_oe = (i) },    \
		.overrides = nullptr, .noverrides = 0,                                                \
	}
// As PIN_GROUP, with a table of pins that differ from the group's mode or inversion. An override
// replaces both values, so an entry has to state both even if just one differs.
#define PIN_GROUP_WITH_OVERRIDE(n, p, m, i, o)                                                        \
	{                                                                                             \
		.name = (n), .pins = (p), .npins = ARRAY_SIZE(p), .altfunc = { .pin = 0, .mode = (m), \
									       .invert_oe = (i) },    \
		.overrides = (o), .noverrides = ARRAY_SIZE(o),                                        \
	}
#define FUNCTION(n, g) { .name = (n), .groups = (g), .ngroups = ARRAY_SIZE(g) }
// Both ends are inclusive: GPIO_PINRANGE(15, 22) gives base 15 and npins 22 - 15 + 1 = 8.
#define GPIO_PINRANGE(start, end) { .base = (start), .npins = (end) - (start) + 1 }

/* Cherryview southwest */
constinit const struct pinctrl_pin_desc southwest_pins[] = {
	PINCTRL_PIN(0, "FST_SPI_D2"), PINCTRL_PIN(1, "FST_SPI_D0"), PINCTRL_PIN(2, "FST_SPI_CLK"),
	PINCTRL_PIN(3, "FST_SPI_D3"), PINCTRL_PIN(4, "FST_SPI_CS1_B"), PINCTRL_PIN(5, "FST_SPI_D1"),
	PINCTRL_PIN(6, "FST_SPI_CS0_B"), PINCTRL_PIN(7, "FST_SPI_CS2_B"), PINCTRL_PIN(15, "UART1_RTS_B"),
	PINCTRL_PIN(16, "UART1_RXD"), PINCTRL_PIN(17, "UART2_RXD"), PINCTRL_PIN(18, "UART1_CTS_B"),
	PINCTRL_PIN(19, "UART2_RTS_B"), PINCTRL_PIN(20, "UART1_TXD"), PINCTRL_PIN(21, "UART2_TXD"),
	PINCTRL_PIN(22, "UART2_CTS_B"), PINCTRL_PIN(30, "MF_HDA_CLK"), PINCTRL_PIN(31, "MF_HDA_RSTB"),
	PINCTRL_PIN(32, "MF_HDA_SDIO"), PINCTRL_PIN(33, "MF_HDA_SDO"), PINCTRL_PIN(34, "MF_HDA_DOCKRSTB"),
	PINCTRL_PIN(35, "MF_HDA_SYNC"), PINCTRL_PIN(36, "MF_HDA_SDI1"), PINCTRL_PIN(37, "MF_HDA_DOCKENB"),
	PINCTRL_PIN(45, "I2C5_SDA"), PINCTRL_PIN(46, "I2C4_SDA"), PINCTRL_PIN(47, "I2C6_SDA"),
	PINCTRL_PIN(48, "I2C5_SCL"), PINCTRL_PIN(49, "I2C_NFC_SDA"), PINCTRL_PIN(50, "I2C4_SCL"),
	PINCTRL_PIN(51, "I2C6_SCL"), PINCTRL_PIN(52, "I2C_NFC_SCL"), PINCTRL_PIN(60, "I2C1_SDA"),
	PINCTRL_PIN(61, "I2C0_SDA"), PINCTRL_PIN(62, "I2C2_SDA"), PINCTRL_PIN(63, "I2C1_SCL"),
	PINCTRL_PIN(64, "I2C3_SDA"), PINCTRL_PIN(65, "I2C0_SCL"), PINCTRL_PIN(66, "I2C2_SCL"),
	PINCTRL_PIN(67, "I2C3_SCL"), PINCTRL_PIN(75, "SATA_GP0"), PINCTRL_PIN(76, "SATA_GP1"),
	PINCTRL_PIN(77, "SATA_LEDN"), PINCTRL_PIN(78, "SATA_GP2"), PINCTRL_PIN(79, "MF_SMB_ALERTB"),
	PINCTRL_PIN(80, "SATA_GP3"), PINCTRL_PIN(81, "MF_SMB_CLK"), PINCTRL_PIN(82, "MF_SMB_DATA"),
	PINCTRL_PIN(90, "PCIE_CLKREQ0B"), PINCTRL_PIN(91, "PCIE_CLKREQ1B"), PINCTRL_PIN(92, "GP_SSP_2_CLK"),
	PINCTRL_PIN(93, "PCIE_CLKREQ2B"), PINCTRL_PIN(94, "GP_SSP_2_RXD"), PINCTRL_PIN(95, "PCIE_CLKREQ3B"),
	PINCTRL_PIN(96, "GP_SSP_2_FS"), PINCTRL_PIN(97, "GP_SSP_2_TXD"),
};
// Pins 16 and 20 also belong to the uart1 group with another mode, so the two groups cannot be in
// effect on those pads together.
constinit const unsigned southwest_uart0_pins[] = { 16, 20 };
constinit const unsigned southwest_uart1_pins[] = { 15, 16, 18, 20 };
constinit const unsigned southwest_uart2_pins[] = { 17, 19, 21, 22 };
constinit const unsigned southwest_hda_pins[] = { 30, 31, 32, 33, 34, 35, 36, 37 };
constinit const unsigned southwest_i2c0_pins[] = { 61, 65 };
constinit const unsigned southwest_i2c1_pins[] = { 60, 63 };
constinit const unsigned southwest_i2c2_pins[] = { 62, 66 };
constinit const unsigned southwest_i2c3_pins[] = { 64, 67 };
constinit const unsigned southwest_i2c4_pins[] = { 46, 50 };
constinit const unsigned southwest_i2c5_pins[] = { 45, 48 };
constinit const unsigned southwest_i2c6_pins[] = { 47, 51 };
constinit const unsigned southwest_i2c_nfc_pins[] = { 49, 52 };
constinit const unsigned southwest_lpe_pins[] = { 30, 31, 32, 33, 34, 35, 36, 37, 92, 94, 96, 97 };
// These three pins need the output enable inverted while the rest of the lpe group does not. Their
// mode is the same as the group's, but it must be repeated because the override is taken as a
// whole.
constinit const struct chv_alternate_function southwest_lpe_altfuncs[] = {
	ALTERNATE_FUNCTION(30, 1, true),
	ALTERNATE_FUNCTION(34, 1, true),
	ALTERNATE_FUNCTION(97, 1, true),
};
constinit const unsigned southwest_spi3_pins[] = { 76, 79, 80, 81, 82 };
// Pins 76 and 80 carry this function in mode 3, whereas the other pins of the group use mode 2.
constinit const struct chv_alternate_function southwest_spi3_altfuncs[] = {
	ALTERNATE_FUNCTION(76, 3, false),
	ALTERNATE_FUNCTION(80, 3, false),
};
// The index in this array is the group selector the pinctrl core passes back to the callbacks.
// Group names must match the strings in the function tables below, since functions refer to groups
// by name.
constinit const struct chv_pingroup southwest_groups[] = {
	PIN_GROUP("uart0_grp", southwest_uart0_pins, 2, false),
	PIN_GROUP("uart1_grp", southwest_uart1_pins, 1, false),
	PIN_GROUP("uart2_grp", southwest_uart2_pins, 1, false),
	PIN_GROUP("hda_grp", southwest_hda_pins, 2, false),
	PIN_GROUP("i2c0_grp", southwest_i2c0_pins, 1, true),
	PIN_GROUP("i2c1_grp", southwest_i2c1_pins, 1, true),
	PIN_GROUP("i2c2_grp", southwest_i2c2_pins, 1, true),
	PIN_GROUP("i2c3_grp", southwest_i2c3_pins, 1, true),
	PIN_GROUP("i2c4_grp", southwest_i2c4_pins, 1, true),
	PIN_GROUP("i2c5_grp", southwest_i2c5_pins, 1, true),
	PIN_GROUP("i2c6_grp", southwest_i2c6_pins, 1, true),
	PIN_GROUP("i2c_nfc_grp", southwest_i2c_nfc_pins, 2, true),
	PIN_GROUP_WITH_OVERRIDE("lpe_grp", southwest_lpe_pins, 1, false, southwest_lpe_altfuncs),
	PIN_GROUP_WITH_OVERRIDE("spi3_grp", southwest_spi3_pins, 2, false, southwest_spi3_altfuncs),
};
constinit const char *const southwest_uart0_groups[] = { "uart0_grp" };
constinit const char *const southwest_uart1_groups[] = { "uart1_grp" };
constinit const char *const southwest_uart2_groups[] = { "uart2_grp" };
constinit const char *const southwest_hda_groups[] = { "hda_grp" };
constinit const char *const southwest_lpe_groups[] = { "lpe_grp" };
constinit const char *const southwest_i2c0_groups[] = { "i2c0_grp" };
constinit const char *const southwest_i2c1_groups[] = { "i2c1_grp" };
constinit const char *const southwest_i2c2_groups[] = { "i2c2_grp" };
constinit const char *const southwest_i2c3_groups[] = { "i2c3_grp" };
constinit const char *const southwest_i2c4_groups[] = { "i2c4_grp" };
constinit const char *const southwest_i2c5_groups[] = { "i2c5_grp" };
constinit const char *const southwest_i2c6_groups[] = { "i2c6_grp" };
constinit const char *const southwest_i2c_nfc_groups[] = { "i2c_nfc_grp" };
constinit const char *const southwest_spi3_groups[] = { "spi3_grp" };
constinit const struct chv_function southwest_functions[] = {
	FUNCTION("uart0", southwest_uart0_groups),
	FUNCTION("uart1", southwest_uart1_groups),
	FUNCTION("uart2", southwest_uart2_groups),
	FUNCTION("hda", southwest_hda_groups),
	FUNCTION("lpe", southwest_lpe_groups),
	FUNCTION("i2c0", southwest_i2c0_groups),
	FUNCTION("i2c1", southwest_i2c1_groups),
	FUNCTION("i2c2", southwest_i2c2_groups),
	FUNCTION("i2c3", southwest_i2c3_groups),
	FUNCTION("i2c4", southwest_i2c4_groups),
	FUNCTION("i2c5", southwest_i2c5_groups),
	FUNCTION("i2c6", southwest_i2c6_groups),
	FUNCTION("i2c_nfc", southwest_i2c_nfc_groups),
	FUNCTION("spi3", southwest_spi3_groups),
};
// Seven runs of 8 pins give 56 offsets. Offset 8 is therefore pin 15, and offset 55 is pin 97.
constinit const struct chv_gpio_pinrange southwest_gpio_ranges[] = {
	GPIO_PINRANGE(0, 7),
	GPIO_PINRANGE(15, 22),
	GPIO_PINRANGE(30, 37),
	GPIO_PINRANGE(45, 52),
	GPIO_PINRANGE(60, 67),
	GPIO_PINRANGE(75, 82),
	GPIO_PINRANGE(90, 97),
};
constinit const struct chv_community southwest_community = {
	.uid = "1",
	.pins = southwest_pins,
	.npins = ARRAY_SIZE(southwest_pins),
	.groups = southwest_groups,
	.ngroups = ARRAY_SIZE(southwest_groups),
	.functions = southwest_functions,
	.nfunctions = ARRAY_SIZE(southwest_functions),
	.gpio_ranges = southwest_gpio_ranges,
	.ngpio_ranges = ARRAY_SIZE(southwest_gpio_ranges),
	.ngpios = 56,
	.nirqs = 8,
};

/* Cherryview north */
constinit const struct pinctrl_pin_desc north_pins[] = {
	PINCTRL_PIN(0, "GPIO_DFX_0"), PINCTRL_PIN(1, "GPIO_DFX_3"), PINCTRL_PIN(2, "GPIO_DFX_7"),
	PINCTRL_PIN(3, "GPIO_DFX_1"), PINCTRL_PIN(4, "GPIO_DFX_5"), PINCTRL_PIN(5, "GPIO_DFX_4"),
	PINCTRL_PIN(6, "GPIO_DFX_8"), PINCTRL_PIN(7, "GPIO_DFX_2"), PINCTRL_PIN(8, "GPIO_DFX_6"),
	PINCTRL_PIN(15, "GPIO_SUS0"), PINCTRL_PIN(16, "SEC_GPIO_SUS10"), PINCTRL_PIN(17, "GPIO_SUS3"),
	PINCTRL_PIN(18, "GPIO_SUS7"), PINCTRL_PIN(19, "GPIO_SUS1"), PINCTRL_PIN(20, "GPIO_SUS5"),
	PINCTRL_PIN(21, "SEC_GPIO_SUS11"), PINCTRL_PIN(22, "GPIO_SUS4"), PINCTRL_PIN(23, "SEC_GPIO_SUS8"),
	PINCTRL_PIN(24, "GPIO_SUS2"), PINCTRL_PIN(25, "GPIO_SUS6"), PINCTRL_PIN(26, "CX_PREQ_B"),
	PINCTRL_PIN(27, "SEC_GPIO_SUS9"), PINCTRL_PIN(30, "TRST_B"), PINCTRL_PIN(31, "TCK"),
	PINCTRL_PIN(32, "PROCHOT_B"), PINCTRL_PIN(33, "SVIDO_DATA"), PINCTRL_PIN(34, "TMS"),
	PINCTRL_PIN(35, "CX_PRDY_B_2"), PINCTRL_PIN(36, "TDO_2"), PINCTRL_PIN(37, "CX_PRDY_B"),
	PINCTRL_PIN(38, "SVIDO_ALERT_B"), PINCTRL_PIN(39, "TDO"), PINCTRL_PIN(40, "SVIDO_CLK"),
	PINCTRL_PIN(41, "TDI"), PINCTRL_PIN(45, "GP_CAMERASB_05"), PINCTRL_PIN(46, "GP_CAMERASB_02"),
	PINCTRL_PIN(47, "GP_CAMERASB_08"), PINCTRL_PIN(48, "GP_CAMERASB_00"), PINCTRL_PIN(49, "GP_CAMERASB_06"),
	PINCTRL_PIN(50, "GP_CAMERASB_10"), PINCTRL_PIN(51, "GP_CAMERASB_03"), PINCTRL_PIN(52, "GP_CAMERASB_09"),
	PINCTRL_PIN(53, "GP_CAMERASB_01"), PINCTRL_PIN(54, "GP_CAMERASB_07"), PINCTRL_PIN(55, "GP_CAMERASB_11"),
	PINCTRL_PIN(56, "GP_CAMERASB_04"), PINCTRL_PIN(60, "PANEL0_BKLTEN"), PINCTRL_PIN(61, "HV_DDI0_HPD"),
	PINCTRL_PIN(62, "HV_DDI2_DDC_SDA"), PINCTRL_PIN(63, "PANEL1_BKLTCTL"), PINCTRL_PIN(64, "HV_DDI1_HPD"),
	PINCTRL_PIN(65, "PANEL0_BKLTCTL"), PINCTRL_PIN(66, "HV_DDI0_DDC_SDA"), PINCTRL_PIN(67, "HV_DDI2_DDC_SCL"),
	PINCTRL_PIN(68, "HV_DDI2_HPD"), PINCTRL_PIN(69, "PANEL1_VDDEN"), PINCTRL_PIN(70, "PANEL1_BKLTEN"),
	PINCTRL_PIN(71, "HV_DDI0_DDC_SCL"), PINCTRL_PIN(72, "PANEL0_VDDEN"),
};
// The runs hold 9, 13, 12, 12 and 13 pins, together the 59 lines given in ngpios. Offset 9 is pin
// 15.
constinit const struct chv_gpio_pinrange north_gpio_ranges[] = {
	GPIO_PINRANGE(0, 8),
	GPIO_PINRANGE(15, 27),
	GPIO_PINRANGE(30, 41),
	GPIO_PINRANGE(45, 56),
	GPIO_PINRANGE(60, 72),
};
// No groups or functions are given, so their counts are 0 and the core has no index to ask for.
// The pins still work as GPIOs and interrupts and accept pin configuration.
constinit const struct chv_community north_community = {
	.uid = "2",
	.pins = north_pins,
	.npins = ARRAY_SIZE(north_pins),
	.gpio_ranges = north_gpio_ranges,
	.ngpio_ranges = ARRAY_SIZE(north_gpio_ranges),
	.ngpios = 59,
	.nirqs = 8,
};

/* Cherryview east */
constinit const struct pinctrl_pin_desc east_pins[] = {
	PINCTRL_PIN(0, "PMU_SLP_S3_B"), PINCTRL_PIN(1, "PMU_BATLOW_B"), PINCTRL_PIN(2, "SUS_STAT_B"),
	PINCTRL_PIN(3, "PMU_SLP_S0IX_B"), PINCTRL_PIN(4, "PMU_AC_PRESENT"), PINCTRL_PIN(5, "PMU_PLTRST_B"),
	PINCTRL_PIN(6, "PMU_SUSCLK"), PINCTRL_PIN(7, "PMU_SLP_LAN_B"), PINCTRL_PIN(8, "PMU_PWRBTN_B"),
	PINCTRL_PIN(9, "PMU_SLP_S4_B"), PINCTRL_PIN(10, "PMU_WAKE_B"), PINCTRL_PIN(11, "PMU_WAKE_LAN_B"),
	PINCTRL_PIN(15, "MF_ISH_GPIO_3"), PINCTRL_PIN(16, "MF_ISH_GPIO_7"), PINCTRL_PIN(17, "MF_ISH_I2C1_SCL"),
	PINCTRL_PIN(18, "MF_ISH_GPIO_1"), PINCTRL_PIN(19, "MF_ISH_GPIO_5"), PINCTRL_PIN(20, "MF_ISH_GPIO_9"),
	PINCTRL_PIN(21, "MF_ISH_GPIO_0"), PINCTRL_PIN(22, "MF_ISH_GPIO_4"), PINCTRL_PIN(23, "MF_ISH_GPIO_8"),
	PINCTRL_PIN(24, "MF_ISH_GPIO_2"), PINCTRL_PIN(25, "MF_ISH_GPIO_6"), PINCTRL_PIN(26, "MF_ISH_I2C1_SDA"),
};
constinit const struct chv_gpio_pinrange east_gpio_ranges[] = {
	GPIO_PINRANGE(0, 11),
	GPIO_PINRANGE(15, 26),
};
constinit const struct chv_community east_community = {
	.uid = "3",
	.pins = east_pins,
	.npins = ARRAY_SIZE(east_pins),
	.gpio_ranges = east_gpio_ranges,
	.ngpio_ranges = ARRAY_SIZE(east_gpio_ranges),
	.ngpios = 24,
	.nirqs = 16,
};

/* Cherryview southeast */
constinit const struct pinctrl_pin_desc southeast_pins[] = {
	PINCTRL_PIN(0, "MF_PLT_CLK0"), PINCTRL_PIN(1, "PWM1"), PINCTRL_PIN(2, "MF_PLT_CLK1"),
	PINCTRL_PIN(3, "MF_PLT_CLK4"), PINCTRL_PIN(4, "MF_PLT_CLK3"), PINCTRL_PIN(5, "PWM0"),
	PINCTRL_PIN(6, "MF_PLT_CLK5"), PINCTRL_PIN(7, "MF_PLT_CLK2"), PINCTRL_PIN(15, "SDMMC2_D3_CD_B"),
	PINCTRL_PIN(16, "SDMMC1_CLK"), PINCTRL_PIN(17, "SDMMC1_D0"), PINCTRL_PIN(18, "SDMMC2_D1"),
	PINCTRL_PIN(19, "SDMMC2_CLK"), PINCTRL_PIN(20, "SDMMC1_D2"), PINCTRL_PIN(21, "SDMMC2_D2"),
	PINCTRL_PIN(22, "SDMMC2_CMD"), PINCTRL_PIN(23, "SDMMC1_CMD"), PINCTRL_PIN(24, "SDMMC1_D1"),
	PINCTRL_PIN(25, "SDMMC2_D0"), PINCTRL_PIN(26, "SDMMC1_D3_CD_B"), PINCTRL_PIN(30, "SDMMC3_D1"),
	PINCTRL_PIN(31, "SDMMC3_CLK"), PINCTRL_PIN(32, "SDMMC3_D3"), PINCTRL_PIN(33, "SDMMC3_D2"),
	PINCTRL_PIN(34, "SDMMC3_CMD"), PINCTRL_PIN(35, "SDMMC3_D0"), PINCTRL_PIN(45, "MF_LPC_AD2"),
	PINCTRL_PIN(46, "LPC_CLKRUNB"), PINCTRL_PIN(47, "MF_LPC_AD0"), PINCTRL_PIN(48, "LPC_FRAMEB"),
	PINCTRL_PIN(49, "MF_LPC_CLKOUT1"), PINCTRL_PIN(50, "MF_LPC_AD3"), PINCTRL_PIN(51, "MF_LPC_CLKOUT0"),
	PINCTRL_PIN(52, "MF_LPC_AD1"), PINCTRL_PIN(60, "SPI1_MISO"), PINCTRL_PIN(61, "SPI1_CSO_B"),
	PINCTRL_PIN(62, "SPI1_CLK"), PINCTRL_PIN(63, "MMC1_D6"), PINCTRL_PIN(64, "SPI1_MOSI"),
	PINCTRL_PIN(65, "MMC1_D5"), PINCTRL_PIN(66, "SPI1_CS1_B"), PINCTRL_PIN(67, "MMC1_D4_SD_WE"),
	PINCTRL_PIN(68, "MMC1_D7"), PINCTRL_PIN(69, "MMC1_RCLK"), PINCTRL_PIN(75, "USB_OC1_B"),
	PINCTRL_PIN(76, "PMU_RESETBUTTON_B"), PINCTRL_PIN(77, "GPIO_ALERT"), PINCTRL_PIN(78, "SDMMC3_PWR_EN_B"),
	PINCTRL_PIN(79, "ILB_SERIRQ"), PINCTRL_PIN(80, "USB_OC0_B"), PINCTRL_PIN(81, "SDMMC3_CD_B"),
	PINCTRL_PIN(82, "SPKR"), PINCTRL_PIN(83, "SUSPWRDNACK"), PINCTRL_PIN(84, "SPARE_PIN"),
	PINCTRL_PIN(85, "SDMMC3_1P8_EN"),
};
constinit const unsigned southeast_pwm0_pins[] = { 5 };
constinit const unsigned southeast_pwm1_pins[] = { 1 };
constinit const unsigned southeast_sdmmc1_pins[] = { 16, 17, 20, 23, 24, 26, 63, 65, 67, 68, 69 };
constinit const unsigned southeast_sdmmc2_pins[] = { 15, 18, 19, 21, 22, 25 };
constinit const unsigned southeast_sdmmc3_pins[] = { 30, 31, 32, 33, 34, 35, 78, 81, 85 };
constinit const unsigned southeast_spi1_pins[] = { 60, 61, 62, 64, 66 };
constinit const unsigned southeast_spi2_pins[] = { 2, 3, 4, 6, 7 };
constinit const struct chv_pingroup southeast_groups[] = {
	PIN_GROUP("pwm0_grp", southeast_pwm0_pins, 1, false),
	PIN_GROUP("pwm1_grp", southeast_pwm1_pins, 1, false),
	PIN_GROUP("sdmmc1_grp", southeast_sdmmc1_pins, 1, false),
	PIN_GROUP("sdmmc2_grp", southeast_sdmmc2_pins, 1, false),
	PIN_GROUP("sdmmc3_grp", southeast_sdmmc3_pins, 1, false),
	PIN_GROUP("spi1_grp", southeast_spi1_pins, 1, false),
	PIN_GROUP("spi2_grp", southeast_spi2_pins, 4, false),
};
constinit const char *const southeast_pwm0_groups[] = { "pwm0_grp" };
constinit const char *const southeast_pwm1_groups[] = { "pwm1_grp" };
constinit const char *const southeast_sdmmc1_groups[] = { "sdmmc1_grp" };
constinit const char *const southeast_sdmmc2_groups[] = { "sdmmc2_grp" };
constinit const char *const southeast_sdmmc3_groups[] = { "sdmmc3_grp" };
constinit const char *const southeast_spi1_groups[] = { "spi1_grp" };
constinit const char *const southeast_spi2_groups[] = { "spi2_grp" };
constinit const struct chv_function southeast_functions[] = {
	FUNCTION("pwm0", southeast_pwm0_groups),
	FUNCTION("pwm1", southeast_pwm1_groups),
	FUNCTION("sdmmc1", southeast_sdmmc1_groups),
	FUNCTION("sdmmc2", southeast_sdmmc2_groups),
	FUNCTION("sdmmc3", southeast_sdmmc3_groups),
	FUNCTION("spi1", southeast_spi1_groups),
	FUNCTION("spi2", southeast_spi2_groups),
};
// The runs hold 8, 12, 6, 8, 10 and 11 pins, which add up to 55 offsets.
constinit const struct chv_gpio_pinrange southeast_gpio_ranges[] = {
	GPIO_PINRANGE(0, 7),
	GPIO_PINRANGE(15, 26),
	GPIO_PINRANGE(30, 35),
	GPIO_PINRANGE(45, 52),
	GPIO_PINRANGE(60, 69),
	GPIO_PINRANGE(75, 85),
};
constinit const struct chv_community southeast_community = {
	.uid = "4",
	.pins = southeast_pins,
	.npins = ARRAY_SIZE(southeast_pins),
	.groups = southeast_groups,
	.ngroups = ARRAY_SIZE(southeast_groups),
	.functions = southeast_functions,
	.nfunctions = ARRAY_SIZE(southeast_functions),
	.gpio_ranges = southeast_gpio_ranges,
	.ngpio_ranges = ARRAY_SIZE(southeast_gpio_ranges),
	.ngpios = 55,
	.nirqs = 16,
};

/* Searched by unique ID in this order. */
constinit const struct chv_community *const chv_communities[] = {
	&southwest_community,
	&north_community,
	&east_community,
	&southeast_community,
};

/*
 * Machines whose firmware routes pads to interrupt lines it then leaves
 * unused: every line starts masked and no pad is refused as an interrupt.
 */
constinit const struct dmi_system_id chv_no_valid_mask[] = {
	{
		.ident = "Intel_Strago based Chromebooks (All models)",
		.matches = { DMI_MATCH(DMI_SYS_VENDOR, "GOOGLE"), DMI_MATCH(DMI_PRODUCT_FAMILY, "Intel_Strago") },
	},
	{
		.ident = "Acer Chromebook R11 (Cyan)",
		.matches = { DMI_MATCH(DMI_SYS_VENDOR, "GOOGLE"), DMI_MATCH(DMI_PRODUCT_NAME, "Cyan") },
	},
	{
		.ident = "Samsung Chromebook 3 (Celes)",
		.matches = { DMI_MATCH(DMI_SYS_VENDOR, "GOOGLE"), DMI_MATCH(DMI_PRODUCT_NAME, "Celes") },
	},
	{},
};

/* Every register of every community: one lock, as the hardware wants accesses serialised. */
constinit DEFINE_RAW_SPINLOCK(chv_lock);

// Takes a pin number, not a GPIO offset; GPIO callbacks must translate first. For pin 22 the
// family is 22 / 15 = 1 and the pad 22 % 15 = 7, so CHV_PADCTRL0 is at 0x4400 + 0x400 + 7 * 8 =
// 0x4838 and CHV_PADCTRL1 at 0x483c.
void __iomem *chv_padreg(struct chv_pinctrl *pctrl, unsigned offset, unsigned reg)
{
	unsigned family_no = offset / MAX_FAMILY_PAD_GPIO_NO;
	unsigned pad_no = offset % MAX_FAMILY_PAD_GPIO_NO;
	size_t off = FAMILY_PAD_REGS_OFF + FAMILY_PAD_REGS_SIZE * family_no + GPIO_REGS_SIZE * pad_no;
	return static_cast<u8 __iomem *>(pctrl->regs) + off + reg;
}

// For the community-wide registers, CHV_INTSTAT and CHV_INTMASK, which lie outside the pad blocks.
void __iomem *chv_reg(struct chv_pinctrl *pctrl, unsigned reg)
{
	return static_cast<u8 __iomem *>(pctrl->regs) + reg;
}

/* The read after each write makes the write land before the lock is let go. */
void chv_writel(u32 value, void __iomem *reg)
{
	// writel may be posted, that is, still on its way when the CPU moves on. Reading the same
	// register back forces it to complete.
	writel(value, reg);
	readl(reg);
}

// Takes no lock itself, so callers that already hold chv_lock can use it. Code that writes the pad
// afterwards should test and write under one hold of the lock.
bool chv_pad_locked(struct chv_pinctrl *pctrl, unsigned offset)
{
	return readl(chv_padreg(pctrl, offset, CHV_PADCTRL1)) & CHV_PADCTRL1_CFGLOCK;
}

struct chv_pinctrl *pctl_to_chv(struct pinctrl_dev *pctldev)
{
	return static_cast<struct chv_pinctrl *>(pinctrl_dev_get_drvdata(pctldev));
}

struct chv_pinctrl *chip_to_chv(struct gpio_chip *chip)
{
	return static_cast<struct chv_pinctrl *>(gpiochip_get_data(chip));
}

int chv_get_groups_count(struct pinctrl_dev *pctldev)
{
	return (int)pctl_to_chv(pctldev)->community->ngroups;
}

const char *chv_get_group_name(struct pinctrl_dev *pctldev, unsigned group)
{
	return pctl_to_chv(pctldev)->community->groups[group].name;
}

// Hands out a pointer into the constant tables, so there is nothing for the caller to free.
int chv_get_group_pins(struct pinctrl_dev *pctldev, unsigned group, const unsigned **pins, unsigned *npins)
{
	const struct chv_pingroup *g = &pctl_to_chv(pctldev)->community->groups[group];
	*pins = g->pins;
	*npins = (unsigned)g->npins;
	return 0;
}

void chv_pin_dbg_show(struct pinctrl_dev *pctldev, struct seq_file *s, unsigned offset)
{
	struct chv_pinctrl *pctrl = pctl_to_chv(pctldev);
	unsigned long flags;

	// Both registers and the lock bit are sampled under one hold of the lock, so the printed
	// values belong together. The printing comes after the release to keep the time with
	// interrupts off short.
	raw_spin_lock_irqsave(&chv_lock, flags);
	u32 ctrl0 = readl(chv_padreg(pctrl, offset, CHV_PADCTRL0));
	u32 ctrl1 = readl(chv_padreg(pctrl, offset, CHV_PADCTRL1));
	bool locked = chv_pad_locked(pctrl, offset);
	raw_spin_unlock_irqrestore(&chv_lock, flags);

	// PMODE is shown just for pads outside GPIO use, because it does not take effect while GPIOEN
	// is set.
	if (ctrl0 & CHV_PADCTRL0_GPIOEN)
		seq_puts(s, "GPIO ");
	else
		seq_printf(s, "mode %d ", (int)((ctrl0 & CHV_PADCTRL0_PMODE_MASK) >> CHV_PADCTRL0_PMODE_SHIFT));
	seq_printf(s, "ctrl0 0x%08x ctrl1 0x%08x", ctrl0, ctrl1);
	if (locked)
		seq_puts(s, " [LOCKED]");
}

constinit const struct pinctrl_ops chv_pinctrl_ops = {
	.get_groups_count = chv_get_groups_count,
	.get_group_name = chv_get_group_name,
	.get_group_pins = chv_get_group_pins,
	.pin_dbg_show = chv_pin_dbg_show,
};

int chv_get_functions_count(struct pinctrl_dev *pctldev)
{
	return (int)pctl_to_chv(pctldev)->community->nfunctions;
}

const char *chv_get_function_name(struct pinctrl_dev *pctldev, unsigned function)
{
	return pctl_to_chv(pctldev)->community->functions[function].name;
}

// The core matches the names returned here against chv_get_group_name to find which groups a
// function can use.
int chv_get_function_groups(struct pinctrl_dev *pctldev, unsigned function, const char *const **groups,
			    unsigned *ngroups)
{
	const struct chv_function *f = &pctl_to_chv(pctldev)->community->functions[function];
	*groups = f->groups;
	*ngroups = (unsigned)f->ngroups;
	return 0;
}

/* The group alone decides the modes; the function selector adds nothing. */
int chv_pinmux_set_mux(struct pinctrl_dev *pctldev, unsigned, unsigned group)
{
	struct chv_pinctrl *pctrl = pctl_to_chv(pctldev);
	const struct chv_pingroup *grp = &pctrl->community->groups[group];
	unsigned long flags;

	raw_spin_lock_irqsave(&chv_lock, flags);
	// The first pass looks for locked pads before anything is written. One locked pin thus refuses
	// the whole group with -EBUSY and leaves no pad switched, and the lock is held across both
	// passes so the answer stays valid.
	for (size_t i = 0; i < grp->npins; i++) {
		if (chv_pad_locked(pctrl, grp->pins[i])) {
			dev_warn(pctrl->dev, "unable to set mode for locked pin %u\n", grp->pins[i]);
			raw_spin_unlock_irqrestore(&chv_lock, flags);
			return -EBUSY;
		}
	}
	for (size_t i = 0; i < grp->npins; i++) {
		unsigned pin = grp->pins[i];
		// The group default applies unless an override matches. In spi3_grp pin 79 finds no entry
		// and gets mode 2, while pin 76 gets mode 3.
		const struct chv_alternate_function *altfunc = &grp->altfunc;
		for (size_t j = 0; j < grp->noverrides; j++) {
			if (grp->overrides[j].pin == pin) {
				altfunc = &grp->overrides[j];
				break;
			}
		}
		void __iomem *reg = chv_padreg(pctrl, pin, CHV_PADCTRL0);
		u32 value = readl(reg);
		// GPIOEN is cleared together with the old mode, otherwise the pad would stay a GPIO and
		// the new mode would have no effect. Mode 3 becomes 3 << 16 = 0x30000; bias and the other
		// bits are preserved.
		value &= ~(CHV_PADCTRL0_GPIOEN | CHV_PADCTRL0_PMODE_MASK);
		value |= (u32)altfunc->mode << CHV_PADCTRL0_PMODE_SHIFT;
		chv_writel(value, reg);

		reg = chv_padreg(pctrl, pin, CHV_PADCTRL1);
		// Clearing the whole field also drops an inversion left by an earlier function or by a
		// level-low interrupt. With invert_oe set the field becomes 2 << 4 = 0x20.
		value = readl(reg) & ~CHV_PADCTRL1_INVRXTX_MASK;
		if (altfunc->invert_oe)
			value |= CHV_PADCTRL1_INVRXTX_TXENABLE;
		chv_writel(value, reg);
		dev_dbg(pctrl->dev, "configured pin %u mode %u OE %sinverted\n", pin, (unsigned)altfunc->mode,
			altfunc->invert_oe ? "" : "not ");
	}
	raw_spin_unlock_irqrestore(&chv_lock, flags);
	return 0;
}

// Reached when a GPIO is requested, through gpiochip_generic_request and the pinctrl core. The
// offset is a pin number here, already translated by means of the registered pin ranges.
int chv_gpio_request_enable(struct pinctrl_dev *pctldev, struct pinctrl_gpio_range *range, unsigned offset)
{
	struct chv_pinctrl *pctrl = pctl_to_chv(pctldev);
	unsigned long flags;

	raw_spin_lock_irqsave(&chv_lock, flags);
	// The lock bit, the old interrupt routing and both pad registers are handled under one hold of
	// chv_lock, so the type and startup callbacks cannot change them halfway.
	void __iomem *reg0 = chv_padreg(pctrl, offset, CHV_PADCTRL0);
	if (chv_pad_locked(pctrl, offset)) {
		/* A locked pad is usable only if firmware already made it a GPIO. */
		u32 value = readl(reg0);
		raw_spin_unlock_irqrestore(&chv_lock, flags);
		return (value & CHV_PADCTRL0_GPIOEN) ? 0 : -EBUSY;
	}
	/* The line's old interrupt routing goes with it. */
	unsigned gpio = range ? offset - range->pin_base + range->base - (unsigned)pctrl->chip.base : offset;
	for (unsigned i = 0; i < ARRAY_SIZE(pctrl->intr_lines); i++) {
		if (pctrl->intr_lines[i] == gpio) {
			pctrl->intr_lines[i] = 0;
			break;
		}
	}
	void __iomem *reg1 = chv_padreg(pctrl, offset, CHV_PADCTRL1);
	u32 value = readl(reg1);
	// Trigger and inversion are reset so the new user does not inherit an interrupt setup or an
	// inverted signal from firmware or a previous owner. An interrupt user sets them again through
	// chv_gpio_irq_type.
	value &= ~CHV_PADCTRL1_INTWAKECFG_MASK;
	value &= ~CHV_PADCTRL1_INVRXTX_MASK;
	chv_writel(value, reg1);

	value = readl(reg0);
	// A high-impedance pad could not be read as an input, so it is turned into one: 3 << 8 becomes
	// 2 << 8. Other directions are kept, which lets an output set up by firmware go on driving its
	// level.
	if (((value & CHV_PADCTRL0_GPIOCFG_MASK) >> CHV_PADCTRL0_GPIOCFG_SHIFT) == CHV_PADCTRL0_GPIOCFG_HIZ) {
		value &= ~CHV_PADCTRL0_GPIOCFG_MASK;
		value |= CHV_PADCTRL0_GPIOCFG_GPI << CHV_PADCTRL0_GPIOCFG_SHIFT;
	}
	// The pad changes over to GPIO use last, once its trigger, inversion and direction are
	// settled.
	value |= CHV_PADCTRL0_GPIOEN;
	chv_writel(value, reg0);
	raw_spin_unlock_irqrestore(&chv_lock, flags);
	return 0;
}

// Clears GPIOEN alone. The pad falls back to whatever mode PMODE still holds; direction and bias
// stay as they were.
void chv_gpio_disable_free(struct pinctrl_dev *pctldev, struct pinctrl_gpio_range *, unsigned offset)
{
	struct chv_pinctrl *pctrl = pctl_to_chv(pctldev);
	unsigned long flags;

	raw_spin_lock_irqsave(&chv_lock, flags);
	/* A locked pad is never written: it stays the GPIO firmware made it. */
	if (!chv_pad_locked(pctrl, offset)) {
		void __iomem *reg = chv_padreg(pctrl, offset, CHV_PADCTRL0);
		chv_writel(readl(reg) & ~CHV_PADCTRL0_GPIOEN, reg);
	}
	raw_spin_unlock_irqrestore(&chv_lock, flags);
}

int chv_gpio_set_direction(struct pinctrl_dev *pctldev, struct pinctrl_gpio_range *, unsigned offset, bool input)
{
	struct chv_pinctrl *pctrl = pctl_to_chv(pctldev);
	void __iomem *reg = chv_padreg(pctrl, offset, CHV_PADCTRL0);
	unsigned long flags;

	raw_spin_lock_irqsave(&chv_lock, flags);
	// Read and write happen under one lock hold because the same register also carries the output
	// level, bias and mode. The direction is replaced as a whole field: input gives 2 << 8 = 0x200
	// and output 1 << 8 = 0x100.
	u32 ctrl0 = readl(reg) & ~CHV_PADCTRL0_GPIOCFG_MASK;
	ctrl0 |= (input ? CHV_PADCTRL0_GPIOCFG_GPI : CHV_PADCTRL0_GPIOCFG_GPO) << CHV_PADCTRL0_GPIOCFG_SHIFT;
	chv_writel(ctrl0, reg);
	raw_spin_unlock_irqrestore(&chv_lock, flags);
	return 0;
}

constinit const struct pinmux_ops chv_pinmux_ops = {
	.get_functions_count = chv_get_functions_count,
	.get_function_name = chv_get_function_name,
	.get_function_groups = chv_get_function_groups,
	.set_mux = chv_pinmux_set_mux,
	.gpio_request_enable = chv_gpio_request_enable,
	.gpio_disable_free = chv_gpio_disable_free,
	.gpio_set_direction = chv_gpio_set_direction,
};

// On entry config names the parameter to query, and on success it is overwritten with the
// parameter and its argument packed together. -EINVAL means the setting is not in effect on this
// pin, -ENOTSUPP that the driver does not know the parameter.
int chv_config_get(struct pinctrl_dev *pctldev, unsigned pin, unsigned long *config)
{
	struct chv_pinctrl *pctrl = pctl_to_chv(pctldev);
	enum pin_config_param param = pinconf_to_config_param(*config);
	unsigned long flags;
	u32 arg = 0;

	raw_spin_lock_irqsave(&chv_lock, flags);
	u32 ctrl0 = readl(chv_padreg(pctrl, pin, CHV_PADCTRL0));
	u32 ctrl1 = readl(chv_padreg(pctrl, pin, CHV_PADCTRL1));
	raw_spin_unlock_irqrestore(&chv_lock, flags);
	u32 term = (ctrl0 & CHV_PADCTRL0_TERM_MASK) >> CHV_PADCTRL0_TERM_SHIFT;

	switch (param) {
	// Only a termination strength of 0 counts as disabled; the pull direction bit does not matter
	// then.
	case PIN_CONFIG_BIAS_DISABLE:
		if (term)
			return -EINVAL;
		break;
	case PIN_CONFIG_BIAS_PULL_UP:
		if (!(ctrl0 & CHV_PADCTRL0_TERM_UP))
			return -EINVAL;
		// The strength is reported in ohms. With TERM_UP set and a field value of 2, the pull-up
		// reads back as 5000.
		switch (term) {
		case CHV_PADCTRL0_TERM_20K: arg = 20000; break;
		case CHV_PADCTRL0_TERM_5K: arg = 5000; break;
		case CHV_PADCTRL0_TERM_1K: arg = 1000; break;
		default: break;
		}
		break;
	case PIN_CONFIG_BIAS_PULL_DOWN:
		if (!term || (ctrl0 & CHV_PADCTRL0_TERM_UP))
			return -EINVAL;
		switch (term) {
		case CHV_PADCTRL0_TERM_20K: arg = 20000; break;
		case CHV_PADCTRL0_TERM_5K: arg = 5000; break;
		default: break;
		}
		break;
	case PIN_CONFIG_DRIVE_OPEN_DRAIN:
		if (!(ctrl1 & CHV_PADCTRL1_ODEN))
			return -EINVAL;
		break;
	// High impedance is a value of the GPIO direction field, not a bias setting, so it is looked
	// up there. It can be queried here, but chv_config_set does not accept it.
	case PIN_CONFIG_BIAS_HIGH_IMPEDANCE:
		if (((ctrl0 & CHV_PADCTRL0_GPIOCFG_MASK) >> CHV_PADCTRL0_GPIOCFG_SHIFT) != CHV_PADCTRL0_GPIOCFG_HIZ)
			return -EINVAL;
		break;
	default:
		return -ENOTSUPP;
	}
	*config = pinconf_to_config_packed(param, arg);
	return 0;
}

// Works on a copy of the register and writes it once at the end. A strength that is not supported
// returns -EINVAL before that write, so the old termination stays in force. The caller has already
// checked the pad lock bit.
int chv_config_set_pull(struct chv_pinctrl *pctrl, unsigned pin, enum pin_config_param param, u32 arg)
{
	void __iomem *reg = chv_padreg(pctrl, pin, CHV_PADCTRL0);
	unsigned long flags;

	raw_spin_lock_irqsave(&chv_lock, flags);
	u32 ctrl0 = readl(reg);
	switch (param) {
	case PIN_CONFIG_BIAS_DISABLE:
		// The old strength has to be cleared before a new one is ORed in. Otherwise 5K (2) over
		// 20K (1) would leave 3, which is neither of them.
		ctrl0 &= ~(CHV_PADCTRL0_TERM_MASK | CHV_PADCTRL0_TERM_UP);
		break;
	case PIN_CONFIG_BIAS_PULL_UP:
		ctrl0 &= ~(CHV_PADCTRL0_TERM_MASK | CHV_PADCTRL0_TERM_UP);
		// The argument must be one of these exact values in ohms; it is not rounded to the nearest
		// resistor. Asking for 5000 sets 2 << 20 and, below, TERM_UP, giving 0xa00000 in these
		// bits.
		switch (arg) {
		case 1000:
			/* Only the pull-up has a 1 kOhm resistor. */
			ctrl0 |= CHV_PADCTRL0_TERM_1K << CHV_PADCTRL0_TERM_SHIFT;
			break;
		case 5000: ctrl0 |= CHV_PADCTRL0_TERM_5K << CHV_PADCTRL0_TERM_SHIFT; break;
		case 20000: ctrl0 |= CHV_PADCTRL0_TERM_20K << CHV_PADCTRL0_TERM_SHIFT; break;
		default:
			raw_spin_unlock_irqrestore(&chv_lock, flags);
			return -EINVAL;
		}
		ctrl0 |= CHV_PADCTRL0_TERM_UP;
		break;
	case PIN_CONFIG_BIAS_PULL_DOWN:
		// TERM_UP is left clear, and that alone is what makes the termination a pull-down.
		ctrl0 &= ~(CHV_PADCTRL0_TERM_MASK | CHV_PADCTRL0_TERM_UP);
		switch (arg) {
		case 5000: ctrl0 |= CHV_PADCTRL0_TERM_5K << CHV_PADCTRL0_TERM_SHIFT; break;
		case 20000: ctrl0 |= CHV_PADCTRL0_TERM_20K << CHV_PADCTRL0_TERM_SHIFT; break;
		default:
			raw_spin_unlock_irqrestore(&chv_lock, flags);
			return -EINVAL;
		}
		break;
	default:
		raw_spin_unlock_irqrestore(&chv_lock, flags);
		return -EINVAL;
	}
	chv_writel(ctrl0, reg);
	raw_spin_unlock_irqrestore(&chv_lock, flags);
	return 0;
}

// Open drain on and push-pull are the two states of one bit, so chv_config_set maps both
// parameters here.
int chv_config_set_oden(struct chv_pinctrl *pctrl, unsigned pin, bool enable)
{
	void __iomem *reg = chv_padreg(pctrl, pin, CHV_PADCTRL1);
	unsigned long flags;

	raw_spin_lock_irqsave(&chv_lock, flags);
	u32 ctrl1 = readl(reg);
	if (enable)
		ctrl1 |= CHV_PADCTRL1_ODEN;
	else
		ctrl1 &= ~CHV_PADCTRL1_ODEN;
	chv_writel(ctrl1, reg);
	raw_spin_unlock_irqrestore(&chv_lock, flags);
	return 0;
}

// Applies the settings in order and stops at the first failure. Settings before the failing one
// have already reached the hardware and are not undone.
int chv_config_set(struct pinctrl_dev *pctldev, unsigned pin, unsigned long *configs, unsigned nconfigs)
{
	struct chv_pinctrl *pctrl = pctl_to_chv(pctldev);

	// A locked pad refuses the entire list, even if it asks for what is already set.
	if (chv_pad_locked(pctrl, pin))
		return -EBUSY;
	for (unsigned i = 0; i < nconfigs; i++) {
		enum pin_config_param param = pinconf_to_config_param(configs[i]);
		u32 arg = pinconf_to_config_argument(configs[i]);
		int ret;
		switch (param) {
		case PIN_CONFIG_BIAS_DISABLE:
		case PIN_CONFIG_BIAS_PULL_UP:
		case PIN_CONFIG_BIAS_PULL_DOWN:
			ret = chv_config_set_pull(pctrl, pin, param, arg);
			break;
		case PIN_CONFIG_DRIVE_PUSH_PULL:
			ret = chv_config_set_oden(pctrl, pin, false);
			break;
		case PIN_CONFIG_DRIVE_OPEN_DRAIN:
			ret = chv_config_set_oden(pctrl, pin, true);
			break;
		default:
			// Returns at once, so entries after an unknown parameter are not tried.
			return -ENOTSUPP;
		}
		if (ret)
			return ret;
		dev_dbg(pctrl->dev, "pin %d set config %d arg %u\n", (int)pin, (int)param, arg);
	}
	return 0;
}

// The first pin answers for the whole group, which is exact as long as the group was configured as
// a unit. It needs a group with at least one pin.
int chv_config_group_get(struct pinctrl_dev *pctldev, unsigned group, unsigned long *config)
{
	const struct chv_pingroup *g = &pctl_to_chv(pctldev)->community->groups[group];
	return chv_config_get(pctldev, g->pins[0], config);
}

// Every pin gets the full list. On an error the pins before the failing one keep their new
// settings, unlike chv_pinmux_set_mux, which checks all pins first.
int chv_config_group_set(struct pinctrl_dev *pctldev, unsigned group, unsigned long *configs, unsigned num_configs)
{
	const struct chv_pingroup *g = &pctl_to_chv(pctldev)->community->groups[group];
	for (size_t i = 0; i < g->npins; i++) {
		int ret = chv_config_set(pctldev, g->pins[i], configs, num_configs);
		if (ret)
			return ret;
	}
	return 0;
}

constinit const struct pinconf_ops chv_pinconf_ops = {
	.is_generic = true,
	.pin_config_get = chv_config_get,
	.pin_config_set = chv_config_set,
	.pin_config_group_get = chv_config_group_get,
	.pin_config_group_set = chv_config_group_set,
};

// Turns a dense GPIO offset into the sparse pin number that chv_padreg expects. In the southwest
// community offset 8 gives pin 15; passing 8 straight to chv_padreg would address a different pad.
unsigned chv_gpio_offset_to_pin(struct chv_pinctrl *pctrl, unsigned offset)
{
	return pctrl->community->pins[offset].number;
}

int chv_gpio_get(struct gpio_chip *chip, unsigned offset)
{
	struct chv_pinctrl *pctrl = chip_to_chv(chip);
	unsigned pin = chv_gpio_offset_to_pin(pctrl, offset);
	unsigned long flags;

	raw_spin_lock_irqsave(&chv_lock, flags);
	u32 ctrl0 = readl(chv_padreg(pctrl, pin, CHV_PADCTRL0));
	raw_spin_unlock_irqrestore(&chv_lock, flags);
	u32 cfg = (ctrl0 & CHV_PADCTRL0_GPIOCFG_MASK) >> CHV_PADCTRL0_GPIOCFG_SHIFT;
	/* An output reads back what it drives. */
	if (cfg == CHV_PADCTRL0_GPIOCFG_GPO)
		return !!(ctrl0 & CHV_PADCTRL0_GPIOTXSTATE);
	return !!(ctrl0 & CHV_PADCTRL0_GPIORXSTATE);
}

// Changes the latched output level whatever the direction is. On an input the value waits until
// the pad becomes an output, which chv_gpio_direction_output makes use of.
void chv_gpio_set(struct gpio_chip *chip, unsigned offset, int value)
{
	struct chv_pinctrl *pctrl = chip_to_chv(chip);
	unsigned pin = chv_gpio_offset_to_pin(pctrl, offset);
	void __iomem *reg = chv_padreg(pctrl, pin, CHV_PADCTRL0);
	unsigned long flags;

	raw_spin_lock_irqsave(&chv_lock, flags);
	u32 ctrl0 = readl(reg);
	if (value)
		ctrl0 |= CHV_PADCTRL0_GPIOTXSTATE;
	else
		ctrl0 &= ~CHV_PADCTRL0_GPIOTXSTATE;
	chv_writel(ctrl0, reg);
	raw_spin_unlock_irqrestore(&chv_lock, flags);
}

// Follows gpiolib's convention of 0 for output and 1 for input. Anything that is not GPO, high
// impedance included, is reported as input.
int chv_gpio_get_direction(struct gpio_chip *chip, unsigned offset)
{
	struct chv_pinctrl *pctrl = chip_to_chv(chip);
	unsigned pin = chv_gpio_offset_to_pin(pctrl, offset);
	unsigned long flags;

	raw_spin_lock_irqsave(&chv_lock, flags);
	u32 ctrl0 = readl(chv_padreg(pctrl, pin, CHV_PADCTRL0));
	raw_spin_unlock_irqrestore(&chv_lock, flags);
	u32 cfg = (ctrl0 & CHV_PADCTRL0_GPIOCFG_MASK) >> CHV_PADCTRL0_GPIOCFG_SHIFT;
	return cfg == CHV_PADCTRL0_GPIOCFG_GPO ? 0 : 1;
}

int chv_gpio_direction_input(struct gpio_chip *chip, unsigned offset)
{
	// Goes through the pinctrl core with a global GPIO number. The core finds the pin range and
	// calls back chv_gpio_set_direction with the pin number.
	return pinctrl_gpio_direction_input((unsigned)chip->base + offset);
}

int chv_gpio_direction_output(struct gpio_chip *chip, unsigned offset, int value)
{
	// The level is set before the pad starts driving, so the line does not briefly show a stale
	// value. chv_gpio_set has released chv_lock by the time the core calls chv_gpio_set_direction,
	// which takes it again.
	chv_gpio_set(chip, offset, value);
	return pinctrl_gpio_direction_output((unsigned)chip->base + offset);
}

// The chip data of each interrupt is the gpio_chip, set up by gpiochip_irqchip_add. The hardware
// interrupt number in irq_data is the GPIO offset, so callbacks still have to map it to a pin.
struct chv_pinctrl *irq_to_chv(struct irq_data *d)
{
	return chip_to_chv(static_cast<struct gpio_chip *>(irq_data_get_irq_chip_data(d)));
}

// The result is 0 to 15, since the field is four bits wide. That is why it can index the 16
// entries of intr_lines without a range check.
unsigned chv_intsel(struct chv_pinctrl *pctrl, unsigned pin)
{
	u32 ctrl0 = readl(chv_padreg(pctrl, pin, CHV_PADCTRL0));
	return (ctrl0 & CHV_PADCTRL0_INTSEL_MASK) >> CHV_PADCTRL0_INTSEL_SHIFT;
}

void chv_gpio_irq_ack(struct irq_data *d)
{
	struct chv_pinctrl *pctrl = irq_to_chv(d);
	unsigned pin = chv_gpio_offset_to_pin(pctrl, (unsigned)irqd_to_hwirq(d));

	// The plain lock suffices because the flow handlers call this with interrupts off on the local
	// CPU. With them on, an interrupt arriving here could spin forever on the lock its own CPU
	// holds.
	raw_spin_lock(&chv_lock);
	chv_writel(BIT(chv_intsel(pctrl, pin)), chv_reg(pctrl, CHV_INTSTAT));
	raw_spin_unlock(&chv_lock);
}

/* The mask is per line: it masks every pad wired to this pad's line. */
void chv_gpio_irq_mask_unmask(struct irq_data *d, bool mask)
{
	struct chv_pinctrl *pctrl = irq_to_chv(d);
	unsigned pin = chv_gpio_offset_to_pin(pctrl, (unsigned)irqd_to_hwirq(d));
	unsigned long flags;

	raw_spin_lock_irqsave(&chv_lock, flags);
	// The line number is read from the pad each time, inside the lock, and the mask update is a
	// read-modify-write. Without the lock, two pads on different lines could overwrite each
	// other's change.
	u32 intsel = chv_intsel(pctrl, pin);
	u32 value = readl(chv_reg(pctrl, CHV_INTMASK));
	if (mask)
		value &= ~BIT(intsel);
	else
		value |= BIT(intsel);
	chv_writel(value, chv_reg(pctrl, CHV_INTMASK));
	raw_spin_unlock_irqrestore(&chv_lock, flags);
}

void chv_gpio_irq_mask(struct irq_data *d)
{
	chv_gpio_irq_mask_unmask(d, true);
}

void chv_gpio_irq_unmask(struct irq_data *d)
{
	chv_gpio_irq_mask_unmask(d, false);
}

/*
 * An interrupt requested with no type keeps what firmware set up: its
 * line is taken over, and the flow handler follows the pad's configuration.
 */
unsigned chv_gpio_irq_startup(struct irq_data *d)
{
	// With a type given, chv_gpio_irq_type has already recorded the line and chosen the handler,
	// so this part is skipped.
	if (irqd_get_trigger_type(d) == IRQ_TYPE_NONE) {
		struct chv_pinctrl *pctrl = irq_to_chv(d);
		unsigned offset = (unsigned)irqd_to_hwirq(d);
		unsigned pin = chv_gpio_offset_to_pin(pctrl, offset);
		unsigned long flags;

		raw_spin_lock_irqsave(&chv_lock, flags);
		u32 intsel = chv_intsel(pctrl, pin);
		u32 value = readl(chv_padreg(pctrl, pin, CHV_PADCTRL1));
		// A line already recorded for an offset is left alone, so this startup does not take it
		// away from a pad that was set up explicitly.
		if (!pctrl->intr_lines[intsel]) {
			irq_flow_handler_t handler = (value & CHV_PADCTRL1_INTWAKECFG_LEVEL) ? handle_level_irq
											       : handle_edge_irq;
			irq_set_handler_locked(d, handler);
			// chv_gpio_irq_handler looks up this entry to turn the line back into a GPIO offset;
			// without it the interrupt would not reach this pad.
			pctrl->intr_lines[intsel] = offset;
		}
		raw_spin_unlock_irqrestore(&chv_lock, flags);
	}
	// Called after the lock is dropped, because unmasking takes chv_lock itself and a raw spinlock
	// cannot be taken twice.
	chv_gpio_irq_unmask(d);
	return 0;
}

// Programs the trigger, claims the pad's line and picks the flow handler. Two pads with the same
// INTSEL share one line, and the later call replaces the earlier offset, so the line is delivered
// to the later pad.
int chv_gpio_irq_type(struct irq_data *d, unsigned type)
{
	struct chv_pinctrl *pctrl = irq_to_chv(d);
	unsigned offset = (unsigned)irqd_to_hwirq(d);
	unsigned pin = chv_gpio_offset_to_pin(pctrl, offset);
	unsigned long flags;

	raw_spin_lock_irqsave(&chv_lock, flags);
	/* A locked pad keeps the trigger firmware gave it. */
	if (!chv_pad_locked(pctrl, pin)) {
		void __iomem *reg = chv_padreg(pctrl, pin, CHV_PADCTRL1);
		u32 value = readl(reg);
		// The two fields are rebuilt from zero, so going from level-low to an edge type also
		// removes the receive inversion.
		value &= ~CHV_PADCTRL1_INTWAKECFG_MASK;
		value &= ~CHV_PADCTRL1_INVRXTX_MASK;
		// Both edges must be tested first: that type contains the rising and the falling bit, so
		// either single test would match it as well.
		if ((type & IRQ_TYPE_EDGE_BOTH) == IRQ_TYPE_EDGE_BOTH) {
			value |= CHV_PADCTRL1_INTWAKECFG_BOTH;
		} else if (type & IRQ_TYPE_EDGE_RISING) {
			value |= CHV_PADCTRL1_INTWAKECFG_RISING;
		} else if (type & IRQ_TYPE_EDGE_FALLING) {
			value |= CHV_PADCTRL1_INTWAKECFG_FALLING;
		} else if (type & IRQ_TYPE_LEVEL_MASK) {
			// Level-high gives 4 in the trigger field. Level-low adds the inversion 4 << 4, for
			// 0x44 in total, so that a low input looks high to the level detector.
			value |= CHV_PADCTRL1_INTWAKECFG_LEVEL;
			if (type & IRQ_TYPE_LEVEL_LOW)
				value |= CHV_PADCTRL1_INVRXTX_RXDATA;
		}
		chv_writel(value, reg);
	}
	// Done for locked pads too. Their trigger stays as firmware left it, but the interrupt still
	// has to be found from its line number.
	pctrl->intr_lines[chv_intsel(pctrl, pin)] = offset;
	// Edge interrupts are acknowledged before their handler runs, so that a new edge meanwhile is
	// latched. Level interrupts are masked while handled, or an active level would fire again at
	// once.
	if (type & IRQ_TYPE_EDGE_BOTH)
		irq_set_handler_locked(d, handle_edge_irq);
	else if (type & IRQ_TYPE_LEVEL_MASK)
		irq_set_handler_locked(d, handle_level_irq);
	raw_spin_unlock_irqrestore(&chv_lock, flags);
	return 0;
}

// Copied into each community's own irq_chip rather than registered directly. There is no wake
// callback; IRQCHIP_SKIP_SET_WAKE lets wake requests succeed without one.
constinit const struct irq_chip chv_gpio_irqchip_template = {
	.name = "chv-gpio",
	.irq_startup = chv_gpio_irq_startup,
	.irq_ack = chv_gpio_irq_ack,
	.irq_mask = chv_gpio_irq_mask,
	.irq_unmask = chv_gpio_irq_unmask,
	.irq_set_type = chv_gpio_irq_type,
	.flags = IRQCHIP_SKIP_SET_WAKE,
};

// Runs for the parent interrupt and fans it out: every pending line below nirqs is mapped through
// intr_lines to a GPIO offset and from there to its own interrupt. The status bits are cleared by
// each child's flow handler through chv_gpio_irq_ack, not here.
void chv_gpio_irq_handler(struct irq_desc *desc)
{
	auto *gc = static_cast<struct gpio_chip *>(irq_desc_get_handler_data(desc));
	struct chv_pinctrl *pctrl = chip_to_chv(gc);
	struct irq_chip *chip = irq_desc_get_chip(desc);

	// The enter and exit calls mask or acknowledge the parent interrupt as its chip requires, so
	// they have to enclose the whole dispatch.
	chained_irq_enter(chip, desc);
	unsigned long pending = readl(chv_reg(pctrl, CHV_INTSTAT));
	// Status bits at or above nirqs are ignored on purpose, since those lines serve firmware
	// events.
	for (unsigned intr = 0; intr < pctrl->community->nirqs; intr++) {
		if (!(pending & BIT(intr)))
			continue;
		unsigned irq = irq_find_mapping(gc->irqdomain, pctrl->intr_lines[intr]);
		// A mapping of 0 means no interrupt exists for the offset, so there is nothing to call.
		if (irq)
			generic_handle_irq(irq);
	}
	chained_irq_exit(chip, desc);
}

// Needs the pin controller registered first, because the pin ranges are attached to it by device
// name. Inside, the order is chip, ranges, valid mask, hardware status, interrupt chip, and last
// the chained handler, which is when interrupts begin to flow.
int chv_gpio_probe(struct chv_pinctrl *pctrl, int irq)
{
	const struct chv_community *community = pctrl->community;
	struct gpio_chip *chip = &pctrl->chip;
	bool need_valid_mask = !dmi_check_system(chv_no_valid_mask);
	int ret;

	chip->label = dev_name(pctrl->dev);
	chip->parent = pctrl->dev;
	// Asks gpiolib for a free number range. Registration stores the real base in the chip, and the
	// direction and request callbacks calculate with it.
	chip->base = -1;
	chip->ngpio = (u16)community->ngpios;
	chip->request = gpiochip_generic_request;
	chip->free = gpiochip_generic_free;
	chip->get_direction = chv_gpio_get_direction;
	chip->direction_input = chv_gpio_direction_input;
	chip->direction_output = chv_gpio_direction_output;
	chip->get = chv_gpio_get;
	chip->set = chv_gpio_set;
	// Must be set before the chip is registered: the flag tells gpiolib to allocate
	// irq_valid_mask, which the loop further down modifies.
	chip->irq_need_valid_mask = need_valid_mask;

	ret = devm_gpiochip_add_data(pctrl->dev, chip, pctrl);
	if (ret) {
		dev_err(pctrl->dev, "Failed to register gpiochip\n");
		return ret;
	}
	unsigned offset = 0;
	// The offset runs on without gaps while the pin bases jump. For southwest, offsets 0-7 map to
	// pins 0-7 and offsets 8-15 to pins 15-22.
	for (size_t i = 0; i < community->ngpio_ranges; i++) {
		const struct chv_gpio_pinrange *range = &community->gpio_ranges[i];
		ret = gpiochip_add_pin_range(chip, dev_name(pctrl->dev), offset, range->base, range->npins);
		if (ret) {
			dev_err(pctrl->dev, "failed to add GPIO pin range\n");
			return ret;
		}
		offset += range->npins;
	}

	if (need_valid_mask) {
		/* A pad wired past the last line raises only firmware (ACPI) events. */
		for (size_t i = 0; i < community->npins; i++) {
			if (chv_intsel(pctrl, community->pins[i].number) >= community->nirqs)
				clear_bit(i, chip->irq_valid_mask);
		}
	} else {
		// Zeros mask, so the driver's own lines start silent and the higher ones stay open for
		// firmware. With nirqs 8 the value is 0xffffff00. A line is opened later when one of its
		// interrupts is started.
		u32 mask = ~0U << community->nirqs;
		chv_writel(mask, chv_reg(pctrl, CHV_INTMASK));
	}

	/* Nothing latched before the driver is delivered. */
	chv_writel(0xffff, chv_reg(pctrl, CHV_INTSTAT));

	pctrl->irqchip = chv_gpio_irqchip_template;
	// handle_bad_irq with IRQ_TYPE_NONE is a starting point for each interrupt. A real flow
	// handler is put in by chv_gpio_irq_type or chv_gpio_irq_startup.
	ret = gpiochip_irqchip_add(chip, &pctrl->irqchip, 0, handle_bad_irq, IRQ_TYPE_NONE);
	if (ret) {
		dev_err(pctrl->dev, "failed to add IRQ chip\n");
		return ret;
	}
	// Installed last, since the handler relies on the interrupt domain created just above and on
	// the cleared status register.
	gpiochip_set_chained_irqchip(chip, &pctrl->irqchip, irq, chv_gpio_irq_handler);
	return 0;
}

// Memory, mapping and registrations are device-managed, so the error returns need no cleanup of
// their own.
int chv_pinctrl_probe(struct platform_device *pdev)
{
	struct acpi_device *adev = ACPI_COMPANION(&pdev->dev);

	if (!adev)
		return -ENODEV;
	auto *pctrl = static_cast<struct chv_pinctrl *>(devm_kzalloc(&pdev->dev, sizeof(struct chv_pinctrl), GFP_KERNEL));
	if (!pctrl)
		return -ENOMEM;
	for (const struct chv_community *c : chv_communities) {
		// The four communities share one ACPI hardware ID, and the unique ID tells them apart:
		// "3", for instance, selects east. A device with no unique ID or an unknown one ends in
		// -ENODEV, as the zeroed community pointer stays null.
		if (adev->uid && !strcmp(adev->uid, c->uid)) {
			pctrl->community = c;
			break;
		}
	}
	if (!pctrl->community)
		return -ENODEV;
	pctrl->dev = &pdev->dev;

	// Allocated at probe so that the suspend callback, which runs with interrupts off, has no need
	// to allocate memory.
	pctrl->saved_pin_context = static_cast<struct chv_pin_context *>(devm_kcalloc(
		&pdev->dev, pctrl->community->npins, sizeof(struct chv_pin_context), GFP_KERNEL));
	if (!pctrl->saved_pin_context)
		return -ENOMEM;
	struct resource *res = platform_get_resource(pdev, IORESOURCE_MEM, 0);
	// The resource is not checked separately: devm_ioremap_resource rejects a missing one and
	// returns an error pointer, never null.
	pctrl->regs = devm_ioremap_resource(&pdev->dev, res);
	if (IS_ERR(pctrl->regs))
		return (int)PTR_ERR(pctrl->regs);
	int irq = platform_get_irq(pdev, 0);
	if (irq < 0) {
		dev_err(&pdev->dev, "failed to get interrupt number\n");
		return irq;
	}

	pctrl->pctldesc.name = dev_name(&pdev->dev);
	pctrl->pctldesc.pins = pctrl->community->pins;
	pctrl->pctldesc.npins = (unsigned)pctrl->community->npins;
	pctrl->pctldesc.pctlops = &chv_pinctrl_ops;
	pctrl->pctldesc.pmxops = &chv_pinmux_ops;
	pctrl->pctldesc.confops = &chv_pinconf_ops;
	// Passing pctrl as driver data is what pctl_to_chv later gets back. From here on the core may
	// call the pinctrl callbacks, so regs and community have to be set already.
	pctrl->pctldev = devm_pinctrl_register(&pdev->dev, &pctrl->pctldesc, pctrl);
	if (IS_ERR(pctrl->pctldev)) {
		dev_err(&pdev->dev, "failed to register pinctrl driver\n");
		return (int)PTR_ERR(pctrl->pctldev);
	}
	int ret = chv_gpio_probe(pctrl, irq);
	if (ret)
		return ret;
	// The sleep callbacks fetch their state from here.
	platform_set_drvdata(pdev, pctrl);
	return 0;
}

// Runs in the noirq phase, after device interrupt handlers have been stopped, so pad settings
// changed by drivers during their own suspend are included in the snapshot.
int chv_pinctrl_suspend_noirq(struct device *dev)
{
	auto *pctrl = static_cast<struct chv_pinctrl *>(dev_get_drvdata(dev));
	unsigned long flags;

	raw_spin_lock_irqsave(&chv_lock, flags);
	pctrl->saved_intmask = readl(chv_reg(pctrl, CHV_INTMASK));
	for (size_t i = 0; i < pctrl->community->npins; i++) {
		unsigned pin = pctrl->community->pins[i].number;
		// Locked pads are not saved; resume skips them by the same test.
		if (chv_pad_locked(pctrl, pin))
			continue;
		struct chv_pin_context *ctx = &pctrl->saved_pin_context[i];
		// The input level is dropped because it can differ by the time of resume. Kept, it would
		// make an unchanged pad look changed.
		ctx->padctrl0 = readl(chv_padreg(pctrl, pin, CHV_PADCTRL0)) & ~CHV_PADCTRL0_GPIORXSTATE;
		ctx->padctrl1 = readl(chv_padreg(pctrl, pin, CHV_PADCTRL1));
	}
	raw_spin_unlock_irqrestore(&chv_lock, flags);
	return 0;
}

// Restores in a fixed order: mask all lines, put the pads back, clear the status, then restore the
// mask. Opening the mask any earlier would deliver interrupts caused by the reconfiguration
// itself.
int chv_pinctrl_resume_noirq(struct device *dev)
{
	auto *pctrl = static_cast<struct chv_pinctrl *>(dev_get_drvdata(dev));
	unsigned long flags;

	raw_spin_lock_irqsave(&chv_lock, flags);
	/* Nothing fires while the pads are put back. */
	chv_writel(0, chv_reg(pctrl, CHV_INTMASK));
	for (size_t i = 0; i < pctrl->community->npins; i++) {
		unsigned pin = pctrl->community->pins[i].number;
		if (chv_pad_locked(pctrl, pin))
			continue;
		const struct chv_pin_context *ctx = &pctrl->saved_pin_context[i];
		void __iomem *reg = chv_padreg(pctrl, pin, CHV_PADCTRL0);
		u32 val = readl(reg) & ~CHV_PADCTRL0_GPIORXSTATE;
		// Pads that kept their value are not rewritten, so a resume where nothing was lost leaves
		// them undisturbed.
		if (ctx->padctrl0 != val) {
			chv_writel(ctx->padctrl0, reg);
			dev_dbg(pctrl->dev, "restored pin %2u ctrl0 0x%08x\n", pin, readl(reg));
		}
		// CHV_PADCTRL1 holds no live input bit, so it is compared in full.
		reg = chv_padreg(pctrl, pin, CHV_PADCTRL1);
		val = readl(reg);
		if (ctx->padctrl1 != val) {
			chv_writel(ctx->padctrl1, reg);
			dev_dbg(pctrl->dev, "restored pin %2u ctrl1 0x%08x\n", pin, readl(reg));
		}
	}
	// Changing triggers and inversions can latch false events, and these are thrown away while the
	// lines are still masked. Real edges latched up to this moment are dropped with them.
	chv_writel(0xffff, chv_reg(pctrl, CHV_INTSTAT));
	chv_writel(pctrl->saved_intmask, chv_reg(pctrl, CHV_INTMASK));
	raw_spin_unlock_irqrestore(&chv_lock, flags);
	return 0;
}

// Hibernation uses the same pair of callbacks as suspend: each phase that quiesces the device
// saves, and each one that brings it back restores.
constinit const struct dev_pm_ops chv_pinctrl_pm_ops = {
	.suspend_noirq = chv_pinctrl_suspend_noirq,
	.resume_noirq = chv_pinctrl_resume_noirq,
	.freeze_noirq = chv_pinctrl_suspend_noirq,
	.thaw_noirq = chv_pinctrl_resume_noirq,
	.poweroff_noirq = chv_pinctrl_suspend_noirq,
	.restore_noirq = chv_pinctrl_resume_noirq,
};

// One ID matches every community, so the probe runs once per ACPI device and chooses the table by
// unique ID.
constinit const struct acpi_device_id chv_pinctrl_acpi_match[] = {
	{ "INT33FF", 0 },
	{},
};

constinit struct platform_driver chv_pinctrl_driver = {
	.probe = chv_pinctrl_probe,
	.driver = {
		.name = "cherryview-pinctrl",
		.acpi_match_table = chv_pinctrl_acpi_match,
		.pm = &chv_pinctrl_pm_ops,
	},
};

} // namespace

extern "C" int chv_pinctrl_init(void);
extern "C" int chv_pinctrl_init(void)
{
	return platform_driver_register(&chv_pinctrl_driver);
}
// This initcall level runs before ordinary device drivers, so pins, GPIOs and interrupts are
// normally in place when those drivers ask for them.
subsys_initcall(chv_pinctrl_init);

extern "C" void chv_pinctrl_exit(void);
extern "C" void chv_pinctrl_exit(void)
{
	platform_driver_unregister(&chv_pinctrl_driver);
}
