; Example boot sector for FAT12 and FAT16 volumes (512 bytes).
;
; The formatter keeps only bytes 0-10 (jump and OEM name) and 62-509 (this code) and writes its
; own parameter block in between, so the code reads nothing from it.

        bits 16
        cpu 186
        org 0x7C00

        jmp short main              ; EB 3C
        nop
        db "VARNOVP "               ; OEM name, 8 bytes
        times 62 - ($ - $$) db 0    ; parameter block, filled by the formatter

main:
        cli
        xor ax, ax
        mov ds, ax
        mov es, ax
        mov ss, ax
        mov sp, 0x7C00
        sti
        cld
        mov si, example_message
        mov di, EXIT_SHOWN
        jmp show_and_halt

%include "demo_message.inc"
        EXAMPLE_MESSAGE

        times 510 - ($ - $$) db 0   ; fence: the code must end before the signature
        dw 0xAA55
