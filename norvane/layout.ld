/* Read-only data beside the ELF headers and the symbol tables, in the one
   read-only segment before the code, instead of a second one after it: one
   mapping fewer for the loader to make at every import, one page fault
   fewer, and the code still mapped apart from every byte of data. The rest
   of the linker's default layout stays as it is (INSERT). */
SECTIONS
{
  .rodata : { *(.rodata .rodata.* .gnu.linkonce.r.*) }
  .eh_frame_hdr : { *(.eh_frame_hdr) }
  .eh_frame : ONLY_IF_RO { KEEP (*(.eh_frame)) }
}
INSERT AFTER .gnu.version_r;
