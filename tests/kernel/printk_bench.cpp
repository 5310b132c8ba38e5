/*
 * Cost of one printk into the log ring with every console stopped, so the
 * figure is the record path (format, store, console hand-off) and not the
 * speed of a serial line.
 */
#include <varno/ktest.h>
#include <varno/console.h>
#include <varno/kernel.h>

static constexpr int ITERATIONS = 20000;
static constexpr int MAX_CONSOLES = 8;

static void bench_printk_ring(const struct kbench *b)
{
	struct console *stopped[MAX_CONSOLES];
	int n = 0;
	struct console *con;

	console_lock();
	for_each_console(con)
		if (n < MAX_CONSOLES && (con->flags & CONSOLE_ENABLED))
			stopped[n++] = con;
	console_unlock();
	for (int i = 0; i < n; i++)
		console_stop(stopped[i]);

	u64 start = kbench_clock_ns();
	for (int i = 0; i < ITERATIONS; i++)
		printk(KERN_INFO "kbench: eth0: link up, %d Mbps, full duplex, rx %u tx %u\n", 1000,
		       (unsigned int)i, (unsigned int)i * 3);
	u64 elapsed = kbench_clock_ns() - start;

	for (int i = 0; i < n; i++)
		console_start(stopped[i]);
	kbench_report(b, "ns/printk", elapsed / ITERATIONS);
}
KBENCH(printk_ring_no_console, bench_printk_ring);
