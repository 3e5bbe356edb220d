/* Slot I/O service of the controller: base offset of a slot, one byte read,
 * one byte write. This is the whole ABI the counter driver links against;
 * any library of this name exporting these three functions can stand in. */
#ifndef ZUKSDK_UWP_H
#define ZUKSDK_UWP_H

#if defined(__GNUC__)
#define ZUKSDK_API __attribute__((visibility("default")))
#else
#define ZUKSDK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Base I/O offset of the slot. Slots 0 to 7 hold modules; any other slot
 * number gets a base that reaches no module. */
ZUKSDK_API int _zuk_get_slot_offset(unsigned char slot);

/* One byte-wide read; the byte is in the low 8 bits. An address that reaches
 * no module reads 0xFF, as an empty bus does. */
ZUKSDK_API int _zuk_inp(unsigned int address);

/* One byte-wide write; dropped where the address reaches no module. */
ZUKSDK_API void _zuk_outp(unsigned int address, unsigned char value);

#ifdef __cplusplus
}
#endif

#endif /* ZUKSDK_UWP_H */
