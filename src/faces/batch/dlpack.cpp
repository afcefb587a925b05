/*
 * Turns an object's `__dlpack__` export into a Py_buffer over the same memory, so that tensors can
 * be taken as output buffers. `offered` is the cheap test; `acquire` then holds the capsule,
 * checks device and element type, and describes the memory in `view`. The view points into the
 * DlpackView's own shape and stride vectors and into memory the capsule keeps alive, so the
 * DlpackView must outlive it and must not acquire again meanwhile.
 */
#include "batch/dlpack.h"

namespace kelvarn {
namespace {

constexpr char CapsuleName[] = "dltensor";
constexpr std::int32_t CpuDevice = 1;

// The struct-module format of a DLPack dtype, or null for one no output buffer can hold.
const char* format_of(const DLDataType& type) {
  // More than one lane means vector elements, which a single format letter cannot describe.
  if (type.lanes != 1) return nullptr;
  switch (type.code) {
    case 0: return type.bits == 32 ? "i" : type.bits == 8 ? "b" : type.bits == 16 ? "h" : type.bits == 64 ? "q" : nullptr;
    case 1: return type.bits == 8 ? "B" : type.bits == 16 ? "H" : type.bits == 32 ? "I" : type.bits == 64 ? "Q" : nullptr;
    case 2: return type.bits == 32 ? "f" : type.bits == 64 ? "d" : type.bits == 16 ? "e" : nullptr;
    case 6: return type.bits == 8 ? "?" : nullptr;
    default: return nullptr;
  }
}

}  // namespace

bool DlpackView::offered(PyObject* object) {
  return PyObject_HasAttrString(object, "__dlpack__") == 1;
}

bool DlpackView::acquire(PyObject* object, const char* name, Py_buffer& view) {
  capsule_.reset(PyObject_CallMethod(object, "__dlpack__", nullptr));
  if (!capsule_) return false;
  auto* managed = static_cast<DLManagedTensor*>(PyCapsule_GetPointer(capsule_.get(), CapsuleName));
  if (!managed) {
    // PyCapsule_GetPointer has set its own error for a wrong capsule name or a non-capsule; it
    // gives way to one that names the argument.
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "%s must be a CPU tensor or array: its __dlpack__ gave no DLPack tensor", name);
    return false;
  }
  const DLTensor& tensor = managed->dl_tensor;
  if (tensor.device.device_type != CpuDevice) {
    PyErr_Format(PyExc_ValueError, "%s must be in CPU memory (a CPU tensor), not on DLPack device type %d", name,
                 static_cast<int>(tensor.device.device_type));
    return false;
  }
  const char* format = format_of(tensor.dtype);
  if (!format || tensor.ndim < 0) {
    PyErr_Format(PyExc_TypeError, "%s holds DLPack elements of code %d and %d bits, which no output takes", name,
                 static_cast<int>(tensor.dtype.code), static_cast<int>(tensor.dtype.bits));
    return false;
  }
  const Py_ssize_t itemsize = tensor.dtype.bits / 8;
  shape_.assign(static_cast<std::size_t>(tensor.ndim), 0);
  strides_.assign(static_cast<std::size_t>(tensor.ndim), 0);
  Py_ssize_t elements = 1;
  for (std::int32_t d = tensor.ndim; d-- > 0;) {
    const std::size_t at = static_cast<std::size_t>(d);
    shape_[at] = static_cast<Py_ssize_t>(tensor.shape[d]);
    // DLPack counts strides in elements, Py_buffer in bytes. Without strides they are built from
    // the last dimension back: float32 of shape (2, 3) gets 4, then 12, and ends with 6 elements,
    // 24 bytes.
    strides_[at] = tensor.strides ? static_cast<Py_ssize_t>(tensor.strides[d]) * itemsize : elements * itemsize;
    elements *= shape_[at];
  }
  // `obj` stays null, so PyBuffer_Release on this view frees nothing; the capsule alone owns the
  // memory.
  view = Py_buffer{};
  view.buf = static_cast<char*>(tensor.data) + tensor.byte_offset;
  view.len = elements * itemsize;
  view.itemsize = itemsize;
  view.readonly = 0;
  view.format = const_cast<char*>(format);
  view.ndim = tensor.ndim;
  view.shape = shape_.data();
  view.strides = strides_.data();
  return true;
}

}  // namespace kelvarn
