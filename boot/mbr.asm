; Master boot program: the first 446 bytes of sector 0.
;
; The BIOS loads it to 0000:7C00 with DL = the boot drive. It moves itself to 0000:0600, checks
; the partition table, loads the active partition's first sector to 0000:7C00 and jumps there
; with DS:SI at the active entry and DL = the boot drive. When the rounds the entry's type asks
; for give no signed sector, a last one reads the entry's block number (if the BIOS can).
;
; Bytes 220-223 and 440-443 hold values kept from the disk's previous sector 0 and bytes
; 444-445 stay zero, so no code or data may live there: the two fences below make the
; assembler fail if the code grows into them.

        bits 16
        cpu 186
        org 0x0600

%include "bios_disk.inc"

RELOCATED       equ 0x0600
LOADED          equ 0x7C00
TABLE           equ RELOCATED + 446
ENTRY_SIZE      equ 16
SIGNATURE       equ LOADED + 510

; Partition entry fields
E_FLAG          equ 0           ; 1: 0x80 active, 0 inactive
E_HEAD          equ 1           ; 1: first head
E_SECTOR_CYL    equ 2           ; 2: sector (bits 0-5) and cylinder bits 8-9 (bits 6-7), cylinder bits 0-7
E_TYPE          equ 4           ; 1: partition type
E_LBA           equ 8           ; 4: first sector as a linear block number

READ_ATTEMPTS   equ 10
BACKUP_OFFSET   equ 6           ; FAT32 backup boot sector, relative to the partition start

COM1            equ 0x3F8
COM1_LSR        equ COM1 + 5

; Working storage behind the relocated sector; nothing of it is on disk.
        absolute RELOCATED + 512
drive:          resb 1
attempts:       resb 1
type:           resb 1              ; the type the sector is read as

        section .text
start:
        cli
        xor ax, ax
        mov ss, ax
        mov sp, LOADED
        mov ds, ax
        mov es, ax
        sti
        cld
        mov si, LOADED
        mov di, RELOCATED
        mov cx, 256
        rep movsw
        jmp 0:relocated

relocated:
        mov [drive], dl

        ; Exactly one entry may carry 0x80, all others 0; none active means "boot elsewhere".
        mov si, TABLE
        xor bp, bp
        mov cx, 4
.scan:
        mov al, [si + E_FLAG]
        test al, al
        jz .next
        cmp al, 0x80
        jne invalid_table
        test bp, bp
        jnz invalid_table
        mov bp, si
.next:
        add si, ENTRY_SIZE
        loop .scan
        test bp, bp
        jz no_active

        xor di, di
        call read_boot_sector
        jc .by_block
        je start_partition

        ; Second round: FAT32 (0x0B, 0x0C) keeps a backup boot sector, the others get one more try.
        mov al, [bp + E_TYPE]
        sub al, 0x0B
        cmp al, 1
        ja .second_round
        mov di, BACKUP_OFFSET
.second_round:
        call read_boot_sector
        je start_partition
.by_block:
        ; Last round: the entry's block number, for a BIOS that translates cylinders and heads
        ; otherwise than the system that wrote the entry.
        xor di, di
        mov al, 0x0E
        call read_as
        jc load_error
        jne missing_os

start_partition:
        mov si, bp
        mov dl, [drive]
        jmp 0:LOADED

invalid_table:
        mov si, msg_invalid
        jmp print

load_error:
        mov si, msg_load_error
        jmp print
missing_os:
        mov si, msg_missing
        jmp print
no_active:
        int 0x18                    ; a BIOS that returns from it has nothing else to start
halt:
        hlt
        jmp halt

; Writes the text at SI to the screen and to COM1, then stops. It ends in 0, or in 1 when
; it goes on with the common ending.
print:
        lodsb
        cmp al, 1
        jb halt
        jne .put
        mov si, msg_os
        jmp print
.put:
        push ax
        mov ah, 0x0E
        mov bx, 0x0007
        int 0x10
        pop bx
        mov dx, COM1_LSR
        mov cx, 0xFFFF              ; a missing port reads 0xFF: never wait forever
.wait:
        in al, dx
        test al, 0x20
        loopz .wait
        mov al, bl
        mov dl, COM1 & 0xFF
        out dx, al
        jmp print

msg_invalid:    db "Invalid partition table", 0
msg_missing:    db "Missing", 1
msg_load_error: db "Error loading", 1

        times 220 - ($ - $$) db 0   ; fence: code has grown into the kept bytes 220-223
        times 4 db 0                ; 220-223: kept from the previous sector

; Reads the active partition's sector DI (0 or 6) to 0000:7C00. ZF set: the sector carries the
; boot signature; CF set (and ZF clear): every attempt failed.
read_boot_sector:
        mov al, [bp + E_TYPE]
; The same, reading as if the entry had type AL.
read_as:
        mov [type], al
        mov byte [attempts], READ_ATTEMPTS
.attempt:
        mov dl, [drive]
        ; Linear addressing only for the types that promise it, and only if the BIOS offers it.
        mov al, [type]
        cmp al, 0x0E
        je .probe
        cmp al, 0x0C
        jne .chs
.probe:
        UNLESS_EXTENDED_READ .chs
        mov dl, [drive]             ; in case the probe did not keep it
        mov ax, [bp + E_LBA]
        mov cx, [bp + E_LBA + 2]
        add ax, di
        adc cx, 0
        EXTENDED_READ cx, ax, LOADED
        jmp .done
.chs:
        mov dh, [bp + E_HEAD]
        mov cx, [bp + E_SECTOR_CYL]
        test di, di
        jz .chs_read
        call advance_chs
.chs_read:
        mov bx, LOADED
        mov ax, 0x0201
        int 0x13
.done:
        jnc .check
        xor ah, ah
        int 0x13                    ; reset before the next attempt
        dec byte [attempts]
        jnz .attempt
        test sp, sp                 ; ZF clear: a failed read is never a signed sector
        stc
        ret
.check:
        mov ax, [SIGNATURE]
        xor ax, 0xAA55              ; clears CF
        ret

; Moves the CHS address in CX/DH by BACKUP_OFFSET sectors, over track and cylinder ends.
advance_chs:
        push cx
        push dx
        push di
        push es
        mov ah, 0x08
        int 0x13
        pop es
        pop di
        mov bx, 0xFE3F              ; no answer: the usual translated geometry
        jc .geometry
        mov bl, cl
        and bl, 0x3F                ; sectors per track
        mov bh, dh                  ; highest head
.geometry:
        pop dx
        pop cx
        mov al, cl
        and al, 0x3F
        add al, BACKUP_OFFSET
        cmp al, bl
        jbe .set
        sub al, bl
        inc dh
        cmp dh, bh
        jbe .set
        xor dh, dh
        add ch, 1
        jnc .set
        add cl, 0x40
.set:
        and cl, 0xC0
        or cl, al
        ret

msg_os:         db " operating system", 0

        times 440 - ($ - $$) db 0   ; fence: code has grown into the disk signature at 440
        times 6 db 0                ; 440-443 disk signature (kept), 444-445 zero
