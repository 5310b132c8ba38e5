/* Per-CPU words the kernel sources under test read (one host "processor"). */
extern "C" {
int __preempt_count;
}
