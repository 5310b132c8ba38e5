/*
 * The terminal core's notification of the console list in sysfs, for host
 * tests of the kernel log: there is no sysfs to notify on the host.
 */
extern "C" void console_sysfs_notify(void)
{
}
