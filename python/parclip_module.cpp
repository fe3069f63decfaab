// SPDX-License-Identifier: MIT
// parclip._parclip, the compiled part of the Python package parclip: the
// filter over str and over anything with the buffer protocol, whole
// (clip) or as a stream (Clipper), with CPython's own C API.
//
// A str is filtered code point by code point with the rule of the bytes:
// its special characters are all ASCII, and a character beyond ASCII is
// neither special nor whitespace, as no byte of its UTF-8 is, so the result
// is what filtering the UTF-8 (with surrogatepass) gives.  A str of one byte
// a character (ASCII or Latin-1) goes to the block kernels as it is; a wider
// one cannot, since a code unit such as U+2800 holds the byte 0x28 "(", and
// is filtered a code unit at a time.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "parclip/paren_filter.h"

namespace {

// Inputs of this many bytes or more are filtered with the GIL released, so
// that other threads run meanwhile; for shorter ones, giving the lock up and
// taking it back would cost more than the filter.
constexpr std::size_t released_from_bytes = 64 * 1024;

// Outputs up to this many bytes are written to the stack and copied into a
// result of their size; longer ones go straight into a result of the
// input's size, which is then shrunk.
constexpr std::size_t stack_output_bytes = 4096;

// Runs work(), with the GIL released when the input is long.
template <typename Work>
void run_released_if_long(std::size_t input_bytes, Work&& work) {
  if (input_bytes < released_from_bytes) {
    work();
    return;
  }
  PyThreadState* saved = PyEval_SaveThread();
  work();
  PyEval_RestoreThread(saved);
}

// A state that filter_block() calls invalid is never made here, since no
// caller can set one; should it happen, it is an error, not an empty text.
PyObject* state_error() {
  PyErr_SetString(PyExc_SystemError, "parclip: the filter's state is invalid");
  return nullptr;
}

// Asks for huge pages for a long output that is about to be written for
// the first time: filling 128 MiB page by page costs a fault every 4 KiB,
// which took most of the time (bench/notes/python.md).  A hint only: where
// the system has none to give, or the memory is touched already, nothing
// changes.
void advise_huge_pages(void* start, std::size_t size) {
  constexpr std::uintptr_t huge = 2u << 20;
  if (size < 2 * huge) return;
  const auto from = (reinterpret_cast<std::uintptr_t>(start) + huge - 1) & ~(huge - 1);
  const auto to = (reinterpret_cast<std::uintptr_t>(start) + size) & ~(huge - 1);
  madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

// Filters a span of bytes into a new bytes object.  `same` is the input
// when it is an exact bytes object, which is then returned when every byte
// is kept.
PyObject* clip_bytes(parclip::filter_state& state, const unsigned char* input, std::size_t size,
                     PyObject* same) {
  parclip::block_result r;
  if (size <= stack_output_bytes) {
    unsigned char out[stack_output_bytes];
    r = parclip::filter_block(state, {input, size}, out);
    if (r.state_error) return state_error();
    if (r.kept == size && same != nullptr) return Py_NewRef(same);
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out),
                                     static_cast<Py_ssize_t>(r.kept));
  }
  PyObject* result = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (result == nullptr) return nullptr;
  auto* out = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(result));
  advise_huge_pages(out, size);
  run_released_if_long(size, [&] { r = parclip::filter_block(state, {input, size}, out); });
  if (r.state_error) {
    Py_DECREF(result);
    return state_error();
  }
  if (r.kept == size) {
    if (same == nullptr) return result;
    Py_DECREF(result);  // the input holds the same bytes in less memory
    return Py_NewRef(same);
  }
  if (_PyBytes_Resize(&result, static_cast<Py_ssize_t>(r.kept)) < 0) return nullptr;
  return result;
}

bool has_byte_beyond_ascii(const unsigned char* bytes, std::size_t size) {
  unsigned char all = 0;
  for (std::size_t i = 0; i < size; ++i) all |= bytes[i];
  return all >= 0x80;
}

