/* Host doubles for the early consoles: a port I/O model of a 16550, the log, the kernel side. */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
/* Code under test. */
extern unsigned long early_serial_base;
extern unsigned long page_offset_base;
int setup_early_printk(char *buf);
int early_serial_putc(unsigned char ch);
unsigned int mem32_serial_in(unsigned long addr, int offset);
void mem32_serial_out(unsigned long addr, int offset, int value);

/* early_shim.cpp */
void test_reset_consoles(void);
int test_nr_registered(void);
const char *test_registered_name(int i);
int test_registered_flags(int i);
const char *test_early_console_name(void);
void test_set_early_console_serial(void);
void test_set_screen(uint8_t is_vga, uint8_t cols, uint8_t lines, uint8_t orig_y);
void test_vga_write(const char *s, unsigned n);
void test_serial_write(const char *s, unsigned n);
void test_use_mem32(unsigned long base);
}

constexpr int kConsoleReplay = 1;
constexpr int kConsoleBoot = 8;

namespace host {

struct PortOp {
	bool out;
	uint16_t port;
	uint8_t value;
	bool operator==(const PortOp &o) const { return out == o.out && port == o.port && value == o.value; }
};

void reset_ports();
/* Every port access so far, in order. */
const std::vector<PortOp> &port_ops();
/* What the line status register reads as (bit 0x20: ready to send). */
void set_line_status(uint8_t v);
/* Number of line status reads so far. */
unsigned line_status_reads();

std::vector<std::string> log_lines();
void reset_log();

} // namespace host
