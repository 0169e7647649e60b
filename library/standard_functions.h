// The IEC 61131-3 standard functions the application's library blocks call,
// in their generated form: ADD over UINT, EQ over UINT, AND over BOOL.
//
// One calling convention for all three: EN; ENO (may be null); the count of
// operands; then the operands as variable arguments, each in a full 32-bit
// slot of which a UINT uses the low 16 bits and a BOOL the low byte. The
// first operand is always passed, so a count of 0 acts as a count of 1.
// With EN FALSE: FALSE through ENO, result 0, no operand read. With EN TRUE:
// TRUE through ENO before the value is computed.
//
// They belong to the resource unit and are not exported (hidden visibility).
#pragma once

#include "include/plc_types.h"

extern "C" {

// Sum of all operands modulo 65,536; count 0 or 1: the first operand.
IEC_UINT ADD__UINT__UINT(IEC_BOOL EN, IEC_BOOL* ENO, IEC_UINT count, ...);
// TRUE when every operand equals the first (16-bit compare), stopping at the
// first that differs; TRUE for count 0 or 1.
IEC_BOOL EQ__BOOL__UINT(IEC_BOOL EN, IEC_BOOL* ENO, IEC_UINT count, ...);
// AND from left to right: 1 when all are non-zero, else 0, reading no operand
// after the first zero; count 0 or 1: the first operand unchanged.
IEC_BOOL AND__BOOL__BOOL(IEC_BOOL EN, IEC_BOOL* ENO, IEC_UINT count, ...);

}  // extern "C"
