SECTIONS
{
	.init.setup : {
		host_smp_setup_start = .;
		KEEP(*(.init.setup))
		host_smp_setup_end = .;
	}
}
INSERT AFTER .data;
