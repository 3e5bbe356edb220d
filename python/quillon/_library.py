"""Finding and loading the shared libraries behind the package, and the checks
of integer arguments that every binding shares. Imported by _driver and
_capture, and importing neither."""

import ctypes
import operator
import os
import pathlib
import threading

LIBRARY_ENVIRONMENT = "QUILLON_DRIVER_LIBRARY"
LIBRARY_NAMES = ("libzuk_Vorell_UWP_x64.so", "libzuk_Vorell_UWP_x64.so.3")

OK = 0
FAILED = -1
REJECTED = -5

_INT_MIN = -(2**31)
_INT_MAX = 2**31 - 1

_int = ctypes.c_int
_ubyte = ctypes.c_ubyte
_int_p = ctypes.POINTER(ctypes.c_int)
_ubyte_p = ctypes.POINTER(ctypes.c_ubyte)
_float_p = ctypes.POINTER(ctypes.c_float)

# Result type and argument types of each of the driver's 34 functions.
_PROTOTYPES = {
    "Init": (_int, [_int]),
    "GetFirmwareVersion": (ctypes.c_short, [_int]),
    "GetLibVersion": (ctypes.c_short, []),
    "GetLibDate": (None, [ctypes.c_char_p]),
    "Read32BitEncoder": (_int, [_int, _int, _int_p]),
    "ResetEncoder": (_int, [_int, _int]),
    "SetPresetValue": (_int, [_int, _int, _int]),
    "GetPresetValue": (_int, [_int, _int, _int_p]),
    "SetMode": (_int, [_int, _int, _int]),
    "GetMode": (_int, [_int, _int, _int_p]),
    "SetXOR": (_int, [_int, _int, _int]),
    "GetXOR": (_int, [_int, _int, _int_p]),
    "GetLineStatus": (_int, [_int, _int, _int_p, _int_p, _int_p]),
    "GetIndex": (_int, [_int, _int, _int_p]),
    "ReadFreq": (_int, [_int, _int, _float_p]),
    "SetLowPassFilter": (_int, [_int, _int, _int]),
    "GetLowPassFilter": (_int, [_int, _int, _int_p]),
    "SetIndexLatchStatus": (_int, [_int, _int, _int]),
    "GetIndexLatchStatus": (_int, [_int, _int, _int_p, _int_p]),
    "ClearLatchedIndex": (_int, [_int, _int]),
    "ReadIndexLatchedPosition": (_int, [_int, _int, _int_p]),
    "SetExTrigMode": (_int, [_int, _int, _ubyte]),
    "GetExTrigMode": (_int, [_int, _int, _ubyte_p]),
    "SetExSignal": (_int, [_int, _ubyte]),
    "GetExSignal": (_int, [_int, _ubyte_p]),
    "ReadExTrigLatchedPosition": (_int, [_int, _int, _int_p]),
    "ReadNextPosition": (_int, [_int, _int, _int_p]),
    "ClearNextPosition": (_int, [_int, _int]),
    "SetFirstTrigPosition": (_int, [_int, _int, _int]),
    "GetFirstTrigPosition": (_int, [_int, _int, _int_p]),
    "SetTrigDistance": (_int, [_int, _int, _int, _int]),
    "GetTrigDistance": (_int, [_int, _int, _int_p, _int_p]),
    "ConfigTriggerOut": (_int, [_int, _int, _ubyte]),
    "GetTriggerOutConfig": (_int, [_int, _int, _ubyte_p]),
}

_lock = threading.Lock()
_driver = None


def package_dir():
    """The directory of this package."""
    return pathlib.Path(__file__).resolve().parent


def installed_library_dirs():
    """Directories noted at build or install time, relative ones taken from
    the package's own directory."""
    try:
        from ._location import LIBRARY_DIRS
    except ImportError:
        return []
    return [package_dir() / directory for directory in LIBRARY_DIRS]


def candidates(environment, names, first_dirs=()):
    """Where a library is looked for, in order: the environment setting alone
    when it is given; otherwise the directories first_dirs, next to the
    package, the directories noted at build or install time, then the
    system's loader."""
    given = os.environ.get(environment)
    if given:
        return [given]
    found = []
    for directory in [*first_dirs, package_dir(), *installed_library_dirs()]:
        for name in names:
            path = pathlib.Path(directory) / name
            if path.exists() and str(path) not in found:
                found.append(str(path))
    found.extend(names)
    return found


