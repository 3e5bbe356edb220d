/*
 * Driver for the three-channel incremental-encoder counter module.
 *
 * Every function is addressed by slot (0 to 7) and, where it concerns one
 * channel, by channel (0 to 2). The module comes in two generations, Vorell
 * and Marden; zuk_Vorell_Init detects which one sits in a slot and must be
 * called before the other functions of that slot give meaningful results
 * (or zuk_DetectModule, which detects without writing; see the end of this
 * header).
 *
 * Results (DriverResult):
 *   ZUK_OK        0   the operation was carried out
 *   ZUK_FAILED   -1   see the function
 *   ZUK_REJECTED -5   an argument is out of range (slot outside 0..7, channel
 *                     outside 0..2, a null output pointer, a code the function
 *                     does not accept) or the function is not available on
 *                     the slot's generation or firmware level
 * A refused call touches no register unless its comment says otherwise, and
 * outputs are written only when the result is ZUK_OK.
 *
 * Thread and process safety: every function may be called from any thread.
 * Multi-register reads (latch-and-read of a count, latched positions, next
 * position, line status, index-latch status, frequency) run under one lock,
 * so they never interleave with each other. That lock is shared by every
 * process on the machine that uses the driver, since a module is shared by
 * them all: a program's latch-and-read is never split by another program's
 * latch. It is re-entrant, robust (a holder that dies, even killed while
 * holding it, leaves it to the next taker) and priority-inheriting. The
 * environment variable QUILLON_BACKPLANE, read at the first locked read,
 * chooses it:
 *   unset or empty    the machine-wide lock, the file
 *                     /run/lock/quillon-driver.lock (mode 0666, made by the
 *                     first program that needs it; /dev/shm/quillon-driver.lock
 *                     where /run/lock does not exist);
 *   private           a lock of this process only (tests, a private
 *                     simulated backplane);
 *   /absolute/name    the lock file /absolute/name.lock;
 *   anything else     one line on stderr, and a lock of this process only.
 * A lock file that cannot be opened or is not a lock file of this driver is
 * left alone: one line on stderr names it, and the process goes on with a
 * lock of its own (its reads are then not serialised with other programs').
 * docs/driver-lock.md has the details.
 *
 * Configuration writes and their read-modify-write sequences take no lock:
 * two threads or programs configuring the same channel at once may lose one
 * of the updates.
 */
#ifndef ZUK_VORELL_UWP_X64_H
#define ZUK_VORELL_UWP_X64_H

#if defined(__GNUC__)
#define ZUK_API __attribute__((visibility("default")))
#else
#define ZUK_API
#endif

#define ZUK_OK 0
#define ZUK_FAILED (-1)
#define ZUK_REJECTED (-5)

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Driver core -------------------------------------------------------- */

/* Detects the module in the slot and records its generation. Both.
 * ZUK_OK; ZUK_FAILED when no module of this family answers (the recorded
 * generation is kept); ZUK_REJECTED for a slot outside 0..7. On a Marden it
 * writes 7 to register 19 and 0 to the distance selector register. */
ZUK_API int zuk_Vorell_Init(int slot);

/* Firmware level of the module, 0 to 255 (register 82 on a Marden, 16
 * otherwise). Both. ZUK_REJECTED (-5) for a slot outside 0..7. */
ZUK_API short zuk_Vorell_GetFirmwareVersion(int slot);

/* Library version 3.1.0.0 as 0x3100. */
ZUK_API short zuk_Vorell_GetLibVersion(void);

/* Copies the library date "Oct 15 2021" with its NUL (12 bytes) into date.
 * Does nothing for a null pointer. */
ZUK_API void zuk_Vorell_GetLibDate(char *date);

/* ---- Position counter --------------------------------------------------- */

/* Latches and reads the channel's 32-bit position. Both. On a Vorell the
 * driver's software preset is added. Result: 0, or on a Vorell of firmware
 * level 4 or more the index-latch status (bit 0 latch enabled, bit 1 index
 * latched); ZUK_REJECTED for a bad slot, channel or null pointer. */
ZUK_API int zuk_Vorell_Read32BitEncoder(int slot, int ch, int *position);

/* Clears the channel's count, keeping its mode and inversion. Both. ZUK_OK
 * (ZUK_REJECTED for a bad slot or channel). */
ZUK_API int zuk_Vorell_ResetEncoder(int slot, int ch);

