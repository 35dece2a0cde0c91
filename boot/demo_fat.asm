; Example boot sector for FAT12 and FAT16 volumes (512 bytes).
;
; The formatter keeps only bytes 0-10 (jump and OEM name) and 62-509 (this code) and writes its
; own parameter block in between, so the code reads nothing from it.

        bits 16
        cpu 186
        org 0x7C00

%include "demo_message.inc"

        EXAMPLE_START 62            ; jump EB 3C 90
        mov si, example_message
        mov di, EXIT_SHOWN
        jmp show_and_halt

        EXAMPLE_SHOW
        EXAMPLE_MESSAGE

        times 510 - ($ - $$) db 0   ; fence: the code must end before the signature
        dw 0xAA55
