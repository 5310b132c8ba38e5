/*
 * Broxton and APL pin controllers ("broxton-pinctrl"): the SoC tables and
 * the front end that picks one of them for a device before handing it to
 * the common Intel core.
 */
#include "pinctrl-intel.h"
#include <varno/acpi_bus.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/platform_device.h>
#include <varno/pm.h>
#include <varno/string.h>

namespace {

// Builds one community initializer with the register offsets shared by both SoCs, so a change here
// reaches each of the nine communities below. Both s and e are inclusive pin numbers, hence the +
// 1: BXT_COMMUNITY(0, 0, 82) gives pin_base 0 and npins 82 - 0 + 1 = 83. Passing a count in place
// of the last pin would claim one pin too many.
#define BXT_COMMUNITY(b, s, e)                                                                              \
	{                                                                                                   \
		.barno = (b), .padown_offset = 0x020, .padcfglock_offset = 0x060, .hostown_offset = 0x080, \
		.ie_offset = 0x110, .pin_base = (s), .gpp_size = 32, .npins = ((e) - (s) + 1),             \
	}

/* Broxton north */
constinit const struct pinctrl_pin_desc bxt_north_pins[] = {
	PINCTRL_PIN(0, "GPIO_0"), PINCTRL_PIN(1, "GPIO_1"), PINCTRL_PIN(2, "GPIO_2"),
	PINCTRL_PIN(3, "GPIO_3"), PINCTRL_PIN(4, "GPIO_4"), PINCTRL_PIN(5, "GPIO_5"),
	PINCTRL_PIN(6, "GPIO_6"), PINCTRL_PIN(7, "GPIO_7"), PINCTRL_PIN(8, "GPIO_8"),
	PINCTRL_PIN(9, "GPIO_9"), PINCTRL_PIN(10, "GPIO_10"), PINCTRL_PIN(11, "GPIO_11"),
	PINCTRL_PIN(12, "GPIO_12"), PINCTRL_PIN(13, "GPIO_13"), PINCTRL_PIN(14, "GPIO_14"),
	PINCTRL_PIN(15, "GPIO_15"), PINCTRL_PIN(16, "GPIO_16"), PINCTRL_PIN(17, "GPIO_17"),
	PINCTRL_PIN(18, "GPIO_18"), PINCTRL_PIN(19, "GPIO_19"), PINCTRL_PIN(20, "GPIO_20"),
	PINCTRL_PIN(21, "GPIO_21"), PINCTRL_PIN(22, "GPIO_22"), PINCTRL_PIN(23, "GPIO_23"),
	PINCTRL_PIN(24, "GPIO_24"), PINCTRL_PIN(25, "GPIO_25"), PINCTRL_PIN(26, "GPIO_26"),
	PINCTRL_PIN(27, "GPIO_27"), PINCTRL_PIN(28, "GPIO_28"), PINCTRL_PIN(29, "GPIO_29"),
	PINCTRL_PIN(30, "GPIO_30"), PINCTRL_PIN(31, "GPIO_31"), PINCTRL_PIN(32, "GPIO_32"),
	PINCTRL_PIN(33, "GPIO_33"), PINCTRL_PIN(34, "PWM0"), PINCTRL_PIN(35, "PWM1"),
	PINCTRL_PIN(36, "PWM2"), PINCTRL_PIN(37, "PWM3"), PINCTRL_PIN(38, "LPSS_UART0_RXD"),
	PINCTRL_PIN(39, "LPSS_UART0_TXD"), PINCTRL_PIN(40, "LPSS_UART0_RTS_B"), PINCTRL_PIN(41, "LPSS_UART0_CTS_B"),
	PINCTRL_PIN(42, "LPSS_UART1_RXD"), PINCTRL_PIN(43, "LPSS_UART1_TXD"), PINCTRL_PIN(44, "LPSS_UART1_RTS_B"),
	PINCTRL_PIN(45, "LPSS_UART1_CTS_B"), PINCTRL_PIN(46, "LPSS_UART2_RXD"), PINCTRL_PIN(47, "LPSS_UART2_TXD"),
	PINCTRL_PIN(48, "LPSS_UART2_RTS_B"), PINCTRL_PIN(49, "LPSS_UART2_CTS_B"), PINCTRL_PIN(50, "ISH_UART0_RXD"),
	PINCTRL_PIN(51, "ISH_UART0_TXT"), PINCTRL_PIN(52, "ISH_UART0_RTS_B"), PINCTRL_PIN(53, "ISH_UART0_CTS_B"),
	PINCTRL_PIN(54, "ISH_UART1_RXD"), PINCTRL_PIN(55, "ISH_UART1_TXT"), PINCTRL_PIN(56, "ISH_UART1_RTS_B"),
	PINCTRL_PIN(57, "ISH_UART1_CTS_B"), PINCTRL_PIN(58, "ISH_UART2_RXD"), PINCTRL_PIN(59, "ISH_UART2_TXD"),
	PINCTRL_PIN(60, "ISH_UART2_RTS_B"), PINCTRL_PIN(61, "ISH_UART2_CTS_B"), PINCTRL_PIN(62, "GP_CAMERASB00"),
	PINCTRL_PIN(63, "GP_CAMERASB01"), PINCTRL_PIN(64, "GP_CAMERASB02"), PINCTRL_PIN(65, "GP_CAMERASB03"),
	PINCTRL_PIN(66, "GP_CAMERASB04"), PINCTRL_PIN(67, "GP_CAMERASB05"), PINCTRL_PIN(68, "GP_CAMERASB06"),
	PINCTRL_PIN(69, "GP_CAMERASB07"), PINCTRL_PIN(70, "GP_CAMERASB08"), PINCTRL_PIN(71, "GP_CAMERASB09"),
	PINCTRL_PIN(72, "GP_CAMERASB10"), PINCTRL_PIN(73, "GP_CAMERASB11"), PINCTRL_PIN(74, "TCK"),
	PINCTRL_PIN(75, "TRST_B"), PINCTRL_PIN(76, "TMS"), PINCTRL_PIN(77, "TDI"),
	PINCTRL_PIN(78, "CX_PMODE"), PINCTRL_PIN(79, "CX_PREQ_B"), PINCTRL_PIN(80, "JTAGX"),
	PINCTRL_PIN(81, "CX_PRDY_B"), PINCTRL_PIN(82, "TDO"),
};
// Group members are pin numbers from the pin table of the same community. Numbering restarts at 0
// in each community, so 34 is PWM0 here but AVS_I2S2_SDI in the northwest table.
constinit const unsigned bxt_north_pwm0_pins[] = { 34 };
constinit const unsigned bxt_north_pwm1_pins[] = { 35 };
constinit const unsigned bxt_north_pwm2_pins[] = { 36 };
constinit const unsigned bxt_north_pwm3_pins[] = { 37 };
// The four numbers follow the pin table: RXD, TXD, RTS_B, CTS_B. The uart1 and uart2 sets repeat
// that order, four pins further on each time.
constinit const unsigned bxt_north_uart0_pins[] = { 38, 39, 40, 41 };
constinit const unsigned bxt_north_uart1_pins[] = { 42, 43, 44, 45 };
constinit const unsigned bxt_north_uart2_pins[] = { 46, 47, 48, 49 };
// The "b" sets are a second place to bring out the same UARTs. Pins 50 to 61 are named after the
// ISH UARTs in the pin table, and the group table gives them another mode so that they carry
// uart0, uart1 and uart2 instead.
constinit const unsigned bxt_north_uart0b_pins[] = { 50, 51, 52, 53 };
constinit const unsigned bxt_north_uart1b_pins[] = { 54, 55, 56, 57 };
constinit const unsigned bxt_north_uart2b_pins[] = { 58, 59, 60, 61 };
// These are the very pins of uart2b; what differs is the mode, 2 for uart2b and 3 for uart3. A pad
// holds one mode at a time, so uart3 and the second uart2 route exclude each other on a board.
constinit const unsigned bxt_north_uart3_pins[] = { 58, 59, 60, 61 };
// The last argument of PIN_GROUP is the pad mode to be set for all pins of the group. Mode 1
// selects the function the pads are named after, while 2 and 3 select alternates. The array name
// is passed whole, so the group size follows the pin array.
constinit const struct intel_pingroup bxt_north_groups[] = {
	PIN_GROUP("pwm0_grp", bxt_north_pwm0_pins, 1),
	PIN_GROUP("pwm1_grp", bxt_north_pwm1_pins, 1),
	PIN_GROUP("pwm2_grp", bxt_north_pwm2_pins, 1),
	PIN_GROUP("pwm3_grp", bxt_north_pwm3_pins, 1),
	PIN_GROUP("uart0_grp", bxt_north_uart0_pins, 1),
	PIN_GROUP("uart1_grp", bxt_north_uart1_pins, 1),
	PIN_GROUP("uart2_grp", bxt_north_uart2_pins, 1),
	PIN_GROUP("uart0b_grp", bxt_north_uart0b_pins, 2),
	PIN_GROUP("uart1b_grp", bxt_north_uart1b_pins, 2),
	PIN_GROUP("uart2b_grp", bxt_north_uart2b_pins, 2),
	PIN_GROUP("uart3_grp", bxt_north_uart3_pins, 3),
};
// Functions refer to groups by name, not by index or pointer. The string must match the PIN_GROUP
// name in the table above exactly; the compiler can't notice a misspelling.
constinit const char *const bxt_north_pwm0_groups[] = { "pwm0_grp" };
constinit const char *const bxt_north_pwm1_groups[] = { "pwm1_grp" };
constinit const char *const bxt_north_pwm2_groups[] = { "pwm2_grp" };
constinit const char *const bxt_north_pwm3_groups[] = { "pwm3_grp" };
// Two entries mean the function has two alternative routes: uart0 comes out either on pins 38 to
// 41 in mode 1 or on pins 50 to 53 in mode 2. The board's pin configuration has to say which group
// it wants.
constinit const char *const bxt_north_uart0_groups[] = { "uart0_grp", "uart0b_grp" };
constinit const char *const bxt_north_uart1_groups[] = { "uart1_grp", "uart1b_grp" };
constinit const char *const bxt_north_uart2_groups[] = { "uart2_grp", "uart2b_grp" };
// uart3 has a single route in this community, the one that shares its pins with uart2b_grp.
constinit const char *const bxt_north_uart3_groups[] = { "uart3_grp" };
// Function names are what a pin configuration asks for; each entry carries its list of candidate
// groups. A new function needs all four parts: a pin array, a group, a group name list and an
// entry here.
constinit const struct intel_function bxt_north_functions[] = {
	FUNCTION("pwm0", bxt_north_pwm0_groups),
	FUNCTION("pwm1", bxt_north_pwm1_groups),
	FUNCTION("pwm2", bxt_north_pwm2_groups),
	FUNCTION("pwm3", bxt_north_pwm3_groups),
	FUNCTION("uart0", bxt_north_uart0_groups),
	FUNCTION("uart1", bxt_north_uart1_groups),
	FUNCTION("uart2", bxt_north_uart2_groups),
	FUNCTION("uart3", bxt_north_uart3_groups),
};
// The end pin has to be the last number in bxt_north_pins. The range 0 to 82 gives 83 pins, the
// same as ARRAY_SIZE of the pin table; when a pin is added, this number must be changed by hand.
constinit const struct intel_community bxt_north_communities[] = {
	BXT_COMMUNITY(0, 0, 82),
};
// The uid is a string because the probe compares it as text with the ACPI unique ID. It must be
// unique within its SoC list, but the APL north data can use "1" too, since the hardware ID has
// already selected the list by then.
constinit const struct intel_pinctrl_soc_data bxt_north_soc_data = {
	.uid = "1",
	.pins = bxt_north_pins,
	.npins = ARRAY_SIZE(bxt_north_pins),
	.groups = bxt_north_groups,
	.ngroups = ARRAY_SIZE(bxt_north_groups),
	.functions = bxt_north_functions,
	.nfunctions = ARRAY_SIZE(bxt_north_functions),
	.communities = bxt_north_communities,
	.ncommunities = ARRAY_SIZE(bxt_north_communities),
};

/* Broxton northwest */
constinit const struct pinctrl_pin_desc bxt_northwest_pins[] = {
	PINCTRL_PIN(0, "PMC_SPI_FS0"), PINCTRL_PIN(1, "PMC_SPI_FS1"), PINCTRL_PIN(2, "PMC_SPI_FS2"),
	PINCTRL_PIN(3, "PMC_SPI_RXD"), PINCTRL_PIN(4, "PMC_SPI_TXD"), PINCTRL_PIN(5, "PMC_SPI_CLK"),
	PINCTRL_PIN(6, "PMC_UART_RXD"), PINCTRL_PIN(7, "PMC_UART_TXD"), PINCTRL_PIN(8, "PMIC_PWRGOOD"),
	PINCTRL_PIN(9, "PMIC_RESET_B"), PINCTRL_PIN(10, "RTC_CLK"), PINCTRL_PIN(11, "PMIC_SDWN_B"),
	PINCTRL_PIN(12, "PMIC_BCUDISW2"), PINCTRL_PIN(13, "PMIC_BCUDISCRIT"), PINCTRL_PIN(14, "PMIC_THERMTRIP_B"),
	PINCTRL_PIN(15, "PMIC_STDBY"), PINCTRL_PIN(16, "SVID0_ALERT_B"), PINCTRL_PIN(17, "SVID0_DATA"),
	PINCTRL_PIN(18, "SVID0_CLK"), PINCTRL_PIN(19, "PMIC_I2C_SCL"), PINCTRL_PIN(20, "PMIC_I2C_SDA"),
	PINCTRL_PIN(21, "AVS_I2S1_MCLK"), PINCTRL_PIN(22, "AVS_I2S1_BCLK"), PINCTRL_PIN(23, "AVS_I2S1_WS_SYNC"),
	PINCTRL_PIN(24, "AVS_I2S1_SDI"), PINCTRL_PIN(25, "AVS_I2S1_SDO"), PINCTRL_PIN(26, "AVS_M_CLK_A1"),
	PINCTRL_PIN(27, "AVS_M_CLK_B1"), PINCTRL_PIN(28, "AVS_M_DATA_1"), PINCTRL_PIN(29, "AVS_M_CLK_AB2"),
	PINCTRL_PIN(30, "AVS_M_DATA_2"), PINCTRL_PIN(31, "AVS_I2S2_MCLK"), PINCTRL_PIN(32, "AVS_I2S2_BCLK"),
	PINCTRL_PIN(33, "AVS_I2S2_WS_SYNC"), PINCTRL_PIN(34, "AVS_I2S2_SDI"), PINCTRL_PIN(35, "AVS_I2S2_SDOK"),
	PINCTRL_PIN(36, "AVS_I2S3_BCLK"), PINCTRL_PIN(37, "AVS_I2S3_WS_SYNC"), PINCTRL_PIN(38, "AVS_I2S3_SDI"),
	PINCTRL_PIN(39, "AVS_I2S3_SDO"), PINCTRL_PIN(40, "AVS_I2S4_BCLK"), PINCTRL_PIN(41, "AVS_I2S4_WS_SYNC"),
	PINCTRL_PIN(42, "AVS_I2S4_SDI"), PINCTRL_PIN(43, "AVS_I2S4_SDO"), PINCTRL_PIN(44, "PROCHOT_B"),
	PINCTRL_PIN(45, "FST_SPI_CS0_B"), PINCTRL_PIN(46, "FST_SPI_CS1_B"), PINCTRL_PIN(47, "FST_SPI_MOSI_IO0"),
	PINCTRL_PIN(48, "FST_SPI_MISO_IO1"), PINCTRL_PIN(49, "FST_SPI_IO2"), PINCTRL_PIN(50, "FST_SPI_IO3"),
	PINCTRL_PIN(51, "FST_SPI_CLK"), PINCTRL_PIN(52, "FST_SPI_CLK_FB"), PINCTRL_PIN(53, "GP_SSP_0_CLK"),
	PINCTRL_PIN(54, "GP_SSP_0_FS0"), PINCTRL_PIN(55, "GP_SSP_0_FS1"), PINCTRL_PIN(56, "GP_SSP_0_FS2"),
	PINCTRL_PIN(57, "GP_SSP_0_RXD"), PINCTRL_PIN(58, "GP_SSP_0_TXD"), PINCTRL_PIN(59, "GP_SSP_1_CLK"),
	PINCTRL_PIN(60, "GP_SSP_1_FS0"), PINCTRL_PIN(61, "GP_SSP_1_FS1"), PINCTRL_PIN(62, "GP_SSP_1_FS2"),
	PINCTRL_PIN(63, "GP_SSP_1_FS3"), PINCTRL_PIN(64, "GP_SSP_1_RXD"), PINCTRL_PIN(65, "GP_SSP_1_TXD"),
	PINCTRL_PIN(66, "GP_SSP_2_CLK"), PINCTRL_PIN(67, "GP_SSP_2_FS0"), PINCTRL_PIN(68, "GP_SSP_2_FS1"),
	PINCTRL_PIN(69, "GP_SSP_2_FS2"), PINCTRL_PIN(70, "GP_SSP_2_RXD"), PINCTRL_PIN(71, "GP_SSP_2_TXD"),
};
// Pins 53 to 58 are the clock, three frame selects, RXD and TXD of GP_SSP_0.
constinit const unsigned bxt_northwest_ssp0_pins[] = { 53, 54, 55, 56, 57, 58 };
// This port has seven pins where ssp0 and ssp2 have six, because it has a fourth frame select, FS3
// on pin 63.
constinit const unsigned bxt_northwest_ssp1_pins[] = { 59, 60, 61, 62, 63, 64, 65 };
constinit const unsigned bxt_northwest_ssp2_pins[] = { 66, 67, 68, 69, 70, 71 };
// uart3 borrows the inner four pins of ssp2: FS0, FS1, FS2 and RXD. The clock on 66 and TXD on 71
// stay outside the group, but ssp2 can't work as a whole while uart3 holds the other four.
constinit const unsigned bxt_northwest_uart3_pins[] = { 67, 68, 69, 70 };
// The ssp2 and uart3 groups overlap on pins 67 to 70 and differ in mode, 1 against 2. Most pins of
// this community, such as the PMIC and AVS ones, belong to no group and so can't be muxed through
// a function here.
constinit const struct intel_pingroup bxt_northwest_groups[] = {
	PIN_GROUP("ssp0_grp", bxt_northwest_ssp0_pins, 1),
	PIN_GROUP("ssp1_grp", bxt_northwest_ssp1_pins, 1),
	PIN_GROUP("ssp2_grp", bxt_northwest_ssp2_pins, 1),
	PIN_GROUP("uart3_grp", bxt_northwest_uart3_pins, 2),
};
constinit const char *const bxt_northwest_ssp0_groups[] = { "ssp0_grp" };
constinit const char *const bxt_northwest_ssp1_groups[] = { "ssp1_grp" };
constinit const char *const bxt_northwest_ssp2_groups[] = { "ssp2_grp" };
// The north community offers a uart3 function with a uart3_grp as well. The names don't clash,
// because each community has its own soc data and is probed as a device of its own.
constinit const char *const bxt_northwest_uart3_groups[] = { "uart3_grp" };
constinit const struct intel_function bxt_northwest_functions[] = {
	FUNCTION("ssp0", bxt_northwest_ssp0_groups),
	FUNCTION("ssp1", bxt_northwest_ssp1_groups),
	FUNCTION("ssp2", bxt_northwest_ssp2_groups),
	FUNCTION("uart3", bxt_northwest_uart3_groups),
};
// Pins 0 to 71 make 72, matching the pin table.
constinit const struct intel_community bxt_northwest_communities[] = {
	BXT_COMMUNITY(0, 0, 71),
};
// The counts are taken with ARRAY_SIZE, so groups and functions can be added without touching this
// structure. The community range is the one size that doesn't follow on its own.
constinit const struct intel_pinctrl_soc_data bxt_northwest_soc_data = {
	.uid = "2",
	.pins = bxt_northwest_pins,
	.npins = ARRAY_SIZE(bxt_northwest_pins),
	.groups = bxt_northwest_groups,
	.ngroups = ARRAY_SIZE(bxt_northwest_groups),
	.functions = bxt_northwest_functions,
	.nfunctions = ARRAY_SIZE(bxt_northwest_functions),
	.communities = bxt_northwest_communities,
	.ncommunities = ARRAY_SIZE(bxt_northwest_communities),
};

/* Broxton west */
constinit const struct pinctrl_pin_desc bxt_west_pins[] = {
	PINCTRL_PIN(0, "LPSS_I2C0_SDA"), PINCTRL_PIN(1, "LPSS_I2C0_SCL"), PINCTRL_PIN(2, "LPSS_I2C1_SDA"),
	PINCTRL_PIN(3, "LPSS_I2C1_SCL"), PINCTRL_PIN(4, "LPSS_I2C2_SDA"), PINCTRL_PIN(5, "LPSS_I2C2_SCL"),
	PINCTRL_PIN(6, "LPSS_I2C3_SDA"), PINCTRL_PIN(7, "LPSS_I2C3_SCL"), PINCTRL_PIN(8, "LPSS_I2C4_SDA"),
	PINCTRL_PIN(9, "LPSS_I2C4_SCL"), PINCTRL_PIN(10, "LPSS_I2C5_SDA"), PINCTRL_PIN(11, "LPSS_I2C5_SCL"),
	PINCTRL_PIN(12, "LPSS_I2C6_SDA"), PINCTRL_PIN(13, "LPSS_I2C6_SCL"), PINCTRL_PIN(14, "LPSS_I2C7_SDA"),
	PINCTRL_PIN(15, "LPSS_I2C7_SCL"), PINCTRL_PIN(16, "ISH_I2C0_SDA"), PINCTRL_PIN(17, "ISH_I2C0_SCL"),
	PINCTRL_PIN(18, "ISH_I2C1_SDA"), PINCTRL_PIN(19, "ISH_I2C1_SCL"), PINCTRL_PIN(20, "ISH_I2C2_SDA"),
	PINCTRL_PIN(21, "ISH_I2C2_SCL"), PINCTRL_PIN(22, "ISH_GPIO_0"), PINCTRL_PIN(23, "ISH_GPIO_1"),
	PINCTRL_PIN(24, "ISH_GPIO_2"), PINCTRL_PIN(25, "ISH_GPIO_3"), PINCTRL_PIN(26, "ISH_GPIO_4"),
	PINCTRL_PIN(27, "ISH_GPIO_5"), PINCTRL_PIN(28, "ISH_GPIO_6"), PINCTRL_PIN(29, "ISH_GPIO_7"),
	PINCTRL_PIN(30, "ISH_GPIO_8"), PINCTRL_PIN(31, "ISH_GPIO_9"), PINCTRL_PIN(32, "MODEM_CLKREQ"),
	PINCTRL_PIN(33, "DGCLKDBG_PMC_0"), PINCTRL_PIN(34, "DGCLKDBG_PMC_1"), PINCTRL_PIN(35, "DGCLKDBG_PMC_2"),
	PINCTRL_PIN(36, "DGCLKDBG_ICLK_0"), PINCTRL_PIN(37, "DGCLKDBG_ICLK_1"), PINCTRL_PIN(38, "OSC_CLK_OUT_0"),
	PINCTRL_PIN(39, "OSC_CLK_OUT_1"), PINCTRL_PIN(40, "OSC_CLK_OUT_2"), PINCTRL_PIN(41, "OSC_CLK_OUT_3"),
};
// Each I2C pair is SDA then SCL, and port n sits on pins 2n and 2n + 1: i2c5 is on 10 and 11.
constinit const unsigned bxt_west_i2c0_pins[] = { 0, 1 };
constinit const unsigned bxt_west_i2c1_pins[] = { 2, 3 };
constinit const unsigned bxt_west_i2c2_pins[] = { 4, 5 };
constinit const unsigned bxt_west_i2c3_pins[] = { 6, 7 };
constinit const unsigned bxt_west_i2c4_pins[] = { 8, 9 };
constinit const unsigned bxt_west_i2c5_pins[] = { 10, 11 };
constinit const unsigned bxt_west_i2c6_pins[] = { 12, 13 };
constinit const unsigned bxt_west_i2c7_pins[] = { 14, 15 };
// Ports 5, 6 and 7 can also come out on the pads named ISH_I2C0, ISH_I2C1 and ISH_I2C2. Note the
// shift in numbering: i2c5b uses the ISH_I2C0 pads 16 and 17, not pads with a 5 in their name.
constinit const unsigned bxt_west_i2c5b_pins[] = { 16, 17 };
constinit const unsigned bxt_west_i2c6b_pins[] = { 18, 19 };
constinit const unsigned bxt_west_i2c7b_pins[] = { 20, 21 };
// The primary routes use mode 1 and the three "b" routes mode 2. No pin appears in two groups
// here, so the alternate routes don't take pins from another I2C port.
constinit const struct intel_pingroup bxt_west_groups[] = {
	PIN_GROUP("i2c0_grp", bxt_west_i2c0_pins, 1),
	PIN_GROUP("i2c1_grp", bxt_west_i2c1_pins, 1),
	PIN_GROUP("i2c2_grp", bxt_west_i2c2_pins, 1),
	PIN_GROUP("i2c3_grp", bxt_west_i2c3_pins, 1),
	PIN_GROUP("i2c4_grp", bxt_west_i2c4_pins, 1),
	PIN_GROUP("i2c5_grp", bxt_west_i2c5_pins, 1),
	PIN_GROUP("i2c6_grp", bxt_west_i2c6_pins, 1),
	PIN_GROUP("i2c7_grp", bxt_west_i2c7_pins, 1),
	PIN_GROUP("i2c5b_grp", bxt_west_i2c5b_pins, 2),
	PIN_GROUP("i2c6b_grp", bxt_west_i2c6b_pins, 2),
	PIN_GROUP("i2c7b_grp", bxt_west_i2c7b_pins, 2),
};
constinit const char *const bxt_west_i2c0_groups[] = { "i2c0_grp" };
constinit const char *const bxt_west_i2c1_groups[] = { "i2c1_grp" };
constinit const char *const bxt_west_i2c2_groups[] = { "i2c2_grp" };
constinit const char *const bxt_west_i2c3_groups[] = { "i2c3_grp" };
constinit const char *const bxt_west_i2c4_groups[] = { "i2c4_grp" };
// i2c5 can be muxed on 10 and 11 or on 16 and 17. The same kind of choice exists for i2c6 and
// i2c7, while i2c0 to i2c4 have one group each.
constinit const char *const bxt_west_i2c5_groups[] = { "i2c5_grp", "i2c5b_grp" };
constinit const char *const bxt_west_i2c6_groups[] = { "i2c6_grp", "i2c6b_grp" };
constinit const char *const bxt_west_i2c7_groups[] = { "i2c7_grp", "i2c7b_grp" };
constinit const struct intel_function bxt_west_functions[] = {
	FUNCTION("i2c0", bxt_west_i2c0_groups),
	FUNCTION("i2c1", bxt_west_i2c1_groups),
	FUNCTION("i2c2", bxt_west_i2c2_groups),
	FUNCTION("i2c3", bxt_west_i2c3_groups),
	FUNCTION("i2c4", bxt_west_i2c4_groups),
	FUNCTION("i2c5", bxt_west_i2c5_groups),
	FUNCTION("i2c6", bxt_west_i2c6_groups),
	FUNCTION("i2c7", bxt_west_i2c7_groups),
};
// Pins 0 to 41 make 42, as in the pin table, which includes the clock pads 32 to 41 that are in no
// group.
constinit const struct intel_community bxt_west_communities[] = {
	BXT_COMMUNITY(0, 0, 41),
};
// The UID "3" and the third place in bxt_pinctrl_soc_data belong together: ACPI devices are found
// by the string, other platform devices by the position.
constinit const struct intel_pinctrl_soc_data bxt_west_soc_data = {
	.uid = "3",
	.pins = bxt_west_pins,
	.npins = ARRAY_SIZE(bxt_west_pins),
	.groups = bxt_west_groups,
	.ngroups = ARRAY_SIZE(bxt_west_groups),
	.functions = bxt_west_functions,
	.nfunctions = ARRAY_SIZE(bxt_west_functions),
	.communities = bxt_west_communities,
	.ncommunities = ARRAY_SIZE(bxt_west_communities),
};

/* Broxton southwest */
constinit const struct pinctrl_pin_desc bxt_southwest_pins[] = {
	PINCTRL_PIN(0, "EMMC0_CLK"), PINCTRL_PIN(1, "EMMC0_D0"), PINCTRL_PIN(2, "EMMC0_D1"),
	PINCTRL_PIN(3, "EMMC0_D2"), PINCTRL_PIN(4, "EMMC0_D3"), PINCTRL_PIN(5, "EMMC0_D4"),
	PINCTRL_PIN(6, "EMMC0_D5"), PINCTRL_PIN(7, "EMMC0_D6"), PINCTRL_PIN(8, "EMMC0_D7"),
	PINCTRL_PIN(9, "EMMC0_CMD"), PINCTRL_PIN(10, "SDIO_CLK"), PINCTRL_PIN(11, "SDIO_D0"),
	PINCTRL_PIN(12, "SDIO_D1"), PINCTRL_PIN(13, "SDIO_D2"), PINCTRL_PIN(14, "SDIO_D3"),
	PINCTRL_PIN(15, "SDIO_CMD"), PINCTRL_PIN(16, "SDCARD_CLK"), PINCTRL_PIN(17, "SDCARD_D0"),
	PINCTRL_PIN(18, "SDCARD_D1"), PINCTRL_PIN(19, "SDCARD_D2"), PINCTRL_PIN(20, "SDCARD_D3"),
	PINCTRL_PIN(21, "SDCARD_CD_B"), PINCTRL_PIN(22, "SDCARD_CMD"), PINCTRL_PIN(23, "SDCARD_LVL_CLK_FB"),
	PINCTRL_PIN(24, "SDCARD_LVL_CMD_DIR"), PINCTRL_PIN(25, "SDCARD_LVL_DAT_DIR"), PINCTRL_PIN(26, "EMMC0_STROBE"),
	PINCTRL_PIN(27, "SDIO_PWR_DOWN_B"), PINCTRL_PIN(28, "SDCARD_PWR_DOWN_B"), PINCTRL_PIN(29, "SDCARD_LVL_SEL"),
	PINCTRL_PIN(30, "SDCARD_LVL_WP"),
};
// The strobe is pin 26, away from the clock, data and command pins 0 to 9, so the list isn't one
// unbroken range.
constinit const unsigned bxt_southwest_emmc0_pins[] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 26 };
// Pin 27, SDIO_PWR_DOWN_B, is part of the group, so selecting the sdio function also takes the
// power-down pin away from use under another function.
constinit const unsigned bxt_southwest_sdio_pins[] = { 10, 11, 12, 13, 14, 15, 27 };
// The gap at 26 and 27 is deliberate in effect: those two pins belong to emmc0 and sdio. With 11,
// 7 and 13 pins, the three groups cover all 31 pins of the community without overlap.
constinit const unsigned bxt_southwest_sdcard_pins[] = { 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 28, 29, 30 };
// All groups use mode 1 and share no pins, so the three storage functions can be active together.
constinit const struct intel_pingroup bxt_southwest_groups[] = {
	PIN_GROUP("emmc0_grp", bxt_southwest_emmc0_pins, 1),
	PIN_GROUP("sdio_grp", bxt_southwest_sdio_pins, 1),
	PIN_GROUP("sdcard_grp", bxt_southwest_sdcard_pins, 1),
};
constinit const char *const bxt_southwest_emmc0_groups[] = { "emmc0_grp" };
constinit const char *const bxt_southwest_sdio_groups[] = { "sdio_grp" };
constinit const char *const bxt_southwest_sdcard_groups[] = { "sdcard_grp" };
constinit const struct intel_function bxt_southwest_functions[] = {
	FUNCTION("emmc0", bxt_southwest_emmc0_groups),
	FUNCTION("sdio", bxt_southwest_sdio_groups),
	FUNCTION("sdcard", bxt_southwest_sdcard_groups),
};
// The range 0 to 30 gives 31 pins.
constinit const struct intel_community bxt_southwest_communities[] = {
	BXT_COMMUNITY(0, 0, 30),
};
// Fourth in the Broxton list, so a platform device reaches this data with id 3, whereas ACPI
// firmware names it with UID "4".
constinit const struct intel_pinctrl_soc_data bxt_southwest_soc_data = {
	.uid = "4",
	.pins = bxt_southwest_pins,
	.npins = ARRAY_SIZE(bxt_southwest_pins),
	.groups = bxt_southwest_groups,
	.ngroups = ARRAY_SIZE(bxt_southwest_groups),
	.functions = bxt_southwest_functions,
	.nfunctions = ARRAY_SIZE(bxt_southwest_functions),
	.communities = bxt_southwest_communities,
	.ncommunities = ARRAY_SIZE(bxt_southwest_communities),
};

