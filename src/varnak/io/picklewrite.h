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

#include <string>

namespace varnak::io {

// Writes `value` as one pickle protocol 4 value (PROTO ... STOP) into `sink`. A tensor that
// cannot be written (undefined, or of an unsupported dtype) throws std::invalid_argument.
void write_pickle(const PyValue& value, const ByteSink& sink);

// The same stream as bytes in memory.
std::string pickle_bytes(const PyValue& value);

}  // namespace varnak::io
