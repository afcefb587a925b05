// A batch as bytes (engine/bytes.h): what pickling sends to other processes, and reading them back.
#include "batch/bytes.h"

#include <new>
#include <string>
#include <string_view>

#include "batch/batch.h"
#include "batch/construction.h"
#include "engine/bytes.h"
#include "python/import.h"
#include "python/names.h"
#include "python/ref.h"

namespace kelvarn {

// Turns a batch's games into a Python bytes object and builds a new batch from such bytes.
// Pickling enters at reduce, which holds shared access while batch_to_bytes, which takes none
// itself, reads the state. Unpickling enters at restore, which checks the thread count before
// batch_from_bytes decodes anything. Worker threads are not carried over, only their number, and
// new_batch starts new ones.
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
  // Views the object's own buffer without copying, so the caller must keep the bytes object alive;
  // the explicit length lets the payload contain zero bytes.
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

// Pickles by value: the restoring function of this module, the batch's bytes and its number of threads.
PyObject* reduce(PyObject* self, PyObject*) {
  GameBatch& batch = as_batch(self);
  SharedBatchAccess access(batch);
  if (!access) return nullptr;
  Ref module(import_module<BatchModuleName>());
  if (!module) return nullptr;
  Ref restore_function(PyObject_GetAttrString(module.get(), "_restore"));
  if (!restore_function) return nullptr;
  Ref bytes(batch_to_bytes(batch.state));
  if (!bytes) return nullptr;
  // Builds the nested pair pickle expects: with 4 threads, (_restore, (data, 4)). "O" takes its
  // own references, so the Refs can release theirs on return.
  return Py_BuildValue("(O(OI))", restore_function.get(), bytes.get(), batch.workers->threads());
}

// _restore(data, threads=1, /): the function a pickle calls.
PyObject* restore(PyObject*, PyObject* args) {
  PyObject* bytes = nullptr;
  // Stays null when the argument is omitted, which read_threads turns into 1.
  PyObject* thread_count = nullptr;
  if (!PyArg_ParseTuple(args, "O|O:_restore", &bytes, &thread_count)) return nullptr;
  unsigned threads = 1;
  if (!read_threads(thread_count, threads)) return nullptr;
  PyObject* type = batch_type();
  if (!type) return nullptr;
  return batch_from_bytes(reinterpret_cast<PyTypeObject*>(type), bytes, threads);
}

}  // namespace kelvarn