/* Broxton south */
constinit const struct pinctrl_pin_desc bxt_south_pins[] = {
	PINCTRL_PIN(0, "HV_DDI0_DDC_SDA"), PINCTRL_PIN(1, "HV_DDI0_DDC_SCL"), PINCTRL_PIN(2, "HV_DDI1_DDC_SDA"),
	PINCTRL_PIN(3, "HV_DDI1_DDC_SCL"), PINCTRL_PIN(4, "DBI_SDA"), PINCTRL_PIN(5, "DBI_SCL"),
	PINCTRL_PIN(6, "PANEL0_VDDEN"), PINCTRL_PIN(7, "PANEL0_BKLTEN"), PINCTRL_PIN(8, "PANEL0_BKLTCTL"),
	PINCTRL_PIN(9, "PANEL1_VDDEN"), PINCTRL_PIN(10, "PANEL1_BKLTEN"), PINCTRL_PIN(11, "PANEL1_BKLTCTL"),
	PINCTRL_PIN(12, "DBI_CSX"), PINCTRL_PIN(13, "DBI_RESX"), PINCTRL_PIN(14, "GP_INTD_DSI_TE1"),
	PINCTRL_PIN(15, "GP_INTD_DSI_TE2"), PINCTRL_PIN(16, "USB_OC0_B"), PINCTRL_PIN(17, "USB_OC1_B"),
	PINCTRL_PIN(18, "MEX_WAKE0_B"), PINCTRL_PIN(19, "MEX_WAKE1_B"),
};
// With 20 pins, 0 to 19, this is the smallest community in these tables.
constinit const struct intel_community bxt_south_communities[] = {
	BXT_COMMUNITY(0, 0, 19),
};
// Groups and functions are left out on purpose of having none: the omitted members are
// zero-initialized, giving null pointers with counts of 0. The pins are still described and the
// community is still registered, but there is no function to select. APL has no counterpart with
// UID "5".
constinit const struct intel_pinctrl_soc_data bxt_south_soc_data = {
	.uid = "5",
	.pins = bxt_south_pins,
	.npins = ARRAY_SIZE(bxt_south_pins),
	.communities = bxt_south_communities,
	.ncommunities = ARRAY_SIZE(bxt_south_communities),
};

