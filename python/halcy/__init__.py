"""The Halcy Tovi keyboard service from Python, over libhalcy-client.

    import halcy
    c = halcy.connect()
    for kb in c.keyboards():
        c.set_key_colour(kb, 5, (255, 128, 0))

A Client is one connection; use it from one thread at a time, except
cancel(). Failures raise halcy.Error, whose code is the library's error code
(halcy.TIMEOUT, ...) and whose text says what went wrong.
"""

import ctypes
import ctypes.util
import os

__all__ = ["Client", "Error", "Keyboard", "connect", "library_version"]

# Error codes, as the C header has them.
OK = 0
NOT_RUNNING = 1
ACCESS_DENIED = 2
TIMEOUT = 3
CLOSED = 4
IO = 5
BAD_REPLY = 6
REFUSED = 7
NOT_SUPPORTED = 8
BAD_FILE = 9
BAD_ARGUMENT = 10
CANCELLED = 11
NO_MEMORY = 12
INTERNAL = 13

_SONAME = "libhalcy-client.so.1"


class _Keyboard(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("id", ctypes.c_uint32),
        ("product_id", ctypes.c_uint16),
        ("firmware", ctypes.c_uint8 * 3),
        ("model", ctypes.c_char * 16),
    ]


class _Colour(ctypes.Structure):
    _fields_ = [("r", ctypes.c_uint8), ("g", ctypes.c_uint8), ("b", ctypes.c_uint8)]


_PROGRESS = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_uint32, ctypes.c_void_p)


def _load():
    # HALCY_CLIENT_LIBRARY names a library outside the loader's path (a build tree).
    path = os.environ.get("HALCY_CLIENT_LIBRARY") or _SONAME
    lib = ctypes.CDLL(path)
    handle = ctypes.c_void_p
    kb = ctypes.POINTER(_Keyboard)
    signatures = {
        "halcy_version": (ctypes.c_uint32, []),
        "halcy_strerror": (ctypes.c_char_p, [ctypes.c_int]),
        "halcy_client_new": (handle, []),
        "halcy_client_free": (None, [handle]),
        "halcy_last_status": (ctypes.c_uint8, [handle]),
        "halcy_last_error": (ctypes.c_char_p, [handle]),
        "halcy_set_reply_timeout": (ctypes.c_int, [handle, ctypes.c_uint32]),
        "halcy_set_flash_timeout": (ctypes.c_int, [handle, ctypes.c_uint32]),
        "halcy_connect": (ctypes.c_int, [handle, ctypes.c_char_p, ctypes.c_uint32]),
        "halcy_close": (None, [handle]),
        "halcy_list_keyboards": (
            ctypes.c_int,
            [handle, kb, ctypes.c_size_t, ctypes.POINTER(ctypes.c_size_t)],
        ),
        "halcy_service_version": (ctypes.c_int, [handle, ctypes.c_uint8 * 3]),
        "halcy_set_key_colour": (ctypes.c_int, [handle, kb, ctypes.c_uint8, _Colour]),
        "halcy_set_key_effect": (
            ctypes.c_int,
            [handle, kb, ctypes.c_int, ctypes.c_uint8, _Colour, ctypes.c_uint8],
        ),
        "halcy_set_all_keys_colour": (ctypes.c_int, [handle, kb, _Colour]),
        "halcy_commit": (ctypes.c_int, [handle, kb]),
        "halcy_forget": (ctypes.c_int, [handle, kb]),
        "halcy_flash": (
            ctypes.c_int,
            [handle, kb, ctypes.c_char_p, _PROGRESS, ctypes.c_void_p,
             ctypes.POINTER(ctypes.c_uint8)],
        ),
        "halcy_cancel": (None, [handle]),
    }
    for name, (restype, argtypes) in signatures.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    return lib


_lib = _load()


class Error(Exception):
    """A failed call: `code` is the library's error code, `text` its sentence,
    `status` the reply's status byte (0 when none came), `result` the firmware
    result byte of a failed flash (None when the service sent none)."""

    def __init__(self, code, text, status=0, result=None):
        super().__init__(f"{text} ({_lib.halcy_strerror(code).decode()}, code {code})")
        self.code = code
        self.text = text
        self.status = status
        self.result = result


class Keyboard:
    """One keyboard as the service lists it."""

    def __init__(self, raw):
        self._raw = raw
        self.id = raw.id
        self.product_id = raw.product_id
        self.firmware = tuple(raw.firmware)
        self.model = raw.model.decode()  # "alto", "basso", "corvo"; "" if unknown

    def __repr__(self):
        return (f"Keyboard(id=0x{self.id:08x}, model={self.model!r}, "
                f"product_id=0x{self.product_id:04x}, firmware={self.firmware})")


