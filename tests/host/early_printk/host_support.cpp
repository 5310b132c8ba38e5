/*
 * Port reads are answered from a byte-wide register map, accesses are recorded in order, and
 * printed messages are captured as text; ports and log are reset separately.
 */
#include "host_support.h"

#include <cstdarg>
#include <cstdio>
#include <map>

namespace {
std::vector<host::PortOp> ops;
std::map<uint16_t, uint8_t> regs;
uint8_t line_status = 0x20;
unsigned lsr_reads;
std::vector<std::string> lines;
} // namespace

extern "C" {

unsigned long page_offset_base;

/* UART bases are 8-aligned, so offset 5 of any of them is its line status register. */
uint32_t host_port_in(uint16_t port, int width)
{
	uint8_t v;
	if ((port & 7) == 5) {
		lsr_reads++;
		v = line_status;
	} else {
		// A port not yet written reads as 0.
		v = regs[port];
	}
	ops.push_back({ false, port, v });
	return v;
}

void host_port_out(uint16_t port, uint32_t value, int width)
{
	// Only the low byte is kept at any width: 0x1234 is stored as 0x34.
	regs[port] = static_cast<uint8_t>(value);
	ops.push_back({ true, port, static_cast<uint8_t>(value) });
}

int varno_printk(const char *fmt, ...)
{
	char buf[512];
	va_list ap;
	// Skips the marker byte and the level character after it, which keeps them out of the captured
	// text.
	if (fmt[0] == '\001' && fmt[1])
		fmt += 2;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	lines.emplace_back(buf);
	return 0;
}

}

namespace host {
void reset_ports()
{
	ops.clear();
	regs.clear();
	line_status = 0x20;
	lsr_reads = 0;
}
// The reference follows later accesses and resets; log_lines() returns a copy.
const std::vector<PortOp> &port_ops() { return ops; }
void set_line_status(uint8_t v) { line_status = v; }
unsigned line_status_reads() { return lsr_reads; }
std::vector<std::string> log_lines() { return lines; }
void reset_log() { lines.clear(); }
} // namespace host
