"""Plays sound into the default sink of $PULSE_SERVER through libpulse-simple.

A player keeps its stream busy from one thread of its own, with a deep buffer
(half a second by default), so a loaded machine that leaves the thread waiting
for a while never lets the stream run dry: a dip in what the sink plays is
never the player's. A write blocks until the server has room; the end of what
is queued plays at a fixed moment (now plus the latency the server reports),
which is when a sound written next starts being heard.
"""

import ctypes
import ctypes.util
import math
import struct
import threading
import time

RATE = 48000

_PA_SAMPLE_S16LE = 3
_PA_STREAM_PLAYBACK = 1
_DEFAULT = 0xFFFFFFFF


class _SampleSpec(ctypes.Structure):
    _fields_ = [("format", ctypes.c_int), ("rate", ctypes.c_uint32), ("channels", ctypes.c_uint8)]


class _BufferAttr(ctypes.Structure):
    _fields_ = [("maxlength", ctypes.c_uint32), ("tlength", ctypes.c_uint32),
                ("prebuf", ctypes.c_uint32), ("minreq", ctypes.c_uint32),
                ("fragsize", ctypes.c_uint32)]


def _library():
    name = ctypes.util.find_library("pulse-simple") or "libpulse-simple.so.0"
    lib = ctypes.CDLL(name)
    lib.pa_simple_new.restype = ctypes.c_void_p
    lib.pa_simple_new.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p,
                                  ctypes.c_char_p, ctypes.POINTER(_SampleSpec), ctypes.c_void_p,
                                  ctypes.POINTER(_BufferAttr), ctypes.POINTER(ctypes.c_int)]
    lib.pa_simple_write.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t,
                                    ctypes.POINTER(ctypes.c_int)]
    lib.pa_simple_get_latency.restype = ctypes.c_uint64
    lib.pa_simple_get_latency.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int)]
    lib.pa_simple_free.argtypes = [ctypes.c_void_p]
    return lib


def available():
    try:
        _library()
        return True
    except OSError:
        return False


def tone(frequency, samples, amplitude):
    """16-bit mono little-endian sine samples, starting at phase 0."""
    step = 2 * math.pi * frequency / RATE
    return struct.pack("<%dh" % samples,
                       *(int(round(amplitude * math.sin(step * i))) for i in range(samples)))


def mix(a, b):
    n = len(a) // 2
    left = struct.unpack("<%dh" % n, a)
    right = struct.unpack("<%dh" % n, b)
    return struct.pack("<%dh" % n, *(max(-32768, min(32767, x + y)) for x, y in zip(left, right)))


class Player:
    """Plays `background` (bytes, repeated whole) without a break until closed;
    play_once() puts a sound in its place once and tells when it is heard."""

    def __init__(self, background, latency_ms=500):
        self._lib = _library()
        spec = _SampleSpec(_PA_SAMPLE_S16LE, RATE, 1)
        self._buffer_bytes = RATE * 2 * latency_ms // 1000
        attr = _BufferAttr(_DEFAULT, self._buffer_bytes, _DEFAULT, _DEFAULT, _DEFAULT)
        error = ctypes.c_int()
        self._stream = self._lib.pa_simple_new(None, b"trelvanix-tests", _PA_STREAM_PLAYBACK, None,
                                               b"tom de teste", ctypes.byref(spec), None,
                                               ctypes.byref(attr), ctypes.byref(error))
        if not self._stream:
            raise RuntimeError("pa_simple_new failed (%d)" % error.value)
        self._background = background
        self._lock = threading.Condition()
        self._once = None
        self._heard_at = None
        self._written = 0
        self._done = threading.Event()
        self._stopping = False
        self._failure = None
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _write(self, data):
        error = ctypes.c_int()
        if self._lib.pa_simple_write(self._stream, data, len(data), ctypes.byref(error)) < 0:
            raise RuntimeError("pa_simple_write failed (%d)" % error.value)
        with self._lock:
            self._written += len(data)
            self._lock.notify_all()

    def _latency(self):
        error = ctypes.c_int()
        return self._lib.pa_simple_get_latency(self._stream, ctypes.byref(error)) / 1e6

    def _run(self):
        try:
            while not self._stopping:
                with self._lock:
                    once, self._once = self._once, None
                if once is None:
                    self._write(self._background)
                    continue
                # What is written now is heard after what the server still holds.
                self._heard_at = time.monotonic() + self._latency()
                self._done.set()
                self._write(once)
        except RuntimeError as failure:
            self._failure = failure
            self._done.set()
            with self._lock:
                self._lock.notify_all()

    def latency(self):
        return self._latency()

    def wait_playing(self, timeout=30):
        """Waits until the server has taken more than the buffer holds: the sink plays."""
        with self._lock:
            playing = self._lock.wait_for(
                lambda: self._failure or self._written > self._buffer_bytes + 2 * len(self._background),
                timeout)
        if not playing or self._failure:
            raise RuntimeError("the sink never played: %s" % self._failure)

    def play_once(self, sound, timeout=10):
        """Queues `sound`; answers the time.monotonic() at which it starts being heard."""
        self._done.clear()
        with self._lock:
            self._once = sound
        if not self._done.wait(timeout) or self._failure:
            raise RuntimeError("the player stopped: %s" % self._failure)
        return self._heard_at

    def close(self):
        self._stopping = True
        self._thread.join(timeout=10)
        if self._thread.is_alive():
            raise RuntimeError("the player's thread did not end")
        self._lib.pa_simple_free(self._stream)
