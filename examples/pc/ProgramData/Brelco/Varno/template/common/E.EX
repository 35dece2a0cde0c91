PLACEHOLDER for E.EX: this file is not part of varnovp.
Put the real file of that name here: C:\ProgramData\Brelco\Varno\template\common\E.EX
