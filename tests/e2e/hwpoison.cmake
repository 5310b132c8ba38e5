# Poisoned pages from user space: MADV_HWPOISON takes a page out of service
# and the process touching it gets SIGBUS; MADV_SOFT_OFFLINE moves a page's
# data away and retires its frame; the kernel reports each, and the
# corrupted memory shows in /proc/meminfo. Private huge pages (from a pool of
# four) the same way: poisoned and soft-offlined whole.
varno_e2e_check_suite(NAME hwpoison PROGRAMS hwpoison TIMEOUT 200 APPEND "hugepages=4")