/* APL north */
constinit const struct pinctrl_pin_desc apl_north_pins[] = {
	PINCTRL_PIN(0, "GPIO_0"), PINCTRL_PIN(1, "GPIO_1"), PINCTRL_PIN(2, "GPIO_2"),
	PINCTRL_PIN(3, "GPIO_3"), PINCTRL_PIN(4, "GPIO_4"), PINCTRL_PIN(5, "GPIO_5"),
	PINCTRL_PIN(6, "GPIO_6"), PINCTRL_PIN(7, "GPIO_7"), PINCTRL_PIN(8, "GPIO_8"),
	PINCTRL_PIN(9, "GPIO_9"), PINCTRL_PIN(10, "GPIO_10"), PINCTRL_PIN(11, "GPIO_11"),
	PINCTRL_PIN(12, "GPIO_12"), PINCTRL_PIN(13, "GPIO_13"), PINCTRL_PIN(14, "GPIO_14"),
	PINCTRL_PIN(15, "GPIO_15"), PINCTRL_PIN(16, "GPIO_16"), PINCTRL_PIN(17, "GPIO_17"),
	PINCTRL_PIN(18, "GPIO_18"), PINCTRL_PIN(19, "GPIO_19"), PINCTRL_PIN(20, "GPIO_20"),
	PINCTRL_PIN(21, "GPIO_21"), PINCTRL_PIN(22, "GPIO_22"), PINCTRL_PIN(23, "GPIO_23"),
	PINCTRL_PIN(24, "GPIO_24"), PINCTRL_PIN(25, "GPIO_25"), PINCTRL_PIN(26, "GPIO_26"),
	PINCTRL_PIN(27, "GPIO_27"), PINCTRL_PIN(28, "GPIO_28"), PINCTRL_PIN(29, "GPIO_29"),
	PINCTRL_PIN(30, "GPIO_30"), PINCTRL_PIN(31, "GPIO_31"), PINCTRL_PIN(32, "GPIO_32"),
	PINCTRL_PIN(33, "GPIO_33"), PINCTRL_PIN(34, "PWM0"), PINCTRL_PIN(35, "PWM1"),
	PINCTRL_PIN(36, "PWM2"), PINCTRL_PIN(37, "PWM3"), PINCTRL_PIN(38, "LPSS_UART0_RXD"),
	PINCTRL_PIN(39, "LPSS_UART0_TXD"), PINCTRL_PIN(40, "LPSS_UART0_RTS_B"), PINCTRL_PIN(41, "LPSS_UART0_CTS_B"),
	PINCTRL_PIN(42, "LPSS_UART1_RXD"), PINCTRL_PIN(43, "LPSS_UART1_TXD"), PINCTRL_PIN(44, "LPSS_UART1_RTS_B"),
	PINCTRL_PIN(45, "LPSS_UART1_CTS_B"), PINCTRL_PIN(46, "LPSS_UART2_RXD"), PINCTRL_PIN(47, "LPSS_UART2_TXD"),
	PINCTRL_PIN(48, "LPSS_UART2_RTS_B"), PINCTRL_PIN(49, "LPSS_UART2_CTS_B"), PINCTRL_PIN(50, "GP_CAMERASB00"),
	PINCTRL_PIN(51, "GP_CAMERASB01"), PINCTRL_PIN(52, "GP_CAMERASB02"), PINCTRL_PIN(53, "GP_CAMERASB03"),
	PINCTRL_PIN(54, "GP_CAMERASB04"), PINCTRL_PIN(55, "GP_CAMERASB05"), PINCTRL_PIN(56, "GP_CAMERASB06"),
	PINCTRL_PIN(57, "GP_CAMERASB07"), PINCTRL_PIN(58, "GP_CAMERASB08"), PINCTRL_PIN(59, "GP_CAMERASB09"),
	PINCTRL_PIN(60, "GP_CAMERASB10"), PINCTRL_PIN(61, "GP_CAMERASB11"), PINCTRL_PIN(62, "TCK"),
	PINCTRL_PIN(63, "TRST_B"), PINCTRL_PIN(64, "TMS"), PINCTRL_PIN(65, "TDI"),
	PINCTRL_PIN(66, "CX_PMODE"), PINCTRL_PIN(67, "CX_PREQ_B"), PINCTRL_PIN(68, "JTAGX"),
	PINCTRL_PIN(69, "CX_PRDY_B"), PINCTRL_PIN(70, "TDO"), PINCTRL_PIN(71, "CNV_BRI_DT"),
	PINCTRL_PIN(72, "CNV_BRI_RSP"), PINCTRL_PIN(73, "CNV_RGI_DT"), PINCTRL_PIN(74, "CNV_RGI_RSP"),
	PINCTRL_PIN(75, "SVID0_ALERT_B"), PINCTRL_PIN(76, "SVID0_DATA"), PINCTRL_PIN(77, "SVID0_CLK"),
};
// Pins 0 to 49 carry the same names in the APL and Broxton north tables, so the PWM and
// first-route UART numbers agree. From pin 50 on the tables differ, and numbers must not be copied
// across.
constinit const unsigned apl_north_pwm0_pins[] = { 34 };
constinit const unsigned apl_north_pwm1_pins[] = { 35 };
constinit const unsigned apl_north_pwm2_pins[] = { 36 };
constinit const unsigned apl_north_pwm3_pins[] = { 37 };
constinit const unsigned apl_north_uart0_pins[] = { 38, 39, 40, 41 };
constinit const unsigned apl_north_uart1_pins[] = { 42, 43, 44, 45 };
// This is the mode 1 route of uart2. APL has another one in its west community, in the separate
// table apl_west_uart2_pins.
constinit const unsigned apl_north_uart2_pins[] = { 46, 47, 48, 49 };
// There are no "b" groups here because APL north has no ISH UART pads: pin 50 is GP_CAMERASB00,
// where Broxton has ISH_UART0_RXD.
constinit const struct intel_pingroup apl_north_groups[] = {
	PIN_GROUP("pwm0_grp", apl_north_pwm0_pins, 1),
	PIN_GROUP("pwm1_grp", apl_north_pwm1_pins, 1),
	PIN_GROUP("pwm2_grp", apl_north_pwm2_pins, 1),
	PIN_GROUP("pwm3_grp", apl_north_pwm3_pins, 1),
	PIN_GROUP("uart0_grp", apl_north_uart0_pins, 1),
	PIN_GROUP("uart1_grp", apl_north_uart1_pins, 1),
	PIN_GROUP("uart2_grp", apl_north_uart2_pins, 1),
};
constinit const char *const apl_north_pwm0_groups[] = { "pwm0_grp" };
constinit const char *const apl_north_pwm1_groups[] = { "pwm1_grp" };
constinit const char *const apl_north_pwm2_groups[] = { "pwm2_grp" };
constinit const char *const apl_north_pwm3_groups[] = { "pwm3_grp" };
// A single route for each UART, unlike Broxton. A configuration that asks for uart0b_grp finds no
// such group on APL.
constinit const char *const apl_north_uart0_groups[] = { "uart0_grp" };
constinit const char *const apl_north_uart1_groups[] = { "uart1_grp" };
constinit const char *const apl_north_uart2_groups[] = { "uart2_grp" };
constinit const struct intel_function apl_north_functions[] = {
	FUNCTION("pwm0", apl_north_pwm0_groups),
	FUNCTION("pwm1", apl_north_pwm1_groups),
	FUNCTION("pwm2", apl_north_pwm2_groups),
	FUNCTION("pwm3", apl_north_pwm3_groups),
	FUNCTION("uart0", apl_north_uart0_groups),
	FUNCTION("uart1", apl_north_uart1_groups),
	FUNCTION("uart2", apl_north_uart2_groups),
};
// The last pin is 77, SVID0_CLK, giving 78 pins against 83 in Broxton north.
constinit const struct intel_community apl_north_communities[] = {
	BXT_COMMUNITY(0, 0, 77),
};
// Has the same uid as bxt_north_soc_data. The two are kept apart by the list they sit in, which
// the probe chooses from the hardware ID or the platform device name.
constinit const struct intel_pinctrl_soc_data apl_north_soc_data = {
	.uid = "1",
	.pins = apl_north_pins,
	.npins = ARRAY_SIZE(apl_north_pins),
	.groups = apl_north_groups,
	.ngroups = ARRAY_SIZE(apl_north_groups),
	.functions = apl_north_functions,
	.nfunctions = ARRAY_SIZE(apl_north_functions),
	.communities = apl_north_communities,
	.ncommunities = ARRAY_SIZE(apl_north_communities),
};

