/*
 * Recognizes a legacy torch.save stream and reads the single storage it holds. One position runs
 * through the whole read: each call on `pickles` moves it past one pickle, so the calls must
 * follow the order of the stream. The storage's persistent id gives key, type and element count,
 * which are checked against the key list, the stored count and the bytes left before any storage
 * is made.
 */
#include "varnak/io/torchlegacy.h"

#include <c10/core/ScalarType.h>

#include "varnak/utils/inputfile.h"

namespace varnak::io {
namespace {

[[noreturn]] void fail(const std::string& source, const std::string& what) {
  throw utils::InputFileError(source, what);
}

}  // namespace

// torch.save's legacy format begins with the pickle of its magic number 0x1950a86a20f9469cfc6c:
// LONG1 with ten bytes from protocol 2 on, the decimal text before.
bool is_legacy_torch_save(std::string_view data) {
  static constexpr std::string_view kBinary("\x8a\x0a\x6c\xfc\x9c\x46\xf9\x20\x6a\xa8\x50\x19", 12);
  static constexpr std::string_view kText = "L119547037146038801333356L\n";
  // The number is searched for because opcodes may precede it: in protocol 4, two bytes of PROTO
  // and nine of FRAME put the end of the twelve-byte pattern at byte 23, within this window.
  const std::string_view head = data.substr(0, 32);
  return head.find(kBinary) != std::string_view::npos || head.find(kText) != std::string_view::npos;
}

at::Tensor read_legacy_storage(std::string_view bytes, const std::string& source,
                               LegacyPickles& pickles) {
  // pickle.dumps(0x1950a86a20f9469cfc6c, protocol=2)
  static constexpr std::string_view kMagic("\x80\x02\x8a\x0a\x6c\xfc\x9c\x46\xf9\x20\x6a\xa8"
                                           "\x50\x19\x2e",
                                           15);
  // substr shortens to what is there, so a short or empty input fails here as well.
  if (bytes.substr(0, kMagic.size()) != kMagic)
    fail(source, "neither a torch.save zip archive nor a legacy torch.save stream");
  size_t pos = kMagic.size();
  LegacyStorageRef ref;
  // Each pickle is read by its own reader; memo entries do not carry over, as in torch.load.
  const PyValue version = pickles.value(pos);
  // The kind is tested first because as_int throws std::invalid_argument on another kind, not an
  // input file error.
  if (!version.is_int() || version.as_int() != 1001)
    fail(source, "unsupported legacy torch.save protocol version");
  const PyValue info = pickles.value(pos);
  // The explicit string_view selects one overload of find; a bare literal would also convert to
  // PyValue.
  const PyValue* little = info.is_dict() ? info.find(std::string_view("little_endian")) : nullptr;
  if (!little || !little->is_bool())
    fail(source, "legacy torch.save stream without its system information");
  if (!little->as_bool()) fail(source, "big-endian tensor data is not supported");
  if (!pickles.storage(pos, ref)) fail(source, "legacy torch.save stream does not hold a storage");
  const PyValue keys = pickles.value(pos);
  if (!keys.is_list() || keys.items().size() != 1 || !keys.items()[0].is_str() ||
      keys.items()[0].as_str() != ref.key)
    fail(source, "legacy torch.save stream lists other storages than the one it holds");

  const auto item = static_cast<int64_t>(c10::elementSize(ref.dtype));
  const size_t rest = bytes.size() - pos;
  if (rest < 8) fail(source, "truncated legacy storage data");
  uint64_t count = 0;
  // The lowest byte comes first: 02 01 followed by zeros gives 2 + 256 = 258. The cast to uint8_t
  // prevents sign extension of bytes from 0x80 up.
  for (int b = 0; b < 8; ++b)
    count |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[pos + b])) << (8 * b);
  if (count != static_cast<uint64_t>(ref.numel))
    fail(source, "legacy storage '" + ref.key + "' declares " + std::to_string(ref.numel) +
                     " elements but holds a count of " + std::to_string(count));
  // Dividing keeps a huge declared count from overflowing the product below. With 24 bytes left
  // and 4-byte items, (24 - 8) / 4 = 4, so 5 elements are refused.
  if (ref.numel > static_cast<int64_t>((rest - 8) / static_cast<size_t>(item)))
    fail(source, "truncated legacy storage data");
  const size_t nbytes = static_cast<size_t>(ref.numel * item);
  if (rest - 8 != nbytes) fail(source, "data after the legacy storage");
  return pickles.filled_storage(ref.numel, ref.dtype, bytes.data() + pos + 8);
}

}  // namespace varnak::io