/* Sets the channel's preset and resets it: held by the driver on a Vorell,
 * written to the module's preset registers otherwise. Both. ZUK_OK
 * (ZUK_REJECTED for a bad slot or channel). */
ZUK_API int zuk_Vorell_SetPresetValue(int slot, int ch, int value);

/* Reads the channel's preset. Both. ZUK_OK (ZUK_REJECTED for a bad slot,
 * channel or null pointer). */
ZUK_API int zuk_Vorell_GetPresetValue(int slot, int ch, int *value);

/* ---- Channel control register ------------------------------------------- */

/* Sets the counting mode 0..3 and resets the count. Both. ZUK_OK;
 * ZUK_REJECTED for a mode outside 0..3, a bad slot or channel. */
ZUK_API int zuk_Vorell_SetMode(int slot, int ch, int mode);

/* Reads the counting mode 0..3. Both. ZUK_OK (ZUK_REJECTED for a bad slot,
 * channel or null pointer). */
ZUK_API int zuk_Vorell_GetMode(int slot, int ch, int *mode);

/* Sets the signal inversion (0..7 on a Marden, 0..1 on a Vorell) and resets
 * the count. Both. ZUK_OK; ZUK_REJECTED for a value outside 0..1 on a
 * Vorell, a bad slot or channel. On a Marden the value is not range-tested. */
ZUK_API int zuk_Vorell_SetXOR(int slot, int ch, int value);

/* Reads the signal inversion. Both. ZUK_OK (ZUK_REJECTED for a bad slot,
 * channel or null pointer). */
ZUK_API int zuk_Vorell_GetXOR(int slot, int ch, int *value);

/* Reads the levels (0 or 1) of lines A, B and Z. Both. ZUK_OK (ZUK_REJECTED
 * for a bad slot, channel or null pointer). */
ZUK_API int zuk_Vorell_GetLineStatus(int slot, int ch, int *a_status, int *b_status, int *z_status);

/* Reads the level (0 or 1) of the index line Z. Both. ZUK_OK (ZUK_REJECTED
 * for a bad slot, channel or null pointer). */
ZUK_API int zuk_Vorell_GetIndex(int slot, int ch, int *z_status);

/* ---- Frequency and input filter ----------------------------------------- */

/* Input frequency in hertz, 1.0e8 divided by the period count. Vorell of
 * firmware level 3 or more. ZUK_OK; ZUK_REJECTED otherwise. */
ZUK_API int zuk_Vorell_ReadFreq(int slot, int ch, float *frequency);

/* Sets the low-pass filter level 0..8 (larger levels wrap modulo 9). Marden.
 * ZUK_OK; ZUK_REJECTED on another generation or for a negative level. */
ZUK_API int zuk_Vorell_SetLowPassFilter(int slot, int ch, int level);

/* Reads the low-pass filter level; level is left as it was when the module
 * holds no known filter code. Marden. ZUK_OK; ZUK_REJECTED otherwise. */
ZUK_API int zuk_Vorell_GetLowPassFilter(int slot, int ch, int *level);

/* ---- Index latch -------------------------------------------------------- */

/* Enables (nonzero) or disables the index latch and clears the latched flag.
 * Vorell of firmware level 4 or more. ZUK_OK; ZUK_FAILED when the slot does
 * not hold a Vorell; ZUK_REJECTED below firmware level 4. */
ZUK_API int zuk_Vorell_SetIndexLatchStatus(int slot, int ch, int enable);

/* Reads the latched flag and the latch-enable bit (0 or 1 each). Vorell of
 * firmware level 4 or more. ZUK_OK; ZUK_FAILED when the slot does not hold a
 * Vorell; ZUK_REJECTED below firmware level 4. */
ZUK_API int zuk_Vorell_GetIndexLatchStatus(int slot, int ch, int *latched, int *enabled);

/* Clears the latched index. Both: on a Vorell (firmware level 4 or more) the
 * latched flag, otherwise the index-latched position. ZUK_OK; ZUK_REJECTED
 * on a Vorell below firmware level 4. */
ZUK_API int zuk_Vorell_ClearLatchedIndex(int slot, int ch);

/* Reads the position latched at the last index pulse. Marden. ZUK_OK;
 * ZUK_REJECTED otherwise. */