/* APL northwest */
constinit const struct pinctrl_pin_desc apl_northwest_pins[] = {
	PINCTRL_PIN(0, "HV_DDI0_DDC_SDA"), PINCTRL_PIN(1, "HV_DDI0_DDC_SCL"), PINCTRL_PIN(2, "HV_DDI1_DDC_SDA"),
	PINCTRL_PIN(3, "HV_DDI1_DDC_SCL"), PINCTRL_PIN(4, "DBI_SDA"), PINCTRL_PIN(5, "DBI_SCL"),
	PINCTRL_PIN(6, "PANEL0_VDDEN"), PINCTRL_PIN(7, "PANEL0_BKLTEN"), PINCTRL_PIN(8, "PANEL0_BKLTCTL"),
	PINCTRL_PIN(9, "PANEL1_VDDEN"), PINCTRL_PIN(10, "PANEL1_BKLTEN"), PINCTRL_PIN(11, "PANEL1_BKLTCTL"),
	PINCTRL_PIN(12, "DBI_CSX"), PINCTRL_PIN(13, "DBI_RESX"), PINCTRL_PIN(14, "GP_INTD_DSI_TE1"),
	PINCTRL_PIN(15, "GP_INTD_DSI_TE2"), PINCTRL_PIN(16, "USB_OC0_B"), PINCTRL_PIN(17, "USB_OC1_B"),
	PINCTRL_PIN(18, "PMC_SPI_FS0"), PINCTRL_PIN(19, "PMC_SPI_FS1"), PINCTRL_PIN(20, "PMC_SPI_FS2"),
	PINCTRL_PIN(21, "PMC_SPI_RXD"), PINCTRL_PIN(22, "PMC_SPI_TXD"), PINCTRL_PIN(23, "PMC_SPI_CLK"),
	PINCTRL_PIN(24, "PMIC_PWRGOOD"), PINCTRL_PIN(25, "PMIC_RESET_B"), PINCTRL_PIN(26, "PMIC_SDWN_B"),
	PINCTRL_PIN(27, "PMIC_BCUDISW2"), PINCTRL_PIN(28, "PMIC_BCUDISCRIT"), PINCTRL_PIN(29, "PMIC_THERMTRIP_B"),
	PINCTRL_PIN(30, "PMIC_STDBY"), PINCTRL_PIN(31, "PROCHOT_B"), PINCTRL_PIN(32, "PMIC_I2C_SCL"),
	PINCTRL_PIN(33, "PMIC_I2C_SDA"), PINCTRL_PIN(34, "AVS_I2S1_MCLK"), PINCTRL_PIN(35, "AVS_I2S1_BCLK"),
	PINCTRL_PIN(36, "AVS_I2S1_WS_SYNC"), PINCTRL_PIN(37, "AVS_I2S1_SDI"), PINCTRL_PIN(38, "AVS_I2S1_SDO"),
	PINCTRL_PIN(39, "AVS_M_CLK_A1"), PINCTRL_PIN(40, "AVS_M_CLK_B1"), PINCTRL_PIN(41, "AVS_M_DATA_1"),
	PINCTRL_PIN(42, "AVS_M_CLK_AB2"), PINCTRL_PIN(43, "AVS_M_DATA_2"), PINCTRL_PIN(44, "AVS_I2S2_MCLK"),
	PINCTRL_PIN(45, "AVS_I2S2_BCLK"), PINCTRL_PIN(46, "AVS_I2S2_WS_SYNC"), PINCTRL_PIN(47, "AVS_I2S2_SDI"),
	PINCTRL_PIN(48, "AVS_I2S2_SDO"), PINCTRL_PIN(49, "AVS_I2S3_BCLK"), PINCTRL_PIN(50, "AVS_I2S3_WS_SYNC"),
	PINCTRL_PIN(51, "AVS_I2S3_SDI"), PINCTRL_PIN(52, "AVS_I2S3_SDO"), PINCTRL_PIN(53, "FST_SPI_CS0_B"),
	PINCTRL_PIN(54, "FST_SPI_CS1_B"), PINCTRL_PIN(55, "FST_SPI_MOSI_IO0"), PINCTRL_PIN(56, "FST_SPI_MISO_IO1"),
	PINCTRL_PIN(57, "FST_SPI_IO2"), PINCTRL_PIN(58, "FST_SPI_IO3"), PINCTRL_PIN(59, "FST_SPI_CLK"),
	PINCTRL_PIN(60, "FST_SPI_CLK_FB"), PINCTRL_PIN(61, "GP_SSP_0_CLK"), PINCTRL_PIN(62, "GP_SSP_0_FS0"),
	PINCTRL_PIN(63, "GP_SSP_0_FS1"), PINCTRL_PIN(64, "GP_SSP_0_RXD"), PINCTRL_PIN(65, "GP_SSP_0_TXD"),
	PINCTRL_PIN(66, "GP_SSP_1_CLK"), PINCTRL_PIN(67, "GP_SSP_1_FS0"), PINCTRL_PIN(68, "GP_SSP_1_FS1"),
	PINCTRL_PIN(69, "GP_SSP_1_RXD"), PINCTRL_PIN(70, "GP_SSP_1_TXD"), PINCTRL_PIN(71, "GP_SSP_2_CLK"),
	PINCTRL_PIN(72, "GP_SSP_2_FS0"), PINCTRL_PIN(73, "GP_SSP_2_FS1"), PINCTRL_PIN(74, "GP_SSP_2_FS2"),
	PINCTRL_PIN(75, "GP_SSP_2_RXD"), PINCTRL_PIN(76, "GP_SSP_2_TXD"),
};
// Five pins, as APL brings out two frame selects for this port and not three. That is why the list
// isn't the Broxton one with an offset added.
constinit const unsigned apl_northwest_ssp0_pins[] = { 61, 62, 63, 64, 65 };
constinit const unsigned apl_northwest_ssp1_pins[] = { 66, 67, 68, 69, 70 };
constinit const unsigned apl_northwest_ssp2_pins[] = { 71, 72, 73, 74, 75, 76 };
// On APL uart3 shares its pins with ssp1 (FS0, FS1, RXD and TXD), while on Broxton northwest it
// shares with ssp2. The numbers 67 to 70 are the same in both, but they name different pads.
constinit const unsigned apl_northwest_uart3_pins[] = { 67, 68, 69, 70 };
// ssp1_grp and uart3_grp overlap on pins 67 to 70, in mode 1 and mode 2, so a board can have one
// or the other. ssp0 and ssp2 are not affected.
constinit const struct intel_pingroup apl_northwest_groups[] = {
	PIN_GROUP("ssp0_grp", apl_northwest_ssp0_pins, 1),
	PIN_GROUP("ssp1_grp", apl_northwest_ssp1_pins, 1),
	PIN_GROUP("ssp2_grp", apl_northwest_ssp2_pins, 1),
	PIN_GROUP("uart3_grp", apl_northwest_uart3_pins, 2),
};
constinit const char *const apl_northwest_ssp0_groups[] = { "ssp0_grp" };
constinit const char *const apl_northwest_ssp1_groups[] = { "ssp1_grp" };
constinit const char *const apl_northwest_ssp2_groups[] = { "ssp2_grp" };
constinit const char *const apl_northwest_uart3_groups[] = { "uart3_grp" };
constinit const struct intel_function apl_northwest_functions[] = {
	FUNCTION("ssp0", apl_northwest_ssp0_groups),
	FUNCTION("ssp1", apl_northwest_ssp1_groups),
	FUNCTION("ssp2", apl_northwest_ssp2_groups),
	FUNCTION("uart3", apl_northwest_uart3_groups),
};
// Pins 0 to 76 make 77, equal to the size of the pin table.
constinit const struct intel_community apl_northwest_communities[] = {
	BXT_COMMUNITY(0, 0, 76),
};
// Second in the APL list and UID "2", in step with each other as in the Broxton tables.
constinit const struct intel_pinctrl_soc_data apl_northwest_soc_data = {
	.uid = "2",
	.pins = apl_northwest_pins,
	.npins = ARRAY_SIZE(apl_northwest_pins),
	.groups = apl_northwest_groups,
	.ngroups = ARRAY_SIZE(apl_northwest_groups),
	.functions = apl_northwest_functions,
	.nfunctions = ARRAY_SIZE(apl_northwest_functions),
	.communities = apl_northwest_communities,
	.ncommunities = ARRAY_SIZE(apl_northwest_communities),
};

