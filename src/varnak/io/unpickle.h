// A restricted reader of pickle data (protocols 2 to 5) and of the zip files of torch.save.
//
// Only an allow-list of opcodes is understood, and every global a stream may name maps to a
// fixed constructor of ours; nothing named in a file is ever imported or executed. Any other
// opcode or global, a malformed or truncated stream, or a value beyond the limits throws
// utils::InputFileError naming the source (the file path): "cannot read '<source>': <what>";
// a fault of torch.save data embedded in a stream names that data as the entry at fault:
// "cannot read 'm.pkl': the embedded torch.save data loaded at byte 1234: <what>".
// Memory and time are bounded by the input (UnpickleLimits' figures per byte of input, and per
// storage read from bytes of its own): what one read holds (its objects and tables, str and
// bytes values, tensors with their sizes and strides, tensor data at the size the networks hold
// it, float32 or more, and the tensor elements its value refers to beyond what the file's
// storages hold; what a finished embedded read made is given back, but for the storages it
// loaded), and what it processes (dict keys read and compared as entries are set, memo
// operations, embedded torch.save data loaded), counted every time, however often a value is
// referenced through the memo. The memo and the dict index take a bounded number of steps per
// operation whatever the keys, so no choice of keys floods them. A refusal names the bound that
// ran over and by how much.
//
// Two kinds of input:
// - torch.save zip files (weight files): `<archive>/data.pkl` with the globals of PyTorch's
//   weights-only loader: collections.OrderedDict, torch._utils._rebuild_tensor_v2,
//   torch._utils._rebuild_parameter, and the storage classes torch.{Float,Double,Half,BFloat16,
//   Long,Int,Short,Char,Byte,Bool}Storage behind persistent ids ('storage', class, key, location,
//   numel) that refer to the records `<archive>/data/<key>`, and _codecs.encode(str, 'latin1')
//   (bytes, as protocol 2 writes them). Tensors come out on the CPU with the stored dtype,
//   shape, strides and offset; views of one stored storage share it. One zip reader serves
//   files and embedded bytes alike: the zip directory is checked first (its end records must
//   agree), and every record is then read from the offset and size that this directory gives.
//   torch.save never compresses a record: a compressed record, or a storage record whose
//   declared size is not what its tensor needs, is refused before any record is read.
// - plain pickle streams (the model archive): the globals torch.storage._load_from_bytes,
//   torch._utils._rebuild_tensor_v2, collections.OrderedDict and _codecs.encode (as above),
//   nothing else. The one bytes argument of _load_from_bytes is either a torch.save zip of one
//   tensor (read as above; what our archive writer embeds), or torch.save's legacy (non-zip)
//   stream of one storage, which is how Python's own pickle of a tensor embeds it:
//   _rebuild_tensor_v2(_load_from_bytes(b), offset, size, stride, requires_grad, OrderedDict()).
//   A view is checked to lie inside its storage.
#pragma once

#include "varnak/io/pyvalue.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace varnak::io {

struct UnpickleLimits {
  size_t max_depth = 128;                // nesting of containers, and of open MARKs
  // Objects one stream may create (None, the bools, the ints 0 to 255 and the empty tuple are
  // created once each, however often they occur), entries its stack may hold, and values its
  // tree may hold (each counted at every reference): this many, plus this many per byte of the
  // input. Each object and each entry takes an opcode of a byte or more, so a stream reaches the
  // limit only through values its tree refers to again and again.
  size_t max_values = size_t(1) << 22;
  uint64_t values_per_input_byte = 1;
  // Memo entries: memo indices are below this, plus this many per byte of the input. Each entry
  // set takes an opcode of a byte or more, so a stream that numbers its entries from 0 as it
  // sets them (Python's pickler, torch.save) never reaches it.
  size_t max_memo = size_t(1) << 20;
  uint64_t memo_per_input_byte = 1;
  // Bytes of one str or bytes value: the most a protocol 2 or 3 stream can give one (a 32-bit
  // length), as Python's protocol 2 writes bytes: latin-1 text in UTF-8, up to two bytes a byte.
  uint64_t max_text = uint64_t(1) << 32;
  // Bytes that one read may hold at once (objects, str, bytes and tensor data, tensor elements
  // referred to): this many per byte of its input, plus the floor. A sound file holds about as
  // much as it stores; values shared through the memo are counted at every reference.
  uint64_t created_per_input_byte = 2;
  uint64_t created_floor = uint64_t(16) << 20;
  // And this many for each storage read from bytes of the input that no other storage was read
  // from: the reader's own cost of a tensor (its objects, storage, sizes and strides, about
  // 1.9 KB for a small tensor as Python pickles it), which Python's pickle of a small tensor
  // pays for with about 300 to 650 bytes of input.
  uint64_t created_per_tensor = 4096;
  // Bytes that one read may process again (dict keys read and compared, memo operations,
  // embedded torch.save data loaded): this many per byte of its input, plus the floor. A sound
  // file processes each of its bytes about once.
  uint64_t processed_per_input_byte = 4;
  uint64_t processed_floor = uint64_t(64) << 20;
};

// What one read held, and its bounds, for callers that watch the reader.
struct UnpickleStats {
  uint64_t created_bytes = 0;  // held at the end (or when the read was refused)
  uint64_t created_limit = 0;
  uint64_t processed_limit = 0;
};

// The values (UnpickleLimits::max_values with values_per_input_byte) and the memo entries
// (max_memo with memo_per_input_byte) that `limits` allow a stream of an input of `input_bytes`.
uint64_t values_limit(const UnpickleLimits& limits, uint64_t input_bytes);
uint64_t memo_limit(const UnpickleLimits& limits, uint64_t input_bytes);

// Reads one value from a whole plain pickle stream (nothing may follow STOP). `source` names
// the data in error messages.
PyValue unpickle(std::string_view data, const std::string& source,
                 const UnpickleLimits& limits = {}, UnpickleStats* stats = nullptr);

// Reads a torch.save zip file. Errors name `path`.
PyValue read_torch_file(const std::filesystem::path& path, const UnpickleLimits& limits = {},
                        UnpickleStats* stats = nullptr);

// Reads torch.save zip bytes held in memory. Errors name `source`.
PyValue read_torch_bytes(std::string_view bytes, const std::string& source,
                         const UnpickleLimits& limits = {}, UnpickleStats* stats = nullptr);

}  // namespace varnak::io
