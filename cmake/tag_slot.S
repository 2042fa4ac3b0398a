/* The empty unsigned tag slot that ends the shipped setup.exe: a tag block with the magic, 0x00,
   profile length 0 and zero fill, then the tag trailer. The assembler rounds a section up to 4
   bytes, so 3 zero bytes go in front to make the slot end the section exactly. */
    .section .bwslot,"dr"
    .fill 3,1,0
    .ascii "BrindlewaveSetup"
    .byte 0
    .long 0
    .fill 16363,1,0
    .ascii "BrindlewaveUnsignedSetup"
    .byte 0