// A str of one byte a character: an ASCII one, whose result is ASCII too,
// or a Latin-1 one, whose result is ASCII when it keeps no character beyond
// it.
PyObject* clip_one_byte_text(parclip::filter_state& state, const unsigned char* input,
                             std::size_t size, bool ascii, PyObject* same) {
  parclip::block_result r;
  if (size <= stack_output_bytes) {
    unsigned char out[stack_output_bytes];
    r = parclip::filter_block(state, {input, size}, out);
    if (r.state_error) return state_error();
    if (r.kept == size && same != nullptr) return Py_NewRef(same);
    const bool wide = !ascii && has_byte_beyond_ascii(out, r.kept);
    PyObject* result = PyUnicode_New(static_cast<Py_ssize_t>(r.kept), wide ? 0xff : 0x7f);
    if (result == nullptr) return nullptr;
    std::memcpy(PyUnicode_1BYTE_DATA(result), out, r.kept);
    return result;
  }
  PyObject* result = PyUnicode_New(static_cast<Py_ssize_t>(size), ascii ? 0x7f : 0xff);
  if (result == nullptr) return nullptr;
  Py_UCS1* out = PyUnicode_1BYTE_DATA(result);
  advise_huge_pages(out, size);
  bool wide = !ascii;
  run_released_if_long(size, [&] {
    r = parclip::filter_block(state, {input, size}, out);
    if (wide) wide = has_byte_beyond_ascii(out, r.kept);
  });
  if (r.state_error) {
    Py_DECREF(result);
    return state_error();
  }
  if (r.kept == size && same != nullptr) {
    Py_DECREF(result);
    return Py_NewRef(same);
  }
  if (!ascii && !wide) {
    // Latin-1 that kept only ASCII: the canonical str is an ASCII one, laid
    // out apart, so the characters move into a new object.
    PyObject* narrow = PyUnicode_New(static_cast<Py_ssize_t>(r.kept), 0x7f);
    if (narrow != nullptr) {
      Py_UCS1* to = PyUnicode_1BYTE_DATA(narrow);
      advise_huge_pages(to, r.kept);
      run_released_if_long(r.kept, [&] { std::memcpy(to, out, r.kept); });
    }
    Py_DECREF(result);
    return narrow;
  }
  if (r.kept != size && PyUnicode_Resize(&result, static_cast<Py_ssize_t>(r.kept)) < 0) {
    return nullptr;
  }
  return result;
}

// The code units kept of a wide str, and the bits of all of them or-ed
// together, which tell the narrowest kind that holds them.
struct units_kept {
  std::size_t count = 0;
  Py_UCS4 bits = 0;
};

template <typename Unit>
units_kept filter_units(parclip::filter_state& state, const Unit* input, std::size_t size,
                        Unit* out) {
  units_kept kept;
  for (std::size_t i = 0; i < size; ++i) {
    const Unit unit = input[i];
    // 0x80 stands for any character beyond ASCII: neither special nor
    // whitespace, as each byte of its UTF-8.
    const auto byte = static_cast<unsigned char>(unit < 0x80 ? unit : 0x80);
    if (parclip::filter_step(state, byte) == parclip::keep_byte) {
      out[kept.count++] = unit;
      kept.bits |= unit;
    }
  }
  return kept;
}

Py_UCS4 widest_character(Py_UCS4 bits) {
  if (bits < 0x80) return 0x7f;
  if (bits < 0x100) return 0xff;
  if (bits < 0x10000) return 0xffff;
  return 0x10ffff;  // the bits of two characters may make more than the largest
}

template <typename From, typename To>
void copy_units(const From* from, std::size_t count, To* to) {
  for (std::size_t i = 0; i < count; ++i) to[i] = static_cast<To>(from[i]);
}

// Copies the units kept into `result`, which has the narrowest kind that
// holds them, the input's kind or a narrower one.
template <typename Unit>
void copy_into_kind(const Unit* kept, std::size_t count, PyObject* result) {
  void* data = PyUnicode_DATA(result);
  switch (PyUnicode_KIND(result)) {
    case PyUnicode_1BYTE_KIND:
      copy_units(kept, count, static_cast<Py_UCS1*>(data));
      break;
    case PyUnicode_2BYTE_KIND:
      copy_units(kept, count, static_cast<Py_UCS2*>(data));
      break;
    default:
      copy_units(kept, count, static_cast<Py_UCS4*>(data));
      break;
  }
}

// A str of two or four bytes a character, filtered into a buffer of its own
// kind, the stack's for a short one, and copied from there into a result of
// the narrowest kind that holds what was kept.
template <typename Unit>
PyObject* clip_wide_text(parclip::filter_state& state, const Unit* input, std::size_t size,
                         PyObject* same) {
  const std::size_t input_bytes = size * sizeof(Unit);
  Unit stack_out[stack_output_bytes / sizeof(Unit)];
  Unit* out = stack_out;
  if (input_bytes > sizeof stack_out) {
    out = static_cast<Unit*>(PyMem_RawMalloc(input_bytes));
    if (out == nullptr) return PyErr_NoMemory();
    advise_huge_pages(out, input_bytes);
  }
  units_kept kept;
  run_released_if_long(input_bytes, [&] { kept = filter_units(state, input, size, out); });
  PyObject* result = nullptr;
  if (kept.count == size && same != nullptr) {
    result = Py_NewRef(same);
  } else {
    result = PyUnicode_New(static_cast<Py_ssize_t>(kept.count), widest_character(kept.bits));
    if (result != nullptr) {
      advise_huge_pages(PyUnicode_DATA(result), kept.count * PyUnicode_KIND(result));
      run_released_if_long(kept.count * sizeof(Unit),
                           [&] { copy_into_kind(out, kept.count, result); });
    }
  }
  if (out != stack_out) PyMem_RawFree(out);
  return result;
}

