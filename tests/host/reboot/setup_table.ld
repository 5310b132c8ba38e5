SECTIONS
{
	.init.setup : {
		host_reboot_setup_start = .;
		KEEP(*(.init.setup))
		host_reboot_setup_end = .;
	}
}
INSERT AFTER .data;
