/*
 * Records what the resource code prints, warns and dumps in shared variables, so that a test can
 * compare them after a call. Messages from varno_printk and warn_slowpath_fmt go through log_text
 * into lines, and the two counters only grow until reset_log clears them with the lines, so a test
 * resets before the call it wants to measure. A panic aborts the process and is not recorded.
 * tree_of turns a resource tree into plain strings through walk.
 */
#include "host_support.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

extern "C" int varno_vsnprintf(char *buf, size_t size, const char *fmt, va_list args);

namespace {
std::vector<host::LogLine> lines;
int nr_warnings;
int nr_stack_dumps;

// A level is byte 1 followed by a digit 0 to 7: "\0014text\n" is stored as level 4 and "text". The
// buffer limits a message to 1023 characters, and one trailing newline is dropped.
void log_text(const char *fmt, va_list ap)
{
	int level = -1;

	if (fmt[0] == '\001' && fmt[1] >= '0' && fmt[1] <= '7') {
		level = fmt[1] - '0';
		fmt += 2;
	}
	char buf[1024];
	varno_vsnprintf(buf, sizeof(buf), fmt, ap);
	std::string text(buf);
	if (!text.empty() && text.back() == '\n')
		text.pop_back();
	lines.push_back({ level, text });
}

void walk(const struct resource *r, int depth, std::vector<std::string> &out)
{
	for (const struct resource *p = r->child; p; p = p->sibling) {
		char buf[128];
		snprintf(buf, sizeof(buf), "%d:%llx-%llx:%s", depth, (unsigned long long)p->start,
			 (unsigned long long)p->end, p->name ? p->name : "?");
		out.push_back(buf);
		// The walk goes on after a wrong parent link; the marker spoils the comparison right
		// behind the faulty node.
		if (p->parent != r) {
			out.push_back("BAD PARENT");
		}
		walk(p, depth + 1, out);
	}
}
} // namespace

extern "C" {

int varno_printk(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	log_text(fmt, ap);
	va_end(ap);
	return 0;
}

[[noreturn]] void varno_panic(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	fprintf(stderr, "Kernel panic - not syncing: ");
	vfprintf(stderr, fmt, ap);
	va_end(ap);
	abort();
}

void dump_stack(void) { nr_stack_dumps++; }

void warn_slowpath_fmt(const char *file, const int line, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	log_text(fmt, ap);
	va_end(ap);
	nr_warnings++;
}

void warn_slowpath_null(const char *file, const int line) { nr_warnings++; }

} // extern "C"

namespace host {
std::vector<LogLine> log_lines() { return lines; }
int warnings() { return nr_warnings; }
int stack_dumps() { return nr_stack_dumps; }
void reset_log()
{
	lines.clear();
	nr_warnings = 0;
	nr_stack_dumps = 0;
}
std::vector<std::string> tree_of(const struct resource *root)
{
	std::vector<std::string> out;
	walk(root, 0, out);
	return out;
}
} // namespace host

/* Per-CPU words the kernel sources under test read (one host "processor"). */
extern "C" {
int __preempt_count;
}

/* The allocation window is not trimmed here: the PC's trimming has its own host test (platform). */
extern "C" void arch_remove_reservations(struct resource *avail)
{
}