/* APL west */
constinit const struct pinctrl_pin_desc apl_west_pins[] = {
	PINCTRL_PIN(0, "LPSS_I2C0_SDA"), PINCTRL_PIN(1, "LPSS_I2C0_SCL"), PINCTRL_PIN(2, "LPSS_I2C1_SDA"),
	PINCTRL_PIN(3, "LPSS_I2C1_SCL"), PINCTRL_PIN(4, "LPSS_I2C2_SDA"), PINCTRL_PIN(5, "LPSS_I2C2_SCL"),
	PINCTRL_PIN(6, "LPSS_I2C3_SDA"), PINCTRL_PIN(7, "LPSS_I2C3_SCL"), PINCTRL_PIN(8, "LPSS_I2C4_SDA"),
	PINCTRL_PIN(9, "LPSS_I2C4_SCL"), PINCTRL_PIN(10, "LPSS_I2C5_SDA"), PINCTRL_PIN(11, "LPSS_I2C5_SCL"),
	PINCTRL_PIN(12, "LPSS_I2C6_SDA"), PINCTRL_PIN(13, "LPSS_I2C6_SCL"), PINCTRL_PIN(14, "LPSS_I2C7_SDA"),
	PINCTRL_PIN(15, "LPSS_I2C7_SCL"), PINCTRL_PIN(16, "ISH_GPIO_0"), PINCTRL_PIN(17, "ISH_GPIO_1"),
	PINCTRL_PIN(18, "ISH_GPIO_2"), PINCTRL_PIN(19, "ISH_GPIO_3"), PINCTRL_PIN(20, "ISH_GPIO_4"),
	PINCTRL_PIN(21, "ISH_GPIO_5"), PINCTRL_PIN(22, "ISH_GPIO_6"), PINCTRL_PIN(23, "ISH_GPIO_7"),
	PINCTRL_PIN(24, "ISH_GPIO_8"), PINCTRL_PIN(25, "ISH_GPIO_9"), PINCTRL_PIN(26, "PCIE_CLKREQ0_B"),
	PINCTRL_PIN(27, "PCIE_CLKREQ1_B"), PINCTRL_PIN(28, "PCIE_CLKREQ2_B"), PINCTRL_PIN(29, "PCIE_CLKREQ3_B"),
	PINCTRL_PIN(30, "OSC_CLK_OUT_0"), PINCTRL_PIN(31, "OSC_CLK_OUT_1"), PINCTRL_PIN(32, "OSC_CLK_OUT_2"),
	PINCTRL_PIN(33, "OSC_CLK_OUT_3"), PINCTRL_PIN(34, "OSC_CLK_OUT_4"), PINCTRL_PIN(35, "PMU_AC_PRESENT"),
	PINCTRL_PIN(36, "PMU_BATLOW_B"), PINCTRL_PIN(37, "PMU_PLTRST_B"), PINCTRL_PIN(38, "PMU_PWRBTN_B"),
	PINCTRL_PIN(39, "PMU_RESETBUTTON_B"), PINCTRL_PIN(40, "PMU_SLP_S0_B"), PINCTRL_PIN(41, "PMU_SLP_S3_B"),
	PINCTRL_PIN(42, "PMU_SLP_S4_B"), PINCTRL_PIN(43, "PMU_SUSCLK"), PINCTRL_PIN(44, "PMU_WAKE_B"),
	PINCTRL_PIN(45, "SUS_STAT_B"), PINCTRL_PIN(46, "SUSPWRDNACK"),
};
// The I2C pads are pins 0 to 15 on both SoCs. The second routes for ports 5 to 7 are absent here,
// because pins 16 to 21 are ISH GPIO pads on APL.
constinit const unsigned apl_west_i2c0_pins[] = { 0, 1 };
constinit const unsigned apl_west_i2c1_pins[] = { 2, 3 };
constinit const unsigned apl_west_i2c2_pins[] = { 4, 5 };
constinit const unsigned apl_west_i2c3_pins[] = { 6, 7 };
constinit const unsigned apl_west_i2c4_pins[] = { 8, 9 };
constinit const unsigned apl_west_i2c5_pins[] = { 10, 11 };
constinit const unsigned apl_west_i2c6_pins[] = { 12, 13 };
constinit const unsigned apl_west_i2c7_pins[] = { 14, 15 };
// The second uart2 route uses three ISH GPIO pads, ISH_GPIO_4 to ISH_GPIO_6 on 20 to 22, and
// OSC_CLK_OUT_4 on 34. The jump to 34 is therefore not a slip in a run of numbers.
constinit const unsigned apl_west_uart2_pins[] = { 20, 21, 22, 34 };
// uart2_grp needs mode 3, unlike the I2C groups with mode 1. It shares no pins with them, so uart2
// and all eight I2C ports can be muxed at once.
constinit const struct intel_pingroup apl_west_groups[] = {
	PIN_GROUP("i2c0_grp", apl_west_i2c0_pins, 1),
	PIN_GROUP("i2c1_grp", apl_west_i2c1_pins, 1),
	PIN_GROUP("i2c2_grp", apl_west_i2c2_pins, 1),
	PIN_GROUP("i2c3_grp", apl_west_i2c3_pins, 1),
	PIN_GROUP("i2c4_grp", apl_west_i2c4_pins, 1),
	PIN_GROUP("i2c5_grp", apl_west_i2c5_pins, 1),
	PIN_GROUP("i2c6_grp", apl_west_i2c6_pins, 1),
	PIN_GROUP("i2c7_grp", apl_west_i2c7_pins, 1),
	PIN_GROUP("uart2_grp", apl_west_uart2_pins, 3),
};
constinit const char *const apl_west_i2c0_groups[] = { "i2c0_grp" };
constinit const char *const apl_west_i2c1_groups[] = { "i2c1_grp" };
constinit const char *const apl_west_i2c2_groups[] = { "i2c2_grp" };
constinit const char *const apl_west_i2c3_groups[] = { "i2c3_grp" };
constinit const char *const apl_west_i2c4_groups[] = { "i2c4_grp" };
constinit const char *const apl_west_i2c5_groups[] = { "i2c5_grp" };
constinit const char *const apl_west_i2c6_groups[] = { "i2c6_grp" };
constinit const char *const apl_west_i2c7_groups[] = { "i2c7_grp" };
// The north community has a uart2 function and a uart2_grp of the same names on other pins. Which
// one a configuration gets depends on the pin controller device it addresses.
constinit const char *const apl_west_uart2_groups[] = { "uart2_grp" };
constinit const struct intel_function apl_west_functions[] = {
	FUNCTION("i2c0", apl_west_i2c0_groups),
	FUNCTION("i2c1", apl_west_i2c1_groups),
	FUNCTION("i2c2", apl_west_i2c2_groups),
	FUNCTION("i2c3", apl_west_i2c3_groups),
	FUNCTION("i2c4", apl_west_i2c4_groups),
	FUNCTION("i2c5", apl_west_i2c5_groups),
	FUNCTION("i2c6", apl_west_i2c6_groups),
	FUNCTION("i2c7", apl_west_i2c7_groups),
	FUNCTION("uart2", apl_west_uart2_groups),
};
// Pins 0 to 46 make 47; the pads from 35 up are power management signals that no group touches.
constinit const struct intel_community apl_west_communities[] = {
	BXT_COMMUNITY(0, 0, 46),
};
// The UID "3" selects this data for ACPI devices, and id 2 does so for plain platform devices.
constinit const struct intel_pinctrl_soc_data apl_west_soc_data = {
	.uid = "3",
	.pins = apl_west_pins,
	.npins = ARRAY_SIZE(apl_west_pins),
	.groups = apl_west_groups,
	.ngroups = ARRAY_SIZE(apl_west_groups),
	.functions = apl_west_functions,
	.nfunctions = ARRAY_SIZE(apl_west_functions),
	.communities = apl_west_communities,
	.ncommunities = ARRAY_SIZE(apl_west_communities),
};

