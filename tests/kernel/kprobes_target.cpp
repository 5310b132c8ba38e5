/*
 * The function the kprobes suite puts a jprobe on through the function
 * tracer's entry site, in a file of its own: it is built traceable, the
 * suites' other code is not. Seven arguments: the last is passed on the
 * stack.
 */
extern "C" {
extern volatile int kprobes_kt_global;
volatile int kprobes_kt_global = 40;
[[gnu::noipa]] long kprobes_kt_traced(long a, long b, long c, long d, long e, long f, long g);
long kprobes_kt_traced(long a, long b, long c, long d, long e, long f, long g)
{
	return a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f + 7 * g + kprobes_kt_global;
}
}
