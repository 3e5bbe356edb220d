"""Fixtures for the tests of the Python module: register files put into the
backplane's slots through the test bench library, which shares the service
library (and so the backplane) with the driver that quillon loads."""

import ctypes
import os

import pytest

import quillon

# Register offsets of the module, as the module documents them.
MODULE_ID = 0  # reads 0x32 when a module answers
GENERATION = 45  # 1 on a Marden
MARDEN_FIRMWARE = 82
MARDEN_SETUP = 19  # init writes 7; power-up clears it
VORELL_FIRMWARE = 16


def control(ch):
    return ch * 5 + 1


def count(ch):
    return ch * 5 + 2


def period(ch):
    return ch * 4 + 17


def filter_code(ch):
    return 16 + ch


def preset(ch):
    return ch * 4 + 20


INDEX_LATCH_CONTROL = 29  # Vorell
EXT_TRIG_CONTROL = 32  # Marden


def ext_trig_latch(ch):
    return ch * 4 + 33


def first_trig(ch):
    return ch * 12 + 46


def trig_distance(ch):
    return ch * 12 + 50


def trig_out_control(ch):
    return ch * 12 + 53


def next_position(ch):
    return ch * 12 + 54


def index_latch(ch):
    return ch * 4 + 83


DISTANCE_SELECTOR = 95


class Bench:
    def __init__(self, library):
        self._lib = library

    def marden(self, slot, firmware=1):
        self._module(slot, generation=1)
        self.set(slot, MARDEN_FIRMWARE, firmware)
        return quillon.Slot(slot)

    def vorell(self, slot, firmware=4):
        self._module(slot, generation=0)
        self.set(slot, VORELL_FIRMWARE, firmware)
        return quillon.Slot(slot)

    def _module(self, slot, generation):
        self._lib.testbench_install_register_file(slot)
        self.set(slot, MODULE_ID, 0x32)
        self.set(slot, GENERATION, generation)

    def set(self, slot, reg, value):
        self._lib.testbench_set(slot, reg, value & 0xFF)

    def set32(self, slot, reg, value):
        for byte in range(4):
            self.set(slot, reg + byte, value >> (8 * byte))

    def hold32(self, slot, reg, value):
        """Holds a 32-bit value that latch writes must not disturb."""
        for byte in range(4):
            self._lib.testbench_hold(slot, reg + byte, (value >> (8 * byte)) & 0xFF)

    def value(self, slot, reg):
        return self._lib.testbench_value(slot, reg)

    def writes(self, slot):
        """(register, value) of every write since the last clear_trace."""
        capacity = 256
        regs = (ctypes.c_ubyte * capacity)()
        values = (ctypes.c_ubyte * capacity)()
        n = self._lib.testbench_writes(slot, regs, values, capacity)
        return [(regs[i], values[i]) for i in range(min(n, capacity))]

    def clear_trace(self, slot):
        self._lib.testbench_clear_trace(slot)

    def restore(self):
        self._lib.testbench_restore()


@pytest.fixture(scope="session")
def testbench_library():
    library = ctypes.CDLL(os.environ["QUILLON_TESTBENCH_LIBRARY"])
    library.testbench_value.restype = ctypes.c_int
    library.testbench_writes.argtypes = [
        ctypes.c_int,
        ctypes.POINTER(ctypes.c_ubyte),
        ctypes.POINTER(ctypes.c_ubyte),
        ctypes.c_int,
    ]
    return library


@pytest.fixture
def bench(testbench_library):
    """Every slot empty; register files go in with bench.marden/bench.vorell."""
    testbench_library.testbench_clear()
    yield Bench(testbench_library)
    # The driver keeps a Vorell's preset for as long as the process lives:
    # put every one back to 0 so that the next test starts clean.
    cleaner = Bench(testbench_library)
    for slot in range(quillon.SLOT_COUNT):
        module = cleaner.vorell(slot)
        module.init()
        for ch in range(quillon.CHANNEL_COUNT):
            module.set_preset_value(ch, 0)
    testbench_library.testbench_restore()