/* APL southwest */
constinit const struct pinctrl_pin_desc apl_southwest_pins[] = {
	PINCTRL_PIN(0, "PCIE_WAKE0_B"), PINCTRL_PIN(1, "PCIE_WAKE1_B"), PINCTRL_PIN(2, "PCIE_WAKE2_B"),
	PINCTRL_PIN(3, "PCIE_WAKE3_B"), PINCTRL_PIN(4, "EMMC0_CLK"), PINCTRL_PIN(5, "EMMC0_D0"),
	PINCTRL_PIN(6, "EMMC0_D1"), PINCTRL_PIN(7, "EMMC0_D2"), PINCTRL_PIN(8, "EMMC0_D3"),
	PINCTRL_PIN(9, "EMMC0_D4"), PINCTRL_PIN(10, "EMMC0_D5"), PINCTRL_PIN(11, "EMMC0_D6"),
	PINCTRL_PIN(12, "EMMC0_D7"), PINCTRL_PIN(13, "EMMC0_CMD"), PINCTRL_PIN(14, "SDIO_CLK"),
	PINCTRL_PIN(15, "SDIO_D0"), PINCTRL_PIN(16, "SDIO_D1"), PINCTRL_PIN(17, "SDIO_D2"),
	PINCTRL_PIN(18, "SDIO_D3"), PINCTRL_PIN(19, "SDIO_CMD"), PINCTRL_PIN(20, "SDCARD_CLK"),
	PINCTRL_PIN(21, "SDCARD_CLK_FB"), PINCTRL_PIN(22, "SDCARD_D0"), PINCTRL_PIN(23, "SDCARD_D1"),
	PINCTRL_PIN(24, "SDCARD_D2"), PINCTRL_PIN(25, "SDCARD_D3"), PINCTRL_PIN(26, "SDCARD_CD_B"),
	PINCTRL_PIN(27, "SDCARD_CMD"), PINCTRL_PIN(28, "SDCARD_LVL_WP"), PINCTRL_PIN(29, "EMMC0_STROBE"),
	PINCTRL_PIN(30, "SDIO_PWR_DOWN_B"), PINCTRL_PIN(31, "SMB_ALERTB"), PINCTRL_PIN(32, "SMB_CLK"),
	PINCTRL_PIN(33, "SMB_DATA"), PINCTRL_PIN(34, "LPC_ILB_SERIRQ"), PINCTRL_PIN(35, "LPC_CLKOUT0"),
	PINCTRL_PIN(36, "LPC_CLKOUT1"), PINCTRL_PIN(37, "LPC_AD0"), PINCTRL_PIN(38, "LPC_AD1"),
	PINCTRL_PIN(39, "LPC_AD2"), PINCTRL_PIN(40, "LPC_AD3"), PINCTRL_PIN(41, "LPC_CLKRUNB"),
	PINCTRL_PIN(42, "LPC_FRAMEB"),
};
// Four PCIE_WAKE pads come first on APL, so clock, data and command are at 4 to 13, four higher
// than on Broxton. The strobe doesn't follow that rule: it moves from 26 to 29.
constinit const unsigned apl_southwest_emmc0_pins[] = { 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 29 };
constinit const unsigned apl_southwest_sdio_pins[] = { 14, 15, 16, 17, 18, 19, 30 };
// Here the card pins form one run, including the clock feedback on 21 and the write protect on 28.
// APL has no level shifter direction or select pads and no card power-down pad in its table, hence
// 9 pins and not 13.
constinit const unsigned apl_southwest_sdcard_pins[] = { 20, 21, 22, 23, 24, 25, 26, 27, 28 };
// These are the SMB_CLK and SMB_DATA pads, used as a second way out for i2c7. The clock comes
// first here, whereas the I2C pairs in the west community list SDA first.
constinit const unsigned apl_southwest_i2c7_pins[] = { 32, 33 };
// Mode 2 turns the SMBus pads into i2c7; SMB_ALERTB on pin 31 isn't part of the group and keeps
// its own setting.
constinit const struct intel_pingroup apl_southwest_groups[] = {
	PIN_GROUP("emmc0_grp", apl_southwest_emmc0_pins, 1),
	PIN_GROUP("sdio_grp", apl_southwest_sdio_pins, 1),
	PIN_GROUP("sdcard_grp", apl_southwest_sdcard_pins, 1),
	PIN_GROUP("i2c7_grp", apl_southwest_i2c7_pins, 2),
};
constinit const char *const apl_southwest_emmc0_groups[] = { "emmc0_grp" };
constinit const char *const apl_southwest_sdio_groups[] = { "sdio_grp" };
constinit const char *const apl_southwest_sdcard_groups[] = { "sdcard_grp" };
// The main i2c7 route is in the west community, on pins 14 and 15. As that is a different
// controller device, the two groups can't be listed as alternatives of one function.
constinit const char *const apl_southwest_i2c7_groups[] = { "i2c7_grp" };
constinit const struct intel_function apl_southwest_functions[] = {
	FUNCTION("emmc0", apl_southwest_emmc0_groups),
	FUNCTION("sdio", apl_southwest_sdio_groups),
	FUNCTION("sdcard", apl_southwest_sdcard_groups),
	FUNCTION("i2c7", apl_southwest_i2c7_groups),
};
// Pins 0 to 42 make 43. The LPC pads 34 to 42 are counted although no group uses them.
constinit const struct intel_community apl_southwest_communities[] = {
	BXT_COMMUNITY(0, 0, 42),
};
// Last entry of the APL list; a UID of "5" with the APL hardware ID finds nothing and the probe
// fails.
constinit const struct intel_pinctrl_soc_data apl_southwest_soc_data = {
	.uid = "4",
	.pins = apl_southwest_pins,
	.npins = ARRAY_SIZE(apl_southwest_pins),
	.groups = apl_southwest_groups,
	.ngroups = ARRAY_SIZE(apl_southwest_groups),
	.functions = apl_southwest_functions,
	.nfunctions = ARRAY_SIZE(apl_southwest_functions),
	.communities = apl_southwest_communities,
	.ncommunities = ARRAY_SIZE(apl_southwest_communities),
};

