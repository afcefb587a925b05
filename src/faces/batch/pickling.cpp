// A batch as bytes (engine/bytes.h): what pickling sends to other processes, and reading them back.
#include <new>
#include <string>
#include <string_view>

#include "batch/batch.h"
#include "engine/bytes.h"

namespace kelvarn {

// Turns a batch into a bytes object and a bytes object back into a batch, with the layout left to
// append_batch and read_batch. A std::bad_alloc in either becomes a MemoryError instead of leaving
// as a C++ exception.
PyObject* batch_to_bytes(const BatchGames& state) {
  std::string out;
  try {
    append_batch(state, out);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  return PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

PyObject* batch_from_bytes(PyTypeObject* type, PyObject* bytes, unsigned threads) {
  if (!PyBytes_Check(bytes)) {
    PyErr_Format(PyExc_TypeError, "a GameBatch is restored from bytes, not %.200s", Py_TYPE(bytes)->tp_name);
    return nullptr;
  }
  // A view into the object's own storage, not a copy: it holds while the caller keeps `bytes`
  // alive.
  const std::string_view payload(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
  BatchGames state;
  try {
    if (!read_batch(payload, state)) {
      PyErr_SetString(PyExc_ValueError, "the bytes are not a GameBatch written by this version of kelvarn_batch");
      return nullptr;
    }
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  return new_batch(type, std::move(state), threads);
}

}  // namespace kelvarn