def open_first(paths):
    """The first of the paths that loads, or None, with why each one before it
    did not."""
    errors = []
    for path in paths:
        try:
            return ctypes.CDLL(path), errors
        except OSError as error:
            errors.append(f"{path}: {error}")
    return None, errors


def load_library():
    """The driver library, loaded on first use with the prototypes of its 34
    functions and of zuk_DetectModule set.
    Raises OSError naming every place tried when none loads."""
    global _driver
    with _lock:
        if _driver is not None:
            return _driver
        library, errors = open_first(candidates(LIBRARY_ENVIRONMENT, LIBRARY_NAMES))
        if library is None:
            raise OSError(
                "cannot load the driver library (set "
                + LIBRARY_ENVIRONMENT
                + " to its path); tried "
                + "; ".join(errors)
            )
        for name, (result, arguments) in _PROTOTYPES.items():
            function = getattr(library, "zuk_Vorell_" + name)
            function.restype = result
            function.argtypes = arguments
        # The detection beside the 34, which writes nothing.
        library.zuk_DetectModule.restype = _int
        library.zuk_DetectModule.argtypes = [_int, _int_p]
        _driver = library
        return library


class _DlInfo(ctypes.Structure):
    _fields_ = [
        ("dli_fname", ctypes.c_char_p),
        ("dli_fbase", ctypes.c_void_p),
        ("dli_sname", ctypes.c_char_p),
        ("dli_saddr", ctypes.c_void_p),
    ]


def driver_dir():
    """The directory of the driver library that was loaded (found by the
    system's loader, wherever it came from), or None when it cannot be told."""
    library = load_library()
    try:
        dladdr = ctypes.CDLL(None).dladdr
    except (OSError, AttributeError):
        return None
    dladdr.restype = ctypes.c_int
    dladdr.argtypes = [ctypes.c_void_p, ctypes.POINTER(_DlInfo)]
    info = _DlInfo()
    address = ctypes.cast(library.zuk_Vorell_Init, ctypes.c_void_p)
    if not dladdr(address, ctypes.byref(info)) or not info.dli_fname:
        return None
    return pathlib.Path(os.fsdecode(info.dli_fname)).parent


def integer(value, name):
    """value as a Python int; TypeError naming the argument when it is none."""
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None


def c_int(value, name):
    """value checked to fit a C int; ValueError naming the argument if not."""
    value = integer(value, name)
    if not _INT_MIN <= value <= _INT_MAX:
        raise ValueError(f"{name} must fit a 32-bit signed integer, not {value}")
    return value


def c_ubyte(value, name):
    """value checked to fit an unsigned char; ValueError naming the argument
    if not."""
    value = integer(value, name)
    if not 0 <= value <= 255:
        raise ValueError(f"{name} must be from 0 to 255, not {value}")
    return value


def service_problem():
    """Why the slot I/O service cannot reach any module (one line naming
    what is wrong and, where something does, what makes it usable), or None
    when it can. A controller's own service, which tells nothing, is taken as
    usable."""
    try:
        problem = load_library().zuksdk_service_problem
    except AttributeError:
        return None
    problem.restype = ctypes.c_char_p
    problem.argtypes = []
    text = problem()
    return text.decode(errors="replace") if text else None


def slot_damage(slot):
    """For a slot that reads as empty because its state is damaged, the line
    naming it and its remedy; None for any other slot."""
    try:
        damage = load_library().zuksdk_slot_damage
    except AttributeError:
        return None
    damage.restype = ctypes.c_size_t
    damage.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t]
    text = ctypes.create_string_buffer(512)
    if damage(slot, text, len(text)) == 0:
        return None
    return text.value.decode(errors="replace")


def require_service():
    """Raises BackplaneUnusable naming why when the service cannot reach
    any module."""
    from ._errors import BackplaneUnusable

    problem = service_problem()
    if problem:
        raise BackplaneUnusable(problem)


_model = None


def model():
    """The extension module quillon._model, imported after the driver
    library is loaded so that both use that one driver (the extension's
    dependency on it is met by the library already loaded)."""
    global _model
    if _model is None:
        load_library()
        from . import _model as extension

        _model = extension
    return _model


def check_field(key, value, label, channel=-1):
    """Raises Refused with the field table's message when value is outside
    the setting `key`'s range, as quillon-cli refuses it."""
    message = model().check_value(key, value, label)
    if message is not None:
        from ._errors import Refused

        raise Refused(message, key, channel)
