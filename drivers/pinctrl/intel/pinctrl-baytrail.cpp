/*
 * Baytrail GPIO and pin multiplexing ("byt_gpio"): three ACPI-described
 * blocks (score, ncore, sus), each one pin controller, one GPIO chip whose
 * line offsets are the block's pin numbers, and a chained interrupt chip.
 */
#include "../core.h"
#include <asm/io.h>
#include <varno/acpi_bus.h>
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/check_signature.h>
#include <varno/device/devres.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/gpio/driver.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/iomap.h>
#include <varno/irq.h>
#include <varno/irqdesc.h>
#include <varno/irqdomain.h>
#include <varno/pinctrl/pinconf-generic.h>
#include <varno/pinctrl/pinconf.h>
#include <varno/pinctrl/pinmux.h>
#include <varno/platform_device.h>
#include <varno/pm.h>
#include <varno/pm_runtime.h>
#include <varno/seq_file.h>
#include <varno/spinlock.h>
#include <varno/string.h>

namespace {

/* Pad registers, at the pad's number x 16. */
constexpr unsigned BYT_CONF0_REG = 0x000;
// Reached through byt_gpio_reg, which adds the pad's own offset. Pin 0 of the score block sits on
// pad 85, so its value register is at 85 x 16 + 8 = 0x558.
constexpr unsigned BYT_VAL_REG = 0x008;
/* Block registers. */
constexpr unsigned BYT_INT_STAT_REG = 0x800;
// One register serves the whole block, so the pulse length is shared by its pins; what a pad has
// of its own is the BYT_DEBOUNCE_EN bit in conf0.
constexpr unsigned BYT_DEBOUNCE_REG = 0x9d0;

// Reported as "open-drain" in the debug listing; no code here sets or clears it.
constexpr u32 BYT_IODEN = BIT(31);
// Marks a pad whose interrupt bypasses this chip. byt_irq_type clears it when the line is to be
// used here, while byt_gpio_irq_init_hw leaves such pads alone.
constexpr u32 BYT_DIRECT_IRQ_EN = BIT(27);
constexpr u32 BYT_TRIG_NEG = BIT(26);
constexpr u32 BYT_TRIG_POS = BIT(25);
// Changes the meaning of the two bits above: with it, TRIG_POS means level high and TRIG_NEG level
// low; without it they mean rising and falling edge.
constexpr u32 BYT_TRIG_LVL = BIT(24);
constexpr u32 BYT_DEBOUNCE_EN = BIT(20);
// A two-bit field at bits 9 and 10. Its zero value is a real strength, 2k, so the field tells
// nothing about whether a pull is on; that is for BYT_PULL_ASSIGN_MASK to say.
constexpr unsigned BYT_PULL_STR_SHIFT = 9;
constexpr u32 BYT_PULL_STR_MASK = 3U << BYT_PULL_STR_SHIFT;
constexpr u32 BYT_PULL_STR_2K = 0U << BYT_PULL_STR_SHIFT;
constexpr u32 BYT_PULL_STR_10K = 1U << BYT_PULL_STR_SHIFT;
constexpr u32 BYT_PULL_STR_20K = 2U << BYT_PULL_STR_SHIFT;
constexpr u32 BYT_PULL_STR_40K = 3U << BYT_PULL_STR_SHIFT;
// Bits 7 and 8: zero is no pull, 0x80 is up and 0x100 is down. The two bits are replaced together,
// since up and down are different values and not flags to combine.
constexpr unsigned BYT_PULL_ASSIGN_SHIFT = 7;
constexpr u32 BYT_PULL_ASSIGN_MASK = 3U << BYT_PULL_ASSIGN_SHIFT;
constexpr u32 BYT_PULL_ASSIGN_UP = 1U << BYT_PULL_ASSIGN_SHIFT;
constexpr u32 BYT_PULL_ASSIGN_DOWN = 2U << BYT_PULL_ASSIGN_SHIFT;
// The low three bits of conf0. Values from the function tables are ORed in without a mask, so they
// must lie between 0 and 7.
constexpr u32 BYT_PIN_MUX = 0x07;

// The direction bits disable when set. A line set as input has just OUTPUT_DIS set (0x2); a line
// set as output has both clear (0x0), which keeps its input readable.
constexpr u32 BYT_INPUT_DIS = BIT(2);
constexpr u32 BYT_OUTPUT_DIS = BIT(1);
constexpr u32 BYT_LEVEL = BIT(0);
constexpr u32 BYT_DIR_MASK = BYT_INPUT_DIS | BYT_OUTPUT_DIS;
// The bits that arm a pad's interrupt. Clearing them is how this driver masks a line.
constexpr u32 BYT_TRIG_MASK = BYT_TRIG_LVL | BYT_TRIG_POS | BYT_TRIG_NEG;

/* What suspend keeps of a pad: its function, its interrupt set-up, its value and direction. */
constexpr u32 BYT_CONF0_RESTORE_MASK = BYT_DIRECT_IRQ_EN | BYT_TRIG_MASK | BYT_PIN_MUX;
// Comes to 0x7, while the conf0 mask is 0x0f000007. Bits outside the masks, such as the pull
// settings, are neither saved nor changed on resume.
constexpr u32 BYT_VAL_RESTORE_MASK = BYT_DIR_MASK | BYT_LEVEL;

// The field's values 1 to 7 double from one to the next: 375 us x 2^(n-1), so 3 is 1500 us and 7
// is 24000 us. Zero has no length assigned and byt_pin_config_get answers it with -EINVAL.
constexpr u32 BYT_DEBOUNCE_PULSE_MASK = 0x7;
constexpr u32 BYT_DEBOUNCE_PULSE_375US = 1;
constexpr u32 BYT_DEBOUNCE_PULSE_750US = 2;
constexpr u32 BYT_DEBOUNCE_PULSE_1500US = 3;
constexpr u32 BYT_DEBOUNCE_PULSE_3MS = 4;
constexpr u32 BYT_DEBOUNCE_PULSE_6MS = 5;
constexpr u32 BYT_DEBOUNCE_PULSE_12MS = 6;
constexpr u32 BYT_DEBOUNCE_PULSE_24MS = 7;

constexpr unsigned BYT_NGPIO_SCORE = 102;
constexpr unsigned BYT_NGPIO_SUS = 44;

// The state of one pin across a system sleep, already reduced by the restore masks. The array is
// indexed by position in soc_data->pins.
struct byt_gpio_pin_context {
	u32 conf0;
	u32 val;
};

// A function that needs the same mux value on all pins of a group. The name is compared with the
// function's name, so the spelling must agree with the function table.
struct byt_simple_func_mux {
	const char *name;
	unsigned short func;
};

struct byt_mixed_func_mux {
	const char *name;
	// Runs parallel to the group's pins: entry i belongs to pins[i], and there must be as many
	// entries as pins, since no length is stored.
	const unsigned short *func_values;
};

struct byt_pingroup {
	const char *name;
	const unsigned *pins;
	size_t npins;
	// Tells which member of the union is in use. It also decides how entries are stepped through,
	// so reading the other member would follow the wrong pointer type.
	unsigned short has_simple_funcs;
	union {
		const struct byt_simple_func_mux *simple_funcs;
		const struct byt_mixed_func_mux *mixed_funcs;
	};
	// Counts functions and not pins. A group of ten pins with one function has nfuncs 1.
	size_t nfuncs;
};

// Lists, by name, the groups on which a function may be chosen. The mux values are not here but in
// the groups, and byt_set_mux joins the two by comparing names.
struct byt_function {
	const char *name;
	const char *const *groups;
	size_t ngroups;
};

// A run of pins that share one register window, covering pin_base up to but not including pin_base
// + npins.
struct byt_community {
	unsigned pin_base;
	size_t npins;
	// Indexed by pin minus pin_base and gives the pad number. Pads are not laid out in pin order,
	// so the address has to be looked up.
	const unsigned *pad_map;
	// Null in the constant tables; byt_set_soc_data fills it in the copy held by the device.
	void __iomem *reg_base;
};

struct byt_pinctrl_soc_data {
	// Compared with the ACPI unique ID to pick the block, and used again by byt_get_gpio_mux to
	// know which block it deals with.
	const char *uid;
	const struct pinctrl_pin_desc *pins;
	size_t npins;
	const struct byt_pingroup *groups;
	size_t ngroups;
	const struct byt_function *functions;
	size_t nfunctions;
	const struct byt_community *communities;
	size_t ncommunities;
};

// The state of one block, allocated zeroed in probe and owned by the device. The GPIO chip and the
// pin controller descriptor are embedded and their addresses are handed to the cores, so the
// structure must not move or go away while they are registered.
struct byt_gpio {
	struct gpio_chip chip;
	struct platform_device *pdev;
	struct pinctrl_dev *pctl_dev;
	struct pinctrl_desc pctl_desc;
	// Guards the read-modify-write of registers that several pins or settings share. It is a raw
	// lock because the interrupt callbacks take it, and process context takes it with interrupts
	// off so that such a callback cannot spin on its own CPU.
	raw_spinlock_t lock;
	const struct byt_pinctrl_soc_data *soc_data;
	// A writable copy of the constant communities, needed because the mapped address is known just
	// at run time. Register lookups go through this copy.
	struct byt_community *communities_copy;
	// One entry per pin, allocated in byt_gpio_probe before the chip is added, so suspend needs no
	// allocation.
	struct byt_gpio_pin_context *saved_context;
	/* A copy per block: the GPIO core fills its resource hooks. */
	struct irq_chip irqchip;
};

#define SIMPLE_FUNC(n, f) { .name = (n), .func = (f) }
#define MIXED_FUNC(n, f) { .name = (n), .func_values = (f) }

// Sizes come from ARRAY_SIZE, so p and f must be the arrays themselves and not pointers to them.
#define PIN_GROUP_SIMPLE(n, p, f)                                                                   \
	{                                                                                           \
		.name = (n), .pins = (p), .npins = ARRAY_SIZE(p), .has_simple_funcs = 1,            \
		.simple_funcs = (f), .nfuncs = ARRAY_SIZE(f),                                       \
	}
#define PIN_GROUP_MIXED(n, p, f)                                                                    \
	{                                                                                           \
		.name = (n), .pins = (p), .npins = ARRAY_SIZE(p), .has_simple_funcs = 0,            \
		.mixed_funcs = (f), .nfuncs = ARRAY_SIZE(f),                                        \
	}
#define FUNCTION(n, g) { .name = (n), .groups = (g), .ngroups = ARRAY_SIZE(g) }
// Leaves reg_base null because the table is constant; the mapping goes into the per-device copy.
#define COMMUNITY(p, n, map) { .pin_base = (p), .npins = (n), .pad_map = (map), .reg_base = nullptr }

/* Baytrail score */
constinit const struct pinctrl_pin_desc byt_score_pins[] = {
	PINCTRL_PIN(0, "SATA_GP0"), PINCTRL_PIN(1, "SATA_GP1"), PINCTRL_PIN(2, "SATA_LED#"),
	PINCTRL_PIN(3, "PCIE_CLKREQ0"), PINCTRL_PIN(4, "PCIE_CLKREQ1"), PINCTRL_PIN(5, "PCIE_CLKREQ2"),
	PINCTRL_PIN(6, "PCIE_CLKREQ3"), PINCTRL_PIN(7, "SD3_WP"), PINCTRL_PIN(8, "HDA_RST"),
	PINCTRL_PIN(9, "HDA_SYNC"), PINCTRL_PIN(10, "HDA_CLK"), PINCTRL_PIN(11, "HDA_SDO"),
	PINCTRL_PIN(12, "HDA_SDI0"), PINCTRL_PIN(13, "HDA_SDI1"), PINCTRL_PIN(14, "GPIO_S0_SC14"),
	PINCTRL_PIN(15, "GPIO_S0_SC15"), PINCTRL_PIN(16, "MMC1_CLK"), PINCTRL_PIN(17, "MMC1_D0"),
	PINCTRL_PIN(18, "MMC1_D1"), PINCTRL_PIN(19, "MMC1_D2"), PINCTRL_PIN(20, "MMC1_D3"),
	PINCTRL_PIN(21, "MMC1_D4"), PINCTRL_PIN(22, "MMC1_D5"), PINCTRL_PIN(23, "MMC1_D6"),
	PINCTRL_PIN(24, "MMC1_D7"), PINCTRL_PIN(25, "MMC1_CMD"), PINCTRL_PIN(26, "MMC1_RST"),
	PINCTRL_PIN(27, "SD2_CLK"), PINCTRL_PIN(28, "SD2_D0"), PINCTRL_PIN(29, "SD2_D1"),
	PINCTRL_PIN(30, "SD2_D2"), PINCTRL_PIN(31, "SD2_D3_CD"), PINCTRL_PIN(32, "SD2_CMD"),
	PINCTRL_PIN(33, "SD3_CLK"), PINCTRL_PIN(34, "SD3_D0"), PINCTRL_PIN(35, "SD3_D1"),
	PINCTRL_PIN(36, "SD3_D2"), PINCTRL_PIN(37, "SD3_D3"), PINCTRL_PIN(38, "SD3_CD"),
	PINCTRL_PIN(39, "SD3_CMD"), PINCTRL_PIN(40, "SD3_1P8EN"), PINCTRL_PIN(41, "SD3_PWREN#"),
	PINCTRL_PIN(42, "ILB_LPC_AD0"), PINCTRL_PIN(43, "ILB_LPC_AD1"), PINCTRL_PIN(44, "ILB_LPC_AD2"),
	PINCTRL_PIN(45, "ILB_LPC_AD3"), PINCTRL_PIN(46, "ILB_LPC_FRAME"), PINCTRL_PIN(47, "ILB_LPC_CLK0"),
	PINCTRL_PIN(48, "ILB_LPC_CLK1"), PINCTRL_PIN(49, "ILB_LPC_CLKRUN"), PINCTRL_PIN(50, "ILB_LPC_SERIRQ"),
	PINCTRL_PIN(51, "PCU_SMB_DATA"), PINCTRL_PIN(52, "PCU_SMB_CLK"), PINCTRL_PIN(53, "PCU_SMB_ALERT"),
	PINCTRL_PIN(54, "ILB_8254_SPKR"), PINCTRL_PIN(55, "GPIO_S0_SC55"), PINCTRL_PIN(56, "GPIO_S0_SC56"),
	PINCTRL_PIN(57, "GPIO_S0_SC57"), PINCTRL_PIN(58, "GPIO_S0_SC58"), PINCTRL_PIN(59, "GPIO_S0_SC59"),
	PINCTRL_PIN(60, "GPIO_S0_SC60"), PINCTRL_PIN(61, "GPIO_S0_SC61"), PINCTRL_PIN(62, "LPE_I2S2_CLK"),
	PINCTRL_PIN(63, "LPE_I2S2_FRM"), PINCTRL_PIN(64, "LPE_I2S2_DATAIN"), PINCTRL_PIN(65, "LPE_I2S2_DATAOUT"),
	PINCTRL_PIN(66, "SIO_SPI_CS"), PINCTRL_PIN(67, "SIO_SPI_MISO"), PINCTRL_PIN(68, "SIO_SPI_MOSI"),
	PINCTRL_PIN(69, "SIO_SPI_CLK"), PINCTRL_PIN(70, "SIO_UART1_RXD"), PINCTRL_PIN(71, "SIO_UART1_TXD"),
	PINCTRL_PIN(72, "SIO_UART1_RTS"), PINCTRL_PIN(73, "SIO_UART1_CTS"), PINCTRL_PIN(74, "SIO_UART2_RXD"),
	PINCTRL_PIN(75, "SIO_UART2_TXD"), PINCTRL_PIN(76, "SIO_UART2_RTS"), PINCTRL_PIN(77, "SIO_UART2_CTS"),
	PINCTRL_PIN(78, "SIO_I2C0_DATA"), PINCTRL_PIN(79, "SIO_I2C0_CLK"), PINCTRL_PIN(80, "SIO_I2C1_DATA"),
	PINCTRL_PIN(81, "SIO_I2C1_CLK"), PINCTRL_PIN(82, "SIO_I2C2_DATA"), PINCTRL_PIN(83, "SIO_I2C2_CLK"),
	PINCTRL_PIN(84, "SIO_I2C3_DATA"), PINCTRL_PIN(85, "SIO_I2C3_CLK"), PINCTRL_PIN(86, "SIO_I2C4_DATA"),
	PINCTRL_PIN(87, "SIO_I2C4_CLK"), PINCTRL_PIN(88, "SIO_I2C5_DATA"), PINCTRL_PIN(89, "SIO_I2C5_CLK"),
	PINCTRL_PIN(90, "SIO_I2C6_DATA"), PINCTRL_PIN(91, "SIO_I2C6_CLK"), PINCTRL_PIN(92, "GPIO_S0_SC92"),
	PINCTRL_PIN(93, "GPIO_S0_SC93"), PINCTRL_PIN(94, "SIO_PWM0"), PINCTRL_PIN(95, "SIO_PWM1"),
	PINCTRL_PIN(96, "PMC_PLT_CLK0"), PINCTRL_PIN(97, "PMC_PLT_CLK1"), PINCTRL_PIN(98, "PMC_PLT_CLK2"),
	PINCTRL_PIN(99, "PMC_PLT_CLK3"), PINCTRL_PIN(100, "PMC_PLT_CLK4"), PINCTRL_PIN(101, "PMC_PLT_CLK5"),
};
constinit const unsigned byt_score_uart1_pins[] = { 70, 71, 72, 73 };
// Choosing "uart" on uart1_grp puts mux value 1 on pins 70 to 73. The score tables below follow
// this pattern: a pin list, then the value that hands those pins to their function.
constinit const struct byt_simple_func_mux byt_score_uart1_mux[] = { { "uart", 1 } };
constinit const unsigned byt_score_uart2_pins[] = { 74, 75, 76, 77 };
constinit const struct byt_simple_func_mux byt_score_uart2_mux[] = { { "uart", 1 } };
constinit const unsigned byt_score_pwm0_pins[] = { 94 };
constinit const struct byt_simple_func_mux byt_score_pwm0_mux[] = { { "pwm", 1 } };
constinit const unsigned byt_score_pwm1_pins[] = { 95 };
constinit const struct byt_simple_func_mux byt_score_pwm1_mux[] = { { "pwm", 1 } };
constinit const unsigned byt_score_ssp2_pins[] = { 62, 63, 64, 65 };
constinit const struct byt_simple_func_mux byt_score_ssp2_mux[] = { { "ssp", 1 } };
constinit const unsigned byt_score_sio_spi_pins[] = { 66, 67, 68, 69 };
constinit const struct byt_simple_func_mux byt_score_sio_spi_mux[] = { { "spi", 1 } };
constinit const unsigned byt_score_i2c5_pins[] = { 88, 89 };
constinit const struct byt_simple_func_mux byt_score_i2c5_mux[] = { { "i2c", 1 } };
constinit const unsigned byt_score_i2c6_pins[] = { 90, 91 };
constinit const struct byt_simple_func_mux byt_score_i2c6_mux[] = { { "i2c", 1 } };
constinit const unsigned byt_score_i2c4_pins[] = { 86, 87 };
constinit const struct byt_simple_func_mux byt_score_i2c4_mux[] = { { "i2c", 1 } };
constinit const unsigned byt_score_i2c3_pins[] = { 84, 85 };
constinit const struct byt_simple_func_mux byt_score_i2c3_mux[] = { { "i2c", 1 } };
constinit const unsigned byt_score_i2c2_pins[] = { 82, 83 };
constinit const struct byt_simple_func_mux byt_score_i2c2_mux[] = { { "i2c", 1 } };
constinit const unsigned byt_score_i2c1_pins[] = { 80, 81 };
constinit const struct byt_simple_func_mux byt_score_i2c1_mux[] = { { "i2c", 1 } };
constinit const unsigned byt_score_i2c0_pins[] = { 78, 79 };
constinit const struct byt_simple_func_mux byt_score_i2c0_mux[] = { { "i2c", 1 } };
constinit const unsigned byt_score_ssp0_pins[] = { 8, 9, 10, 11 };
constinit const struct byt_simple_func_mux byt_score_ssp0_mux[] = { { "ssp", 1 } };
constinit const unsigned byt_score_ssp1_pins[] = { 12, 13, 14, 15 };
constinit const struct byt_simple_func_mux byt_score_ssp1_mux[] = { { "ssp", 1 } };
constinit const unsigned byt_score_sdcard_pins[] = { 7, 33, 34, 35, 36, 37, 38, 39, 40, 41 };
// Pin 7, the write-protect line, needs 2 where pins 33 to 41 need 1, hence a list by pin. The ten
// values must stay in step with the ten pins above.
constinit const unsigned short byt_score_sdcard_sdcard_values[] = { 2, 1, 1, 1, 1, 1, 1, 1, 1, 1 };
constinit const struct byt_mixed_func_mux byt_score_sdcard_mux[] = { { "sdcard", byt_score_sdcard_sdcard_values } };
constinit const unsigned byt_score_sdio_pins[] = { 27, 28, 29, 30, 31, 32 };
constinit const struct byt_simple_func_mux byt_score_sdio_mux[] = { { "sdio", 1 } };
constinit const unsigned byt_score_emmc_pins[] = { 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26 };
constinit const struct byt_simple_func_mux byt_score_emmc_mux[] = { { "emmc", 1 } };
constinit const unsigned byt_score_lpc_pins[] = { 42, 43, 44, 45, 46, 47, 48, 49, 50 };
constinit const struct byt_simple_func_mux byt_score_lpc_mux[] = { { "lpc", 1 } };
constinit const unsigned byt_score_sata_pins[] = { 0, 1, 2 };
constinit const struct byt_simple_func_mux byt_score_sata_mux[] = { { "sata", 1 } };
constinit const unsigned byt_score_plt_clk0_pins[] = { 96 };
constinit const struct byt_simple_func_mux byt_score_plt_clk0_mux[] = { { "plt_clk", 1 } };
constinit const unsigned byt_score_plt_clk1_pins[] = { 97 };
constinit const struct byt_simple_func_mux byt_score_plt_clk1_mux[] = { { "plt_clk", 1 } };
constinit const unsigned byt_score_plt_clk2_pins[] = { 98 };
constinit const struct byt_simple_func_mux byt_score_plt_clk2_mux[] = { { "plt_clk", 1 } };
constinit const unsigned byt_score_plt_clk3_pins[] = { 99 };
constinit const struct byt_simple_func_mux byt_score_plt_clk3_mux[] = { { "plt_clk", 1 } };
constinit const unsigned byt_score_plt_clk4_pins[] = { 100 };
constinit const struct byt_simple_func_mux byt_score_plt_clk4_mux[] = { { "plt_clk", 1 } };
constinit const unsigned byt_score_plt_clk5_pins[] = { 101 };
constinit const struct byt_simple_func_mux byt_score_plt_clk5_mux[] = { { "plt_clk", 1 } };
constinit const unsigned byt_score_smbus_pins[] = { 51, 52, 53 };
constinit const struct byt_simple_func_mux byt_score_smbus_mux[] = { { "smbus", 1 } };
// A group's position here is its selector, so uart1_grp is 0 and i2c5_grp is 6. Functions refer to
// groups by name, so the differing order in the two places does no harm.
constinit const struct byt_pingroup byt_score_groups[] = {
	PIN_GROUP_SIMPLE("uart1_grp", byt_score_uart1_pins, byt_score_uart1_mux),
	PIN_GROUP_SIMPLE("uart2_grp", byt_score_uart2_pins, byt_score_uart2_mux),
	PIN_GROUP_SIMPLE("pwm0_grp", byt_score_pwm0_pins, byt_score_pwm0_mux),
	PIN_GROUP_SIMPLE("pwm1_grp", byt_score_pwm1_pins, byt_score_pwm1_mux),
	PIN_GROUP_SIMPLE("ssp2_grp", byt_score_ssp2_pins, byt_score_ssp2_mux),
	PIN_GROUP_SIMPLE("sio_spi_grp", byt_score_sio_spi_pins, byt_score_sio_spi_mux),
	PIN_GROUP_SIMPLE("i2c5_grp", byt_score_i2c5_pins, byt_score_i2c5_mux),
	PIN_GROUP_SIMPLE("i2c6_grp", byt_score_i2c6_pins, byt_score_i2c6_mux),
	PIN_GROUP_SIMPLE("i2c4_grp", byt_score_i2c4_pins, byt_score_i2c4_mux),
	PIN_GROUP_SIMPLE("i2c3_grp", byt_score_i2c3_pins, byt_score_i2c3_mux),
	PIN_GROUP_SIMPLE("i2c2_grp", byt_score_i2c2_pins, byt_score_i2c2_mux),
	PIN_GROUP_SIMPLE("i2c1_grp", byt_score_i2c1_pins, byt_score_i2c1_mux),
	PIN_GROUP_SIMPLE("i2c0_grp", byt_score_i2c0_pins, byt_score_i2c0_mux),
	PIN_GROUP_SIMPLE("ssp0_grp", byt_score_ssp0_pins, byt_score_ssp0_mux),
	PIN_GROUP_SIMPLE("ssp1_grp", byt_score_ssp1_pins, byt_score_ssp1_mux),
	PIN_GROUP_MIXED("sdcard_grp", byt_score_sdcard_pins, byt_score_sdcard_mux),
	PIN_GROUP_SIMPLE("sdio_grp", byt_score_sdio_pins, byt_score_sdio_mux),
	PIN_GROUP_SIMPLE("emmc_grp", byt_score_emmc_pins, byt_score_emmc_mux),
	PIN_GROUP_SIMPLE("lpc_grp", byt_score_lpc_pins, byt_score_lpc_mux),
	PIN_GROUP_SIMPLE("sata_grp", byt_score_sata_pins, byt_score_sata_mux),
	PIN_GROUP_SIMPLE("plt_clk0_grp", byt_score_plt_clk0_pins, byt_score_plt_clk0_mux),
	PIN_GROUP_SIMPLE("plt_clk1_grp", byt_score_plt_clk1_pins, byt_score_plt_clk1_mux),
	PIN_GROUP_SIMPLE("plt_clk2_grp", byt_score_plt_clk2_pins, byt_score_plt_clk2_mux),
	PIN_GROUP_SIMPLE("plt_clk3_grp", byt_score_plt_clk3_pins, byt_score_plt_clk3_mux),
	PIN_GROUP_SIMPLE("plt_clk4_grp", byt_score_plt_clk4_pins, byt_score_plt_clk4_mux),
	PIN_GROUP_SIMPLE("plt_clk5_grp", byt_score_plt_clk5_pins, byt_score_plt_clk5_mux),
	PIN_GROUP_SIMPLE("smbus_grp", byt_score_smbus_pins, byt_score_smbus_mux),
};
constinit const char *const byt_score_uart_groups[] = {
	"uart1_grp", "uart2_grp",
};
constinit const char *const byt_score_pwm_groups[] = {
	"pwm0_grp", "pwm1_grp",
};
constinit const char *const byt_score_ssp_groups[] = {
	"ssp0_grp", "ssp1_grp", "ssp2_grp",
};
constinit const char *const byt_score_spi_groups[] = {
	"sio_spi_grp",
};
constinit const char *const byt_score_i2c_groups[] = {
	"i2c0_grp", "i2c1_grp", "i2c2_grp", "i2c3_grp", "i2c4_grp",
	"i2c5_grp", "i2c6_grp",
};
constinit const char *const byt_score_sdcard_groups[] = {
	"sdcard_grp",
};
constinit const char *const byt_score_sdio_groups[] = {
	"sdio_grp",
};
constinit const char *const byt_score_emmc_groups[] = {
	"emmc_grp",
};
constinit const char *const byt_score_lpc_groups[] = {
	"lpc_grp",
};
constinit const char *const byt_score_sata_groups[] = {
	"sata_grp",
};
constinit const char *const byt_score_plt_clk_groups[] = {
	"plt_clk0_grp", "plt_clk1_grp", "plt_clk2_grp", "plt_clk3_grp", "plt_clk4_grp",
	"plt_clk5_grp",
};
constinit const char *const byt_score_smbus_groups[] = {
	"smbus_grp",
};
// Holds the name of each group in the block. None of those groups has a "gpio" entry of its own,
// so byt_set_mux falls through to mux value 0. That is the GPIO value for their pins: the two
// score pins that need 1, 92 and 93, are in no group.
constinit const char *const byt_score_gpio_groups[] = {
	"uart1_grp", "uart2_grp", "pwm0_grp", "pwm1_grp", "ssp0_grp",
	"ssp1_grp", "ssp2_grp", "sio_spi_grp", "i2c0_grp", "i2c1_grp",
	"i2c2_grp", "i2c3_grp", "i2c4_grp", "i2c5_grp", "i2c6_grp",
	"sdcard_grp", "sdio_grp", "emmc_grp", "lpc_grp", "sata_grp",
	"plt_clk0_grp", "plt_clk1_grp", "plt_clk2_grp", "plt_clk3_grp", "plt_clk4_grp",
	"plt_clk5_grp", "smbus_grp",
};
// The position is the function selector. Names such as "uart" must equal those in the groups' mux
// tables, or byt_set_mux finds no entry and writes 0.
constinit const struct byt_function byt_score_functions[] = {
	FUNCTION("uart", byt_score_uart_groups),
	FUNCTION("pwm", byt_score_pwm_groups),
	FUNCTION("ssp", byt_score_ssp_groups),
	FUNCTION("spi", byt_score_spi_groups),
	FUNCTION("i2c", byt_score_i2c_groups),
	FUNCTION("sdcard", byt_score_sdcard_groups),
	FUNCTION("sdio", byt_score_sdio_groups),
	FUNCTION("emmc", byt_score_emmc_groups),
	FUNCTION("lpc", byt_score_lpc_groups),
	FUNCTION("sata", byt_score_sata_groups),
	FUNCTION("plt_clk", byt_score_plt_clk_groups),
	FUNCTION("smbus", byt_score_smbus_groups),
	FUNCTION("gpio", byt_score_gpio_groups),
};
// Pin 0 lies on pad 85, so its registers start at 85 x 16 = 0x550. The highest pad, 106, gives
// 0x6a0, which stays below the interrupt status registers at 0x800. There must be one entry for
// each of the 102 pins.
constinit const unsigned byt_score_pad_map[] = {
	85, 89, 93, 96, 99, 102, 98, 101, 34, 37, 36, 38, 39, 35, 40, 84,
	62, 61, 64, 59, 54, 56, 60, 55, 63, 57, 51, 50, 53, 47, 52, 49,
	48, 43, 46, 41, 45, 42, 58, 44, 95, 105, 70, 68, 67, 66, 69, 71,
	65, 72, 86, 90, 88, 92, 103, 77, 79, 83, 78, 81, 80, 82, 13, 12,
	15, 14, 17, 18, 19, 16, 2, 1, 0, 4, 6, 7, 9, 8, 33, 32,
	31, 30, 29, 27, 25, 28, 26, 23, 21, 20, 24, 22, 5, 3, 10, 11,
	106, 87, 91, 104, 97, 100,
};
constinit const struct byt_community byt_score_communities[] = {
	COMMUNITY(0, 102, byt_score_pad_map),
};
constinit const struct byt_pinctrl_soc_data byt_score_soc_data = {
	.uid = "1",
	.pins = byt_score_pins,
	.npins = ARRAY_SIZE(byt_score_pins),
	.groups = byt_score_groups,
	.ngroups = ARRAY_SIZE(byt_score_groups),
	.functions = byt_score_functions,
	.nfunctions = ARRAY_SIZE(byt_score_functions),
	.communities = byt_score_communities,
	.ncommunities = ARRAY_SIZE(byt_score_communities),
};

/* Baytrail sus */
constinit const struct pinctrl_pin_desc byt_sus_pins[] = {
	PINCTRL_PIN(0, "GPIO_S50"), PINCTRL_PIN(1, "GPIO_S51"), PINCTRL_PIN(2, "GPIO_S52"),
	PINCTRL_PIN(3, "GPIO_S53"), PINCTRL_PIN(4, "GPIO_S54"), PINCTRL_PIN(5, "GPIO_S55"),
	PINCTRL_PIN(6, "GPIO_S56"), PINCTRL_PIN(7, "GPIO_S57"), PINCTRL_PIN(8, "GPIO_S58"),
	PINCTRL_PIN(9, "GPIO_S59"), PINCTRL_PIN(10, "GPIO_S510"), PINCTRL_PIN(11, "PMC_SUSPWRDNACK"),
	PINCTRL_PIN(12, "PMC_SUSCLK0"), PINCTRL_PIN(13, "GPIO_S513"), PINCTRL_PIN(14, "USB_ULPI_RST"),
	PINCTRL_PIN(15, "PMC_WAKE_PCIE0#"), PINCTRL_PIN(16, "PMC_PWRBTN"), PINCTRL_PIN(17, "GPIO_S517"),
	PINCTRL_PIN(18, "PMC_SUS_STAT"), PINCTRL_PIN(19, "USB_OC0"), PINCTRL_PIN(20, "USB_OC1"),
	PINCTRL_PIN(21, "PCU_SPI_CS1"), PINCTRL_PIN(22, "GPIO_S522"), PINCTRL_PIN(23, "GPIO_S523"),
	PINCTRL_PIN(24, "GPIO_S524"), PINCTRL_PIN(25, "GPIO_S525"), PINCTRL_PIN(26, "GPIO_S526"),
	PINCTRL_PIN(27, "GPIO_S527"), PINCTRL_PIN(28, "GPIO_S528"), PINCTRL_PIN(29, "GPIO_S529"),
	PINCTRL_PIN(30, "GPIO_S530"), PINCTRL_PIN(31, "USB_ULPI_CLK"), PINCTRL_PIN(32, "USB_ULPI_DATA0"),
	PINCTRL_PIN(33, "USB_ULPI_DATA1"), PINCTRL_PIN(34, "USB_ULPI_DATA2"), PINCTRL_PIN(35, "USB_ULPI_DATA3"),
	PINCTRL_PIN(36, "USB_ULPI_DATA4"), PINCTRL_PIN(37, "USB_ULPI_DATA5"), PINCTRL_PIN(38, "USB_ULPI_DATA6"),
	PINCTRL_PIN(39, "USB_ULPI_DATA7"), PINCTRL_PIN(40, "USB_ULPI_DIR"), PINCTRL_PIN(41, "USB_ULPI_NXT"),
	PINCTRL_PIN(42, "USB_ULPI_STP"), PINCTRL_PIN(43, "USB_ULPI_REFCLK"),
};
constinit const unsigned byt_sus_usb_oc_pins[] = { 19, 20 };
// Here 0 means USB and 1 means GPIO, so "gpio" has to be listed: without the entry byt_set_mux
// would fall back to 0 and select USB.
constinit const struct byt_simple_func_mux byt_sus_usb_oc_mux[] = { { "usb", 0 }, { "gpio", 1 } };
constinit const unsigned byt_sus_usb_ulpi_pins[] = { 14, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43 };
constinit const unsigned short byt_sus_usb_ulpi_usb_values[] = { 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1 };
// Pin 14 becomes a GPIO with 1 and pins 31 to 43 with 0. This agrees with byt_get_gpio_mux, which
// returns 1 for sus pins 11 to 21; change one and the other must follow.
constinit const unsigned short byt_sus_usb_ulpi_gpio_values[] = { 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 };
constinit const struct byt_mixed_func_mux byt_sus_usb_ulpi_mux[] = { { "usb", byt_sus_usb_ulpi_usb_values }, { "gpio", byt_sus_usb_ulpi_gpio_values } };
constinit const unsigned byt_sus_pcu_spi_pins[] = { 21 };
constinit const struct byt_simple_func_mux byt_sus_pcu_spi_mux[] = { { "spi", 0 }, { "gpio", 1 } };
constinit const struct byt_pingroup byt_sus_groups[] = {
	PIN_GROUP_SIMPLE("usb_oc_grp", byt_sus_usb_oc_pins, byt_sus_usb_oc_mux),
	PIN_GROUP_MIXED("usb_ulpi_grp", byt_sus_usb_ulpi_pins, byt_sus_usb_ulpi_mux),
	PIN_GROUP_SIMPLE("pcu_spi_grp", byt_sus_pcu_spi_pins, byt_sus_pcu_spi_mux),
};
constinit const char *const byt_sus_usb_groups[] = {
	"usb_oc_grp", "usb_ulpi_grp",
};
constinit const char *const byt_sus_spi_groups[] = {
	"pcu_spi_grp",
};
constinit const char *const byt_sus_gpio_groups[] = {
	"usb_oc_grp", "usb_ulpi_grp", "pcu_spi_grp",
};
constinit const struct byt_function byt_sus_functions[] = {
	FUNCTION("usb", byt_sus_usb_groups),
	FUNCTION("spi", byt_sus_spi_groups),
	FUNCTION("gpio", byt_sus_gpio_groups),
};
// One pad number for each of the 44 pins. Pin 0 is pad 29, so its conf0 is at 29 x 16 = 0x1d0.
constinit const unsigned byt_sus_pad_map[] = {
	29, 33, 30, 31, 32, 34, 36, 35, 38, 37, 18, 7, 11, 20, 17, 1,
	8, 10, 19, 12, 0, 2, 23, 39, 28, 27, 22, 21, 24, 25, 26, 51,
	56, 54, 49, 55, 48, 57, 50, 58, 52, 53, 59, 40,
};
constinit const struct byt_community byt_sus_communities[] = {
	COMMUNITY(0, 44, byt_sus_pad_map),
};
constinit const struct byt_pinctrl_soc_data byt_sus_soc_data = {
	.uid = "3",
	.pins = byt_sus_pins,
	.npins = ARRAY_SIZE(byt_sus_pins),
	.groups = byt_sus_groups,
	.ngroups = ARRAY_SIZE(byt_sus_groups),
	.functions = byt_sus_functions,
	.nfunctions = ARRAY_SIZE(byt_sus_functions),
	.communities = byt_sus_communities,
	.ncommunities = ARRAY_SIZE(byt_sus_communities),
};

/* Baytrail ncore */
constinit const struct pinctrl_pin_desc byt_ncore_pins[] = {
	PINCTRL_PIN(0, "GPIO_NCORE0"), PINCTRL_PIN(1, "GPIO_NCORE1"), PINCTRL_PIN(2, "GPIO_NCORE2"),
	PINCTRL_PIN(3, "GPIO_NCORE3"), PINCTRL_PIN(4, "GPIO_NCORE4"), PINCTRL_PIN(5, "GPIO_NCORE5"),
	PINCTRL_PIN(6, "GPIO_NCORE6"), PINCTRL_PIN(7, "GPIO_NCORE7"), PINCTRL_PIN(8, "GPIO_NCORE8"),
	PINCTRL_PIN(9, "GPIO_NCORE9"), PINCTRL_PIN(10, "GPIO_NCORE10"), PINCTRL_PIN(11, "GPIO_NCORE11"),
	PINCTRL_PIN(12, "GPIO_NCORE12"), PINCTRL_PIN(13, "GPIO_NCORE13"), PINCTRL_PIN(14, "GPIO_NCORE14"),
	PINCTRL_PIN(15, "GPIO_NCORE15"), PINCTRL_PIN(16, "GPIO_NCORE16"), PINCTRL_PIN(17, "GPIO_NCORE17"),
	PINCTRL_PIN(18, "GPIO_NCORE18"), PINCTRL_PIN(19, "GPIO_NCORE19"), PINCTRL_PIN(20, "GPIO_NCORE20"),
	PINCTRL_PIN(21, "GPIO_NCORE21"), PINCTRL_PIN(22, "GPIO_NCORE22"), PINCTRL_PIN(23, "GPIO_NCORE23"),
	PINCTRL_PIN(24, "GPIO_NCORE24"), PINCTRL_PIN(25, "GPIO_NCORE25"), PINCTRL_PIN(26, "GPIO_NCORE26"),
	PINCTRL_PIN(27, "GPIO_NCORE27"),
};
// Pin 0 is pad 19, which puts its conf0 at 19 x 16 = 0x130.
constinit const unsigned byt_ncore_pad_map[] = {
	19, 18, 17, 20, 21, 22, 24, 25, 23, 16, 14, 15, 12, 26, 27, 1,
	4, 8, 11, 0, 3, 6, 10, 13, 2, 5, 9, 7,
};
constinit const struct byt_community byt_ncore_communities[] = {
	COMMUNITY(0, 28, byt_ncore_pad_map),
};
// Groups and functions are left out and so are null with a count of zero. The block reports no
// groups and no functions to the pin control core, and its lines serve as GPIOs.
constinit const struct byt_pinctrl_soc_data byt_ncore_soc_data = {
	.uid = "2",
	.pins = byt_ncore_pins,
	.npins = ARRAY_SIZE(byt_ncore_pins),
	.communities = byt_ncore_communities,
	.ncommunities = ARRAY_SIZE(byt_ncore_communities),
};

/* Searched by unique ID in this order; the list ends with an empty entry. */
constinit const struct byt_pinctrl_soc_data *const byt_soc_data[] = {
	&byt_score_soc_data,
	&byt_sus_soc_data,
	&byt_ncore_soc_data,
	nullptr,
};

// The hardware IDs tell that a device is one of these blocks but not which one; the unique ID
// settles that in probe.
constinit const struct acpi_device_id byt_gpio_acpi_match[] = {
	{ "INT33B2", 0 },
	{ "INT33FC", 0 },
	{},
};

// Returns an entry of the per-device copy, whose reg_base is mapped, and not of the constant
// table. A pin outside the block's communities gives nullptr.
struct byt_community *byt_get_community(struct byt_gpio *vg, unsigned pin)
{
	for (size_t i = 0; i < vg->soc_data->ncommunities; i++) {
		struct byt_community *c = &vg->communities_copy[i];
		// The upper bound is excluded: with pin_base 0 and npins 44, pin 43 matches and pin 44
		// does not.
		if (pin >= c->pin_base && pin < c->pin_base + c->npins)
			return c;
	}
	return nullptr;
}

// Turns a pin and a register name into an address, with a different rule for each kind of
// register: status by bank of 32 pins, debounce once per block, the rest by pad. It takes no lock
// and reads no hardware. A pin with no community gives nullptr.
void __iomem *byt_gpio_reg(struct byt_gpio *vg, unsigned offset, unsigned reg)
{
	struct byt_community *c = byt_get_community(vg, offset);
	if (!c)
		return nullptr;
	unsigned i = offset - c->pin_base;
	size_t reg_offset;
	switch (reg) {
	case BYT_INT_STAT_REG:
		// One 32-bit status word covers 32 pins. Pin 40 is in word 1, at 0x800 + 4 = 0x804. The
		// index is the pin and not the pad, unlike the per-pad registers.
		reg_offset = (i / 32) * 4;
		break;
	case BYT_DEBOUNCE_REG:
		reg_offset = 0;
		break;
	default:
		// Score pin 33 is on pad 43, so its offset is 43 x 16 = 0x2b0, to which reg adds 0 for
		// conf0 or 8 for the value.
		reg_offset = c->pad_map[i] * 16;
		break;
	}
	return static_cast<u8 __iomem *>(c->reg_base) + reg_offset + reg;
}

struct byt_gpio *pctl_to_vg(struct pinctrl_dev *pctldev)
{
	// The pointer that probe passed to pinctrl_register as driver data.
	return static_cast<struct byt_gpio *>(pinctrl_dev_get_drvdata(pctldev));
}

struct byt_gpio *chip_to_vg(struct gpio_chip *chip)
{
	// The pointer that byt_gpio_probe passed to gpiochip_add_data.
	return static_cast<struct byt_gpio *>(gpiochip_get_data(chip));
}

/* The mux value that makes a pin a GPIO: 1 on a few pins of two blocks, else 0. */
u32 byt_get_gpio_mux(struct byt_gpio *vg, unsigned offset)
{
	// Block "1" is score, and pins 92 and 93 are its exceptions.
	if (!strcmp(vg->soc_data->uid, "1") && offset >= 92 && offset <= 93)
		return 1;
	// Block "3" is sus: pin 19 gives 1 and pin 31 gives 0. Block "2" has no exceptions and returns
	// 0 for its pins.
	if (!strcmp(vg->soc_data->uid, "3") && offset >= 11 && offset <= 21)
		return 1;
	return 0;
}

int byt_get_groups_count(struct pinctrl_dev *pctldev)
{
	return (int)pctl_to_vg(pctldev)->soc_data->ngroups;
}

const char *byt_get_group_name(struct pinctrl_dev *pctldev, unsigned selector)
{
	// The selector indexes the table directly, so it has to be below byt_get_groups_count. The
	// ncore block has no table at all, and its count of zero leaves no selector to ask for.
	return pctl_to_vg(pctldev)->soc_data->groups[selector].name;
}

// Hands out the table's own array and copies nothing. The array is constant and static, so the
// caller may keep the pointer but not write through it.
int byt_get_group_pins(struct pinctrl_dev *pctldev, unsigned selector, const unsigned **pins, unsigned *num_pins)
{
	const struct byt_pingroup *g = &pctl_to_vg(pctldev)->soc_data->groups[selector];
	*pins = g->pins;
	*num_pins = (unsigned)g->npins;
	return 0;
}

constinit const struct pinctrl_ops byt_pinctrl_ops = {
	.get_groups_count = byt_get_groups_count,
	.get_group_name = byt_get_group_name,
	.get_group_pins = byt_get_group_pins,
};

int byt_get_functions_count(struct pinctrl_dev *pctldev)
{
	return (int)pctl_to_vg(pctldev)->soc_data->nfunctions;
}

const char *byt_get_function_name(struct pinctrl_dev *pctldev, unsigned selector)
{
	return pctl_to_vg(pctldev)->soc_data->functions[selector].name;
}

int byt_get_function_groups(struct pinctrl_dev *pctldev, unsigned selector, const char *const **groups,
			    unsigned *num_groups)
{
	// As with groups, the selector is a position in the block's table, and the caller gets a
	// pointer to constant data.
	const struct byt_function *f = &pctl_to_vg(pctldev)->soc_data->functions[selector];
	*groups = f->groups;
	*num_groups = (unsigned)f->ngroups;
	return 0;
}

/* One mux value for every pin of the group, or (values non-null) one per pin. */
void byt_set_group_mux(struct byt_gpio *vg, const struct byt_pingroup *group, unsigned short func,
		       const unsigned short *values)
{
	unsigned long flags;

	// Held for the whole group, so no other holder of the lock sees or changes a pad halfway
	// through the switch.
	raw_spin_lock_irqsave(&vg->lock, flags);
	for (size_t i = 0; i < group->npins; i++) {
		void __iomem *padcfg0 = byt_gpio_reg(vg, group->pins[i], BYT_CONF0_REG);
		// A pin without registers is reported and skipped; the rest of the group is still switched
		// and byt_set_mux still returns 0.
		if (!padcfg0) {
			dev_warn(&vg->pdev->dev, "Group %s, pin %i not muxed (no padcfg0)\n", group->name, (int)i);
			continue;
		}
		// The old function must be cleared before the new one is ORed in. Going from 1 to 2
		// without it would leave 3. The other conf0 bits, among them pulls and triggers, are kept.
		u32 value = readl(padcfg0) & ~BYT_PIN_MUX;
		value |= values ? values[i] : func;
		writel(value, padcfg0);
	}
	raw_spin_unlock_irqrestore(&vg->lock, flags);
}

// Looks in the group for an entry with the chosen function's name and writes its value or values.
// For "sdcard" on sdcard_grp that is the mixed list, so pin 7 gets 2 and the others 1; for "gpio"
// on the same group no entry exists and the pins get 0.
int byt_set_mux(struct pinctrl_dev *pctldev, unsigned func_selector, unsigned group_selector)
{
	struct byt_gpio *vg = pctl_to_vg(pctldev);
	const struct byt_function *func = &vg->soc_data->functions[func_selector];
	const struct byt_pingroup *group = &vg->soc_data->groups[group_selector];

	/* A function the group has no entry for puts its pins at mux value 0. */
	for (size_t i = 0; i < group->nfuncs; i++) {
		// Has to be tested before an entry is touched, as it says which union member the group
		// filled.
		if (group->has_simple_funcs) {
			if (!strcmp(group->simple_funcs[i].name, func->name)) {
				byt_set_group_mux(vg, group, group->simple_funcs[i].func, nullptr);
				return 0;
			}
		} else if (!strcmp(group->mixed_funcs[i].name, func->name)) {
			byt_set_group_mux(vg, group, 0, group->mixed_funcs[i].func_values);
			return 0;
		}
	}
	byt_set_group_mux(vg, group, 0, nullptr);
	return 0;
}

// Disarms a pad by clearing its level, rising and falling bits; this is the mask operation, the
// release step and the boot-time quieting. It takes the lock itself, so the caller must not hold
// it: a raw spinlock cannot be taken twice.
void byt_gpio_clear_triggering(struct byt_gpio *vg, unsigned offset)
{
	void __iomem *reg = byt_gpio_reg(vg, offset, BYT_CONF0_REG);
	unsigned long flags;

	raw_spin_lock_irqsave(&vg->lock, flags);
	writel(readl(reg) & ~BYT_TRIG_MASK, reg);
	raw_spin_unlock_irqrestore(&vg->lock, flags);
}

int byt_gpio_request_enable(struct pinctrl_dev *pctldev, struct pinctrl_gpio_range *, unsigned offset)
{
	struct byt_gpio *vg = pctl_to_vg(pctldev);
	void __iomem *reg = byt_gpio_reg(vg, offset, BYT_CONF0_REG);
	unsigned long flags;

	raw_spin_lock_irqsave(&vg->lock, flags);
	/* Firmware should have left the pad a GPIO; if not, say so and make it one. */
	u32 value = readl(reg) & BYT_PIN_MUX;
	u32 gpio_mux = byt_get_gpio_mux(vg, offset);
	// WARN_ON returns its condition, so the same test both logs a stack trace and enters the
	// repair.
	if (WARN_ON(gpio_mux != value)) {
		value = readl(reg) & ~BYT_PIN_MUX;
		value |= gpio_mux;
		writel(value, reg);
		dev_warn(&vg->pdev->dev, "pin %u forcibly re-configured as GPIO\n", offset);
	}
	raw_spin_unlock_irqrestore(&vg->lock, flags);
	// Keeps the block powered while the line is in use. byt_gpio_disable_free drops the reference,
	// so the two calls must stay paired.
	pm_runtime_get(&vg->pdev->dev);
	return 0;
}

void byt_gpio_disable_free(struct pinctrl_dev *pctldev, struct pinctrl_gpio_range *, unsigned offset)
{
	struct byt_gpio *vg = pctl_to_vg(pctldev);

	// Disarming comes before the reference is dropped, so the register is still written while the
	// line holds the block awake, and a freed line cannot go on raising interrupts.
	byt_gpio_clear_triggering(vg, offset);
	pm_runtime_put(&vg->pdev->dev);
}

int byt_gpio_set_direction(struct pinctrl_dev *pctldev, struct pinctrl_gpio_range *, unsigned offset, bool input)
{
	struct byt_gpio *vg = pctl_to_vg(pctldev);
	void __iomem *val_reg = byt_gpio_reg(vg, offset, BYT_VAL_REG);
	void __iomem *conf_reg = byt_gpio_reg(vg, offset, BYT_CONF0_REG);
	unsigned long flags;

	raw_spin_lock_irqsave(&vg->lock, flags);
	// Both disable bits are cleared first and the input case then sets OUTPUT_DIS, which leaves
	// 0x2 for input and 0x0 for output. The level bit in the same register is kept.
	u32 value = readl(val_reg) & ~BYT_DIR_MASK;
	if (input)
		value |= BYT_OUTPUT_DIS;
	else
		/* An output leaves its input on, so the line reads back what it drives. */
		WARN(readl(conf_reg) & BYT_DIRECT_IRQ_EN, "Potential Error: Setting GPIO with direct_irq_en to output");
	writel(value, val_reg);
	raw_spin_unlock_irqrestore(&vg->lock, flags);
	return 0;
}

// The strict flag is not set and so is false: the core's pinmux-pins file therefore shows a mux
// owner and a GPIO owner side by side for these pins.
constinit const struct pinmux_ops byt_pinmux_ops = {
	.get_functions_count = byt_get_functions_count,
	.get_function_name = byt_get_function_name,
	.get_function_groups = byt_get_function_groups,
	.set_mux = byt_set_mux,
	.gpio_request_enable = byt_gpio_request_enable,
	.gpio_disable_free = byt_gpio_disable_free,
	.gpio_set_direction = byt_gpio_set_direction,
};

u32 byt_get_pull_strength(u32 reg)
{
	switch (reg & BYT_PULL_STR_MASK) {
	case BYT_PULL_STR_2K: return 2000;
	case BYT_PULL_STR_10K: return 10000;
	case BYT_PULL_STR_20K: return 20000;
	// The field has two bits and the other three values are handled above, so the default can be
	// nothing but 40k.
	default: return 40000;
	}
}

// Translates ohms into the field: 20000 becomes 2 << 9 = 0x400. The old strength is cleared before
// the value is checked, so on -EINVAL *reg has already changed and the caller must throw it away,
// as byt_pin_config_set does.
int byt_set_pull_strength(u32 *reg, u32 strength)
{
	*reg &= ~BYT_PULL_STR_MASK;
	switch (strength) {
	case 2000: *reg |= BYT_PULL_STR_2K; break;
	case 10000: *reg |= BYT_PULL_STR_10K; break;
	case 20000: *reg |= BYT_PULL_STR_20K; break;
	case 40000: *reg |= BYT_PULL_STR_40K; break;
	default: return -EINVAL;
	}
	return 0;
}

// On entry *config holds the parameter being asked about; on success it is replaced by the
// parameter packed with its argument. -EINVAL means the setting is not active on this pin,
// -ENOTSUPP that the parameter is not known here. A pad pulled up with 10k answers a pull-up query
// with 10000 and a pull-down query with -EINVAL.
int byt_pin_config_get(struct pinctrl_dev *pctldev, unsigned offset, unsigned long *config)
{
	struct byt_gpio *vg = pctl_to_vg(pctldev);
	enum pin_config_param param = pinconf_to_config_param(*config);
	void __iomem *conf_reg = byt_gpio_reg(vg, offset, BYT_CONF0_REG);
	void __iomem *val_reg = byt_gpio_reg(vg, offset, BYT_VAL_REG);
	void __iomem *db_reg = byt_gpio_reg(vg, offset, BYT_DEBOUNCE_REG);
	unsigned long flags;
	u32 arg = 0;

	// The two registers are read under one hold of the lock, so the pull and the input state
	// belong to the same moment.
	raw_spin_lock_irqsave(&vg->lock, flags);
	u32 conf = readl(conf_reg);
	u32 pull = conf & BYT_PULL_ASSIGN_MASK;
	u32 val = readl(val_reg);
	raw_spin_unlock_irqrestore(&vg->lock, flags);

	switch (param) {
	case PIN_CONFIG_BIAS_DISABLE:
		// Success with argument 0 says that the bias is indeed off; a pull in either direction
		// makes the answer no.
		if (pull)
			return -EINVAL;
		break;
	case PIN_CONFIG_BIAS_PULL_DOWN:
		/* A pull needs the input buffer on. */
		if ((val & BYT_INPUT_DIS) || pull != BYT_PULL_ASSIGN_DOWN)
			return -EINVAL;
		arg = byt_get_pull_strength(conf);
		break;
	case PIN_CONFIG_BIAS_PULL_UP:
		if ((val & BYT_INPUT_DIS) || pull != BYT_PULL_ASSIGN_UP)
			return -EINVAL;
		arg = byt_get_pull_strength(conf);
		break;
	case PIN_CONFIG_INPUT_DEBOUNCE: {
		// The pulse register is shared by the block and may hold a length chosen for another pin,
		// so the pad's own enable bit decides first.
		if (!(conf & BYT_DEBOUNCE_EN))
			return -EINVAL;
		raw_spin_lock_irqsave(&vg->lock, flags);
		u32 debounce = readl(db_reg);
		raw_spin_unlock_irqrestore(&vg->lock, flags);
		switch (debounce & BYT_DEBOUNCE_PULSE_MASK) {
		case BYT_DEBOUNCE_PULSE_375US: arg = 375; break;
		case BYT_DEBOUNCE_PULSE_750US: arg = 750; break;
		case BYT_DEBOUNCE_PULSE_1500US: arg = 1500; break;
		case BYT_DEBOUNCE_PULSE_3MS: arg = 3000; break;
		case BYT_DEBOUNCE_PULSE_6MS: arg = 6000; break;
		case BYT_DEBOUNCE_PULSE_12MS: arg = 12000; break;
		case BYT_DEBOUNCE_PULSE_24MS: arg = 24000; break;
		default: return -EINVAL;
		}
		break;
	}
	default:
		return -ENOTSUPP;
	}
	*config = pinconf_to_config_packed(param, arg);
	return 0;
}

// Works on a copy of conf0 and goes through the words in order, stopping at the first one that
// fails. The lock stays held from the first read to the last write; otherwise a trigger change
// made in between would be overwritten by the copy.
int byt_pin_config_set(struct pinctrl_dev *pctldev, unsigned offset, unsigned long *configs, unsigned num_configs)
{
	struct byt_gpio *vg = pctl_to_vg(pctldev);
	void __iomem *conf_reg = byt_gpio_reg(vg, offset, BYT_CONF0_REG);
	void __iomem *val_reg = byt_gpio_reg(vg, offset, BYT_VAL_REG);
	void __iomem *db_reg = byt_gpio_reg(vg, offset, BYT_DEBOUNCE_REG);
	unsigned long flags;
	int ret = 0;

	raw_spin_lock_irqsave(&vg->lock, flags);
	u32 conf = readl(conf_reg);
	u32 val = readl(val_reg);
	for (unsigned i = 0; i < num_configs && !ret; i++) {
		enum pin_config_param param = pinconf_to_config_param(configs[i]);
		u32 arg = pinconf_to_config_argument(configs[i]);
		switch (param) {
		case PIN_CONFIG_BIAS_DISABLE:
			// Just the pull direction is cleared. The strength bits may stay, since they have no
			// effect on what byt_pin_config_get reports once the direction is zero.
			conf &= ~BYT_PULL_ASSIGN_MASK;
			break;
		case PIN_CONFIG_BIAS_PULL_DOWN:
		case PIN_CONFIG_BIAS_PULL_UP:
			/* An argument of 1 asks for "some pull": the strongest. */
			if (arg == 1)
				arg = 2000;
			/* A pull acts on the input buffer: turn it on at once. */
			if (val & BYT_INPUT_DIS) {
				val &= ~BYT_INPUT_DIS;
				writel(val, val_reg);
				dev_warn(&vg->pdev->dev, "pin %u forcibly set to input mode\n", offset);
			}
			// Up and down share a two-bit field, so the old direction has to go first: ORing down
			// (0x100) onto up (0x80) would give 0x180, which is neither.
			conf &= ~BYT_PULL_ASSIGN_MASK;
			conf |= param == PIN_CONFIG_BIAS_PULL_DOWN ? BYT_PULL_ASSIGN_DOWN : BYT_PULL_ASSIGN_UP;
			// A strength other than 2000, 10000, 20000 or 40000 fails here, which ends the loop
			// and discards the copy of conf0 with the direction just set in it.
			ret = byt_set_pull_strength(&conf, arg);
			break;
		case PIN_CONFIG_INPUT_DEBOUNCE: {
			u32 debounce = readl(db_reg) & ~BYT_DEBOUNCE_PULSE_MASK;
			// Zero switches the pad's debounce off. Another argument must be one of the seven
			// pulse lengths below; 1000, for instance, gives -EINVAL, and the enable bit set here
			// is then not written.
			if (arg)
				conf |= BYT_DEBOUNCE_EN;
			else
				conf &= ~BYT_DEBOUNCE_EN;
			switch (arg) {
			case 375: debounce |= BYT_DEBOUNCE_PULSE_375US; break;
			case 750: debounce |= BYT_DEBOUNCE_PULSE_750US; break;
			case 1500: debounce |= BYT_DEBOUNCE_PULSE_1500US; break;
			case 3000: debounce |= BYT_DEBOUNCE_PULSE_3MS; break;
			case 6000: debounce |= BYT_DEBOUNCE_PULSE_6MS; break;
			case 12000: debounce |= BYT_DEBOUNCE_PULSE_12MS; break;
			case 24000: debounce |= BYT_DEBOUNCE_PULSE_24MS; break;
			default:
				if (arg)
					ret = -EINVAL;
				break;
			}
			if (!ret)
				writel(debounce, db_reg);
			break;
		}
		default:
			ret = -ENOTSUPP;
		}
	}
	/* The pad's configuration changes only when every word was good. */
	if (!ret)
		writel(conf, conf_reg);
	raw_spin_unlock_irqrestore(&vg->lock, flags);
	return ret;
}

// is_generic says that configuration words have the kernel's standard form, a parameter packed
// with an argument, which is what the two functions above unpack.
constinit const struct pinconf_ops byt_pinconf_ops = {
	.is_generic = true,
	.pin_config_get = byt_pin_config_get,
	.pin_config_set = byt_pin_config_set,
};

int byt_gpio_get(struct gpio_chip *chip, unsigned offset)
{
	struct byt_gpio *vg = chip_to_vg(chip);
	void __iomem *reg = byt_gpio_reg(vg, offset, BYT_VAL_REG);
	unsigned long flags;

	raw_spin_lock_irqsave(&vg->lock, flags);
	u32 val = readl(reg);
	raw_spin_unlock_irqrestore(&vg->lock, flags);
	// Reduces the level bit to 0 or 1. For an output this reads back the line as well, because
	// byt_gpio_set_direction leaves the input on.
	return !!(val & BYT_LEVEL);
}

void byt_gpio_set(struct gpio_chip *chip, unsigned offset, int value)
{
	struct byt_gpio *vg = chip_to_vg(chip);
	void __iomem *reg = byt_gpio_reg(vg, offset, BYT_VAL_REG);
	unsigned long flags;

	if (!reg)
		return;
	// The level shares its register with the direction bits, so the read and the write must be one
	// step; otherwise a direction change in between would be undone.
	raw_spin_lock_irqsave(&vg->lock, flags);
	u32 old_val = readl(reg);
	writel(value ? old_val | BYT_LEVEL : old_val & ~BYT_LEVEL, reg);
	raw_spin_unlock_irqrestore(&vg->lock, flags);
}

// Follows the GPIO library's convention of 0 for output and 1 for input.
int byt_gpio_get_direction(struct gpio_chip *chip, unsigned offset)
{
	struct byt_gpio *vg = chip_to_vg(chip);
	void __iomem *reg = byt_gpio_reg(vg, offset, BYT_VAL_REG);
	unsigned long flags;

	if (!reg)
		return -EINVAL;
	raw_spin_lock_irqsave(&vg->lock, flags);
	u32 value = readl(reg);
	raw_spin_unlock_irqrestore(&vg->lock, flags);
	// Output is tested first because a line set as output has both disable bits clear and would
	// pass the input test too. A register value of 0x0 gives 0, 0x2 gives 1, and 0x6, with both
	// directions off, gives -EINVAL.
	if (!(value & BYT_OUTPUT_DIS))
		return 0;
	if (!(value & BYT_INPUT_DIS))
		return 1;
	return -EINVAL;
}

int byt_gpio_direction_input(struct gpio_chip *chip, unsigned offset)
{
	// Goes through the pin control core, which takes a global GPIO number, hence base plus offset.
	// The core leads back to byt_gpio_set_direction, which writes the register.
	return pinctrl_gpio_direction_input((unsigned)chip->base + offset);
}

int byt_gpio_direction_output(struct gpio_chip *chip, unsigned offset, int value)
{
	int ret = pinctrl_gpio_direction_output((unsigned)chip->base + offset);
	if (ret)
		return ret;
	byt_gpio_set(chip, offset, value);
	return 0;
}

// Prints one line per pin with its user, direction, level, pad, mux value, triggers and pull.
// Registers are read and not written, so a listing does not disturb the lines.
void byt_gpio_dbg_show(struct seq_file *s, struct gpio_chip *chip)
{
	struct byt_gpio *vg = chip_to_vg(chip);

	for (size_t i = 0; i < vg->soc_data->npins; i++) {
		int pin = (int)vg->soc_data->pins[i].number;
		const struct byt_community *comm = byt_get_community(vg, (unsigned)pin);
		if (!comm) {
			seq_printf(s, "Could not get community for pin %i\n", pin);
			continue;
		}
		unsigned long flags;
		// conf0 and the value are read under one hold of the lock, so a line does not mix two
		// states. The lock is released on each path that skips a pin, and before the line is
		// formatted.
		raw_spin_lock_irqsave(&vg->lock, flags);
		void __iomem *reg = byt_gpio_reg(vg, (unsigned)pin, BYT_CONF0_REG);
		if (!reg) {
			seq_printf(s, "Could not retrieve pin %i conf0 reg\n", pin);
			raw_spin_unlock_irqrestore(&vg->lock, flags);
			continue;
		}
		u32 conf0 = readl(reg);
		reg = byt_gpio_reg(vg, (unsigned)pin, BYT_VAL_REG);
		if (!reg) {
			seq_printf(s, "Could not retrieve pin %i val reg\n", pin);
			raw_spin_unlock_irqrestore(&vg->lock, flags);
			continue;
		}
		u32 val = readl(reg);
		raw_spin_unlock_irqrestore(&vg->lock, flags);

		// Returns the name the line was requested under, or null when it is free. The loop index
		// serves as line offset because the pins of a block are numbered from 0 without gaps.
		const char *label = gpiochip_is_requested(chip, i);
		if (!label)
			label = "Unrequested";
		const char *pull = nullptr, *pull_str = nullptr;
		switch (conf0 & BYT_PULL_ASSIGN_MASK) {
		case BYT_PULL_ASSIGN_UP: pull = "up"; break;
		case BYT_PULL_ASSIGN_DOWN: pull = "down"; break;
		default: break;
		}
		switch (conf0 & BYT_PULL_STR_MASK) {
		case BYT_PULL_STR_2K: pull_str = "2k"; break;
		case BYT_PULL_STR_10K: pull_str = "10k"; break;
		case BYT_PULL_STR_20K: pull_str = "20k"; break;
		default: pull_str = "40k"; break;
		}
		// The pad and its register offset help in matching the listing against the hardware: score
		// pin 0 shows pad-85 and offset 0x550.
		unsigned pad = comm->pad_map[i];
		seq_printf(s, " gpio-%-3d (%-20.20s) %s %s %s pad-%-3d offset:0x%03x mux:%d %s%s%s", pin, label,
			   val & BYT_INPUT_DIS ? "  " : "in", val & BYT_OUTPUT_DIS ? "   " : "out",
			   val & BYT_LEVEL ? "hi" : "lo", (int)pad, pad * 16, (int)(conf0 & BYT_PIN_MUX),
			   conf0 & BYT_TRIG_NEG ? " fall" : "     ", conf0 & BYT_TRIG_POS ? " rise" : "     ",
			   conf0 & BYT_TRIG_LVL ? " level" : "      ");
		// The strength field holds a value even when no pull is on, so it is printed just together
		// with a direction; blanks keep the columns aligned otherwise.
		if (pull)
			seq_printf(s, " %-4s %-3s", pull, pull_str);
		else
			seq_puts(s, "          ");
		if (conf0 & BYT_IODEN)
			seq_puts(s, " open-drain");
		seq_puts(s, "\n");
	}
}

struct byt_gpio *irq_to_vg(struct irq_data *d)
{
	// The GPIO library stores the gpio_chip as the interrupt's chip data, so the way to the block
	// goes through the chip.
	return chip_to_vg(static_cast<struct gpio_chip *>(irq_data_get_irq_chip_data(d)));
}

void byt_irq_ack(struct irq_data *d)
{
	struct byt_gpio *vg = irq_to_vg(d);
	unsigned offset = (unsigned)irqd_to_hwirq(d);
	void __iomem *reg = byt_gpio_reg(vg, offset, BYT_INT_STAT_REG);
	if (!reg)
		return;
	// The plain lock is enough because the interrupt core calls ack with interrupts already off.
	raw_spin_lock(&vg->lock);
	// Status bits are cleared by writing 1 to them. A single bit is written without reading first,
	// since writing back the other pending bits would clear those interrupts as well. Pin 40
	// writes bit 8 of the word at 0x804.
	writel(BIT(offset % 32), reg);
	raw_spin_unlock(&vg->lock);
}

void byt_irq_mask(struct irq_data *d)
{
	// There is no separate mask register: the trigger bits are cleared instead. The trigger type
	// survives in the interrupt core's data, from where byt_irq_unmask sets them again.
	byt_gpio_clear_triggering(irq_to_vg(d), (unsigned)irqd_to_hwirq(d));
}

/* The pad's trigger bits arm it: they are set here, from the type stored by set_type. */
void byt_irq_unmask(struct irq_data *d)
{
	struct byt_gpio *vg = irq_to_vg(d);
	unsigned offset = (unsigned)irqd_to_hwirq(d);
	void __iomem *reg = byt_gpio_reg(vg, offset, BYT_CONF0_REG);
	unsigned long flags;

	raw_spin_lock_irqsave(&vg->lock, flags);
	// The trigger bits are ORed in and not replaced, which relies on byt_irq_mask or byt_irq_type
	// having cleared them before. Otherwise an old edge could remain next to a new one.
	u32 value = readl(reg);
	switch (irqd_get_trigger_type(d)) {
	// Level high sets TRIG_LVL and TRIG_POS, 0x03000000; level low sets TRIG_LVL and TRIG_NEG,
	// 0x05000000; both edges set 0x06000000.
	case IRQ_TYPE_LEVEL_HIGH:
		value |= BYT_TRIG_LVL | BYT_TRIG_POS;
		break;
	case IRQ_TYPE_EDGE_RISING:
		value |= BYT_TRIG_POS;
		break;
	case IRQ_TYPE_LEVEL_LOW:
		value |= BYT_TRIG_LVL | BYT_TRIG_NEG;
		break;
	case IRQ_TYPE_EDGE_FALLING:
		value |= BYT_TRIG_NEG;
		break;
	case IRQ_TYPE_EDGE_BOTH:
		value |= BYT_TRIG_NEG | BYT_TRIG_POS;
		break;
	// With no type stored, no trigger bit is added and the pad stays quiet.
	default:
		break;
	}
	writel(value, reg);
	raw_spin_unlock_irqrestore(&vg->lock, flags);
}

// Prepares the pad and picks the flow handler but leaves the pad disarmed: the trigger bits are
// cleared here and set in byt_irq_unmask from the type the core stores.
int byt_irq_type(struct irq_data *d, unsigned type)
{
	struct byt_gpio *vg = irq_to_vg(d);
	unsigned offset = (unsigned)irqd_to_hwirq(d);
	void __iomem *reg = byt_gpio_reg(vg, offset, BYT_CONF0_REG);
	unsigned long flags;

	if (offset >= vg->chip.ngpio || !reg)
		return -EINVAL;
	raw_spin_lock_irqsave(&vg->lock, flags);
	u32 value = readl(reg);
	/* A pad routed straight to the interrupt controller cannot also feed this chip. */
	WARN(value & BYT_DIRECT_IRQ_EN, "Bad pad config for io mode, force direct_irq_en bit clearing");
	value &= ~(BYT_DIRECT_IRQ_EN | BYT_TRIG_MASK);
	writel(value, reg);
	// An edge has to be acknowledged before its handler runs so that a new edge is not lost, while
	// a level has to stay masked until the device has been served; the two flow handlers do just
	// that. A type of none keeps the handler already installed.
	if (type & IRQ_TYPE_EDGE_BOTH)
		irq_set_handler_locked(d, handle_edge_irq);
	else if (type & IRQ_TYPE_LEVEL_MASK)
		irq_set_handler_locked(d, handle_level_irq);
	raw_spin_unlock_irqrestore(&vg->lock, flags);
	return 0;
}

// Constant and shared, so it is copied into byt_gpio before use. IRQCHIP_SKIP_SET_WAKE makes
// wake-up requests succeed without a set_wake callback.
constinit const struct irq_chip byt_irqchip_template = {
	.name = "BYT-GPIO",
	.irq_ack = byt_irq_ack,
	.irq_mask = byt_irq_mask,
	.irq_unmask = byt_irq_unmask,
	.irq_set_type = byt_irq_type,
	.flags = IRQCHIP_SKIP_SET_WAKE,
};

// Runs on the parent interrupt, finds the pending pins of the block and passes each to its own
// interrupt. The acknowledgement of a single pin is left to that interrupt's flow handler through
// byt_irq_ack.
void byt_gpio_irq_handler(struct irq_desc *desc)
{
	auto *chip = static_cast<struct gpio_chip *>(irq_desc_get_handler_data(desc));
	struct byt_gpio *vg = chip_to_vg(chip);
	struct irq_chip *parent = irq_desc_get_chip(desc);

	// One status word per 32 pins. The score block with 102 pins reads four, for bases 0, 32, 64
	// and 96; sus reads two and ncore one.
	for (unsigned base = 0; base < vg->chip.ngpio; base += 32) {
		void __iomem *reg = byt_gpio_reg(vg, base, BYT_INT_STAT_REG);
		if (!reg) {
			dev_warn(&vg->pdev->dev, "Pin %i: could not retrieve interrupt status register\n", (int)base);
			continue;
		}
		// Held for the read alone: the handlers called below take the same lock in ack and mask,
		// so keeping it would deadlock.
		raw_spin_lock(&vg->lock);
		unsigned long pending = readl(reg);
		raw_spin_unlock(&vg->lock);
		for (unsigned bit = 0; bit < 32; bit++) {
			if (!(pending & BIT(bit)))
				continue;
			unsigned virq = irq_find_mapping(vg->chip.irqdomain, base + bit);
			/* Status bits past the last pin have no interrupt. */
			if (virq)
				generic_handle_irq(virq);
		}
	}
	// Tells the parent controller that the interrupt is done, after the pins have been served, so
	// that it can deliver the next one.
	if (parent && parent->irq_eoi)
		parent->irq_eoi(irq_desc_get_irq_data(desc));
}

void byt_gpio_irq_init_hw(struct byt_gpio *vg)
{
	struct device *dev = &vg->pdev->dev;

	/* Pads firmware left armed as GPIO interrupts are quieted until someone asks. */
	for (size_t i = 0; i < vg->soc_data->npins; i++) {
		unsigned pin = vg->soc_data->pins[i].number;
		void __iomem *reg = byt_gpio_reg(vg, pin, BYT_CONF0_REG);
		if (!reg) {
			dev_warn(dev, "Pin %i: could not retrieve conf0 register\n", (int)i);
			continue;
		}
		u32 value = readl(reg);
		// Two conditions must hold: the pad is muxed as a GPIO, and its interrupt does not go
		// straight to the interrupt controller. Pads used by another function or routed directly
		// keep their triggers. Using i for the pin works because the tables number pins by
		// position.
		if ((value & BYT_PIN_MUX) == byt_get_gpio_mux(vg, (unsigned)i) && !(value & BYT_DIRECT_IRQ_EN)) {
			byt_gpio_clear_triggering(vg, (unsigned)i);
			dev_dbg(dev, "disabling GPIO %d\n", (int)i);
		}
	}
	for (unsigned base = 0; base < vg->soc_data->npins; base += 32) {
		void __iomem *reg = byt_gpio_reg(vg, base, BYT_INT_STAT_REG);
		if (!reg) {
			dev_warn(dev, "Pin %i: could not retrieve irq status reg\n", (int)base);
			continue;
		}
		// Writing ones clears the 32 status bits of the bank. This follows the disarming above,
		// because a pad still armed could set its bit again at once.
		writel(0xffffffff, reg);
		/* A status bit that stays set belongs to a pad no one can clear. */
		if (readl(reg))
			dev_err(dev, "GPIO interrupt error, pins misconfigured\n");
	}
}

// Adds the GPIO chip, ties its lines to the pins and, if the device has an interrupt, adds the
// interrupt chip. The pin controller must be registered first. After the chip is added, a failure
// goes through the label that removes it again.
int byt_gpio_probe(struct byt_gpio *vg)
{
	struct platform_device *pdev = vg->pdev;
	struct gpio_chip *gc = &vg->chip;
	int ret;

	raw_spin_lock_init(&vg->lock);
	gc->label = dev_name(&pdev->dev);
	gc->parent = &pdev->dev;
	// Lets the GPIO library choose the number range; code that needs a global number has to add
	// chip->base.
	gc->base = -1;
	gc->can_sleep = false;
	gc->ngpio = (u16)vg->soc_data->npins;
	// The generic request and free go to the pin control core, which calls byt_gpio_request_enable
	// and byt_gpio_disable_free. That is how a requested line gets its mux and its power
	// reference.
	gc->request = gpiochip_generic_request;
	gc->free = gpiochip_generic_free;
	gc->get_direction = byt_gpio_get_direction;
	gc->direction_input = byt_gpio_direction_input;
	gc->direction_output = byt_gpio_direction_output;
	gc->get = byt_gpio_get;
	gc->set = byt_gpio_set;
	gc->dbg_show = byt_gpio_dbg_show;

	// Memory tied to the device, so the error paths here need not free it. The size follows ngpio,
	// which is the number of pins that suspend walks.
	vg->saved_context = static_cast<struct byt_gpio_pin_context *>(
		devm_kcalloc(&pdev->dev, gc->ngpio, sizeof(struct byt_gpio_pin_context), GFP_KERNEL));
	if (!vg->saved_context)
		return -ENOMEM;
	ret = gpiochip_add_data(gc, vg);
	if (ret) {
		dev_err(&pdev->dev, "failed adding byt-gpio chip\n");
		return ret;
	}
	ret = gpiochip_add_pin_range(gc, dev_name(&pdev->dev), 0, 0, (unsigned)vg->soc_data->npins);
	if (ret) {
		dev_err(&pdev->dev, "failed to add GPIO pin range\n");
		goto fail;
	}
	{
		struct resource *irq_rc = platform_get_resource(pdev, IORESOURCE_IRQ, 0);
		// A block without an interrupt, or with one numbered 0, still works as a plain GPIO chip.
		if (irq_rc && irq_rc->start) {
			// Old triggers and status bits are dealt with before the parent interrupt is
			// connected; otherwise firmware leftovers would reach the handler as soon as it is
			// installed.
			byt_gpio_irq_init_hw(vg);
			vg->irqchip = byt_irqchip_template;
			// The lines start with handle_simple_irq and no type; byt_irq_type puts in the edge or
			// level handler once a user asks for a type.
			ret = gpiochip_irqchip_add(gc, &vg->irqchip, 0, handle_simple_irq, IRQ_TYPE_NONE);
			if (ret) {
				dev_err(&pdev->dev, "failed to add irqchip\n");
				goto fail;
			}
			// Last, because from here on the handler may run, and it looks up pins in the
			// interrupt domain created just above.
			gpiochip_set_chained_irqchip(gc, &vg->irqchip, (int)irq_rc->start, byt_gpio_irq_handler);
		}
	}
	return 0;

fail:
	gpiochip_remove(gc);
	return ret;
}

int byt_set_soc_data(struct byt_gpio *vg, const struct byt_pinctrl_soc_data *soc_data)
{
	vg->soc_data = soc_data;
	// The table entries are constant while reg_base has to be filled in, so each device gets its
	// own copy, freed with the device.
	vg->communities_copy = static_cast<struct byt_community *>(devm_kcalloc(
		&vg->pdev->dev, soc_data->ncommunities, sizeof(struct byt_community), GFP_KERNEL));
	if (!vg->communities_copy)
		return -ENOMEM;
	for (size_t i = 0; i < soc_data->ncommunities; i++) {
		struct byt_community *comm = &vg->communities_copy[i];
		*comm = soc_data->communities[i];
		// The three blocks have one community each, so the device's first memory resource is
		// mapped once.
		struct resource *mem_rc = platform_get_resource(vg->pdev, IORESOURCE_MEM, 0);
		comm->reg_base = devm_ioremap_resource(&vg->pdev->dev, mem_rc);
		// The mapping reports failure as an error encoded in the pointer and not as null, so a
		// null test would miss it.
		if (IS_ERR(comm->reg_base))
			return (int)PTR_ERR(comm->reg_base);
	}
	return 0;
}

// Picks the block's tables, maps its registers, registers the pin controller and then the GPIO
// chip. The order matters: the controller's callbacks need tables and mapping, and the GPIO chip
// needs the controller.
int byt_pinctrl_probe(struct platform_device *pdev)
{
	const struct byt_pinctrl_soc_data *soc_data = nullptr;
	struct acpi_device *acpi_dev = ACPI_COMPANION(&pdev->dev);
	int ret;

	if (!acpi_dev || !acpi_match_device(byt_gpio_acpi_match, &pdev->dev))
		return -ENODEV;
	for (size_t i = 0; byt_soc_data[i]; i++) {
		// The three blocks share their hardware IDs, so the unique ID chooses: "1" is score, "2"
		// ncore and "3" sus. A device without one matches nothing and ends in -ENODEV.
		if (acpi_dev->uid && !strcmp(acpi_dev->uid, byt_soc_data[i]->uid)) {
			soc_data = byt_soc_data[i];
			break;
		}
	}
	if (!soc_data)
		return -ENODEV;

	auto *vg = static_cast<struct byt_gpio *>(devm_kzalloc(&pdev->dev, sizeof(struct byt_gpio), GFP_KERNEL));
	if (!vg)
		return -ENOMEM;
	vg->pdev = pdev;
	ret = byt_set_soc_data(vg, soc_data);
	if (ret) {
		dev_err(&pdev->dev, "failed to set soc data\n");
		return ret;
	}

	vg->pctl_desc.name = dev_name(&pdev->dev);
	vg->pctl_desc.pins = soc_data->pins;
	vg->pctl_desc.npins = (unsigned)soc_data->npins;
	vg->pctl_desc.pctlops = &byt_pinctrl_ops;
	vg->pctl_desc.pmxops = &byt_pinmux_ops;
	vg->pctl_desc.confops = &byt_pinconf_ops;
	// From this call on the core may use the operations above, so the descriptor, soc_data and the
	// mapped registers have to be complete. vg goes along as the driver data that pctl_to_vg
	// returns.
	vg->pctl_dev = pinctrl_register(&vg->pctl_desc, &pdev->dev, vg);
	if (IS_ERR(vg->pctl_dev)) {
		dev_err(&pdev->dev, "failed to register pinctrl driver\n");
		return (int)PTR_ERR(vg->pctl_dev);
	}
	ret = byt_gpio_probe(vg);
	if (ret) {
		// Undoes the registration by hand, as pinctrl_register is not tied to the device's
		// lifetime the way the allocations are.
		pinctrl_unregister(vg->pctl_dev);
		return ret;
	}
	// The suspend and resume callbacks fetch vg through this pointer.
	platform_set_drvdata(pdev, vg);
	pm_runtime_enable(&pdev->dev);
	return 0;
}

// Saves what may have to be put back after sleep, pin by pin, and changes no register. Pins
// without registers are skipped here and in byt_gpio_resume alike, so their slots are not used.
int byt_gpio_suspend(struct device *dev)
{
	auto *vg = static_cast<struct byt_gpio *>(dev_get_drvdata(dev));

	for (size_t i = 0; i < vg->soc_data->npins; i++) {
		unsigned pin = vg->soc_data->pins[i].number;
		void __iomem *reg = byt_gpio_reg(vg, pin, BYT_CONF0_REG);
		if (!reg) {
			dev_warn(dev, "Pin %i: could not retrieve conf0 register\n", (int)i);
			continue;
		}
		// Stored already masked, so resume can compare it directly with a masked read. The mask is
		// 0x0f000007: mux value, three trigger bits and the direct interrupt bit.
		vg->saved_context[i].conf0 = readl(reg) & BYT_CONF0_RESTORE_MASK;
		reg = byt_gpio_reg(vg, pin, BYT_VAL_REG);
		vg->saved_context[i].val = readl(reg) & BYT_VAL_RESTORE_MASK;
	}
	return 0;
}

// Compares each pad with its saved state and writes just the registers that differ, so pads that
// kept their state see no write.
int byt_gpio_resume(struct device *dev)
{
	auto *vg = static_cast<struct byt_gpio *>(dev_get_drvdata(dev));

	for (size_t i = 0; i < vg->soc_data->npins; i++) {
		unsigned pin = vg->soc_data->pins[i].number;
		void __iomem *reg = byt_gpio_reg(vg, pin, BYT_CONF0_REG);
		if (!reg) {
			dev_warn(dev, "Pin %i: could not retrieve conf0 register\n", (int)i);
			continue;
		}
		u32 value = readl(reg);
		if ((value & BYT_CONF0_RESTORE_MASK) != vg->saved_context[i].conf0) {
			// Replaces the saved bits and keeps the rest as found. If conf0 reads 0x00000080 and
			// 0x02000000 was saved, 0x02000080 is written: the rising trigger returns and the
			// pull-up bit stays.
			value &= ~BYT_CONF0_RESTORE_MASK;
			value |= vg->saved_context[i].conf0;
			writel(value, reg);
			dev_info(dev, "restored pin %d conf0 %#08x", (int)i, value);
		}
		// The mux and triggers in conf0 go back before direction and level.
		reg = byt_gpio_reg(vg, pin, BYT_VAL_REG);
		value = readl(reg);
		if ((value & BYT_VAL_RESTORE_MASK) != vg->saved_context[i].val) {
			value &= ~BYT_VAL_RESTORE_MASK;
			value |= vg->saved_context[i].val;
			writel(value, reg);
			dev_dbg(dev, "restored pin %d val %#08x\n", (int)i, value);
		}
	}
	return 0;
}

int byt_gpio_runtime_suspend(struct device *)
{
	// Has nothing to save or switch and reports success, which lets the runtime PM references
	// taken per requested line come and go.
	return 0;
}

int byt_gpio_runtime_resume(struct device *)
{
	return 0;
}

// The same pair serves suspend, the hibernation image and power-off. The late and early phases
// place the saving after the ordinary suspend callbacks of other drivers and the restoring before
// their resume, so those drivers find their lines set up.
constinit const struct dev_pm_ops byt_gpio_pm_ops = {
	.suspend_late = byt_gpio_suspend,
	.resume_early = byt_gpio_resume,
	.freeze_late = byt_gpio_suspend,
	.thaw_early = byt_gpio_resume,
	.poweroff_late = byt_gpio_suspend,
	.restore_early = byt_gpio_resume,
	.runtime_suspend = byt_gpio_runtime_suspend,
	.runtime_resume = byt_gpio_runtime_resume,
};

// The ACPI table binds the driver to its devices, and the pm table is reached through the same
// structure.
constinit struct platform_driver byt_gpio_driver = {
	.probe = byt_pinctrl_probe,
	.driver = {
		.name = "byt_gpio",
		/* No removal: the block lives as long as the system. */
		.suppress_bind_attrs = true,
		.acpi_match_table = byt_gpio_acpi_match,
		.pm = &byt_gpio_pm_ops,
	},
};

} // namespace

extern "C" int byt_gpio_init(void);
extern "C" int byt_gpio_init(void)
{
	return platform_driver_register(&byt_gpio_driver);
}
// Runs before the ordinary device initcalls, so the GPIO and interrupt lines can be there by the
// time built-in drivers that need them are probed.
subsys_initcall(byt_gpio_init);
