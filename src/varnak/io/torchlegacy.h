// torch.save's legacy (non-zip) format (_use_new_zipfile_serialization=False): how to tell it
// apart, and the reader of one storage in it, as Python's pickle of a tensor embeds it.
#pragma once

#include "varnak/io/pyvalue.h"

#include <ATen/core/Tensor.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace varnak::io {

// Whether `data` begins as a torch.save file of the legacy format: with the pickle of its magic
// number, in any pickle protocol.
bool is_legacy_torch_save(std::string_view data);

// The one storage that a legacy torch.save stream of a storage refers to by its persistent id.
struct LegacyStorageRef {
  bool seen = false;
  std::string key;
  at::ScalarType dtype = at::kFloat;
  int64_t numel = 0;
};

// The pickles of a legacy stream, as the restricted unpickler reads them for the reader below,
// within the bounds of the read that embeds the stream. Errors throw utils::InputFileError.
class LegacyPickles {
 public:
  // The value of the pickle that begins at `pos`; `pos` moves past its STOP.
  virtual PyValue value(size_t& pos) = 0;
  // Reads the pickle that begins at `pos`, which must be the persistent id of one storage, into
  // `ref`, and moves `pos` past its STOP; false when it is not that.
  virtual bool storage(size_t& pos, LegacyStorageRef& ref) = 0;
  // A new storage of `numel` elements of `dtype` (a 1-D tensor over all of it) holding the raw
  // elements at `data`, bools read as 0 or 1.
  virtual at::Tensor filled_storage(int64_t numel, at::ScalarType dtype, const char* data) = 0;

 protected:
  ~LegacyPickles() = default;
};

// torch.save's legacy format of one storage: the pickles of the magic number, of the protocol
// version 1001 and of a system-info dict, the pickle of the storage itself (a persistent id),
// the pickled list of storage keys, then the storage's element count (8 bytes, little endian)
// and its raw data, and nothing more. Returns a 1-D tensor over the whole storage; errors throw
// utils::InputFileError naming `source`, the file that holds the bytes.
at::Tensor read_legacy_storage(std::string_view bytes, const std::string& source,
                               LegacyPickles& pickles);

}  // namespace varnak::io