ZUK_API int zuk_Vorell_ReadIndexLatchedPosition(int slot, int ch, int *position);

/* ---- External trigger latch and next position --------------------------- */

/* Sets the external-trigger mode 0 (off), 1 or 2. Marden. ZUK_OK;
 * ZUK_REJECTED on another generation or for a mode above 2. */
ZUK_API int zuk_Vorell_SetExTrigMode(int slot, int ch, unsigned char mode);

/* Reads the external-trigger mode. Marden. ZUK_OK; ZUK_REJECTED otherwise. */
ZUK_API int zuk_Vorell_GetExTrigMode(int slot, int ch, unsigned char *mode);

/* Selects the external signal 0 or 1 for the whole slot. Marden. ZUK_OK;
 * ZUK_REJECTED on another generation or for a signal above 1. */
ZUK_API int zuk_Vorell_SetExSignal(int slot, unsigned char signal);

/* Reads the external signal selection. Marden. ZUK_OK; ZUK_REJECTED
 * otherwise. */
ZUK_API int zuk_Vorell_GetExSignal(int slot, unsigned char *signal);

/* Reads the position latched by the external trigger. Marden. ZUK_OK;
 * ZUK_REJECTED otherwise. */
ZUK_API int zuk_Vorell_ReadExTrigLatchedPosition(int slot, int ch, int *position);

/* Reads the trigger unit's next position. Marden. ZUK_OK; ZUK_REJECTED
 * otherwise. */
ZUK_API int zuk_Vorell_ReadNextPosition(int slot, int ch, int *position);

/* Re-arms the trigger output (next position back to the first position);
 * does nothing while the output is disabled. Marden. ZUK_OK; ZUK_REJECTED
 * otherwise. */
ZUK_API int zuk_Vorell_ClearNextPosition(int slot, int ch);

/* ---- Trigger output ----------------------------------------------------- */

/* Writes the first trigger position, then re-arms. Marden. ZUK_OK;
 * ZUK_REJECTED otherwise. */
ZUK_API int zuk_Vorell_SetFirstTrigPosition(int slot, int ch, int position);

/* Reads the first trigger position. Marden. ZUK_OK; ZUK_REJECTED otherwise. */
ZUK_API int zuk_Vorell_GetFirstTrigPosition(int slot, int ch, int *position);

/* Writes the 24-bit trigger distance (bits 24..31 dropped) and the distance
 * selector 0 or 1, then re-arms. Marden. ZUK_OK; ZUK_FAILED for a selector
 * other than 0 or 1, after the distance has been written; ZUK_REJECTED on
 * another generation. */
ZUK_API int zuk_Vorell_SetTrigDistance(int slot, int ch, int selector, int distance);

/* Reads the distance selector and the 24-bit trigger distance. Marden.
 * ZUK_OK; ZUK_REJECTED otherwise. */
ZUK_API int zuk_Vorell_GetTrigDistance(int slot, int ch, int *selector, int *distance);

/* Enables (bit 0 of enable set) or disables the trigger output; enabling
 * re-arms. Marden. ZUK_OK; ZUK_REJECTED otherwise. */
ZUK_API int zuk_Vorell_ConfigTriggerOut(int slot, int ch, unsigned char enable);

/* Reads whether the trigger output is enabled (0 or 1). Marden. ZUK_OK;
 * ZUK_REJECTED otherwise. */
ZUK_API int zuk_Vorell_GetTriggerOutConfig(int slot, int ch, unsigned char *enable);

/* ---- Beside the driver's functions -------------------------------------- */

/* Detects the module in the slot and records its generation as
 * zuk_Vorell_Init does, but writes nothing: a Marden keeps its setup and its
 * distance selectors. *set_up tells whether the module has been set up (by
 * zuk_Vorell_Init) since it last powered up: 1 when a Marden's register 19
 * holds the 7 that Init writes there (power-up clears it), 0 when it does
 * not, -1 on a Vorell, which has no register that would tell.
 * ZUK_OK; ZUK_FAILED when no module of this family answers (the recorded
 * generation is kept, *set_up untouched); ZUK_REJECTED for a slot outside
 * 0..7 or a null set_up. Reads registers 0 and 45, and 19 on a Marden. */
ZUK_API int zuk_DetectModule(int slot, int *set_up);

#ifdef __cplusplus
}
#endif

#endif /* ZUK_VORELL_UWP_X64_H */