// Filters a str into a str; `same` is the input when it is an exact str.
PyObject* clip_text(parclip::filter_state& state, PyObject* text) {
#if PY_VERSION_HEX < 0x030C0000
  if (PyUnicode_READY(text) < 0) return nullptr;
#endif
  PyObject* same = PyUnicode_CheckExact(text) ? text : nullptr;
  const auto size = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
  const void* data = PyUnicode_DATA(text);
  switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND:
      return clip_one_byte_text(state, static_cast<const unsigned char*>(data), size,
                                PyUnicode_IS_ASCII(text), same);
    case PyUnicode_2BYTE_KIND:
      return clip_wide_text(state, static_cast<const Py_UCS2*>(data), size, same);
    default:
      return clip_wide_text(state, static_cast<const Py_UCS4*>(data), size, same);
  }
}

// Filters the raw bytes of a C-contiguous buffer into bytes.  A view with
// steps between its items is refused rather than copied, so that no call
// copies a large input behind the caller's back.
PyObject* clip_buffer(parclip::filter_state& state, PyObject* object, const char* function) {
  if (PyBytes_CheckExact(object)) {
    return clip_bytes(state, reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(object)),
                      static_cast<std::size_t>(PyBytes_GET_SIZE(object)), object);
  }
  Py_buffer view;
  if (PyObject_GetBuffer(object, &view, PyBUF_STRIDES) < 0) return nullptr;
  PyObject* result = nullptr;
  if (PyBuffer_IsContiguous(&view, 'C')) {
    // The export keeps a bytearray from being resized while the GIL is
    // released; its bytes may still change, and each is read once.
    result = clip_bytes(state, static_cast<const unsigned char*>(view.buf),
                        static_cast<std::size_t>(view.len), nullptr);
  } else {
    PyErr_Format(PyExc_TypeError,
                 "%s() needs a C-contiguous buffer, and this '%.200s' is not (a view with a "
                 "step, or in Fortran order): pass bytes(it) to filter a copy",
                 function, Py_TYPE(object)->tp_name);
  }
  PyBuffer_Release(&view);
  return result;
}

PyObject* wrong_type(PyObject* object, const char* function) {
  PyErr_Format(PyExc_TypeError,
               "%s() argument must be str or a bytes-like object (bytes, bytearray, memoryview, "
               "array.array, ...), not '%.200s'",
               function, Py_TYPE(object)->tp_name);
  return nullptr;
}

PyObject* clip(PyObject*, PyObject* text) {
  parclip::filter_state state;
  if (PyUnicode_Check(text)) return clip_text(state, text);
  if (PyObject_CheckBuffer(text)) return clip_buffer(state, text, "clip");
  return wrong_type(text, "clip");
}

PyObject* kernel_name(PyObject*, PyObject*) {
  return PyUnicode_FromString(parclip::supported_kernels().back().name);
}

// The Clipper type.

enum class stream_kind : int { not_yet, text, bytes };

struct clipper {
  PyObject ob_base;  // what PyObject_HEAD declares
  parclip::filter_state state;
  stream_kind kind;
  // Set while a feed() runs, which may release the GIL: a second feed()
  // from another thread meanwhile would race on the state.
  bool feeding;
};

const char* kind_name(stream_kind kind) {
  return kind == stream_kind::text ? "str" : "bytes";
}

PyObject* clipper_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  if (PyTuple_GET_SIZE(args) != 0 || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0)) {
    PyErr_SetString(PyExc_TypeError, "Clipper() takes no arguments");
    return nullptr;
  }
  // tp_alloc fills the object with zeros: the state outside, no kind yet.
  return type->tp_alloc(type, 0);
}

