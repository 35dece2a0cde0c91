PLACEHOLDER for MOUSE.COM: this file is not part of varnovp.
Put the real file of that name here: C:\ProgramData\Brelco\Varno\template\common\MOUSE.COM
