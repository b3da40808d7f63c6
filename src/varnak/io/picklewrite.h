// A small writer of pickle protocol 4 streams for the value tree of pyvalue.h.
//
// Python's plain pickle.load reads the stream back as the same structure: None, bool, int,
// float, str, bytes, list, tuple and dict (str or int keys, insertion order) as themselves, and
// every tensor as a real CPU tensor, written as the call torch.storage._load_from_bytes(b) with
// b the torch.save zip bytes of the tensor (tensor_to_bytes of weightfile.h). Our restricted
// unpickler (unpickle.h) reads it back too.
#pragma once

#include "varnak/io/atomicfile.h"
#include "varnak/io/pyvalue.h"
#include "varnak/io/unpickle.h"

#include <cstdint>
#include <string>

namespace varnak::io {

// Writes `value` as one pickle protocol 4 value (PROTO ... STOP) into `sink`. A tensor that
// cannot be written (undefined, or of an unsupported dtype) throws std::invalid_argument.
void write_pickle(const PyValue& value, const ByteSink& sink);

// The same stream as bytes in memory.
std::string pickle_bytes(const PyValue& value);

// What our unpickler (unpickle.h) takes of its limits that do not grow with the input when it
// reads the stream write_pickle writes for `value`: the values the stream makes and the values
// of its tree (UnpickleLimits::max_values), how deep its values nest (max_depth, the root at 0;
// no more MARKs are ever open at once), and its longest str or bytes value, a tensor's bytes
// among them (max_text; a tensor's counted as its data plus 64 KiB, more than the zip around it
// holds).
struct PickleExtent {
  uint64_t made = 0, values = 0;
  uint64_t depth = 0;
  uint64_t longest_text = 0;
};
PickleExtent pickle_extent(const PyValue& value);

// The first of `limits` that reading a stream of `extent` would run over, as a clause naming it
// ("would make 5000000 values in its pickle data, more than ..."), or "" when it reads within
// them.
std::string beyond_read_limits(const PickleExtent& extent, const UnpickleLimits& limits = {});

}  // namespace varnak::io