PyObject* clipper_feed(PyObject* object, PyObject* chunk) {
  auto* self = reinterpret_cast<clipper*>(object);
  stream_kind kind;
  if (PyUnicode_Check(chunk)) {
    kind = stream_kind::text;
  } else if (PyObject_CheckBuffer(chunk)) {
    kind = stream_kind::bytes;
  } else {
    return wrong_type(chunk, "feed");
  }
  if (self->kind != stream_kind::not_yet && kind != self->kind) {
    PyErr_Format(PyExc_TypeError,
                 "feed() got %s, but this Clipper was fed %s: a stream is all str or all bytes",
                 kind_name(kind), kind_name(self->kind));
    return nullptr;
  }
  if (self->feeding) {
    PyErr_SetString(PyExc_RuntimeError,
                    "Clipper.feed() is running in another thread: a stream is fed by one thread at "
                    "a time");
    return nullptr;
  }
  // The stream moves on only when the chunk's output is made: after a
  // failure (no memory, a buffer refused) it is where it was.
  parclip::filter_state state = self->state;
  self->feeding = true;
  PyObject* result =
      kind == stream_kind::text ? clip_text(state, chunk) : clip_buffer(state, chunk, "feed");
  self->feeding = false;
  if (result != nullptr) {
    self->state = state;
    self->kind = kind;
  }
  return result;
}

PyObject* clipper_state(PyObject* object, void*) {
  return PyLong_FromLong(reinterpret_cast<clipper*>(object)->state.state);
}

PyMethodDef clipper_methods[] = {
    {"feed", clipper_feed, METH_O,
     "feed(chunk, /)\n--\n\n"
     "Filters the next chunk of the stream and returns what it keeps: str for\n"
     "a str, bytes for a bytes-like object.  Feeding the chunks of any split\n"
     "of a text gives, joined, what clip() gives for the whole.  A stream is\n"
     "all str or all bytes, as its first chunk is: the other kind raises\n"
     "TypeError."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef clipper_getset[] = {
    {"state", clipper_state, nullptr,
     "Where the stream is: OUTSIDE (0), DROPPING (1, inside an expression\n"
     "that is dropped), AFTER_COMMA (2, after a comma and only whitespace)\n"
     "or KEEPING (3, inside an expression that follows a comma).  A text\n"
     "that ends in DROPPING or KEEPING left an expression open.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

char clipper_doc[] =
    "Clipper()\n--\n\n"
    "A stream through the filter: feed(chunk) returns what each chunk keeps,\n"
    "with the state carried from one chunk to the next, so a text may be\n"
    "cut anywhere, even inside an expression or between a comma and its\n"
    "\"(\".  Feed a stream from one thread at a time.";

PyType_Slot clipper_slots[] = {
    {Py_tp_doc, clipper_doc},
    {Py_tp_new, reinterpret_cast<void*>(clipper_new)},
    {Py_tp_methods, clipper_methods},
    {Py_tp_getset, clipper_getset},
    {0, nullptr},
};

PyType_Spec clipper_spec = {
    "parclip.Clipper", sizeof(clipper), 0, Py_TPFLAGS_DEFAULT, clipper_slots,
};

PyMethodDef module_methods[] = {
    {"clip", clip, METH_O,
     "clip(text, /)\n--\n\n"
     "Drops every parenthesised expression from text, except one whose \"(\"\n"
     "follows a comma with only whitespace between, and keeps everything\n"
     "else as it was.  Parentheses do not nest: an expression ends at the\n"
     "first \")\", and one left open takes the rest of the text.\n\n"
     "A str gives a str, filtered character by character (the same as\n"
     "filtering its UTF-8).  Anything with the buffer protocol (bytes,\n"
     "bytearray, memoryview, array.array, a NumPy array) gives bytes of its\n"
     "raw bytes; a buffer that is not C-contiguous raises TypeError, as does\n"
     "any other type.  The GIL is released while a long input is filtered."},
    {"kernel_name", kernel_name, METH_NOARGS,
     "kernel_name()\n--\n\n"
     "The name of the filter kernel chosen for this CPU, such as \"avx2\"."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "parclip._parclip",
    "The compiled part of parclip: clip(), Clipper and the states of a stream.",
    -1,
    module_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__parclip() {
  PyObject* module = PyModule_Create(&module_def);
  if (module == nullptr) return nullptr;
  PyObject* type = PyType_FromSpec(&clipper_spec);
  const bool added =
      type != nullptr && PyModule_AddObjectRef(module, "Clipper", type) == 0 &&
      PyModule_AddStringConstant(module, "__version__", PARCLIP_VERSION_STRING) == 0 &&
      PyModule_AddIntConstant(module, "OUTSIDE", parclip::outside) == 0 &&
      PyModule_AddIntConstant(module, "DROPPING", parclip::dropping) == 0 &&
      PyModule_AddIntConstant(module, "AFTER_COMMA", parclip::after_comma) == 0 &&
      PyModule_AddIntConstant(module, "KEEPING", parclip::keeping) == 0;
  Py_XDECREF(type);
  if (!added) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
