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

// What our unpickler (unpickle.h) takes of its limits when it reads the stream write_pickle
// writes for `value`, and when it reads what Python's pickle.dump (protocols 2 to 5) writes of
// what pickle.load makes of that stream:
// - made, values: the values the stream makes (or the reader of the torch.save bytes of one of
//   its tensors, which counts its own, if that makes more) and the values of its tree
//   (max_values, with values_per_input_byte for a stream of at least `bytes` bytes). Python's
//   stream makes more values (a tensor is a call on a call) and sets a memo entry for most of
//   them, but pays for each value and each entry with an opcode of its own: limits that grow by
//   one value and one memo entry per input byte (the defaults) take it, whatever it makes;
// - depth: how deep the values nest (max_depth, the root at 0), which bounds the MARKs open at
//   once: one for each container around a value. Python's pickle of a tensor opens one more for
//   the arguments of its call, and another for its sizes and strides where they have more than
//   three: a tensor counts as nested that much deeper;
// - longest_text: its longest str or bytes value (max_text), a tensor's bytes among them (counted
//   as its data plus 64 KiB, more than the zip around it or Python's legacy stream of its storage
//   holds), bytes counted twice: protocol 2 writes them as latin-1 text in UTF-8, up to two bytes
//   a byte.
struct PickleExtent {
  uint64_t made = 0, values = 0;
  uint64_t bytes = 0;  // the stream has at least this many
  uint64_t depth = 0;
  uint64_t longest_text = 0;
};
PickleExtent pickle_extent(const PyValue& value);

// The first of `limits` that reading a stream of `extent` would run over, as a clause naming it
// ("its pickle data would make 5000000 values, more than ..."), or "" when it reads within
// them.
std::string beyond_read_limits(const PickleExtent& extent, const UnpickleLimits& limits = {});

}  // namespace varnak::io