def library_version():
    """The C library's version as (major, minor, patch)."""
    v = _lib.halcy_version()
    return (v >> 16, (v >> 8) & 0xFF, v & 0xFF)


def _colour(rgb):
    r, g, b = rgb
    return _Colour(r, g, b)


class Client:
    """One connection to the service. Calls block until the reply comes, at
    most for the reply time-out (10 s, reply_timeout_ms to change it)."""

    def __init__(self, endpoint=None, timeout_ms=0, reply_timeout_ms=0):
        self._handle = _lib.halcy_client_new()
        if not self._handle:
            raise MemoryError("no memory for a client")
        self._check(_lib.halcy_set_reply_timeout(self._handle, reply_timeout_ms))
        self._check(_lib.halcy_connect(
            self._handle, endpoint.encode() if endpoint else None, timeout_ms))

    def close(self):
        if self._handle:
            _lib.halcy_client_free(self._handle)
            self._handle = None

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def __del__(self):
        self.close()

    def _check(self, code, result=None):
        if code != OK:
            raise Error(code, _lib.halcy_last_error(self._handle).decode(errors="replace"),
                        _lib.halcy_last_status(self._handle), result)

    def keyboards(self):
        """The keyboards the service lists, as Keyboard objects."""
        capacity = 8
        while True:
            array = (_Keyboard * capacity)()
            for element in array:
                element.size = ctypes.sizeof(_Keyboard)
            count = ctypes.c_size_t(0)
            self._check(_lib.halcy_list_keyboards(self._handle, array, capacity,
                                                  ctypes.byref(count)))
            if count.value <= capacity:
                return [Keyboard(array[i]) for i in range(count.value)]
            capacity = count.value

    def service_version(self):
        version = (ctypes.c_uint8 * 3)()
        self._check(_lib.halcy_service_version(self._handle, version))
        return tuple(version)

    def set_key_colour(self, keyboard, key, rgb):
        """One key's colour; rgb is (r, g, b), 0 to 255 each."""
        self._check(_lib.halcy_set_key_colour(self._handle, ctypes.byref(keyboard._raw), key,
                                              _colour(rgb)))

    def set_key_effect(self, keyboard, key, effect, rgb=(0, 0, 0), param=0):
        """An effect on one key, or on all keys with key None (Basso, Corvo)."""
        self._check(_lib.halcy_set_key_effect(
            self._handle, ctypes.byref(keyboard._raw), -1 if key is None else key, effect,
            _colour(rgb), param))

    def set_all_keys_colour(self, keyboard, rgb):
        self._check(_lib.halcy_set_all_keys_colour(self._handle, ctypes.byref(keyboard._raw),
                                                   _colour(rgb)))

    def commit(self, keyboard):
        self._check(_lib.halcy_commit(self._handle, ctypes.byref(keyboard._raw)))

    def forget(self, keyboard):
        self._check(_lib.halcy_forget(self._handle, ctypes.byref(keyboard._raw)))

    def flash(self, keyboard, path, progress=None, timeout_ms=0):
        """Writes the Intel HEX file at `path` to an Alto; blocks until done.
        `progress(seconds_waited)` is called about ten times a second;
        returning True stops the wait (Error with code CANCELLED), and so does
        an exception, which is raised again here. Either way the update goes
        on in the service and this client is disconnected."""
        self._check(_lib.halcy_set_flash_timeout(self._handle, timeout_ms))
        raised = []

        def tick(elapsed_ms, _user):
            try:
                return 1 if progress(elapsed_ms / 1000.0) else 0
            except BaseException as e:  # nothing may unwind through C
                raised.append(e)
                return 1

        callback = _PROGRESS(tick) if progress is not None else _PROGRESS()
        got = ctypes.c_uint8(0)
        code = _lib.halcy_flash(self._handle, ctypes.byref(keyboard._raw), os.fsencode(path),
                                callback, None, ctypes.byref(got))
        if raised:
            raise raised[0]
        # A result byte came when the service answered with status result.
        answered = code in (OK, REFUSED) and _lib.halcy_last_status(self._handle) == 1
        self._check(code, got.value if answered else None)

    def cancel(self):
        """From any thread: stops a flash running on this client."""
        if self._handle:
            _lib.halcy_cancel(self._handle)


def connect(endpoint=None, timeout_ms=0, reply_timeout_ms=0):
    """A Client connected to the service: `endpoint` None is the default
    (HALCY_PIPE when set, else /run/halcy/halcy_pipe)."""
    return Client(endpoint, timeout_ms, reply_timeout_ms)
