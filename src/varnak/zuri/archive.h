// The model archive (zuri_models.pkl): one pickle protocol 4 value, a dict with the keys
// trained_models, tree, ssm_state, d_model, d_state and split in this order, which Python's plain
// pickle.load reads as dicts, lists, ints, floats, None and real CPU tensors. `split` holds the
// settings of the pixel split the run trained on, {'seed': 42, 'train_ratio': 0.2,
// 'val_ratio': 0.1}; readers that know no such key pass over it.
//
// Reading is strict about what the records need and tolerant about the rest:
// - every key of a record is present with the right kind: sizes (num_classes, num_bands,
//   num_filters, num_blocks, base_filters, d_model) are positive ints, class ids are ints >= 1,
//   state dictionaries map str keys to tensors, the class maps int keys to ints;
// - the tree holds its invariants: a node has both children or none, class lists are
//   non-empty without repeats, and the children's classes are disjoint and make up the parent's;
// - every trained node has a non-empty forest;
// - every size agrees with the tensors it describes, before any network is built from it: a
//   member's sizes with the layers of its HyperspectralNet that grow with them (the decoder's
//   last layer, the spectral blocks, the encoder's first and widest layers, the channel
//   weighting), a node's d_model with its routing head, the archive's d_model and d_state with
//   the encoder's weights and the routing heads;
// - every state dictionary fits the network that a reader builds from its record, key by key and
//   shape by shape: a member's the HyperspectralNet of its five sizes, a routing head's the
//   head of its node's d_model, the encoder's the SpectralSSMEncoder of the archive's d_model
//   and d_state (or their defaults); and every floating-point value in them is finite, every
//   running variance >= 0, so that what is built can score;
// - the records match the tree: every trained id names a tree node with the same classes as
//   its node_classes, every member's global_to_local numbers those classes in ascending order
//   as 1..k, its local_to_global is the inverse and its num_classes is k + 1, and every tree
//   node of two or more classes has a record;
// - `ssm_state` may be None or absent (no encoder); `d_model` and `d_state` may be absent
//   (readers then use 64 and 16) but, when present, are positive ints (None is not accepted:
//   the encoder cannot be built from it); `split` may be absent (archives written before it was
//   recorded) but, when present, is a dict of an int seed and two shares from 0 to 1;
// - keys that no record uses are ignored, so files with further entries still load.
// Anything else throws utils::InputFileError naming the file and the entry, e.g. "cannot read
// 'zuri_models.pkl': trained_models['root_L'].forests[2].num_classes: expected int, got str" or
// "cannot read 'zuri_models.pkl': trained_models['root'].forests[0].state_dict['decoder.final.
// bias']: expected finite values, got nan at [2]". Comparing with the networks builds one network
// per distinct set of sizes (the class count aside) on the CPU, leaving the global random
// generator as it was.
#pragma once

#include "varnak/io/pyvalue.h"
#include "varnak/zuri/records.h"

#include <c10/core/Device.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace varnak::zuri {

// Writes `archive` atomically: a failed write leaves an earlier file at `path` as it was.
// Tensors are written from the CPU (moved there if needed). Records that would not load back
// (for instance a tree node with one child, a trained node without a forest, or a member whose
// training left a NaN in its weights), and an archive beyond the reader's limits
// (check_archive_limits), throw std::invalid_argument naming the entry or the limit, and nothing
// is written; a write failure throws std::runtime_error naming the path. Absent d_model /
// d_state are left out of the file, an absent ssm_state is written as None.
void save_archive(const std::filesystem::path& path, const ModelArchive& archive);

// Refuses an archive that load_archive would refuse for a limit of the reader, read as
// save_archive writes it or as Python's pickle.load + pickle.dump (protocols 2 to 5) re-writes it
// (how deep its values nest, the bytes of one tensor, and the values of its pickle data, a limit
// that grows with the file so that no archive of ours reaches it):
// std::invalid_argument "<source>: <the limit and by what>". save_archive checks it before it
// writes.
void check_archive_limits(const ModelArchive& archive, const std::string& source);

// The size in bytes of the file save_archive writes for `archive` (which depends on the records'
// sizes and the keys, dtypes and shapes of their tensors, not on the tensors' values).
uint64_t archive_bytes(const ModelArchive& archive);

// Reads and checks an archive written by save_archive or by Python's pickle.dump (protocol 2 to
// 5) of the same structure. All tensors are on the CPU. A torch.save file (a zip archive such as
// a weights file, or the legacy format) or another zip archive is refused with a message that
// says what it is ("cannot read 'w.pth': it is a torch.save file (a zip archive, ...), not a
// model archive: ..."); every refusal is a utils::InputFileError naming the file.
ModelArchive load_archive(const std::filesystem::path& path);

// Encoder weights read from an encoder weights file (--ssm_load), held to the SpectralSSMEncoder
// of d_model and d_state (absent ones: kDefaultDModel, kDefaultDState) before an encoder is
// built from them, as an archive's own ssm_state is held to its sizes: the layers that grow with
// the sizes first, then every key and shape, finite values and running variances >= 0. Throws
// utils::InputFileError "cannot read '<file>': state_dict['<key>']: <what>", e.g. "cannot read
// 'enc.pt': state_dict['ssm.out_proj.0.weight']: expected finite values, got nan at [1, 2]".
void check_encoder_file(const io::StateDict& state, const std::filesystem::path& file,
                        std::optional<int64_t> d_model, std::optional<int64_t> d_state);

// Reads the encoder weights file `file` (io::load_weights, tensors on `device`) and checks it
// as check_encoder_file does.
io::StateDict read_encoder_file(const std::filesystem::path& file, std::optional<int64_t> d_model,
                                std::optional<int64_t> d_state, const torch::Device& device);

// The conversion between the records and the pickle value tree (used by the two above).
// archive_from_value checks as described at the top; its errors name the file `source`.
io::PyValue archive_to_value(const ModelArchive& archive);
ModelArchive archive_from_value(const io::PyValue& value, const std::string& source);

}  // namespace varnak::zuri
