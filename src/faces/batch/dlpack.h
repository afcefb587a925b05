// Output buffers taken through the DLPack protocol (`__dlpack__`), as a CPU torch tensor gives them: the tensor's
// memory described as a Py_buffer, without importing torch.
#pragma once

#include <cstdint>
#include <vector>

#include "python/python.h"
#include "python/ref.h"

namespace kelvarn {

// The structures of the DLPack ABI (dlpack.h, version 0.x, the unversioned "dltensor" capsule every producer
// gives when asked without max_version).
struct DLDevice {
  std::int32_t device_type;  // 1: CPU memory
  std::int32_t device_id;
};
struct DLDataType {
  std::uint8_t code;  // 0 int, 1 unsigned int, 2 float, 6 bool
  std::uint8_t bits;
  std::uint16_t lanes;
};
struct DLTensor {
  void* data;
  DLDevice device;
  std::int32_t ndim;
  DLDataType dtype;
  std::int64_t* shape;
  std::int64_t* strides;  // in elements; null for a C-contiguous tensor
  std::uint64_t byte_offset;
};
struct DLManagedTensor {
  DLTensor dl_tensor;
  void* manager_ctx;
  void (*deleter)(DLManagedTensor* self);
};

// An object's memory exported through __dlpack__, held while the capsule is: the producer frees it when the
// capsule goes (it is never renamed "used_dltensor", so its own destructor still owns the tensor).
class DlpackView {
 public:
  // Whether `object` offers DLPack (has __dlpack__).
  static bool offered(PyObject* object);
  // Exports `object`'s memory and describes it in `view` (format, shape and strides in bytes, writable); false
  // with TypeError or ValueError (`name` names the argument) for memory off the CPU, a dtype with no buffer format
  // or a producer that refuses (its own exception, a tensor that requires grad for one).
  bool acquire(PyObject* object, const char* name, Py_buffer& view);

 private:
  Ref capsule_;
  std::vector<Py_ssize_t> shape_, strides_;
};

}  // namespace kelvarn