/* Each list ends with an empty entry. */
constinit const struct intel_pinctrl_soc_data *const bxt_pinctrl_soc_data[] = {
	&bxt_north_soc_data, &bxt_northwest_soc_data, &bxt_west_soc_data, &bxt_southwest_soc_data,
	&bxt_south_soc_data, nullptr,
};

// The order matters as well as the terminator. A platform device is matched by index, so id 0 must
// be north and id 3 southwest; reordering would bind devices to the wrong pins without an error.
// The probe walks to the null pointer to find the end, here after 4 entries, after 5 for Broxton.
constinit const struct intel_pinctrl_soc_data *const apl_pinctrl_soc_data[] = {
	&apl_north_soc_data, &apl_northwest_soc_data, &apl_west_soc_data, &apl_southwest_soc_data, nullptr,
};

// driver_data holds the address of a whole SoC list as an integer, not of a single community: the
// hardware ID tells the SoC, and the UID then tells the community. The probe casts it back, so
// each value stored here must be a null-terminated list of soc data pointers. The empty entry ends
// the table for the matching code.
constinit const struct acpi_device_id bxt_pinctrl_acpi_match[] = {
	{ "INT3452", (unsigned long)apl_pinctrl_soc_data },
	{ "INT34D1", (unsigned long)bxt_pinctrl_soc_data },
	{},
};

