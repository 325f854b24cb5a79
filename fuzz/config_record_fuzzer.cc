// The configuration record loader on arbitrary files: decode keeps every byte it
// is given, a short file reads as zeros after its end, and load_config through a
// real file gives the same record as decoding the bytes (but for the lock's
// working state, which loading starts afresh).
#include <algorithm>
#include <cstdint>
#include <string>

#include "common/config_record.h"
#include "fuzz/fuzz_support.h"

using fuzz_support::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t used = std::min(size, tamb::config_layout::kRecordSize);
  tamb::ConfigRecord decoded = tamb::decode_config(data, used);

  tamb::ConfigBytes bytes = tamb::encode_config(decoded);
  for (size_t i = 0; i < bytes.size(); ++i)
    check(bytes[i] == (i < used ? data[i] : 0), "decode and encode lose a byte");

  const int windows = decoded.valid_window_count();
  check(windows >= 0 && windows <= 100, "valid_window_count out of range");

  const std::string path = fuzz_support::scratch_file("velan.cfg");
  fuzz_support::write_bytes(path, std::string_view(reinterpret_cast<const char*>(data), size));
  tamb::ConfigRecord loaded;
  bool missing = false;
  bool read = tamb::load_config(path, loaded, [&](std::string_view) { missing = true; });
  check(read && !missing, "an existing file was reported missing");
  // Loading starts the lock's working state afresh; every other byte is the file's.
  decoded.lock_held = ' ';
  decoded.lock_handle = 0;
  decoded.lock_depth = 0;
  check(tamb::encode_config(loaded) == tamb::encode_config(decoded),
        "load_config differs from decode_config");
  return 0;
}
