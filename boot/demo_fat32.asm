; Example boot code for FAT32 volumes (1,024 bytes).
;
; The formatter keeps bytes 0-10 and 90-509 of the first half (the parameter block lies between)
; and writes the second half unchanged to the volume's sectors 2 and 8. The first half loads
; sector 2 to 0000:7E00 (sector 8, its copy, when sector 2 cannot be read or lacks the
; signature) and continues there; the only parameter it reads is the volume's first sector.

        bits 16
        cpu 186
        org 0x7C00

%include "bios_disk.inc"
%include "demo_message.inc"

BPB_HIDDEN      equ 0x7C00 + 28 ; 4: sectors before the volume
SECOND_HALF     equ 0x7E00
READ_ATTEMPTS   equ 5

        absolute 0x0600
drive:          resb 1
attempts:       resb 1
block:          resd 1          ; volume-relative sector being loaded

        section .text
        EXAMPLE_START 90            ; jump EB 58 90
        mov [drive], dl
        mov al, 2
        call load_second_half
        je second_half
        mov al, 8
        call load_second_half
        je second_half
        mov si, msg_no_second_half
        mov di, EXIT_FAILED
        jmp show_and_halt

; Loads volume sector AL to 0000:7E00; ZF set when it carries the boot signature.
load_second_half:
        xor ah, ah
        add ax, [BPB_HIDDEN]
        mov [block], ax
        mov ax, [BPB_HIDDEN + 2]
        adc ax, 0
        mov [block + 2], ax
        mov byte [attempts], READ_ATTEMPTS
.attempt:
        call read_block
        jnc .check
        xor ah, ah
        mov dl, [drive]
        int 0x13                    ; reset before the next attempt
        dec byte [attempts]
        jnz .attempt
        or al, 1                    ; clears ZF: not loaded
        ret
.check:
        cmp word [SECOND_HALF + 510], 0xAA55
        ret

; Reads sector [block] to 0000:7E00 by extended read when the BIOS offers it, else by CHS.
; CF set on failure.
read_block:
        mov dl, [drive]
        UNLESS_EXTENDED_READ .chs
        mov dl, [drive]             ; in case the probe did not keep it
        EXTENDED_READ word [block + 2], word [block], SECOND_HALF
        ret
.chs:
        mov dl, [drive]
        mov ah, 0x08
        int 0x13
        jc .ret
        xor ax, ax
        mov es, ax                  ; a diskette answer moves ES:DI
        and cx, 0x3F                ; sectors per track
        jz .fail
        mov bl, dh
        xor bh, bh
        inc bx                      ; heads
        mov ax, [block + 2]
        xor dx, dx
        div cx
        mov si, ax                  ; high half of track number
        mov ax, [block]
        div cx                      ; low half of track number, DX = sector - 1
        inc dx
        push dx
        mov dx, si
        cmp dx, bx
        jae .too_far                ; cylinder would not fit in 16 bits
        div bx                      ; AX = cylinder, DX = head
        cmp ax, 1023
        ja .too_far
        pop cx                      ; sector
        mov ch, al
        shl ah, 6
        or cl, ah
        mov dh, dl
        mov dl, [drive]
        mov bx, SECOND_HALF
        mov ax, 0x0201
        int 0x13
        ret
.too_far:
        pop cx
.fail:
        stc
.ret:
        ret

msg_no_second_half:
        db "The example boot code could not load its second sector.", 13, 10, 0

        EXAMPLE_SHOW

        times 510 - ($ - $$) db 0   ; fence: the first half must end before its signature
        dw 0xAA55

; Second half: volume sectors 2 and 8, loaded to 0000:7E00.
second_half:
        mov si, example_message
        mov di, EXIT_SHOWN
        jmp show_and_halt

        EXAMPLE_MESSAGE

        times 1022 - ($ - $$) db 0
        dw 0xAA55