// Used for devices that were created without an ACPI companion. The name takes the part of the
// hardware ID, and driver_data must have the same type of list behind it as in the ACPI table,
// since the probe applies the same cast.
constinit const struct platform_device_id bxt_pinctrl_platform_ids[] = {
	{ "apl-pinctrl", (unsigned long)apl_pinctrl_soc_data },
	{ "broxton-pinctrl", (unsigned long)bxt_pinctrl_soc_data },
	{},
};

// Finds the soc data in two steps, first the SoC list and then the community in it, and gives it
// to the common core, whose result is returned. With an ACPI companion the steps use the hardware
// ID and UID, otherwise the platform ID entry and instance number. Whatever can't be resolved ends
// in -ENODEV before any call into the core.
int bxt_pinctrl_probe(struct platform_device *pdev)
{
	const struct intel_pinctrl_soc_data *const *soc_table;
	// Null stands for "no community found". Both branches leave it so when the lookup fails, and
	// one check after them handles that.
	const struct intel_pinctrl_soc_data *soc_data = nullptr;
	struct acpi_device *adev = ACPI_COMPANION(&pdev->dev);

	// The companion decides the path for good: if its ID or UID doesn't match, the probe fails and
	// does not go on to try the platform ID entry.
	if (adev) {
		const struct acpi_device_id *id = acpi_match_device(bxt_pinctrl_acpi_match, &pdev->dev);
		if (!id)
			return -ENODEV;
		// Undoes the cast made in the match table. The two const qualifiers say that neither the
		// list nor the data it points to may be changed through this pointer.
		soc_table = reinterpret_cast<const struct intel_pinctrl_soc_data *const *>(id->driver_data);
		// Stops at the null entry, so no length is needed. If no UID matches, the loop simply runs
		// out and soc_data stays null.
		for (size_t i = 0; soc_table[i]; i++) {
			// A device with no UID matches nothing, and the test keeps strcmp from getting a null
			// pointer. The comparison is of text, not of numbers: "1" selects north, but "01"
			// would not. Example: INT34D1 with UID "5" gets Broxton south at index 4.
			if (adev->uid && !strcmp(adev->uid, soc_table[i]->uid)) {
				soc_data = soc_table[i];
				break;
			}
		}
	} else {
		const struct platform_device_id *pid = pdev->id_entry;
		// id_entry is set when the bus matched the device through the driver's id table. Without
		// it there is no way to tell the SoC, so the device is refused.
		if (!pid)
			return -ENODEV;
		soc_table = reinterpret_cast<const struct intel_pinctrl_soc_data *const *>(pid->driver_data);
		/* The instance number picks the community; it must lie inside the list. */
		size_t n = 0;
		// Counts the entries before the null: 5 for Broxton, 4 for APL. The count is the bound for
		// the index check that follows.
		while (soc_table[n])
			n++;
		// The index starts at 0 while the UIDs start at "1", so id 0 means the community with UID
		// "1". An id of 4 gives Broxton south, but is out of range for APL, where n is 4. Negative
		// ids, such as the -1 of a device without an instance number, are refused before the cast
		// to an unsigned type.
		if (pdev->id >= 0 && (size_t)pdev->id < n)
			soc_data = soc_table[pdev->id];
	}
	// Catches an unknown or absent UID from the first branch and an id out of range from the
	// second.
	if (!soc_data)
		return -ENODEV;
	// From here on the common core does the work. It gets a pointer to static constant data, which
	// outlives the device, so nothing has to be freed by this function.
	return intel_pinctrl_probe(pdev, soc_data);
}

// The late and early phases are used so that the pins are handled after the ordinary suspend
// callbacks of other devices and are back before their ordinary resume callbacks, which may need
// GPIOs. The hibernation steps go through the same two core functions as suspend to RAM: freeze
// and poweroff suspend, thaw and restore resume.
constinit const struct dev_pm_ops bxt_pinctrl_pm_ops = {
	.suspend_late = intel_pinctrl_suspend,
	.resume_early = intel_pinctrl_resume,
	.freeze_late = intel_pinctrl_suspend,
	.thaw_early = intel_pinctrl_resume,
	.poweroff_late = intel_pinctrl_suspend,
	.restore_early = intel_pinctrl_resume,
};

// Not const, unlike the tables, because the driver core writes to the structure when it is
// registered. Removal goes straight to the common core, as the probe here keeps no state of its
// own. Both match tables are attached, one for each branch of the probe.
constinit struct platform_driver bxt_pinctrl_driver = {
	.probe = bxt_pinctrl_probe,
	.remove = intel_pinctrl_remove,
	.driver = {
		.name = "broxton-pinctrl",
		.acpi_match_table = bxt_pinctrl_acpi_match,
		.pm = &bxt_pinctrl_pm_ops,
	},
	.id_table = bxt_pinctrl_platform_ids,
};

} // namespace

// Passes the registration result on, so a failure is visible to the initcall code. Devices that
// already exist may be probed during this call, which is why the tables are constant-initialized
// and need no setup first.
extern "C" int bxt_pinctrl_init(void)
{
	return platform_driver_register(&bxt_pinctrl_driver);
}
// Registers at subsystem level, ahead of ordinary device drivers, so that pins and GPIOs tend to
// be there when those drivers probe. At a later level, more of them would have to defer their
// probe.
subsys_initcall(bxt_pinctrl_init);

// Counterpart of bxt_pinctrl_init: it must be given the same driver object, and unregistering
// detaches the devices still bound, which runs the remove callback for them.
extern "C" void bxt_pinctrl_exit(void)
{
	platform_driver_unregister(&bxt_pinctrl_driver);
}
